// Reaching the engine before a control store exists: the connection string,
// probing a target database, and creating one.
//
// Both operations use a single connection (no pool) that is closed before
// they return. Connection failures keep the client's own text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zavro::ctrl {

// postgres://user:pass@addr/db?sslmode=(require|disable)&default_query_exec_mode=simple_protocol
// with user, password and database percent-encoded.
std::string connURL(std::string_view addr, std::string_view user, std::string_view pass,
                    std::string_view db, bool tls);

// True when `db` may be written bare into a statement: a lower-case letter,
// then lower-case letters, digits, "_" and "-".
bool UsableDatabaseName(std::string_view db);

struct Probe {
  bool Exists = false;               // the target database exists
  std::vector<std::string> Foreign;  // tables in it not named "zavro_...", in the engine's order
  std::string EngineVersion;         // empty when the engine reports none
};

// What the wizard learns before it saves anything: whether the database
// exists, which foreign tables it holds, and the engine's version. A missing
// database is no error: the version then comes from the user's own database.
base::Result<Probe> ProbeDatabase(const base::Context& ctx, std::string_view addr,
                                  std::string_view user, std::string_view pass,
                                  std::string_view db, bool tls);

// Creates `db` unless it exists. A name failing UsableDatabaseName is refused
// before anything is sent.
base::Status EnsureDatabase(const base::Context& ctx, std::string_view addr,
                            std::string_view user, std::string_view pass, std::string_view db,
                            bool tls);

}  // namespace zavro::ctrl
