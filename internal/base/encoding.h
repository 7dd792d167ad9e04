// Text encodings: base32, base64, hexadecimal and UTF-8 helpers.
//
//   std::string key = Base32Encode(random15, {.lower = true, .pad = false});
//   std::string token = Base64UrlEncode(bytes);          // unpadded, URL-safe
//   Result<std::string> raw = Base64UrlDecode(token);
//   std::string digest = HexEncode(Sha256(text));        // lower-case
//
// Byte strings are std::string (or string_view) throughout; nothing here
// assumes they hold text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::base {

struct Base32Options {
  bool lower = false;  // "a".."z" instead of "A".."Z"
  bool pad = true;     // "=" up to a multiple of 8 characters
};

// RFC 4648 base32 (alphabet "A".."Z", "2".."7").
std::string Base32Encode(std::string_view bytes, Base32Options options = {});

// RFC 4648 base64 with "+" and "/" and "=" padding.
std::string Base64Encode(std::string_view bytes);
// Strict: the length must be a multiple of 4 with correct padding; no white
// space or other characters are skipped.
Result<std::string> Base64Decode(std::string_view text);

// RFC 4648 base64url ("-" and "_") without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Refuses "=", characters outside the alphabet and impossible lengths.
Result<std::string> Base64UrlDecode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view bytes);
// Accepts both cases; refuses odd lengths and non-hex characters.
Result<std::string> HexDecode(std::string_view text);

// UTF-8 -----------------------------------------------------------------

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point and the bytes it took. An invalid or truncated
// sequence (also an encoded surrogate or an overlong form) gives
// {kReplacementChar, 1}, so callers step over bad input one byte at a time.
struct Rune {
  char32_t value;
  size_t size;
};
// Decodes the code point at `pos` (< text.size()).
Rune DecodeRune(std::string_view text, size_t pos);

// Appends the UTF-8 encoding of `rune` (surrogates and values beyond
// U+10FFFF are written as U+FFFD).
void AppendRune(std::string& out, char32_t rune);

bool IsValidUtf8(std::string_view text);
// Replaces every invalid byte sequence by U+FFFD, one per bad byte.
std::string ToValidUtf8(std::string_view text);

}  // namespace zavro::base
