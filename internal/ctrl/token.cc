#include "internal/ctrl/token.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace zavro::ctrl {

base::Result<std::string> NewToken() {
  auto raw = base::RandomBytes(32);
  if (!raw.ok()) return raw.error();
  return base::Base64UrlEncode(*raw);
}

base::Result<std::string> NewDSNKey() {
  // 15 bytes are 120 bits: exactly 24 base32 symbols, so never any padding.
  auto raw = base::RandomBytes(15);
  if (!raw.ok()) return raw.error();
  return base::Base32Encode(*raw, {.lower = true, .pad = false});
}

std::string HashKey(std::string_view v) { return base::HexEncode(base::Sha256(v)); }

}  // namespace zavro::ctrl
