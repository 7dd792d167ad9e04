// Access tokens: short-lived, self-contained, signed with a key that lives
// only in this process's memory.
//
//   "<expiry>.<b64url(email)>.<b64url(role)>.<b64url(HMAC-SHA256(key, first three))>"
//
// The expiry is whole Unix seconds, 900 after issue; a token is accepted up
// to and including that second. Checking needs no database. A new process
// has a new key, so tokens never outlive a restart (refresh sessions do).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::panel {

inline constexpr std::chrono::seconds kTokenLifetime{900};

struct TokenClaims {
  std::string Email;
  std::string Role;
};

// A token for `email` and `role`, issued at `now`.
std::string makeToken(std::string_view email, std::string_view role,
                      std::chrono::system_clock::time_point now);

// The claims of `token` at `now`, or the first failing check of: "malformed
// token" (not four fields), "bad signature", "expired", "bad role" (neither
// "admin" nor "member"). The signature is compared in constant time and
// checked before anything else is believed.
base::Result<TokenClaims> checkToken(std::string_view token,
                                     std::chrono::system_clock::time_point now);

// HMAC-SHA256 of `body` under the token key (32 bytes).
std::string sign(std::string_view body);

// The token key: 32 random bytes, made on the first call.
const std::string& signingSecret();

}  // namespace zavro::panel
