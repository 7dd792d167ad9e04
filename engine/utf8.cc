/*
 * Checks UTF-8 strictly by decoding each multi-byte sequence to its code point and checking it
 * against the range its length allows. Runs of ASCII are skipped eight bytes at a time.
 */
#include "engine/utf8.h"

#include <cstdint>
#include <cstring>

namespace ferx {

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  while (i < n) {
    // Statements are mostly ASCII: eight bytes at a time while none has the
    // high bit set.
    while (i + 8 <= n) {
      uint64_t word;
      // memcpy avoids unaligned loads. Any byte with its high bit set ends the skip and is then
      // examined alone.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Continuation bytes (0x80–0xBF) and bytes 0xF8–0xFF cannot start a sequence.
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // C3 A9 decodes to 0x03<<6|0x29 = 0xE9 and passes. C0 80 decodes to 0, an overlong form, and
    // ED A0 80 decodes to the surrogate 0xD800, so both fail.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace ferx
