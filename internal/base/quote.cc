#include "internal/base/quote.h"

#include "internal/base/encoding.h"

namespace zavro::base {
namespace {

struct Range {
  char32_t lo, hi;
};

// Non-ASCII code points that are not printable: C1 controls, space
// separators other than U+0020, format characters, line and paragraph
// separators, private use areas and noncharacters.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsPrintableRune(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const Range& r : kNonPrintable) {
    if (rune >= r.lo && rune <= r.hi) return false;
  }
  return true;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hex = [&](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[value >> shift & 15];
  };
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    if (r.size == 1 && uint8_t(text[i]) >= 0x80) {
      out += "\\x";
      hex(uint8_t(text[i]), 2);
      i++;
      continue;
    }
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (IsPrintableRune(c)) {
      out.append(text.substr(i, r.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            hex(c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            hex(c, 4);
          } else {
            out += "\\U";
            hex(c, 8);
          }
      }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace zavro::base
