/*
 * Keeps the system database of users and databases and a map of open Database handles keyed by
 * name, both guarded by mu_. Open creates the folder, applies the schema and the admin-column
 * migration, then opens each database the system table lists. User, password and permission calls
 * run short SQL through QueryText on system_, and CreateDatabase opens the file before recording
 * its row. ApplyRetention copies the handles under mu_ and works on them unlocked.
 */
#include "engine/engine.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/scram.h"
#include "engine/sqlstate.h"
#include "internal/base/log.h"

namespace ferx {

using zavro::base::Error;
using zavro::base::Result;
using zavro::base::Status;

namespace {

// Every statement uses IF NOT EXISTS, so running the schema on each Open leaves an existing
// folder's tables and rows untouched.
constexpr const char* kSystemSchema = R"(
CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, verifier TEXT NOT NULL, admin INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS databases (name TEXT PRIMARY KEY, owner TEXT NOT NULL, created INTEGER NOT NULL);
)";

// Runs `sql` with text parameters and returns the first column of each row.
Result<std::vector<std::string>> QueryText(sqlite3* db, const char* sql, std::vector<std::string> params) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  sqlite::StmtPtr st(raw);
  if (rc != SQLITE_OK) return sqlite::ErrorOf(db, rc, "prepare");
  for (size_t i = 0; i < params.size(); ++i) {
    // Placeholders are numbered from 1, so params[0] binds ?1. SQLITE_TRANSIENT makes SQLite copy
    // each text, so params need not outlive the step loop.
    sqlite3_bind_text(raw, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                      SQLITE_TRANSIENT);
  }
  std::vector<std::string> out;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const unsigned char* p = sqlite3_column_text(raw, 0);
    out.emplace_back(p ? reinterpret_cast<const char*>(p) : "");
  }
  // Anything but SQLITE_DONE after the rows becomes an error. Statements without result rows, such
  // as INSERT or UPDATE, return an empty vector.
  if (rc != SQLITE_DONE) return sqlite::ErrorOf(db, rc, "query");
  return out;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ValidName(std::string_view name) {
  // Length is in bytes, not characters: a 63-byte name passes and a 64-byte one fails. For
  // example, "my-db" and "_x1" pass, while "1db", "My" and "a.b" fail.
  if (name.empty() || name.size() > 63) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

Result<std::unique_ptr<Engine>> Engine::Open(EngineOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(options.dir) / "databases", ec);
  if (ec) return Error(fmt::format("create {}: {}", options.dir, ec.message()));
  ::chmod(options.dir.c_str(), 0700);
  std::unique_ptr<Engine> e(new Engine(options));
  auto sys = sqlite::Open((std::filesystem::path(options.dir) / "system.sqlite").string(), true, true);
  if (!sys.ok()) return sys.error();
  ZAVRO_RETURN_IF_ERROR(sqlite::Exec(sys->get(), kSystemSchema));
  // Folders from before users had roles: the first user is the administrator.
  if (!QueryText(sys->get(), "SELECT admin FROM users LIMIT 0", {}).ok()) {
    // The probe fails to prepare when users has no admin column. The column is then added with 0
    // for everyone, and the row with the smallest rowid is set to 1: with rowids 1 alice and 2
    // bob, alice becomes administrator.
    ZAVRO_RETURN_IF_ERROR(sqlite::Exec(sys->get(),
                                       "ALTER TABLE users ADD COLUMN admin INTEGER NOT NULL DEFAULT 0; "
                                       "UPDATE users SET admin = 1 WHERE rowid = (SELECT min(rowid) FROM users)"));
  }
  e->system_ = std::move(*sys);
  auto names = QueryText(e->system_.get(), "SELECT name FROM databases ORDER BY name", {});
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    auto db = e->OpenDatabase(name, true);
    // A single database that fails to open stops the whole Open, and its name is added to the
    // error.
    if (!db.ok()) return Error::Wrap(fmt::format("open database {}", name), db.error());
  }
  return e;
}

Engine::~Engine() = default;

std::string Engine::DatabasePath(const std::string& name) const {
  return (std::filesystem::path(options_.dir) / "databases" / (name + ".sqlite")).string();
}

Result<std::shared_ptr<Database>> Engine::OpenDatabase(const std::string& name, bool create) {
  DatabaseOptions db_options;
  db_options.sync_full = options_.sync_full;
  auto db = Database::Open(name, DatabasePath(name), create, db_options);
  if (!db.ok()) return db.error();
  std::shared_ptr<Database> shared = std::move(*db);
  // Overwrites any entry of the same name. Callers hold mu_, except Open, which runs before the
  // Engine is handed out.
  databases_[name] = shared;
  return shared;
}

bool Engine::HasUsers() {
  std::lock_guard lock(mu_);
  auto r = QueryText(system_.get(), "SELECT name FROM users LIMIT 1", {});
  return r.ok() && !r->empty();
}

