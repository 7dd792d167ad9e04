// Random tokens and digests of the control store.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::ctrl {

// 32 bytes from the secure random source as unpadded base64url (43
// characters). Fails only when the random source does.
base::Result<std::string> NewToken();

// Lower-case hex SHA-256 of the bytes of `v` (64 characters).
std::string HashKey(std::string_view v);

// A DSN key: 15 secure random bytes as lower-case base32 without padding, so
// exactly 24 characters from a-z and 2-7.
base::Result<std::string> NewDSNKey();

}  // namespace zavro::ctrl
