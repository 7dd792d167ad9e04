// Reading JSON: a checked parse tree (JsonNode) and decoding into C++ values.
//
//   sentryEvent ev;
//   Status s = DecodeJson(body, &ev);        // first value; the rest is ignored
//   Status t = DecodeJsonStrict(text, &cfg); // the whole text is one value
//
// Decoding rules, the same for every record (see json_fields.h for how a
// record lists its fields):
// - An object member is matched to the field whose key equals it exactly,
//   else to the first field whose key equals it without regard to ASCII
//   case. Members that match no field are ignored. When a key repeats, the
//   last one wins.
// - JSON null leaves strings, numbers, bools and records unchanged; it
//   empties vectors, maps, optionals and JsonValue; a RawJson receives the
//   text "null".
// - A value of the wrong JSON type anywhere (a string for a bool, a list for
//   a map, 1.5 or 1e3 or 2^63 for an integer) fails the whole decode.
// - RawJson receives the member's source text byte for byte, white space
//   inside it included.
// - Invalid UTF-8 in the input is read as U+FFFD (one per bad byte), and so
//   appears that way in raw text too. Numbers are kept as their text until a
//   field asks for them, so a huge integer is fine in a raw or generic
//   member but fails an integer (or, beyond 1e308, a double) field. An
//   escaped surrogate outside a pair ("\ud800") reads as U+FFFD. Nesting
//   deeper than 1024 levels is refused.
//
// FromJson(const JsonNode&, T*) is the extension point: defined here for
// std::string, bool, integers, double, RawJson, JsonValue, std::vector,
// std::map<std::string, T>, std::optional, and in json_fields.h for records.
// Include "internal/base/json.h" to get all of it.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/json_value.h"
#include "internal/base/result.h"

namespace zavro::base {

struct JsonNodeMember;

// One value of a parsed document. Its views (raw(), string_value(),
// number_text(), member keys) live as long as the JsonDocument.
class JsonNode {
 public:
  JsonKind kind() const { return kind_; }
  bool is_null() const { return kind_ == JsonKind::kNull; }
  // The exact source text of this value.
  std::string_view raw() const { return raw_; }
  bool bool_value() const { return flag_; }
  // The unescaped string (kString only).
  std::string_view string_value() const { return str_; }
  // The number's source text (kNumber only).
  std::string_view number_text() const { return raw_; }
  const std::vector<JsonNode>& items() const { return items_; }
  const std::vector<JsonNodeMember>& members() const { return members_; }

  // The last member whose key matches exactly, else the last one matching
  // without regard to ASCII case; nullptr when none does or this is not an
  // object.
  const JsonNode* Find(std::string_view key) const;

 private:
  friend class JsonNodeBuilder;
  JsonKind kind_ = JsonKind::kNull;
  bool flag_ = false;
  std::string_view raw_;
  std::string_view str_;
  std::vector<JsonNode> items_;
  std::vector<JsonNodeMember> members_;
};

struct JsonNodeMember {
  std::string_view key;  // unescaped
  JsonNode value;
};

class JsonDocument {
 public:
  // Reads the first JSON value of `text` (leading white space skipped);
  // whatever follows it is not looked at.
  static Result<JsonDocument> Parse(std::string_view text);
  // Like Parse, but only white space may follow the value.
  static Result<JsonDocument> ParseStrict(std::string_view text);

  const JsonNode& root() const { return *root_; }

 private:
  static Result<JsonDocument> ParseImpl(std::string_view text, bool strict);
  // The text and the unescaped strings the nodes point into; on the heap so
  // that moving the document keeps the views valid.
  struct Storage;
  std::shared_ptr<Storage> storage_;
  std::unique_ptr<JsonNode> root_;
};

// Parses into a generic value (ParseStrict rules).
Result<JsonValue> ParseJsonValue(std::string_view text);
// Copies a node into a generic value.
JsonValue ToJsonValue(const JsonNode& node);

// True when `a` and `b` are equal without regard to ASCII case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The error of a value of the wrong JSON type.
Error JsonTypeError(const JsonNode& node, std::string_view target);

// FromJson overloads ----------------------------------------------------------

Status FromJson(const JsonNode& node, std::string* out);
Status FromJson(const JsonNode& node, bool* out);
Status FromJson(const JsonNode& node, double* out);
Status FromJson(const JsonNode& node, RawJson* out);
Status FromJson(const JsonNode& node, JsonValue* out);

template <std::integral T>
  requires(!std::same_as<T, bool>)
Status FromJson(const JsonNode& node, T* out) {
  if (node.is_null()) return OkStatus();
  if (node.kind() != JsonKind::kNumber) return JsonTypeError(node, "integer");
  std::string_view text = node.number_text();
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return JsonTypeError(node, "integer");
  *out = value;
  return OkStatus();
}

template <typename T>
Status FromJson(const JsonNode& node, std::vector<T>* out) {
  if (node.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (node.kind() != JsonKind::kArray) return JsonTypeError(node, "list");
  out->clear();
  out->reserve(node.items().size());
  for (const JsonNode& item : node.items()) {
    T value{};
    ZAVRO_RETURN_IF_ERROR(FromJson(item, &value));
    out->push_back(std::move(value));
  }
  return OkStatus();
}

template <typename T>
Status FromJson(const JsonNode& node, std::map<std::string, T>* out) {
  if (node.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (node.kind() != JsonKind::kObject) return JsonTypeError(node, "map");
  for (const JsonNodeMember& m : node.members()) {
    T value{};
    Status s = FromJson(m.value, &value);
    if (!s.ok()) return Error::Wrap(m.key, s.error());
    (*out)[std::string(m.key)] = std::move(value);
  }
  return OkStatus();
}

template <typename T>
Status FromJson(const JsonNode& node, std::optional<T>* out) {
  if (node.is_null()) {
    out->reset();
    return OkStatus();
  }
  T value{};
  ZAVRO_RETURN_IF_ERROR(FromJson(node, &value));
  *out = std::move(value);
  return OkStatus();
}

// Decodes the first JSON value of `text` into `*out`; anything after it is
// ignored. Errors read "json: ...".
template <typename T>
Status DecodeJson(std::string_view text, T* out) {
  Result<JsonDocument> doc = JsonDocument::Parse(text);
  if (!doc.ok()) return doc.error();
  Status s = FromJson(doc->root(), out);
  if (!s.ok()) return Error::Wrap("json", s.error());
  return OkStatus();
}

// Like DecodeJson, but the text must hold nothing else than the value.
template <typename T>
Status DecodeJsonStrict(std::string_view text, T* out) {
  Result<JsonDocument> doc = JsonDocument::ParseStrict(text);
  if (!doc.ok()) return doc.error();
  Status s = FromJson(doc->root(), out);
  if (!s.ok()) return Error::Wrap("json", s.error());
  return OkStatus();
}

}  // namespace zavro::base
