// JsonWriter: builds JSON text the way the node's peers expect it.
//
//   JsonWriter w;                       // compact; JsonStyle::kPretty indents
//   w.BeginObject();
//   w.Key("accepted").Int(3);
//   w.Key("tags").Value(tags);          // any type with a ToJson overload
//   w.EndObject();
//   std::string body = w.Take();        // {"accepted":3,"tags":{...}}
//
//   Result<std::string> text = EncodeJson(record);   // whole values
//
// Output rules:
// - Strings: '"' and '\\' escaped; \n, \r and \t as such; other control
//   characters as \u00XX (so "\b" is \u0008); "<", ">" and "&" as \u003c,
//   \u003e and \u0026 and U+2028, U+2029 as \u2028, \u2029 (turned off with
//   escape_html = false, except the last two); invalid UTF-8 as \ufffd, one
//   per bad byte.
// - Numbers: integers exact; doubles in the shortest form that reads back to
//   the same value, plain for 1e-6 <= |x| < 1e21 ("100", "0.1",
//   "66.66666666666667"), else with an exponent ("1e+21", "1e-7").
// - Pretty style: one member or element per line, two spaces per level,
//   "key": value with one blank after the colon, "{}" and "[]" for empty
//   containers, no newline at the end.
// - Map keys (std::map, JsonValue objects) come out sorted in byte order;
//   record fields in the order of their field table (json_fields.h).
//
// Errors are sticky: a NaN or infinity, a raw value that is not valid JSON,
// or unbalanced Begin/End calls make status() fail (and EncodeJson return the
// error); the text written so far is then not meaningful.
//
// ToJson(JsonWriter&, const T&) is the extension point: it is defined here
// for strings, bools, integers, doubles, RawJson, JsonValue, std::vector,
// std::map<std::string, T> and std::optional (nullopt is null), and in
// json_fields.h for records with a field table.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/json_value.h"
#include "internal/base/result.h"

namespace zavro::base {

enum class JsonStyle { kCompact, kPretty };

class JsonNode;

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::kCompact, bool escape_html = true)
      : pretty_(style == JsonStyle::kPretty), escape_html_(escape_html) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Inside an object, every value is preceded by its key.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Bool(bool value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Null();
  // A number given as its JSON text, written as is (checked).
  JsonWriter& Number(std::string_view text);
  // Inserts a complete JSON value given as text. It is checked, and re-laid
  // out in this writer's style (members keep their order, numbers their
  // text). An empty text writes null.
  JsonWriter& Raw(std::string_view json);
  // Writes a parsed value with its members in source order.
  JsonWriter& Node(const JsonNode& node);

  // Writes any value with a ToJson overload.
  template <typename T>
  JsonWriter& Value(const T& value) {
    ToJson(*this, value);
    return *this;
  }

  Status status() const;
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  // Sets the sticky error (first one wins); for ToJson overloads.
  void Fail(std::string message);

 private:
  void BeforeValue();
  void NewLine(size_t depth);
  void Close(bool object);

  struct Frame {
    bool object;
    size_t count = 0;
    bool after_key = false;
  };
  bool pretty_;
  bool escape_html_;
  std::vector<Frame> stack_;
  std::string out_;
  std::string error_;
};

// Appends `value` as a quoted JSON string to `out` with the rules above.
void AppendJsonString(std::string& out, std::string_view value, bool escape_html = true);
// A double in the number format above; "null" when not finite.
std::string FormatJsonDouble(double value);

// ToJson overloads ----------------------------------------------------------

inline void ToJson(JsonWriter& w, std::string_view v) { w.String(v); }
inline void ToJson(JsonWriter& w, const std::string& v) { w.String(v); }
inline void ToJson(JsonWriter& w, const char* v) { w.String(v); }
inline void ToJson(JsonWriter& w, bool v) { w.Bool(v); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void ToJson(JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(v);
  } else {
    w.Uint(v);
  }
}
inline void ToJson(JsonWriter& w, double v) { w.Double(v); }
inline void ToJson(JsonWriter& w, const RawJson& v) { w.Raw(v.text); }
void ToJson(JsonWriter& w, const JsonValue& v);

template <typename T>
void ToJson(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) ToJson(w, item);
  w.EndArray();
}

template <typename T>
void ToJson(JsonWriter& w, const std::map<std::string, T>& map) {
  w.BeginObject();
  for (const auto& [key, value] : map) {
    w.Key(key);
    ToJson(w, value);
  }
  w.EndObject();
}

template <typename T>
void ToJson(JsonWriter& w, const std::optional<T>& v) {
  if (v.has_value()) {
    ToJson(w, *v);
  } else {
    w.Null();
  }
}

// The JSON text of a whole value.
template <typename T>
Result<std::string> EncodeJson(const T& value, JsonStyle style = JsonStyle::kCompact) {
  JsonWriter w(style);
  ToJson(w, value);
  ZAVRO_RETURN_IF_ERROR(w.status());
  return w.Take();
}

}  // namespace zavro::base
