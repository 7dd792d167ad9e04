// Thin RAII helpers over the SQLite C API, used by the storage layer.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/result.h"

namespace ferx::sqlite {

// An error from SQLite as an engine error (SQLSTATE 58030 for I/O trouble,
// XX000 otherwise), prefixed with what was being done.
zavro::base::Error ErrorOf(sqlite3* db, int rc, std::string_view doing);

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Opens (creating when asked) a database file in WAL mode. `sync_full`
// selects synchronous=FULL (survives power loss) over NORMAL (survives the
// process being killed).
zavro::base::Result<DbPtr> Open(const std::string& path, bool create, bool sync_full);

// Runs statements that return no rows.
zavro::base::Status Exec(sqlite3* db, const std::string& sql);

// Prepared statements kept for the life of a connection, keyed by SQL text.
class StmtCache {
 public:
  explicit StmtCache(sqlite3* db) : db_(db) {}
  // The statement for `sql`, reset and with its bindings cleared.
  zavro::base::Result<sqlite3_stmt*> Get(const std::string& sql);
  void Clear() { cache_.clear(); }

 private:
  static constexpr size_t kMaxCached = 256;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  // Hashed: the keys are long statement texts, costly to compare in a tree.
  std::unordered_map<std::string, StmtPtr, Hash, std::equal_to<>> cache_;
};

// Resets a statement when it goes out of scope, so a cached statement never
// holds a read transaction open.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* st) : st_(st) {}
  ~ResetOnExit() { sqlite3_reset(st_); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* st_;
};

}  // namespace ferx::sqlite
