// Server: the setup wizard's API, served on the console listener until the
// node is set up.
//
//   GET  /api/setup/version      anyone
//   GET  /api/setup/status       key
//   POST /api/setup/db/test      key   test a database target
//   POST /api/setup/db           key   save it (bootstrap file) and attach it
//   POST /api/setup/settings     key   administrator, public URL, mail
//   POST /api/setup/smtp/test    key   send a test mail
//   POST /api/setup/finish       key   switch the node live
//   anything else                anyone: the installer web application
//
// The setup key guards every route marked "key", except for requests from
// the node's own machine (a loopback peer without "X-Forwarded-For").
// Replies are JSON: {"error":"..."} on failure, with the messages below.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/handler.h"
#include "internal/http/mux.h"
#include "internal/setup/app.h"
#include "internal/setup/bootstrap.h"
#include "internal/setup/key.h"

namespace zavro::setup {

class Server {
 public:
  // Hashes an administrator password (bcrypt), refusing unusable ones with a
  // message meant for the user.
  using PasswordHasher = std::function<base::Result<std::string>(std::string_view)>;

  Server(std::shared_ptr<setup::App> app, std::string version, PasswordHasher hasher)
      : App(std::move(app)), Version(std::move(version)), hashPassword_(std::move(hasher)) {}

  const std::shared_ptr<setup::App> App;
  const std::string Version;

  // The current setup key; empty means no key is required.
  std::string Token() const;
  void SetToken(std::string token);

  // Reads the key file beside the bootstrap file, or makes and writes a new
  // key; returns it and whether it was generated. Keeps it as Token().
  EnsuredKey EnsureToken();
  std::string tokenPath() const;

  // Registers the seven API routes.
  void Routes(http::Mux& mux);

  // The installer's files, for every path that is not an API route.
  void ServeUI(http::ResponseWriter& w, http::Request& r) const;

  // Whether the request may use a gated route.
  bool authorized(const http::Request& r) const;
  bool matches(std::string_view provided) const;

 private:
  struct TargetCheck {
    bool ok = false;
    bool willCreate = false;
    std::string engineVersion;
    int status = 0;
    std::string message;
  };

  http::Handler gated(void (Server::*handler)(http::ResponseWriter&, http::Request&));

  void status(http::ResponseWriter& w, http::Request& r);
  void dbTest(http::ResponseWriter& w, http::Request& r);
  void dbSave(http::ResponseWriter& w, http::Request& r);
  void saveSettings(http::ResponseWriter& w, http::Request& r);
  void smtpTest(http::ResponseWriter& w, http::Request& r);
  void finish(http::ResponseWriter& w, http::Request& r);

  TargetCheck checkTarget(const base::Context& ctx, const FerxDB& db);

  PasswordHasher hashPassword_;
  mutable std::mutex mu_;  // guards token_
  std::string token_;
};

// Answers every request with 410 and "setup is complete; the installer is
// disabled".
http::Handler GoneHandler();

// The foreign-table list of the "is not empty" message: up to three names,
// then ", …".
std::string ForeignTableList(const std::vector<std::string>& tables);

}  // namespace zavro::setup
