/*
 * Builds and reads the owning JsonValue. Each factory sets the kind and its payload: text_ holds a
 * string's characters or a number's source text, and AsInt64/AsDouble parse that text only when
 * asked. Set and Append turn a null into an object or array in place. Equality compares every
 * field, including the order of members.
 */
#include "internal/base/json_value.h"

#include <charconv>
#include <cmath>

#include "internal/base/json_writer.h"

namespace zavro::base {

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "?";
}

// Checks the text against JSON's number grammar by moving one cursor through it. For example, "01"
// takes the lone '0', has no fraction or exponent, and fails the final end check; "1." fails
// because no digit follows the point.
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') i++;
  // A leading zero is taken on its own and never followed by more integer digits.
  if (i < t.size() && t[i] == '0') {
    i++;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == t.size();
}

JsonValue JsonValue::Bool(bool value) {
  JsonValue v;
  v.kind_ = JsonKind::kBool;
  v.flag_ = value;
  return v;
}

JsonValue JsonValue::Int(int64_t value) { return Number(std::to_string(value)); }

JsonValue JsonValue::Double(double value) {
  // Checked here because FormatJsonDouble returns "null" for non-finite values, which would
  // otherwise end up stored as the text of a kNumber.
  if (!std::isfinite(value)) return JsonValue();
  return Number(FormatJsonDouble(value));
}

JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.kind_ = JsonKind::kNumber;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::String(std::string value) {
  JsonValue v;
  v.kind_ = JsonKind::kString;
  v.text_ = std::move(value);
  return v;
}

JsonValue JsonValue::Array() {
  JsonValue v;
  v.kind_ = JsonKind::kArray;
  return v;
}

JsonValue JsonValue::Object() {
  JsonValue v;
  v.kind_ = JsonKind::kObject;
  return v;
}

// Integer from_chars stops at '.' or 'e', so "1.5" leaves ptr short of end and fails;
// "9223372036854775808" fails with result_out_of_range.
Result<int64_t> JsonValue::AsInt64() const {
  int64_t value = 0;
  const char* end = text_.data() + text_.size();
  if (kind_ != JsonKind::kNumber) return Error("json: not a number", Code::kInvalidArgument);
  auto [ptr, ec] = std::from_chars(text_.data(), end, value);
  if (ec != std::errc() || ptr != end) return Error("json: " + text_ + " is not an integer", Code::kInvalidArgument);
  return value;
}

Result<double> JsonValue::AsDouble() const {
  double value = 0;
  const char* end = text_.data() + text_.size();
  if (kind_ != JsonKind::kNumber) return Error("json: not a number", Code::kInvalidArgument);
  auto [ptr, ec] = std::from_chars(text_.data(), end, value);
  if (ec != std::errc() || ptr != end) return Error("json: " + text_ + " is out of range", Code::kInvalidArgument);
  return value;
}

// Scans the members in order and compares keys byte for byte; Set keeps keys unique, so at most
// one member can match.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const JsonMember& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

JsonValue* JsonValue::Find(std::string_view key) {
  // Delegates to the const overload; the cast only removes the const that was added to reach it.
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->Find(key));
}

JsonValue& JsonValue::Set(std::string key, JsonValue value) {
  // Any kind other than null or object leaves the value unchanged but still returns *this, so
  // chained calls go on without effect.
  if (kind_ == JsonKind::kNull) kind_ = JsonKind::kObject;
  if (kind_ != JsonKind::kObject) return *this;
  // Replacing in place keeps the member's first position.
  if (JsonValue* existing = Find(key)) {
    *existing = std::move(value);
  } else {
    members_.push_back(JsonMember{std::move(key), std::move(value)});
  }
  return *this;
}

JsonValue& JsonValue::Append(JsonValue value) {
  if (kind_ == JsonKind::kNull) kind_ = JsonKind::kArray;
  if (kind_ == JsonKind::kArray) items_.push_back(std::move(value));
  return *this;
}

bool JsonValue::operator==(const JsonValue& other) const {
  // Numbers compare as text and objects by member order, so "1.0" differs from "1", and {"a","b"}
  // differs from {"b","a"}.
  return kind_ == other.kind_ && flag_ == other.flag_ && text_ == other.text_ && items_ == other.items_ &&
         members_ == other.members_;
}

}  // namespace zavro::base
