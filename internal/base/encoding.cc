/*
 * Implements base32, base64, hex and UTF-8 helpers over byte strings. Standard and URL base64
 * share one encoder and one decoder that take the alphabet; the standard decoder checks the length
 * and strips padding before handing the rest to the shared decoder. UTF-8 validation and repair
 * both build on DecodeRune, which reports any bad sequence as a one-byte replacement so callers
 * advance byte by byte.
 */
#include "internal/base/encoding.h"

#include <array>

namespace zavro::base {
namespace {

constexpr std::string_view kBase32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each full 3-byte group becomes a 24-bit value cut into four 6-bit indices; a 1- or 2-byte tail
// yields 2 or 3 characters, e.g. "Ma" is 0x4D6100, indices 19, 22, 4, giving "TWE" plus "=" when
// padding.
std::string Base64EncodeWith(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes unpadded base64 of a valid length with the given alphabet.
Result<std::string> Base64DecodeWith(std::string_view text, std::string_view alphabet) {
  // Maps each byte to its alphabet position, or -1 for characters outside it, so one lookup both
  // decodes and validates.
  std::array<int, 256> index;
  index.fill(-1);
  for (size_t i = 0; i < alphabet.size(); i++) index[uint8_t(alphabet[i])] = int(i);
  // A remainder of one character carries only 6 bits, too few for a byte, so no valid input has
  // that length.
  if (text.size() % 4 == 1) return Error("base64: illegal length", Code::kInvalidArgument);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int v = index[uint8_t(text[i])];
    if (v < 0) {
      return Error("base64: illegal data at input byte " + std::to_string(i), Code::kInvalidArgument);
    }
    // Bits gather six at a time and a byte is emitted whenever eight are ready; since fewer than 8
    // bits remain after each step, high bits shifted out of acc are never needed, and leftover
    // bits at the end are dropped.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(acc >> bits & 0xFF);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base32Encode(std::string_view bytes, Base32Options options) {
  std::string_view alphabet = options.lower ? kBase32Lower : kBase32Upper;
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  uint64_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = acc << 8 | uint8_t(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[acc >> bits & 31];
    }
  }
  if (bits > 0) out += alphabet[acc << (5 - bits) & 31];
  if (options.pad) {
    while (out.size() % 8 != 0) out += '=';
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Base64EncodeWith(bytes, kBase64Std, true); }

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("base64: illegal length", Code::kInvalidArgument);
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  return Base64DecodeWith(text.substr(0, text.size() - pad), kBase64Std);
}

std::string Base64UrlEncode(std::string_view bytes) { return Base64EncodeWith(bytes, kBase64Url, false); }

Result<std::string> Base64UrlDecode(std::string_view text) { return Base64DecodeWith(text, kBase64Url); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out += kDigits[uint8_t(c) >> 4];
    out += kDigits[uint8_t(c) & 15];
  }
  return out;
}

// Each digit pair forms one byte, e.g. "4F" gives hi 4 and lo 15, so 0x4F.
Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("hex: odd length", Code::kInvalidArgument);
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Error("hex: invalid byte", Code::kInvalidArgument);
    out += char(hi << 4 | lo);
  }
  return out;
}

Rune DecodeRune(std::string_view text, size_t pos) {
  const Rune bad{kReplacementChar, 1};
  auto byte = [&](size_t i) { return uint8_t(text[i]); };
  // Lead bytes 0xC0, 0xC1 and above 0xF4 are refused outright; the min check below catches the
  // remaining overlong forms, e.g. C3 A9 gives 3<<6|0x29 = 0xE9, above 0x80, so {0xE9, 2}.
  uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t value;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // The last continuation byte sits at pos + need, so it must be inside the text or the sequence
  // is truncated.
  if (pos + need >= text.size()) return bad;
  for (size_t i = 1; i <= need; i++) {
    uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return bad;
    value = value << 6 | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return bad;
  return {value, need + 1};
}

// Picks the shortest form for the value, e.g. 0xE9 gives 0xC0|3 and 0x80|0x29, the bytes C3 A9.
void AppendRune(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  if (rune < 0x80) {
    out += char(rune);
  } else if (rune < 0x800) {
    out += char(0xC0 | rune >> 6);
    out += char(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += char(0xE0 | rune >> 12);
    out += char(0x80 | (rune >> 6 & 0x3F));
    out += char(0x80 | (rune & 0x3F));
  } else {
    out += char(0xF0 | rune >> 18);
    out += char(0x80 | (rune >> 12 & 0x3F));
    out += char(0x80 | (rune >> 6 & 0x3F));
    out += char(0x80 | (rune & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII is checked inline to skip the decode call for the common case.
    if (uint8_t(text[i]) < 0x80) {
      i++;
      continue;
    }
    Rune r = DecodeRune(text, i);
    if (r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    // A size of 1 on a byte of 0x80 or above is always a decode failure, so each such byte becomes
    // one U+FFFD; valid sequences are copied unchanged.
    if (r.size == 1 && uint8_t(text[i]) >= 0x80) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace zavro::base
