// JsonValue: an owning, generic JSON value, for code that reads, inspects or
// rewrites documents whose shape it does not fully know.
//
//   Result<JsonValue> doc = ParseJsonValue(text);
//   if (!doc.ok() || !doc->is_object()) return ...;
//   doc->Set("ingest_listen", JsonValue::String(addr));
//   Result<std::string> out = EncodeJson(*doc, JsonStyle::kPretty);
//
// Objects keep their members in the order read (a repeated key keeps its
// first position and its last value, so keys are unique); when written, an
// object's members come out sorted by key in byte order, the way a map is
// written. Numbers are kept as their source text, so a rewrite does not
// reformat them; Int() and Double() make numbers from C++ values.
//
// RawJson: a member kept as the exact text it had in the source (see
// json_reader.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zavro::base {

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// Whether `text` is a number by JSON's grammar ("-0", "1.5e+3"; not "01",
// "1.", "+1", "NaN").
bool IsJsonNumber(std::string_view text);

// "null", "bool", "number", "string", "array" or "object".
std::string_view JsonKindName(JsonKind kind);

// The source text of one JSON value, byte for byte. Empty when the member
// was absent; "null" when it was an explicit null.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

struct JsonMember;

class JsonValue {
 public:
  JsonValue() = default;  // null
  static JsonValue Bool(bool value);
  static JsonValue Int(int64_t value);
  static JsonValue Double(double value);  // non-finite values become null
  // `text` must be a valid JSON number; it is written as is.
  static JsonValue Number(std::string text);
  static JsonValue String(std::string value);
  static JsonValue Array();
  static JsonValue Object();

  JsonKind kind() const { return kind_; }
  bool is_null() const { return kind_ == JsonKind::kNull; }
  bool is_object() const { return kind_ == JsonKind::kObject; }
  bool is_array() const { return kind_ == JsonKind::kArray; }
  bool is_string() const { return kind_ == JsonKind::kString; }
  bool is_number() const { return kind_ == JsonKind::kNumber; }

  bool bool_value() const { return flag_; }
  // The string of a string value, the source text of a number; empty
  // otherwise.
  const std::string& text() const { return text_; }
  // A number as an integer (no fraction or exponent, within range) or as a
  // double. Fails for anything else.
  Result<int64_t> AsInt64() const;
  Result<double> AsDouble() const;

  std::vector<JsonValue>& items() { return items_; }
  const std::vector<JsonValue>& items() const { return items_; }
  std::vector<JsonMember>& members() { return members_; }
  const std::vector<JsonMember>& members() const { return members_; }

  // The member with exactly this key, or nullptr (also for non-objects).
  const JsonValue* Find(std::string_view key) const;
  JsonValue* Find(std::string_view key);
  // Replaces the member's value, or appends the member. Turns a null into an
  // empty object first; no effect on other kinds.
  JsonValue& Set(std::string key, JsonValue value);
  // Appends to an array (a null becomes an empty array first).
  JsonValue& Append(JsonValue value);

  bool operator==(const JsonValue& other) const;

 private:
  JsonKind kind_ = JsonKind::kNull;
  bool flag_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

}  // namespace zavro::base
