// JSON field tables: how a record names its JSON members.
//
// A record opts in by declaring, next to the struct, a function JsonFieldsOf
// found by argument-dependent lookup, and defining it with one line per
// field. Fields are written in table order; reading matches keys as
// described in json_reader.h.
//
//   // event.h
//   struct Frame {
//     std::string function;
//     std::optional<bool> in_app;          // absent or null -> nullopt -> null
//   };
//   struct Event {
//     std::string level;
//     int64_t ts = 0;
//     std::vector<Frame> frames;           // records nest
//     std::map<std::string, std::string> tags;
//     RawJson extra;                       // kept as sent
//     JsonValue message;                   // any JSON value
//     bool create = false;
//   };
//   const base::JsonFields<Frame>& JsonFieldsOf(const Frame*);
//   const base::JsonFields<Event>& JsonFieldsOf(const Event*);
//
//   // event.cc
//   const base::JsonFields<Event>& JsonFieldsOf(const Event*) {
//     static const base::JsonFields<Event> fields{
//         {"level", &Event::level},
//         {"timestamp", &Event::ts},
//         {"frames", &Event::frames},
//         {"tags", &Event::tags},
//         {"extra", &Event::extra},
//         {"message", &Event::message},
//         {"create", &Event::create, base::kOmitEmpty},
//     };
//     return fields;
//   }
//
//   Event e;
//   Status s = base::DecodeJson(body, &e);
//   Result<std::string> text = base::EncodeJson(e);
//
// The JsonFieldsOf declaration must be visible wherever the record is
// decoded or encoded (put it in the record's header).
//
// kOmitEmpty leaves a field out of the output when it is false, zero, an
// empty string, vector, map or RawJson, a nullopt or a JSON null.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"

namespace zavro::base {

enum JsonFieldOption : unsigned {
  kJsonDefault = 0,
  kOmitEmpty = 1,  // not written when empty
};

template <typename T>
bool IsJsonEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return v.is_null();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename R>
struct JsonField {
  template <typename T>
  JsonField(std::string_view json_key, T R::*member, unsigned field_options = kJsonDefault)
      : key(json_key), options(field_options) {
    decode = [member](const JsonNode& node, R* record) { return FromJson(node, &(record->*member)); };
    encode = [member](JsonWriter& w, const R& record) { ToJson(w, record.*member); };
    is_empty = [member](const R& record) { return IsJsonEmpty(record.*member); };
  }

  std::string key;
  unsigned options;
  std::function<Status(const JsonNode&, R*)> decode;
  std::function<void(JsonWriter&, const R&)> encode;
  std::function<bool(const R&)> is_empty;
};

template <typename R>
class JsonFields {
 public:
  JsonFields(std::initializer_list<JsonField<R>> fields) : fields_(fields) {}

  const std::vector<JsonField<R>>& fields() const { return fields_; }

  // The field for a member key: exact match first, then ASCII case-folded.
  const JsonField<R>* Match(std::string_view key) const {
    for (const JsonField<R>& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const JsonField<R>& f : fields_) {
      if (EqualFoldAscii(f.key, key)) return &f;
    }
    return nullptr;
  }

 private:
  std::vector<JsonField<R>> fields_;
};

// A type with a field table.
template <typename R>
concept JsonRecord = requires(const R* r) {
  { JsonFieldsOf(r) } -> std::same_as<const JsonFields<R>&>;
};

template <JsonRecord R>
Status FromJson(const JsonNode& node, R* out) {
  if (node.is_null()) return OkStatus();
  if (node.kind() != JsonKind::kObject) return JsonTypeError(node, "object");
  const JsonFields<R>& table = JsonFieldsOf(static_cast<const R*>(out));
  for (const JsonNodeMember& m : node.members()) {
    const JsonField<R>* field = table.Match(m.key);
    if (field == nullptr) continue;
    Status s = field->decode(m.value, out);
    if (!s.ok()) return Error::Wrap(field->key, s.error());
  }
  return OkStatus();
}

template <JsonRecord R>
void ToJson(JsonWriter& w, const R& record) {
  const JsonFields<R>& table = JsonFieldsOf(&record);
  w.BeginObject();
  for (const JsonField<R>& f : table.fields()) {
    if ((f.options & kOmitEmpty) && f.is_empty(record)) continue;
    w.Key(f.key);
    f.encode(w, record);
  }
  w.EndObject();
}

}  // namespace zavro::base
