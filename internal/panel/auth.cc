// Sign-in, refresh and sign-out.
//
// A sign-in answers an access token (token.h) and sets a refresh token in an
// HttpOnly cookie limited to "/api/auth". Each refresh token is good for one
// exchange; presenting a used one again is taken as theft and revokes its
// whole family (every token descended from the same sign-in).
//
// Refreshes of one family are serialised here: two requests carrying the
// same live token could otherwise both pass the look-up and both write a
// successor, and a replay revoking the family could run between another
// refresh's look-up and its insert, leaving a live successor in a revoked
// family. Under the family's lock the token is looked up again, so the
// second of two simultaneous refreshes sees a used token and ends the family
// like any other replay, and at most one successor is ever written.

#include <chrono>
#include <string>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/netaddr.h"
#include "internal/http/http_date.h"
#include "internal/panel/password.h"
#include "internal/panel/reply.h"
#include "internal/panel/server.h"
#include "internal/panel/text.h"
#include "internal/panel/token.h"

namespace zavro::panel {
namespace {

constexpr std::string_view kRefreshCookie = "zavro_refresh";
constexpr std::string_view kCookiePath = "/api/auth";
constexpr std::chrono::milliseconds kFamilyLifetime = std::chrono::hours(24 * 30);
constexpr std::chrono::milliseconds kFailureDelay{300};
constexpr int kAttemptsPerWindow = 10;
constexpr std::chrono::seconds kLimiterWindow{60};

struct loginBody {
  std::string Email;
  std::string Password;
};
const base::JsonFields<loginBody>& JsonFieldsOf(const loginBody*) {
  static const base::JsonFields<loginBody> fields{
      {"Email", &loginBody::Email},
      {"Password", &loginBody::Password},
  };
  return fields;
}

std::string CookieTail(bool secure) {
  return std::string("; HttpOnly") + (secure ? "; Secure" : "") + "; SameSite=Strict";
}

}  // namespace

std::string refreshCookie(std::string_view token, int64_t expiresMillis, bool secure) {
  std::time_t expires = static_cast<std::time_t>(expiresMillis / 1000);
  return std::string(kRefreshCookie) + "=" + std::string(token) + "; Path=" + std::string(kCookiePath) +
         "; Expires=" + http::FormatHTTPDate(expires) + CookieTail(secure);
}

std::string clearedRefreshCookie(bool secure) {
  return std::string(kRefreshCookie) + "=; Path=" + std::string(kCookiePath) + "; Max-Age=0" +
         CookieTail(secure);
}

std::string clientIP(const http::Request& r) {
  base::Result<base::HostPort> hp = base::SplitHostPort(r.remote_addr());
  return hp.ok() ? hp->host : r.remote_addr();
}

Limiter& Server::limit() {
  std::call_once(limOnce, [this] { loginLimit = std::make_unique<Limiter>(kAttemptsPerWindow, kLimiterWindow); });
  return *loginLimit;
}

void Server::setRefreshCookie(http::ResponseWriter& w, std::string_view token, int64_t expiresMillis) const {
  w.Header().Add("Set-Cookie", refreshCookie(token, expiresMillis, !InsecureCookies));
}

void Server::clearRefreshCookie(http::ResponseWriter& w) const {
  w.Header().Add("Set-Cookie", clearedRefreshCookie(!InsecureCookies));
}

void Server::writeLoginResult(http::ResponseWriter& w, const identity& id) {
  base::JsonValue reply = base::JsonValue::Object();
  reply.Set("token", base::JsonValue::String(makeToken(id.Email, id.Role, Now())));
  reply.Set("role", base::JsonValue::String(id.Role));
  reply.Set("email", base::JsonValue::String(id.Email));
  reply.Set("expires_in", base::JsonValue::Int(kTokenLifetime.count()));
  writeJSON(w, reply);
}

base::Result<identity> Server::identityForEmail(const http::Request& r, std::string_view email) {
  if (!AdminEmail.empty() && lowerASCII(AdminEmail) == lowerASCII(email)) {
    return identity{AdminEmail, "admin"};
  }
  base::Result<ctrl::User> user = Ctrl->UserByEmail(r.context(), email);
  if (!user.ok()) return user.error();
  if (user->Disabled) return base::Error("login disabled");
  return identity{user->Email, user->Role};
}

base::Status Server::startSession(http::ResponseWriter& w, const http::Request& r, std::string_view email,
                                  std::string_view /*role*/) {
  base::Result<ctrl::IssuedRefresh> issued = Ctrl->CreateRefresh(r.context(), email, kFamilyLifetime);
  if (!issued.ok()) return issued.error();
  setRefreshCookie(w, issued->Token, issued->Expires);
  return base::OkStatus();
}

void Server::handleLogin(http::ResponseWriter& w, http::Request& r) {
  loginBody body;
  if (!decodeJSON(w, r, &body).ok()) return;
  std::string email = lowerASCII(trimSpace(body.Email));
  if (email.empty() || body.Password.empty()) return writeErr(w, 400, "email and password are required");
  // Every attempt counts, successful ones included.
  if (!limit().allow(clientIP(r), Now())) return writeErr(w, 429, "too many attempts — wait a minute");

  base::Result<identity> id = identityForEmail(r, email);
  if (id.ok()) {
    std::optional<std::string> hash = Ctrl->PasswordHash(r.context(), email);
    if (hash && CheckPassword(*hash, body.Password)) {
      base::Status st = startSession(w, r, id->Email, id->Role);
      if (!st.ok()) return writeErr(w, 502, st.error().message());
      return writeLoginResult(w, *id);
    }
  }
  // Unknown accounts, disabled ones and wrong passwords look alike, and each
  // failure costs the caller the same wait.
  r.context().WaitFor(kFailureDelay);
  writeErr(w, 401, "wrong email or password");
}

std::shared_ptr<std::mutex> Server::familyLock(const std::string& family) {
  std::lock_guard<std::mutex> guard(familiesMu);
  std::shared_ptr<std::mutex> lock = families[family].lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    families[family] = lock;
  }
  if (families.size() > 64) {
    for (auto it = families.begin(); it != families.end();) {
      it = it->second.expired() ? families.erase(it) : std::next(it);
    }
  }
  return lock;
}

