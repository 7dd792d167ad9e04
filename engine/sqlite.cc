/*
 * Wraps SQLite for the engine. ErrorOf and Exec turn SQLite result codes into SQL errors, Open
 * configures a connection for WAL, and StmtCache keeps one connection's prepared statements keyed
 * by their SQL text. Open turns on extended result codes, which is why both error paths mask the
 * code to its low byte.
 */
#include "engine/sqlite.h"

#include <fmt/format.h>

#include "engine/sqlstate.h"

namespace ferx::sqlite {

using zavro::base::Error;
using zavro::base::Result;
using zavro::base::Status;

Error ErrorOf(sqlite3* db, int rc, std::string_view doing) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Extended codes keep the primary code in the low byte: SQLITE_IOERR_READ (266, 0x10A) masks to
  // 10, SQLITE_IOERR, and is reported as an I/O error.
  int primary = rc & 0xff;
  if (primary == SQLITE_INTERRUPT) return zavro::base::Canceled();
  std::string_view state =
      (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
       primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
          ? sqlstate::kIo
          : sqlstate::kInternal;
  return SqlError(state, fmt::format("storage: {}: {}", doing, msg));
}

Result<DbPtr> Open(const std::string& path, bool create, bool sync_full) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Wrapped before the check because SQLite may return a handle even when opening fails, and that
  // handle must still be closed.
  DbPtr db(raw);
  if (rc != SQLITE_OK) return ErrorOf(raw, rc, "open " + path);
  // Waits up to 10 seconds for a lock held by another connection before failing as busy.
  sqlite3_busy_timeout(raw, 10000);
  sqlite3_extended_result_codes(raw, 1);
  ZAVRO_RETURN_IF_ERROR(Exec(raw, "PRAGMA journal_mode=WAL"));
  ZAVRO_RETURN_IF_ERROR(Exec(raw, sync_full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
  return db;
}

Status Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The text is copied into msg first, because err belongs to SQLite and is freed on the next
    // line.
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if ((rc & 0xff) == SQLITE_INTERRUPT) return zavro::base::Canceled();
    return SqlError(sqlstate::kInternal, fmt::format("storage: {}", msg));
  }
  return {};
}

Result<sqlite3_stmt*> StmtCache::Get(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    sqlite3_reset(it->second.get());
    sqlite3_clear_bindings(it->second.get());
    return it->second.get();
  }
  // Statement texts name partitions, which come and go with the days: keep
  // the cache bounded.
  if (cache_.size() >= kMaxCached) cache_.clear();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &raw, nullptr);
  if (rc != SQLITE_OK) return ErrorOf(db_, rc, "prepare");
  cache_.emplace(sql, StmtPtr(raw));
  return raw;
}

}  // namespace ferx::sqlite
