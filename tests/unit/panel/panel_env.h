// Drives the console router with built requests and recorders, with or
// without a database behind it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/http/handler.h"
#include "internal/panel/password.h"
#include "internal/panel/server.h"
#include "internal/panel/token.h"
#include "tests/unit/ctrl/engine_env.h"

namespace zavro::panel::testing {

// Holds the status, body and headers a handler wrote, with helpers that read them back; status
// stays 0 when Do could not build the request.
struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  std::vector<std::string> Cookies() const { return headers.Values("Set-Cookie"); }
  // The value the reply's first Set-Cookie gives, "" when it clears it.
  std::string CookieValue() const {
    std::string c = headers.Get("Set-Cookie");
    size_t eq = c.find('='), semi = c.find(';');
    // For "zavro_refresh=tok; Path=/api/auth", eq is 13 and semi is 17, giving the 3 characters
    // "tok". With no ';' the length wraps to a huge value and substr takes the rest. With no
    // Set-Cookie at all, c is empty and "" comes back.
    return eq == std::string::npos ? "" : c.substr(eq + 1, semi - eq - 1);
  }
  // A member of a JSON object body.
  base::JsonValue Member(std::string_view key) const {
    auto doc = base::ParseJsonValue(body);
    // A body that is not JSON, or has no such key, yields a default JsonValue instead of failing.
    const base::JsonValue* v = doc.ok() ? doc->Find(key) : nullptr;
    return v ? *v : base::JsonValue();
  }
  // Reads the text of the "error" member, the shape the console's refusals take, e.g.
  // {"error":"login required"}.
  std::string Error() const { return Member("error").text(); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Builds a request from method and target, attaches the body, peer address and headers, and runs
// the handler once against a fresh ResponseWriter.
inline Reply Do(const http::Handler& h, const std::string& method, const std::string& target,
                const std::string& body = "", const HeaderList& headers = {},
                const std::string& remote = "192.0.2.1:40000") {
  auto req = http::Request::Parse(method, target);
  EXPECT_TRUE(req.ok()) << target;
  // A target that fails to parse is recorded as a test failure and answered with an empty Reply
  // whose status is 0.
  if (!req.ok()) return {};
  req->set_body(body);
  req->set_remote_addr(remote);
  // Headers are added, not set, so a repeated name is sent twice.
  for (const auto& [name, value] : headers) req->headers().Add(name, value);
  http::ResponseWriter w;
  h(w, *req);
  return Reply{w.status(), w.body(), w.sent_headers()};
}

// The token is minted at the current time, so it stays valid for the 900-second lifetime the token
// tests pin.
inline std::pair<std::string, std::string> Bearer(const std::string& email, const std::string& role) {
  return {"Authorization", "Bearer " + makeToken(email, role, std::chrono::system_clock::now())};
}

// A console server over a fresh database of its own.
class PanelTest : public ctrl::testing::EngineTest {
 protected:
  // The engine fixture must be set up first so store_ exists before the server takes it. The
  // handler is built only after Ctrl and AdminEmail are filled in.
  void SetUp() override {
    EngineTest::SetUp();
    srv_.Ctrl = store_;
    srv_.AdminEmail = "Root@Example.com";
    handler_ = srv_.Handler();
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const HeaderList& headers = {}, const std::string& remote = "192.0.2.1:40000") {
    return testing::Do(handler_, method, target, body, headers, remote);
  }

  // A user row with a password, as the console creates them.
  std::string AddUser(const std::string& email, const std::string& role, const std::string& password,
                      bool disabled = false) {
    EXPECT_TRUE(store_->CreateUser(ctx_, email, "", role).ok());
    // The password is hashed with the same HashPassword the console uses and stored in a second
    // step, after the row exists.
    auto hash = HashPassword(password);
    EXPECT_TRUE(hash.ok());
    EXPECT_TRUE(store_->SetPassword(ctx_, email, *hash).ok());
    auto user = store_->UserByEmail(ctx_, email);
    EXPECT_TRUE(user.ok());
    // Disabling works by XID, which is why the row is fetched back first.
    if (disabled) {
      EXPECT_TRUE(store_->SetUserDisabled(ctx_, user->XID, true).ok());
    }
    // An empty string means the lookup failed, which has already been recorded as a failed
    // expectation.
    return user.ok() ? user->XID : "";
  }

  // Sends the credentials as JSON with capitalised member names, posted to /api/login from the
  // given peer address.
  Reply Login(const std::string& email, const std::string& password, const std::string& remote = "192.0.2.1:40000") {
    base::JsonValue body = base::JsonValue::Object();
    body.Set("Email", base::JsonValue::String(email));
    body.Set("Password", base::JsonValue::String(password));
    return Do("POST", "/api/login", *base::EncodeJson(body), {}, remote);
  }

  // Presents a refresh token the way a browser would, as the zavro_refresh cookie that
  // refreshCookie sets.
  Reply Refresh(const std::string& cookie) {
    return Do("POST", "/api/auth/refresh", "", {{"Cookie", "zavro_refresh=" + cookie}});
  }

  Server srv_;
  http::Handler handler_;
};

}  // namespace zavro::panel::testing
