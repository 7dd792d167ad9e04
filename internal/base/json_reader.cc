#include "internal/base/json_reader.h"

#include <simdjson.h>

#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/encoding.h"

namespace zavro::base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) pos++;
  return pos;
}

// Position just after the closing quote of the string starting at `pos`, or
// text.size() when it is not closed.
size_t SkipString(std::string_view text, size_t pos) {
  for (pos++; pos < text.size(); pos++) {
    if (text[pos] == '\\') {
      pos++;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `pos`, found without checking it: the
// matching bracket of a container, the closing quote of a string, the end
// of a literal or number. Unterminated input runs to the end of the text,
// where the real parse reports it.
size_t FindValueEnd(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  char c = text[pos];
  if (c == '"') return SkipString(text, pos);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (pos < text.size()) {
      char d = text[pos];
      if (d == '"') {
        pos = SkipString(text, pos);
        continue;
      }
      if (d == '{' || d == '[') depth++;
      if (d == '}' || d == ']') {
        if (--depth == 0) return pos + 1;
      }
      pos++;
    }
    return text.size();
  }
  while (pos < text.size() && !IsSpace(text[pos]) && std::string_view(",:[]{}\"").find(text[pos]) == std::string_view::npos) {
    pos++;
  }
  return pos;
}

constexpr std::string_view kNumberChars = "+-0123456789.eE";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `pos`, or -1.
int EscapedUnit(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = pos + 2; i < pos + 6; i++) {
    int d = HexDigit(text[i]);
    if (d < 0) return -1;
    unit = unit << 4 | d;
  }
  return unit;
}

// A same-length copy of `text` that the checking parser accepts where the
// node's rules are more lenient than it: every well-formed number outside
// strings becomes "0" and blanks (it refuses integers beyond 64 bits and
// doubles beyond range, yet nodes take numbers from the source text anyway),
// and an escaped surrogate that is not part of a pair becomes "\ufffd", which
// is what such an escape decodes to.
std::string Neutralize(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size();) {
    char c = out[i];
    if (c == '"') {
      for (i++; i < out.size() && out[i] != '"'; i++) {
        if (out[i] != '\\') continue;
        int unit = EscapedUnit(out, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          int next = EscapedUnit(out, i + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 11;
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) out.replace(i, 6, "\\ufffd");
        i++;  // now on the escaped character, skipped by the loop
      }
      i++;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < out.size() && kNumberChars.find(out[end]) != std::string_view::npos) end++;
      if (IsJsonNumber(std::string_view(out).substr(i, end - i))) {
        out[i] = '0';
        for (size_t j = i + 1; j < end; j++) out[j] = ' ';
      }
      i = end;
    } else {
      i++;
    }
  }
  return out;
}

Error ParseError(std::string_view what) { return Error("json: " + std::string(what), Code::kInvalidArgument); }

}  // namespace

// Builds JsonNodes from simdjson's checked tree while walking the source
// text alongside it to find each value's exact span; the text is known to be
// valid by then, so the walk only needs to skip tokens.
class JsonNodeBuilder {
 public:
  explicit JsonNodeBuilder(std::string_view text) : text_(text) {}