Status Engine::CreateUser(const std::string& name, const std::string& password, bool admin) {
  if (!ValidName(name)) {
    return SqlError(sqlstate::kInvalidName,
                    fmt::format("\"{}\" is not a usable user name (lower-case letters, digits, _ and -)", name));
  }
  if (password.empty()) return SqlError(sqlstate::kInvalidParameter, "the password must not be empty");
  {
    // The existence check and the insert happen under one hold of mu_, so another CreateUser on
    // this Engine cannot slip between them.
    std::lock_guard lock(mu_);
    auto existing = QueryText(system_.get(), "SELECT name FROM users WHERE name = ?", {name});
    if (!existing.ok()) return existing.error();
    if (!existing->empty()) return SqlError("42710", fmt::format("role \"{}\" already exists", name));
    auto ins = QueryText(system_.get(), "INSERT INTO users (name, verifier, admin) VALUES (?, ?, ?)",
                         {name, scram::MakeVerifier(password), admin ? "1" : "0"});
    if (!ins.ok()) return ins.error();
  }
  // This runs after the block has released mu_, because CreateDatabase locks mu_ itself and
  // std::mutex is not recursive. The new user is recorded as the owner.
  Status db = CreateDatabase(name, name);
  // An existing database of that name is accepted and keeps its recorded owner. Any other failure
  // is returned, with the user row already stored.
  if (!db.ok() && SqlStateOf(db.error()) != sqlstate::kDuplicateDatabase) return db;
  return {};
}

Status Engine::SetPassword(const std::string& name, const std::string& password) {
  if (password.empty()) return SqlError(sqlstate::kInvalidParameter, "the password must not be empty");
  std::lock_guard lock(mu_);
  auto existing = QueryText(system_.get(), "SELECT name FROM users WHERE name = ?", {name});
  if (!existing.ok()) return existing.error();
  if (existing->empty()) return zavro::base::NotFound(fmt::format("role \"{}\" does not exist", name));
  auto up = QueryText(system_.get(), "UPDATE users SET verifier = ? WHERE name = ?",
                      {scram::MakeVerifier(password), name});
  if (!up.ok()) return up.error();
  return {};
}

std::optional<std::string> Engine::Verifier(const std::string& name) {
  std::lock_guard lock(mu_);
  auto r = QueryText(system_.get(), "SELECT verifier FROM users WHERE name = ?", {name});
  if (!r.ok() || r->empty()) return std::nullopt;
  return r->front();
}

Result<std::shared_ptr<Database>> Engine::Get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = databases_.find(name);
  if (it != databases_.end()) return it->second;
  return SqlError(sqlstate::kNoSuchDatabase, fmt::format("no such database \"{}\"", name));
}

Result<std::shared_ptr<Database>> Engine::GetFor(const std::string& user, const std::string& name) {
  // Get runs first and takes mu_ on its own, so a missing database reports 3D000 before
  // permissions are looked at; mu_ is then taken again below.
  auto db = Get(name);
  if (!db.ok()) return db;
  std::lock_guard lock(mu_);
  // ?1 is the user and ?2 the database. A row comes back only for an administrator or the owner,
  // so an unknown user also gets 42501.
  auto allowed = QueryText(system_.get(),
                           "SELECT 1 FROM users WHERE name = ?1 AND (admin = 1 OR EXISTS "
                           "(SELECT 1 FROM databases WHERE name = ?2 AND owner = ?1))",
                           {user, name});
  if (!allowed.ok()) return allowed.error();
  if (allowed->empty()) {
    return SqlError("42501", fmt::format("permission denied for database \"{}\"", name));
  }
  return db;
}

Status Engine::CreateDatabase(const std::string& name, const std::string& owner) {
  if (!ValidName(name)) {
    return SqlError(sqlstate::kInvalidName,
                    fmt::format("\"{}\" is not a usable database name (lower-case letters, digits, _ and -)", name));
  }
  std::lock_guard lock(mu_);
  if (databases_.contains(name)) {
    return SqlError(sqlstate::kDuplicateDatabase, fmt::format("database \"{}\" already exists", name));
  }
  // The database is opened and added to the map before its row is written, so a failing open
  // leaves no row behind.
  auto db = OpenDatabase(name, true);
  if (!db.ok()) return db.error();
  auto ins = QueryText(system_.get(), "INSERT INTO databases (name, owner, created) VALUES (?, ?, ?)",
                       {name, owner, std::to_string(NowMillis())});
  if (!ins.ok()) {
    databases_.erase(name);
    return ins.error();
  }
  zavro::base::Log("ferx-db: created database {}", name);
  return {};
}

void Engine::ApplyRetention(int64_t now_millis) {
  std::vector<std::shared_ptr<Database>> all;
  {
    // Handles are copied under mu_, and the retention work runs unlocked so other engine calls are
    // not held up. Each shared_ptr keeps its database alive until the work is done.
    std::lock_guard lock(mu_);
    for (auto& [name, db] : databases_) all.push_back(db);
  }
  for (auto& db : all) {
    Status s = db->ApplyRetention(now_millis);
    // A failing database is logged, and the remaining databases still run.
    if (!s.ok()) zavro::base::Log("ferx-db: {}: retention: {}", db->name(), s.error().message());
  }
}

}  // namespace ferx
