/*
 * Issues and checks the access tokens described in token.h. makeToken and checkToken both use
 * sign, whose key signingSecret makes once per process, so a token checks only in the process that
 * issued it. checkToken splits the token on dots, recomputes the signature over everything before
 * the last dot, and only then reads expiry, email and role.
 */
#include "internal/panel/token.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"

namespace zavro::panel {
namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Returns at least one piece; "a..b" gives "a", "", "b". Base64url output has no dots, so a token
// from makeToken splits into exactly four pieces.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

const std::string& signingSecret() {
  static std::once_flag secretOnce;
  static std::string tokenSecret;
  // call_once makes concurrent first callers wait for the single key, so every thread signs with
  // the same bytes.
  std::call_once(secretOnce, [] {
    base::Result<std::string> key = base::RandomBytes(32);
    // Without a key no token could be trusted; the random source failing is
    // not something the node can work around.
    if (!key.ok()) base::Fatal("panel: token key: {}", key.error().message());
    tokenSecret = std::move(*key);
  });
  return tokenSecret;
}

std::string sign(std::string_view body) { return base::HmacSha256(signingSecret(), body); }

std::string makeToken(std::string_view email, std::string_view role,
                      std::chrono::system_clock::time_point now) {
  std::string body = std::to_string(UnixSeconds(now + kTokenLifetime)) + "." +
                     base::Base64UrlEncode(email) + "." + base::Base64UrlEncode(role);
  return body + "." + base::Base64UrlEncode(sign(body));
}

base::Result<TokenClaims> checkToken(std::string_view token,
                                     std::chrono::system_clock::time_point now) {
  std::vector<std::string_view> f = SplitDots(token);
  if (f.size() != 4) return base::Error("malformed token");

  // The signed body is the token without its last field and the dot before it, the same bytes
  // makeToken passed to sign.
  std::string_view body = token.substr(0, token.size() - f[3].size() - 1);
  base::Result<std::string> mac = base::Base64UrlDecode(f[3]);
  if (!mac.ok() || !base::ConstantTimeEqual(*mac, sign(body))) return base::Error("bad signature");

  int64_t expiry = 0;
  auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), expiry);
  // The whole field must be a number, and an expiry equal to now is still valid: issued at 1000 s
  // gives expiry 1900, accepted at 1900 and expired at 1901.
  if (ec != std::errc() || end != f[0].data() + f[0].size() || expiry < UnixSeconds(now)) {
    return base::Error("expired");
  }

  // The signature proves this node wrote both fields.
  TokenClaims claims{base::Base64UrlDecode(f[1]).value_or(""), base::Base64UrlDecode(f[2]).value_or("")};
  if (claims.Role != "admin" && claims.Role != "member") return base::Error("bad role");
  return claims;
}

}  // namespace zavro::panel