void Server::handleRefresh(http::ResponseWriter& w, http::Request& r) {
  std::string token = requestCookie(r, kRefreshCookie);
  if (token.empty()) return writeErr(w, 401, "no session");
  if (!limit().allow(clientIP(r), Now())) {
    return writeErr(w, 429, "too many refresh attempts — wait a minute");
  }
  const base::Context& ctx = r.context();

  ctrl::RefreshSession replayed;
  base::Result<ctrl::RefreshSession> row = Ctrl->RefreshByToken(ctx, token, &replayed);
  std::shared_ptr<std::mutex> familyMu;
  std::unique_lock<std::mutex> held;
  if (row.ok() || ctrl::IsReplay(row.error())) {
    familyMu = familyLock(row.ok() ? row->Family : replayed.Family);
    held = std::unique_lock<std::mutex>(*familyMu);
    // Another refresh of this family may have run while we waited.
    row = Ctrl->RefreshByToken(ctx, token, &replayed);
  }

  if (!row.ok()) {
    if (ctrl::IsReplay(row.error())) {
      base::Status st = Ctrl->RevokeFamily(ctx, replayed.Family);
      if (!st.ok()) base::Log("panel: revoke family: {}", st.error().message());
      base::Log("panel: refresh token replayed — family revoked (ip {})", clientIP(r));
    }
    clearRefreshCookie(w);
    return writeErr(w, 401, "session ended");
  }

  base::Result<identity> id = identityForEmail(r, row->Email);
  if (!id.ok()) {
    clearRefreshCookie(w);
    return writeErr(w, 401, "login is no longer valid");
  }
  base::Result<std::string> successor = Ctrl->RotateRefresh(ctx, *row);
  if (!successor.ok()) return writeErr(w, 502, successor.error().message());
  setRefreshCookie(w, *successor, row->Expires);
  writeLoginResult(w, *id);
}

void Server::handleLogout(http::ResponseWriter& w, http::Request& r) {
  std::string token = requestCookie(r, kRefreshCookie);
  if (!token.empty()) {
    base::Result<ctrl::RefreshSession> row = Ctrl->RefreshByToken(r.context(), token);
    if (row.ok()) {
      base::Status st = Ctrl->RevokeRefresh(r.context(), row->XID);
      if (!st.ok()) base::Log("panel: revoke session: {}", st.error().message());
    }
  }
  clearRefreshCookie(w);
  writeOK(w);
}

}  // namespace zavro::panel