  Status Build(simdjson::dom::element element, JsonNode* node) {
    pos_ = SkipSpace(text_, pos_);
    size_t start = pos_;
    switch (element.type()) {
      case simdjson::dom::element_type::OBJECT: {
        node->kind_ = JsonKind::kObject;
        pos_++;  // '{'
        simdjson::dom::object object(element);
        node->members_.reserve(object.size());
        for (auto field : object) {
          pos_ = SkipSpace(text_, pos_);
          pos_ = SkipString(text_, pos_);
          pos_ = SkipSpace(text_, pos_) + 1;  // ':'
          JsonNodeMember& m = node->members_.emplace_back();
          m.key = field.key;
          ZAVRO_RETURN_IF_ERROR(Build(field.value, &m.value));
          pos_ = SkipSpace(text_, pos_);
          if (pos_ < text_.size() && text_[pos_] == ',') pos_++;
        }
        pos_ = SkipSpace(text_, pos_) + 1;  // '}'
        break;
      }
      case simdjson::dom::element_type::ARRAY: {
        node->kind_ = JsonKind::kArray;
        pos_++;  // '['
        simdjson::dom::array array(element);
        node->items_.reserve(array.size());
        for (auto item : array) {
          ZAVRO_RETURN_IF_ERROR(Build(item, &node->items_.emplace_back()));
          pos_ = SkipSpace(text_, pos_);
          if (pos_ < text_.size() && text_[pos_] == ',') pos_++;
        }
        pos_ = SkipSpace(text_, pos_) + 1;  // ']'
        break;
      }
      case simdjson::dom::element_type::STRING: {
        node->kind_ = JsonKind::kString;
        node->str_ = std::string_view(element);
        pos_ = SkipString(text_, pos_);
        break;
      }
      case simdjson::dom::element_type::INT64:
      case simdjson::dom::element_type::UINT64:
      case simdjson::dom::element_type::DOUBLE: {
        node->kind_ = JsonKind::kNumber;
        while (pos_ < text_.size() && kNumberChars.find(text_[pos_]) != std::string_view::npos) {
          pos_++;
        }
        break;
      }
      case simdjson::dom::element_type::BOOL:
        node->kind_ = JsonKind::kBool;
        node->flag_ = bool(element);
        pos_ += node->flag_ ? 4 : 5;
        break;
      case simdjson::dom::element_type::NULL_VALUE:
        node->kind_ = JsonKind::kNull;
        pos_ += 4;
        break;
    }
    if (pos_ > text_.size()) return ParseError("internal error: source walk out of step");
    node->raw_ = text_.substr(start, pos_ - start);
    return OkStatus();
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

const JsonNode* JsonNode::Find(std::string_view key) const {
  const JsonNode* folded = nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
    if (folded == nullptr && EqualFoldAscii(it->key, key)) folded = &it->value;
  }
  return folded;
}

// Nodes point into the source text and into the strings the parser
// unescaped (its string buffer lives as long as the parser).
struct JsonDocument::Storage {
  std::string text;
  simdjson::dom::parser parser;
};

Result<JsonDocument> JsonDocument::ParseImpl(std::string_view text, bool strict) {
  size_t start = SkipSpace(text, 0);
  if (start == text.size()) return ParseError("unexpected end of JSON input");
  size_t end = FindValueEnd(text, start);
  if (strict) {
    size_t rest = SkipSpace(text, end);
    if (rest < text.size()) {
      return ParseError(fmt::format("invalid character '{}' after top-level value", text[rest]));
    }
  }
  std::string_view value = text.substr(start, end - start);
  JsonDocument doc;
  doc.storage_ = std::make_shared<Storage>();
  std::string& source = doc.storage_->text;
  source = IsValidUtf8(value) ? std::string(value) : ToValidUtf8(value);
  simdjson::dom::parser& parser = doc.storage_->parser;
  simdjson::dom::element element;
  auto err = parser.parse(source.data(), source.size()).get(element);
  if (err == simdjson::NUMBER_ERROR || err == simdjson::STRING_ERROR) {
    std::string neutral = Neutralize(source);
    err = parser.parse(neutral.data(), neutral.size()).get(element);
  }
  if (err) return ParseError(simdjson::error_message(err));
  doc.root_ = std::make_unique<JsonNode>();
  JsonNodeBuilder builder(source);
  ZAVRO_RETURN_IF_ERROR(builder.Build(element, doc.root_.get()));
  return doc;
}

Result<JsonDocument> JsonDocument::Parse(std::string_view text) { return ParseImpl(text, false); }

Result<JsonDocument> JsonDocument::ParseStrict(std::string_view text) { return ParseImpl(text, true); }

JsonValue ToJsonValue(const JsonNode& node) {
  switch (node.kind()) {
    case JsonKind::kNull: return JsonValue();
    case JsonKind::kBool: return JsonValue::Bool(node.bool_value());
    case JsonKind::kNumber: return JsonValue::Number(std::string(node.number_text()));
    case JsonKind::kString: return JsonValue::String(std::string(node.string_value()));
    case JsonKind::kArray: {
      JsonValue v = JsonValue::Array();
      v.items().reserve(node.items().size());
      for (const JsonNode& item : node.items()) v.items().push_back(ToJsonValue(item));
      return v;
    }
    case JsonKind::kObject: {
      JsonValue v = JsonValue::Object();
      std::vector<JsonMember>& members = v.members();
      members.reserve(node.members().size());
      // A repeated key keeps its first place and takes the last value.
      std::unordered_map<std::string_view, size_t> index;
      for (const JsonNodeMember& m : node.members()) {
        auto [it, fresh] = index.try_emplace(m.key, members.size());
        if (fresh) {
          members.push_back(JsonMember{std::string(m.key), ToJsonValue(m.value)});
        } else {
          members[it->second].value = ToJsonValue(m.value);
        }
      }
      return v;
    }
  }
  return JsonValue();
}

Result<JsonValue> ParseJsonValue(std::string_view text) {
  Result<JsonDocument> doc = JsonDocument::ParseStrict(text);
  if (!doc.ok()) return doc.error();
  return ToJsonValue(doc->root());
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error JsonTypeError(const JsonNode& node, std::string_view target) {
  std::string what(JsonKindName(node.kind()));
  if (node.kind() == JsonKind::kNumber) what += " " + std::string(node.number_text());
  return Error(fmt::format("cannot decode {} into {}", what, target), Code::kInvalidArgument);
}

Status FromJson(const JsonNode& node, std::string* out) {
  if (node.is_null()) return OkStatus();
  if (node.kind() != JsonKind::kString) return JsonTypeError(node, "string");
  *out = std::string(node.string_value());
  return OkStatus();
}

Status FromJson(const JsonNode& node, bool* out) {
  if (node.is_null()) return OkStatus();
  if (node.kind() != JsonKind::kBool) return JsonTypeError(node, "bool");
  *out = node.bool_value();
  return OkStatus();
}

Status FromJson(const JsonNode& node, double* out) {
  if (node.is_null()) return OkStatus();
  if (node.kind() != JsonKind::kNumber) return JsonTypeError(node, "number");
  std::string_view text = node.number_text();
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return JsonTypeError(node, "number");
  *out = value;
  return OkStatus();
}

Status FromJson(const JsonNode& node, RawJson* out) {
  out->text = std::string(node.raw());
  return OkStatus();
}

Status FromJson(const JsonNode& node, JsonValue* out) {
  *out = ToJsonValue(node);
  return OkStatus();
}

}  // namespace zavro::base
