// The engine's data folder: its users, its databases and their retention.
//
// Layout of the folder:
//   system.sqlite          users (name, SCRAM verifier) and databases
//   databases/<name>.sqlite one file per database (see database.h)
//   initial-password       the generated administrator password, mode 0600
//   server.crt, server.key the generated TLS certificate
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/sqlite.h"
#include "internal/base/result.h"

namespace ferx {

struct EngineOptions {
  std::string dir;
  bool sync_full = false;
};

// True for names usable as database and user names: a lower-case letter or
// "_", then lower-case letters, digits, "_" and "-", at most 63 bytes.
bool ValidName(std::string_view name);

class Engine {
 public:
  // Opens the folder (created when missing) and every database in it.
  static zavro::base::Result<std::unique_ptr<Engine>> Open(EngineOptions options);
  ~Engine();

  const std::string& dir() const { return options_.dir; }

  bool HasUsers();
  // Creates a user and a database of the same name (if missing). Fails with
  // a message containing "exists" when the user does. An administrator may
  // open every database; other users only those they own.
  zavro::base::Status CreateUser(const std::string& name, const std::string& password, bool admin = false);
  // Replaces a user's password; kNotFound when there is no such user.
  zavro::base::Status SetPassword(const std::string& name, const std::string& password);
  // The stored SCRAM verifier of a user, if the user exists.
  std::optional<std::string> Verifier(const std::string& name);

  // An open database; a missing one fails with SQLSTATE 3D000 and a message
  // containing "no such database".
  zavro::base::Result<std::shared_ptr<Database>> Get(const std::string& name);
  // Get() for a user: fails with SQLSTATE 42501 when the user may not open
  // the database.
  zavro::base::Result<std::shared_ptr<Database>> GetFor(const std::string& user, const std::string& name);
  zavro::base::Status CreateDatabase(const std::string& name, const std::string& owner);

  // Drops expired partitions in every database.
  void ApplyRetention(int64_t now_millis);

 private:
  explicit Engine(EngineOptions options) : options_(std::move(options)) {}
  zavro::base::Result<std::shared_ptr<Database>> OpenDatabase(const std::string& name, bool create);
  std::string DatabasePath(const std::string& name) const;

  const EngineOptions options_;
  std::mutex mu_;  // guards system_ and databases_
  sqlite::DbPtr system_;
  std::map<std::string, std::shared_ptr<Database>> databases_;
};

}  // namespace ferx
