/*
 * Serializes JSON into a string. AppendJsonString escapes strings and FormatJsonDouble formats
 * doubles. JsonWriter is a streaming builder: a stack of frames tracks whether the writer is
 * inside an object or an array, how many entries that container has, and whether a key is waiting
 * for its value. The first misuse is kept in error_ and reported by status(), while output goes
 * on. Node and Raw replay parsed trees, and ToJson writes a JsonValue with its object keys sorted.
 */
#include "internal/base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/encoding.h"
#include "internal/base/json_reader.h"

namespace zavro::base {

// ASCII bytes are handled one at a time; other bytes go through DecodeRune, which decides how many
// bytes form the next character.
void AppendJsonString(std::string& out, std::string_view value, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < value.size()) {
    uint8_t c = uint8_t(value[i]);
    if (c < 0x80) {
      bool html = escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        out += char(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      i++;
      continue;
    }
    Rune r = DecodeRune(value, i);
    if (r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(value.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

std::string FormatJsonDouble(double value) {
  if (!std::isfinite(value)) return "null";
  double abs = std::fabs(value);
  // Only magnitudes below 1e-6 or at least 1e21 use exponent form, and zero is always fixed. So
  // 0.5 gives "0.5" and 1e21 gives "1e+21".
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  // "1e-07" -> "1e-7", as the peers' encoders write it.
  size_t n = text.size();
  // Only a one-digit negative exponent padded to two digits matches: "1e-07" has 'e','-','0' in
  // the last four places and loses the '0', while "1e-100" is left unchanged.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

void JsonWriter::Fail(std::string message) {
  // Only the first error is kept; later failures do not overwrite it.
  if (error_.empty()) error_ = std::move(message);
}

Status JsonWriter::status() const {
  if (!error_.empty()) return Error("json: " + error_, Code::kInvalidArgument);
  // Output that was never closed is reported only when no earlier error exists.
  if (!stack_.empty()) return Error("json: unclosed object or array", Code::kInvalidArgument);
  return OkStatus();
}

void JsonWriter::NewLine(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// For an object value, the comma and newline were already written by Key; a value only clears the
// pending-key flag.
void JsonWriter::BeforeValue() {
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.object) {
    if (!f.after_key) Fail("value without a key");
    f.after_key = false;
    return;
  }
  // The post-increment writes a comma before every array item except the first.
  if (f.count++ > 0) out_ += ',';
  if (pretty_) NewLine(stack_.size());
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  // Fails at top level, inside an array, or right after another Key that has no value yet.
  if (stack_.empty() || !stack_.back().object || stack_.back().after_key) {
    Fail("key outside an object");
    return *this;
  }
  Frame& f = stack_.back();
  if (f.count++ > 0) out_ += ',';
  if (pretty_) NewLine(stack_.size());
  AppendJsonString(out_, key, escape_html_);
  out_ += pretty_ ? ": " : ":";
  f.after_key = true;
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(Frame{true});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(Frame{false});
  return *this;
}

void JsonWriter::Close(bool object) {
  // A mismatched end or a dangling key records an error and writes nothing.
  if (stack_.empty() || stack_.back().object != object || stack_.back().after_key) {
    Fail("unbalanced end of object or array");
    return;
  }
  size_t count = stack_.back().count;
  stack_.pop_back();
  // An empty container stays "{}" or "[]" even in pretty mode; otherwise the closing bracket goes
  // on its own line at the parent's depth.
  if (pretty_ && count > 0) NewLine(stack_.size());
  out_ += object ? '}' : ']';
}

JsonWriter& JsonWriter::EndObject() {
  Close(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  Close(false);
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value, escape_html_);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    // The error is recorded, but "null" is still written so the output stays well formed.
    Fail("unsupported value: " + std::to_string(value));
    out_ += "null";
    return *this;
  }
  out_ += FormatJsonDouble(value);
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Number(std::string_view text) {
  if (!IsJsonNumber(text)) {
    Fail("invalid number " + std::string(text));
    return Null();
  }
  BeforeValue();
  out_.append(text);
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  // An empty RawJson stands for an absent member and is written as null.
  if (json.empty()) return Null();
  // Reparsing checks the text and re-emits it through Node, so the writer's own spacing replaces
  // the source's white space.
  Result<JsonDocument> doc = JsonDocument::ParseStrict(json);
  if (!doc.ok()) {
    Fail("raw value: " + doc.error().message());
    return Null();
  }
  return Node(doc->root());
}

JsonWriter& JsonWriter::Node(const JsonNode& node) {
  switch (node.kind()) {
    case JsonKind::kNull: return Null();
    case JsonKind::kBool: return Bool(node.bool_value());
    case JsonKind::kNumber:
      BeforeValue();
      // The parser has already checked the number's text, so it is appended unchanged.
      out_.append(node.number_text());
      return *this;
    case JsonKind::kString: return String(node.string_value());
    case JsonKind::kArray:
      BeginArray();
      for (const JsonNode& item : node.items()) Node(item);
      return EndArray();
    case JsonKind::kObject:
      BeginObject();
      // Members are written in the order of members(), not sorted.
      for (const JsonNodeMember& m : node.members()) Key(m.key).Node(m.value);
      return EndObject();
  }
  return *this;
}

void ToJson(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::kNull: w.Null(); return;
    case JsonKind::kBool: w.Bool(v.bool_value()); return;
    case JsonKind::kNumber: w.Number(v.text()); return;
    case JsonKind::kString: w.String(v.text()); return;
    case JsonKind::kArray:
      w.BeginArray();
      for (const JsonValue& item : v.items()) ToJson(w, item);
      w.EndArray();
      return;
    case JsonKind::kObject: {
      // Sorting pointers orders the keys by std::string's byte comparison without copying the
      // members.
      std::vector<const JsonMember*> sorted;
      sorted.reserve(v.members().size());
      for (const JsonMember& m : v.members()) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
      w.BeginObject();
      for (const JsonMember* m : sorted) {
        w.Key(m->key);
        ToJson(w, m->value);
      }
      w.EndObject();
      return;
    }
  }
}

}  // namespace zavro::base
