/*
 * Runs the statements of one database on SQLite. Schemas live in the catalog tables; each row
 * table is one storage table r<id>, and each time-series table is one storage table p<id>_<day>
 * per UTC day. Writes from all threads queue in Submit, where one caller at a time leads a group
 * commit: it runs a whole batch in one transaction on the Writer connection and then publishes the
 * resulting catalog snapshot. Queries take the published snapshot, borrow a pooled query-only
 * connection and stream rows from the matching storage tables into a RowSink.
 */
#include "engine/database.h"

#include <fmt/format.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <optional>

#include "engine/sqlstate.h"
#include "internal/base/log.h"

namespace ferx {

using zavro::base::Context;
using zavro::base::Error;
using zavro::base::Result;
using zavro::base::Status;

// Table id 7 is stored as r7.
std::string RowTableName(int64_t id) { return fmt::format("r{}", id); }

std::string PartitionName(int64_t id, int64_t day) {
  // A minus sign cannot appear in an unquoted SQL identifier, so days before the epoch use n:
  // table 3 on day -2 is p3_n2, and on day 19000 it is p3_19000.
  return day < 0 ? fmt::format("p{}_n{}", id, -day) : fmt::format("p{}_{}", id, day);
}

namespace {

// Run at every open, hence IF NOT EXISTS. AUTOINCREMENT keeps the ids of dropped tables from being
// handed out again, so a new table never gets the storage names r<id> or p<id>_... of an old one.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS ferx_tables (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
                                        rows INTEGER NOT NULL, retention INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ferx_columns (table_id INTEGER NOT NULL, pos INTEGER NOT NULL, name TEXT NOT NULL,
                                         type INTEGER NOT NULL, PRIMARY KEY (table_id, pos));
CREATE TABLE IF NOT EXISTS ferx_partitions (table_id INTEGER NOT NULL, day INTEGER NOT NULL,
                                            PRIMARY KEY (table_id, day));
CREATE TABLE IF NOT EXISTS ferx_meta (k TEXT PRIMARY KEY, v INTEGER);
)";

// Shared by every statement kind that names a table missing from the snapshot.
Error NoTable(const std::string& name) {
  return SqlError(sqlstate::kUndefinedTable, fmt::format("relation \"{}\" does not exist", name));
}

// A column of a statement resolved against a table.
struct Resolved {
  // The implicit columns: xid of row tables, and entity and ts of time-series tables. Each maps to
  // a storage column of the same name; user columns map to c<pos>.
  enum Role { kPlain, kXid, kEntity, kTs } role = kPlain;
  std::string name;
  std::string expr;  // storage column
  ColumnType type = ColumnType::kText;
};

// Implicit names are checked before user columns. DoCreate and DoAddColumn refuse user columns
// with those names, so nothing is shadowed. A column price at position 2 resolves to c2.
Result<Resolved> Resolve(const TableInfo& t, const std::string& name) {
  if (t.rows && name == "xid") return Resolved{Resolved::kXid, name, "xid", ColumnType::kText};
  if (!t.rows && name == "entity") return Resolved{Resolved::kEntity, name, "entity", ColumnType::kText};
  if (!t.rows && name == "ts") return Resolved{Resolved::kTs, name, "ts", ColumnType::kInt};
  if (const TableColumn* c = t.Find(name)) {
    return Resolved{Resolved::kPlain, name, fmt::format("c{}", c->pos), c->type};
  }
  return SqlError(sqlstate::kUndefinedColumn,
                  fmt::format("column \"{}\" of relation \"{}\" does not exist", name, t.name));
}

// Every column of a table as "*" lists them.
std::vector<Resolved> AllColumns(const TableInfo& t, bool with_implicit) {
  // with_implicit only adds xid. entity and ts are always included, first, because they are real
  // storage columns and DoInsert relies on them sitting at indexes 0 and 1.
  std::vector<Resolved> out;
  if (with_implicit) {
    if (t.rows) {
      out.push_back({Resolved::kXid, "xid", "xid", ColumnType::kText});
    }
  }
  if (!t.rows) {
    out.push_back({Resolved::kEntity, "entity", "entity", ColumnType::kText});
    out.push_back({Resolved::kTs, "ts", "ts", ColumnType::kInt});
  }
  for (const TableColumn& c : t.columns) out.push_back({Resolved::kPlain, c.name, fmt::format("c{}", c.pos), c.type});
  return out;
}

// Trims spaces (not other blanks) and drops a leading plus sign, which from_chars does not accept:
// " +42 " gives 42. An empty string, trailing junk or a value outside int64 gives nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Row ids are shown as lower-case hexadecimal.
std::optional<int64_t> ParseXid(std::string_view s) {
  // At most 15 hex digits, so the value fits in int64 with room to spare. Values of zero or below
  // cannot be AUTOINCREMENT row ids and are rejected: "ff" gives 255, and "-1" gives nullopt.
  if (s.empty() || s.size() > 15) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// The inverse of ParseXid: 255 is shown as ff.
std::string FormatXid(int64_t v) { return fmt::format("{:x}", v); }

// The value to store in a column.
Result<Literal> ForStore(const Resolved& col, const Literal& v) {
  // entity and ts are declared NOT NULL in every partition, so NULL is refused here with a
  // PostgreSQL-style error before SQLite sees it. xid never reaches this function, because callers
  // reject it as a target.
  if (v.kind == Literal::kNull) {
    if (col.role == Resolved::kEntity || col.role == Resolved::kTs) {
      return SqlError(sqlstate::kNotNull,
                      fmt::format("null value in column \"{}\" violates not-null constraint", col.name));
    }
    return v;
  }
  // Text columns take only text literals; a bare number is a type error. Integer columns take
  // numbers, or text that ParseInt accepts, so '42' is stored as 42 and 'abc' fails.
  if (col.type == ColumnType::kText) {
    if (v.kind == Literal::kText) return v;
    return SqlError(sqlstate::kDatatypeMismatch,
                    fmt::format("column \"{}\" is of type text but expression is of type bigint", col.name));
  }
  if (v.kind == Literal::kInt) return v;
  if (auto n = ParseInt(v.s)) return Literal::Int(*n);
  return SqlError(sqlstate::kInvalidText, fmt::format("invalid input syntax for type bigint: \"{}\"", v.s));
}

// The value to compare a column with. A row id that cannot exist compares as
// NULL, which matches no row.
Result<Literal> ForCompare(const Resolved& col, const Literal& v) {
  // NULL is passed through unchanged; BuildFilter decides what a NULL right-hand side means.
  if (v.kind == Literal::kNull) return v;
  if (col.type == ColumnType::kText && v.kind == Literal::kInt) {
    return SqlError(sqlstate::kUndefinedFunction,
                    fmt::format("operator does not exist: text = bigint (column \"{}\")", col.name));
  }
  // xid is declared as text, so xid = 5 has already failed above. A hex string is compared as the
  // integer rowid ('ff' binds 255), and an unparsable one such as 'zz' becomes NULL.
  if (col.role == Resolved::kXid) {
    if (auto n = ParseXid(v.s)) return Literal::Int(*n);
    return Literal::Null();
  }
  if (col.type == ColumnType::kText) return v;
  if (v.kind == Literal::kInt) return v;
  if (auto n = ParseInt(v.s)) return Literal::Int(*n);
  return SqlError(sqlstate::kInvalidText, fmt::format("invalid input syntax for type bigint: \"{}\"", v.s));
}

// SQLITE_STATIC makes SQLite use the literal's bytes without copying them. Every caller binds and
// steps within the scope that owns the literals.
void Bind(sqlite3_stmt* st, int index, const Literal& v) {
  switch (v.kind) {
    case Literal::kNull:
      sqlite3_bind_null(st, index);
      break;
    case Literal::kInt:
      sqlite3_bind_int64(st, index, v.i);
      break;
    case Literal::kText:
      sqlite3_bind_text(st, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_STATIC);
      break;
  }
}

// A WHERE clause in storage terms, and the ts range it allows.
struct Filter {
  // Placeholders appear in the same order as binds.
  std::string sql;  // "" or " WHERE ..."
  std::vector<Literal> binds;
  // ts_lo and ts_hi are inclusive bounds on ts, used by Query to choose which day partitions to
  // read.
  int64_t ts_lo = std::numeric_limits<int64_t>::min();
  int64_t ts_hi = std::numeric_limits<int64_t>::max();
  // Set when no row can match; callers then skip storage and report zero rows.
  bool impossible = false;
};

// Turns each condition into SQL and its bound values, and narrows the ts range at the same time.
// For ts >= 1000 AND ts < 5000 the SQL is " WHERE ts >= ? AND ts < ?", with ts_lo 1000 and ts_hi
// 4999.
Result<Filter> BuildFilter(const TableInfo& t, const std::vector<Condition>& where) {
  Filter f;
  for (const Condition& c : where) {
    auto col = Resolve(t, c.column);
    if (!col.ok()) return col.error();
    f.sql += f.sql.empty() ? " WHERE " : " AND ";
    switch (c.op) {
      case CompareOp::kIsNull:
        f.sql += col->expr + " IS NULL";
        // entity and ts are NOT NULL and xid is the rowid, so IS NULL on any of them matches
        // nothing. The SQL is still built, but the filter is marked impossible.
        if (col->role == Resolved::kTs || col->role == Resolved::kEntity || col->role == Resolved::kXid)
          f.impossible = true;
        continue;
      case CompareOp::kIsNotNull:
        // IS NOT NULL does not narrow the ts range.
        f.sql += col->expr + " IS NOT NULL";
        continue;
      default:
        break;
    }
    auto v = ForCompare(*col, c.value);
    if (!v.ok()) return v.error();
    // Both bounds go through ForCompare. For ts, a NULL bound makes the filter impossible;
    // otherwise the range is intersected with [low, high].
    if (c.op == CompareOp::kBetween) {
      auto hi = ForCompare(*col, c.high);
      if (!hi.ok()) return hi.error();
      f.sql += "(" + col->expr + " BETWEEN ? AND ?)";
      f.binds.push_back(*v);
      f.binds.push_back(*hi);
      if (col->role == Resolved::kTs) {
        if (v->kind != Literal::kInt || hi->kind != Literal::kInt) {
          f.impossible = true;
        } else {
          f.ts_lo = std::max(f.ts_lo, v->i);
          f.ts_hi = std::min(f.ts_hi, hi->i);
        }
      }
      continue;
    }
    // Indexed by the CompareOp value, which relies on kEq through kGe being the enum's first six
    // members. The other operators were handled above.
    static constexpr const char* kOps[] = {"=", "<>", "<", "<=", ">", ">="};
    f.sql += col->expr + " " + kOps[static_cast<int>(c.op)] + " ?";
    f.binds.push_back(*v);
    // <> leaves the ts range as it is. A NULL value for ts (or anything that ForCompare turned
    // into NULL) matches nothing.
    if (col->role == Resolved::kTs) {
      if (v->kind != Literal::kInt) {
        f.impossible = true;
        continue;
      }
      int64_t x = v->i;
      constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
      switch (c.op) {
        case CompareOp::kEq: f.ts_lo = std::max(f.ts_lo, x); f.ts_hi = std::min(f.ts_hi, x); break;
        // Strict bounds become inclusive ones by moving one step: ts < 0 gives ts_hi -1. The
        // extreme value is checked first so the step cannot overflow.
        case CompareOp::kLt: if (x == kMin) f.impossible = true; else f.ts_hi = std::min(f.ts_hi, x - 1); break;
        case CompareOp::kLe: f.ts_hi = std::min(f.ts_hi, x); break;
        case CompareOp::kGt: if (x == kMax) f.impossible = true; else f.ts_lo = std::max(f.ts_lo, x + 1); break;
        case CompareOp::kGe: f.ts_lo = std::max(f.ts_lo, x); break;
        default: break;
      }
    } else if (v->kind == Literal::kNull) {
      // Any operator against NULL, <> included, yields NULL in SQL. An xid string that ForCompare
      // mapped to NULL ends here too.
      f.impossible = true;  // "= NULL" is never true
    }
  }
  // Contradictory bounds, such as ts > 10 AND ts < 5, give lo 11 and hi 4.
  if (f.ts_lo > f.ts_hi) f.impossible = true;
  return f;
}

// Recognises SQLite's error text, after a failed prepare, for a table that has gone.
bool IsNoSuchTable(sqlite3* db) { return std::string_view(sqlite3_errmsg(db)).starts_with("no such table"); }

// Wall-clock milliseconds since the epoch, the same scale as ts and DayOf.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Used as the SQLite progress handler: a non-zero return makes SQLite abort the running statement
// with SQLITE_INTERRUPT once the context is cancelled or past its deadline.
int Interrupted(void* arg) { return static_cast<const Context*>(arg)->Done() ? 1 : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Writer

// Where a thread sleeps until a leader reports its statements or hands it
// the lead. Shared with the leader, which may still be posting when the
// waiter, answered, has already returned.
// A POSIX semaphore: it sleeps in the kernel at once, where the standard
// library's spins and yields the processor first, which costs more than it
// saves on a busy machine.
struct Database::Waiter {
  sem_t posted;
  // Shared between threads of this process only (second argument 0), starting at zero posts.
  Waiter() { sem_init(&posted, 0, 0); }
  ~Waiter() { sem_destroy(&posted); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  void Post() { sem_post(&posted); }
  void Wait() {
    // sem_wait can return early when a signal interrupts it, so it is retried until a post is
    // actually consumed.
    while (sem_wait(&posted) != 0) {
    }
  }
};

struct Database::Job {
  // The statement and the job itself live in the caller's stack frame. The leader reaches them
  // through the queue while the caller sleeps, which is why Submit does not return before the job
  // is done.
  const Statement* statement = nullptr;  // nullptr: a retention sweep
  int64_t now_millis = 0;
  // The statement before this one in the same chain (WriteAll): when that
  // one fails, this one is not run.
  const Job* after = nullptr;
  bool ends_chain = false;  // the caller returns once this one is done
  // Starts out successful, so a job is only skipped when the job it follows really failed.
  Result<WriteResult> result = WriteResult{};
  // Set by the leader after `result`; the caller may read it without a lock.
  std::atomic<bool> done{false};
  // The semaphore of the thread that submitted this job; the leader posts to it.
  std::shared_ptr<Waiter> waiter;
};

// A pooled read connection together with the statements prepared on it.
struct Database::Reader {
  sqlite::DbPtr db;
  sqlite::StmtCache cache;
  // cache is declared after db, so it is built from the connection already moved in.
  explicit Reader(sqlite::DbPtr d) : db(std::move(d)), cache(db.get()) {}
};

// Owns the write connection; runs on the writer thread only (and at open).
class Database::Writer {
 public:
  // As with Reader, cache_ is declared after db_ and so sees the moved connection.
  Writer(sqlite::DbPtr db, std::string db_name) : db_(std::move(db)), cache_(db_.get()), db_name_(std::move(db_name)) {}

  sqlite3* db() { return db_.get(); }

  // Rebuilds the catalog from the three catalog tables. Tables come first, so that columns and
  // partitions can attach to them by id; rows for an unknown id are skipped. Columns arrive
  // ordered by pos, so each columns vector is in position order.
  Status Load(Catalog& cat) {
    cat.tables.clear();
    std::map<int64_t, std::shared_ptr<TableInfo>> by_id;
    {
      auto st = cache_.Get("SELECT id, name, rows, retention FROM ferx_tables");
      if (!st.ok()) return st.error();
      sqlite::ResetOnExit reset(*st);
      while (sqlite3_step(*st) == SQLITE_ROW) {
        auto t = std::make_shared<TableInfo>();
        t->id = sqlite3_column_int64(*st, 0);
        t->name = reinterpret_cast<const char*>(sqlite3_column_text(*st, 1));
        t->rows = sqlite3_column_int64(*st, 2) != 0;
        t->retention_days = sqlite3_column_int64(*st, 3);
        by_id[t->id] = t;
      }
    }
    {
      auto st = cache_.Get("SELECT table_id, pos, name, type FROM ferx_columns ORDER BY table_id, pos");
      if (!st.ok()) return st.error();
      sqlite::ResetOnExit reset(*st);
      while (sqlite3_step(*st) == SQLITE_ROW) {
        auto it = by_id.find(sqlite3_column_int64(*st, 0));
        if (it == by_id.end()) continue;
        TableColumn c;
        c.pos = sqlite3_column_int(*st, 1);
        c.name = reinterpret_cast<const char*>(sqlite3_column_text(*st, 2));
        // The same encoding InsertColumnRow writes: 0 for text, anything else for bigint.
        c.type = sqlite3_column_int(*st, 3) == 0 ? ColumnType::kText : ColumnType::kInt;
        it->second->columns.push_back(std::move(c));
      }
    }
    {
      auto st = cache_.Get("SELECT table_id, day FROM ferx_partitions");
      if (!st.ok()) return st.error();
      sqlite::ResetOnExit reset(*st);
      while (sqlite3_step(*st) == SQLITE_ROW) {
        auto it = by_id.find(sqlite3_column_int64(*st, 0));
        if (it != by_id.end()) it->second->partitions.insert(sqlite3_column_int64(*st, 1));
      }
    }
    // Keyed by name only once everything is attached, so each published TableInfo is complete.
    for (auto& [id, t] : by_id) cat.tables[t->name] = t;
    return {};
  }

  // Runs one batch of jobs in one transaction. Returns the catalog to publish
  // (nullptr when unchanged).
  std::shared_ptr<const Catalog> RunBatch(const std::vector<Job*>& jobs, std::shared_ptr<const Catalog> current) {
    // Copying the map copies only shared pointers. Every change below installs a new TableInfo
    // rather than editing an old one, so readers of the current snapshot never see a half-applied
    // batch.
    Catalog cat = *current;
    bool changed = false;
    bool reload = false;  // a failed job may have left the catalog copy ahead of storage
    // IMMEDIATE takes the write lock at once, so a busy database fails here, before any job runs.
    // In that case every job gets the error and nothing is published.
    Status begun = Control("BEGIN IMMEDIATE");
    if (!begun.ok()) {
      for (Job* j : jobs) j->result = begun.error();
      return nullptr;
    }
    for (Job* job : jobs) {
      bool job_changed = false;
      // Jobs of one chain are queued together and run in order, so the earlier job's result is
      // already final, whether it ran in this batch or an earlier one.
      if (job->after != nullptr && !job->after->result.ok()) {
        job->result = SqlError(sqlstate::kInternal, "not run: an earlier statement of the query failed");
        continue;
      }
      // An Apply that failed after changing the catalog copy (for example, a new partition created
      // before its row failed) sets reload, so the snapshot is read back from what storage holds.
      if (OneStorageStatement(*job)) {
        // Atomic on its own (SQLite undoes a failed statement), so no
        // savepoint: this is the path of nearly every write.
        job->result = Apply(*job, cat, job_changed);
        changed |= job_changed;
        reload |= job_changed && !job->result.ok();
        continue;
      }
      // Multi-row inserts, schema changes and retention sweeps run several storage statements. The
      // savepoint undoes a partial failure in storage, and before restores the catalog copy to
      // match.
      Catalog before = cat;
      Status sp = Control("SAVEPOINT job");
      if (!sp.ok()) {
        job->result = sp.error();
        continue;
      }
      job->result = Apply(*job, cat, job_changed);
      if (job->result.ok()) {
        (void)Control("RELEASE job");
        changed |= job_changed;
      } else {
        (void)Control("ROLLBACK TO job");
        (void)Control("RELEASE job");
        cat = std::move(before);
      }
    }
    // On a failed commit everything is rolled back. Jobs that had succeeded get the commit error,
    // failed jobs keep their own, and the catalog copy no longer matches storage.
    Status commit = Control("COMMIT");
    if (!commit.ok()) {
      (void)sqlite::Exec(db(), "ROLLBACK");
      for (Job* j : jobs)
        if (j->result.ok()) j->result = Error::Wrap("commit failed", commit.error());
      reload = true;
    }
    if (reload) {
      // What the catalog holds is uncertain now: read it back.
      cache_.Clear();
      // If reading back fails, nullptr leaves the previously published snapshot in place.
      Catalog fresh;
      if (Load(fresh).ok()) return std::make_shared<const Catalog>(std::move(fresh));
      return nullptr;
    }
    if (changed) return std::make_shared<const Catalog>(std::move(cat));
    return nullptr;
  }

 private:
  // Uncached, for schema statements whose text differs from call to call.
  Status Run(const std::string& sql) { return sqlite::Exec(db(), sql); }

  // Transaction control through cached statements (no parsing per batch).
  Status Control(const char* sql) {
    auto st = cache_.Get(sql);
    if (!st.ok()) return st.error();
    sqlite::ResetOnExit reset(*st);
    int rc = sqlite3_step(*st);
    if (rc != SQLITE_DONE) return sqlite::ErrorOf(db(), rc, sql);
    return {};
  }

  // Single-row INSERTs, UPDATEs and DELETEs validate everything first and
  // then change storage with one statement (a new partition aside, whose
  // creation only fails with the whole transaction).
  static bool OneStorageStatement(const Job& job) {
    if (job.statement == nullptr) return false;
    if (const auto* ins = std::get_if<Insert>(job.statement)) return ins->rows.size() == 1;
    return std::holds_alternative<Update>(*job.statement) || std::holds_alternative<Delete>(*job.statement);
  }

  // Runs a cached statement with bound values and no result rows.
  Result<int64_t> Step(const std::string& sql, const std::vector<Literal>& binds) {
    auto st = cache_.Get(sql);
    if (!st.ok()) return st.error();
    sqlite::ResetOnExit reset(*st);
    for (size_t i = 0; i < binds.size(); ++i) Bind(*st, static_cast<int>(i + 1), binds[i]);
    int rc = sqlite3_step(*st);
    if (rc != SQLITE_DONE) return sqlite::ErrorOf(db(), rc, "write");
    return static_cast<int64_t>(sqlite3_changes64(db()));
  }

  // changed is set only by the kinds that can alter the catalog. Statements that only read end in
  // an internal error.
  Result<WriteResult> Apply(const Job& job, Catalog& cat, bool& changed) {
    if (job.statement == nullptr) return Sweep(cat, job.now_millis, changed);
    return std::visit(
        [&](const auto& s) -> Result<WriteResult> {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, Insert>) {
            return DoInsert(s, cat, changed);
          } else if constexpr (std::is_same_v<T, Update>) {
            return DoUpdate(s, cat);
          } else if constexpr (std::is_same_v<T, Delete>) {
            return DoDelete(s, cat);
          } else if constexpr (std::is_same_v<T, CreateTable>) {
            return DoCreate(s, cat, changed);
          } else if constexpr (std::is_same_v<T, DropTable>) {
            return DoDrop(s, cat, changed);
          } else if constexpr (std::is_same_v<T, AddColumn>) {
            return DoAddColumn(s, cat, changed);
          } else if constexpr (std::is_same_v<T, SetRetention>) {
            return DoSetRetention(s, cat, job.now_millis, changed);
          } else {
            return SqlError(sqlstate::kInternal, "statement is not a write");
          }
        },
        *job.statement);
  }

  // Fails on an existing name unless IF NOT EXISTS is given. Row tables ignore retention. User
  // columns take positions 0..n-1 in declaration order. A row table gets its storage table at
  // once, while a time-series table gets none until its first insert creates a day partition.
  // Cached statements are dropped after this and every other schema change.
  Result<WriteResult> DoCreate(const CreateTable& ct, Catalog& cat, bool& changed) {
    if (cat.Find(ct.name)) {
      if (ct.if_not_exists) return WriteResult{};
      return SqlError(sqlstate::kDuplicateTable, fmt::format("relation \"{}\" already exists", ct.name));
    }
    auto t = std::make_shared<TableInfo>();
    t->name = ct.name;
    t->rows = ct.rows;
    t->retention_days = ct.rows ? 0 : ct.retention_days;
    for (const ColumnDef& c : ct.columns) {
      bool implicit = ct.rows ? c.name == "xid" : (c.name == "entity" || c.name == "ts");
      if (implicit || t->Find(c.name)) {
        return SqlError(sqlstate::kDuplicateColumn,
                        fmt::format("column \"{}\" specified more than once", c.name));
      }
      t->columns.push_back({c.name, c.type, static_cast<int>(t->columns.size())});
    }
    // The catalog row is written first because its id is needed for the column rows and the
    // storage name.
    auto id = InsertTableRow(*t);
    if (!id.ok()) return id.error();
    t->id = *id;
    for (const TableColumn& c : t->columns) ZAVRO_RETURN_IF_ERROR(InsertColumnRow(t->id, c));
    if (t->rows) {
      // xid is the rowid, and AUTOINCREMENT keeps deleted xids from being reused. With columns
      // name text and n bigint this builds CREATE TABLE r5 (xid INTEGER PRIMARY KEY AUTOINCREMENT,
      // c0 TEXT, c1 INTEGER).
      std::string sql = fmt::format("CREATE TABLE {} (xid INTEGER PRIMARY KEY AUTOINCREMENT", RowTableName(t->id));
      for (const TableColumn& c : t->columns)
        sql += fmt::format(", c{} {}", c.pos, c.type == ColumnType::kText ? "TEXT" : "INTEGER");
      ZAVRO_RETURN_IF_ERROR(Run(sql + ")"));
    }
    cat.tables[t->name] = t;
    changed = true;
    cache_.Clear();
    return WriteResult{};
  }

  Result<int64_t> InsertTableRow(const TableInfo& t) {
    auto n = Step("INSERT INTO ferx_tables (name, rows, retention) VALUES (?, ?, ?)",
                  {Literal::Text(t.name), Literal::Int(t.rows ? 1 : 0), Literal::Int(t.retention_days)});
    if (!n.ok()) return n.error();
    // The id assigned by ferx_tables' AUTOINCREMENT key.
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db()));
  }

  Status InsertColumnRow(int64_t table_id, const TableColumn& c) {
    auto n = Step("INSERT INTO ferx_columns (table_id, pos, name, type) VALUES (?, ?, ?, ?)",
                  {Literal::Int(table_id), Literal::Int(c.pos), Literal::Text(c.name),
                   Literal::Int(c.type == ColumnType::kText ? 0 : 1)});
    if (!n.ok()) return n.error();
    return {};
  }

  // Storage goes first, then the catalog rows. Both run inside the batch's transaction under a
  // savepoint, so a failure part-way leaves everything in place. IF EXISTS tolerates a partition
  // that is already gone.
  Result<WriteResult> DoDrop(const DropTable& d, Catalog& cat, bool& changed) {
    TablePtr t = cat.Find(d.name);
    if (!t) {
      if (d.if_exists) return WriteResult{};
      return NoTable(d.name);
    }
    if (t->rows) {
      ZAVRO_RETURN_IF_ERROR(Run("DROP TABLE IF EXISTS " + RowTableName(t->id)));
    } else {
      for (int64_t day : t->partitions) ZAVRO_RETURN_IF_ERROR(Run("DROP TABLE IF EXISTS " + PartitionName(t->id, day)));
    }
    std::vector<Literal> id{Literal::Int(t->id)};
    for (const char* sql : {"DELETE FROM ferx_tables WHERE id = ?", "DELETE FROM ferx_columns WHERE table_id = ?",
                            "DELETE FROM ferx_partitions WHERE table_id = ?"}) {
      auto n = Step(sql, id);
      if (!n.ok()) return n.error();
    }
    cat.tables.erase(d.name);
    changed = true;
    cache_.Clear();
    return WriteResult{};
  }

  // The new column's position is one past the highest in use: with positions 0 and 1 it is c2.
  // Every existing partition gains the column, and existing rows read it as NULL. Later partitions
  // get it from the column list in EnsurePartition. A copy of the TableInfo is changed, so readers
  // of the old snapshot are unaffected.
  Result<WriteResult> DoAddColumn(const AddColumn& a, Catalog& cat, bool& changed) {
    TablePtr t = cat.Find(a.table);
    if (!t) return NoTable(a.table);
    bool implicit = t->rows ? a.column.name == "xid" : (a.column.name == "entity" || a.column.name == "ts");
    if (implicit || t->Find(a.column.name)) {
      return SqlError(sqlstate::kDuplicateColumn, fmt::format("column \"{}\" of relation \"{}\" already exists",
                                                              a.column.name, a.table));
    }
    auto next = std::make_shared<TableInfo>(*t);
    TableColumn c{a.column.name, a.column.type, t->NextPos()};
    next->columns.push_back(c);
    ZAVRO_RETURN_IF_ERROR(InsertColumnRow(t->id, c));
    std::string type = c.type == ColumnType::kText ? "TEXT" : "INTEGER";
    if (t->rows) {
      ZAVRO_RETURN_IF_ERROR(Run(fmt::format("ALTER TABLE {} ADD COLUMN c{} {}", RowTableName(t->id), c.pos, type)));
    } else {
      for (int64_t day : t->partitions) {
        ZAVRO_RETURN_IF_ERROR(
            Run(fmt::format("ALTER TABLE {} ADD COLUMN c{} {}", PartitionName(t->id, day), c.pos, type)));
      }
    }
    cat.tables[t->name] = next;
    changed = true;
    cache_.Clear();
    return WriteResult{};
  }

  // Row tables are refused. The sweep runs at once, at the statement's time, so shortening the
  // period drops expired partitions in the same transaction. Zero days turns retention off, since
  // Sweep skips periods of zero or less.
  Result<WriteResult> DoSetRetention(const SetRetention& s, Catalog& cat, int64_t now, bool& changed) {
    TablePtr t = cat.Find(s.table);
    if (!t) return NoTable(s.table);
    if (t->rows) {
      return SqlError(sqlstate::kNotSupported,
                      fmt::format("\"{}\" is a row table; retention applies to time-series tables", s.table));
    }
    auto n = Step("UPDATE ferx_tables SET retention = ? WHERE id = ?", {Literal::Int(s.days), Literal::Int(t->id)});
    if (!n.ok()) return n.error();
    auto next = std::make_shared<TableInfo>(*t);
    next->retention_days = s.days;
    cat.tables[t->name] = next;
    changed = true;
    auto swept = Sweep(cat, now, changed);
    if (!swept.ok()) return swept.error();
    return WriteResult{};
  }

  Result<WriteResult> Sweep(Catalog& cat, int64_t now, bool& changed) {
    WriteResult r;
    for (auto& [name, t] : cat.tables) {
      if (t->rows || t->retention_days <= 0 || t->partitions.empty()) continue;
      // A partition goes once its last millisecond is past the period.
      int64_t cutoff = now - t->retention_days * kDayMillis;
      // With 7 days' retention and now at noon on day 20000, cutoff is noon on day 19993. Day
      // 19992 ends at midnight before day 19993, at or before the cutoff, and is dropped; day
      // 19993 is kept.
      std::vector<int64_t> expired;
      for (int64_t day : t->partitions) {
        if ((day + 1) * kDayMillis <= cutoff) expired.push_back(day);
      }
      if (expired.empty()) continue;
      auto next = std::make_shared<TableInfo>(*t);
      for (int64_t day : expired) {
        ZAVRO_RETURN_IF_ERROR(Run("DROP TABLE IF EXISTS " + PartitionName(t->id, day)));
        auto n = Step("DELETE FROM ferx_partitions WHERE table_id = ? AND day = ?",
                      {Literal::Int(t->id), Literal::Int(day)});
        if (!n.ok()) return n.error();
        next->partitions.erase(day);
        ++r.count;
        zavro::base::Log("ferx-db: {}: dropped partition {} of {} (retention {} d)", db_name_,
                         day, name, t->retention_days);
      }
      // t is a reference into cat.tables, so this swaps in the copy without those days.
      t = next;
      changed = true;
      cache_.Clear();
    }
    return r;
  }

  // The storage columns follow the table's current column list. The index is named after the
  // partition with _et appended. The caller installs the returned copy, with the day added, into
  // the catalog.
  Result<std::shared_ptr<TableInfo>> EnsurePartition(const TableInfo& t, int64_t day) {
    auto next = std::make_shared<TableInfo>(t);
    // A rowid table (rows of any size stay on their page) with an index on
    // (entity, ts); the rowid, in insertion order, breaks ties of ts.
    std::string name = PartitionName(t.id, day);
    std::string sql = fmt::format("CREATE TABLE {} (entity TEXT NOT NULL, ts INTEGER NOT NULL", name);
    for (const TableColumn& c : t.columns)
      sql += fmt::format(", c{} {}", c.pos, c.type == ColumnType::kText ? "TEXT" : "INTEGER");
    sql += ")";
    ZAVRO_RETURN_IF_ERROR(Run(sql));
    ZAVRO_RETURN_IF_ERROR(Run(fmt::format("CREATE INDEX {0}_et ON {0} (entity, ts)", name)));
    auto n = Step("INSERT INTO ferx_partitions (table_id, day) VALUES (?, ?)", {Literal::Int(t.id), Literal::Int(day)});
    if (!n.ok()) return n.error();
    next->partitions.insert(day);
    return next;
  }

  // Resolves the targets, then converts and checks every row before writing any. Row tables take
  // one INSERT per row and return each new xid. Time-series rows go to the partition of their ts
  // day, which is created on first use.
  Result<WriteResult> DoInsert(const Insert& ins, Catalog& cat, bool& changed) {
    TablePtr t = cat.Find(ins.table);
    if (!t) return NoTable(ins.table);
    // Target columns, in statement order.
    std::vector<Resolved> targets;
    // With no column list, the values follow storage order without xid: entity, ts, then the
    // columns by position.
    if (ins.columns.empty()) {
      targets = AllColumns(*t, false);
    } else {
      for (const std::string& name : ins.columns) {
        auto col = Resolve(*t, name);
        if (!col.ok()) return col.error();
        if (col->role == Resolved::kXid) {
          return SqlError("428C9", "cannot insert a value into column \"xid\": the engine assigns it");
        }
        for (const Resolved& r : targets) {
          if (r.name == name) {
            return SqlError(sqlstate::kDuplicateColumn, fmt::format("column \"{}\" specified more than once", name));
          }
        }
        targets.push_back(std::move(*col));
      }
    }
    // Storage order: entity, ts (time series), then the columns by position.
    std::vector<Resolved> all = AllColumns(*t, false);
    // Maps each target to its storage index. For a table with column v, all is [entity, ts, c0],
    // and INSERT (ts, v, entity) gives slots [1, 2, 0].
    std::vector<int> slot(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      for (size_t j = 0; j < all.size(); ++j)
        if (all[j].name == targets[i].name) slot[i] = static_cast<int>(j);
    }
    std::vector<std::vector<Literal>> rows;
    rows.reserve(ins.rows.size());
    for (const auto& values : ins.rows) {
      if (values.size() != targets.size()) {
        return SqlError(sqlstate::kSyntax, values.size() > targets.size()
                                               ? "INSERT has more expressions than target columns"
                                               : "INSERT has more target columns than expressions");
      }
      // Columns left out of the list keep the default Literal, which is NULL.
      std::vector<Literal> row(all.size());
      for (size_t i = 0; i < values.size(); ++i) {
        auto v = ForStore(targets[i], values[i]);
        if (!v.ok()) return v.error();
        row[slot[i]] = std::move(*v);
      }
      if (!t->rows) {
        // entity or ts left out of the column list is still NULL here. ForStore always fails on
        // NULL for those roles, so taking .error() is valid.
        for (int k = 0; k < 2; ++k) {
          if (row[k].kind == Literal::kNull) return ForStore(all[k], row[k]).error();
        }
      }
      rows.push_back(std::move(row));
    }

    std::string columns_sql;
    for (size_t j = 0; j < all.size(); ++j) {
      if (j > 0) columns_sql += ", ";
      columns_sql += all[j].expr;
    }
    WriteResult r;
    if (t->rows) {
      r.returns_xids = true;
      std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", RowTableName(t->id), columns_sql,
                                    Placeholders(all.size()));
      // A row table with no user columns has nothing to list, and INSERT ... () VALUES () is not
      // valid SQLite.
      if (all.empty()) sql = fmt::format("INSERT INTO {} DEFAULT VALUES", RowTableName(t->id));
      for (const auto& row : rows) {
        auto n = Step(sql, row);
        if (!n.ok()) return n.error();
        r.xids.push_back(FormatXid(sqlite3_last_insert_rowid(db())));
        ++r.count;
      }
      return r;
    }
    // Rows may land on different days: ts -1 falls on day -1, partition p<id>_n1. t is replaced
    // after a partition is created, so later rows of the same day find it.
    for (auto& row : rows) {
      int64_t day = DayOf(row[1].i);
      if (!t->partitions.contains(day)) {
        auto next = EnsurePartition(*t, day);
        if (!next.ok()) return next.error();
        t = *next;
        cat.tables[t->name] = t;
        changed = true;
      }
      // The table name is part of the text, so each day partition has its own cached statement,
      // for example INSERT INTO p3_19000 (entity, ts, c0) VALUES (?, ?, ?).
      std::string sql = fmt::format("INSERT INTO {} (entity, ts{}{}) VALUES ({})", PartitionName(t->id, day),
                                    all.size() > 2 ? ", " : "", ColumnsAfter(all, 2), Placeholders(all.size()));
      auto n = Step(sql, row);
      if (!n.ok()) return n.error();
      ++r.count;
    }
    return r;
  }

  // Placeholders(3) is "?, ?, ?".
  static std::string Placeholders(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
    return s;
  }
  // Storage names from index from onward, comma-separated; for all = [entity, ts, c0, c1] and from
  // 2 it gives "c0, c1".
  static std::string ColumnsAfter(const std::vector<Resolved>& all, size_t from) {
    std::string s;
    for (size_t j = from; j < all.size(); ++j) {
      if (j > from) s += ", ";
      s += all[j].expr;
    }
    return s;
  }

  // UPDATE and DELETE apply to row tables only; verb names the statement in the error.
  Result<TablePtr> RowTable(const std::string& name, const Catalog& cat, const char* verb) {
    TablePtr t = cat.Find(name);
    if (!t) return NoTable(name);
    if (!t->rows) {
      return SqlError(sqlstate::kNotSupported,
                      fmt::format("{} works on row tables only; \"{}\" is a time-series table", verb, name));
    }
    return t;
  }

  // SET values are bound before the WHERE values, matching the placeholder order in UPDATE ... SET
  // ... WHERE .... An impossible filter reports zero rows without touching storage.
  Result<WriteResult> DoUpdate(const Update& up, const Catalog& cat) {
    auto t = RowTable(up.table, cat, "UPDATE");
    if (!t.ok()) return t.error();
    std::string sets;
    std::vector<Literal> binds;
    for (const auto& [name, value] : up.set) {
      auto col = Resolve(**t, name);
      if (!col.ok()) return col.error();
      if (col->role == Resolved::kXid) return SqlError("428C9", "column \"xid\" can only be read");
      auto v = ForStore(*col, value);
      if (!v.ok()) return v.error();
      sets += (sets.empty() ? "" : ", ") + col->expr + " = ?";
      binds.push_back(std::move(*v));
    }
    auto f = BuildFilter(**t, up.where);
    if (!f.ok()) return f.error();
    if (f->impossible) return WriteResult{};
    binds.insert(binds.end(), f->binds.begin(), f->binds.end());
    auto n = Step(fmt::format("UPDATE {} SET {}{}", RowTableName((*t)->id), sets, f->sql), binds);
    if (!n.ok()) return n.error();
    return WriteResult{*n, {}};
  }

  // An empty WHERE list builds no clause and deletes every row.
  Result<WriteResult> DoDelete(const Delete& del, const Catalog& cat) {
    auto t = RowTable(del.table, cat, "DELETE");
    if (!t.ok()) return t.error();
    auto f = BuildFilter(**t, del.where);
    if (!f.ok()) return f.error();
    if (f->impossible) return WriteResult{};
    auto n = Step(fmt::format("DELETE FROM {}{}", RowTableName((*t)->id), f->sql), f->binds);
    if (!n.ok()) return n.error();
    return WriteResult{*n, {}};
  }

  sqlite::DbPtr db_;
  sqlite::StmtCache cache_;
  std::string db_name_;
};

// ---------------------------------------------------------------------------
// Database

Database::Database(std::string name, std::string path, DatabaseOptions options)
    : name_(std::move(name)), path_(std::move(path)), options_(options) {}

// The schema is created, the writer's cache is sized, and the checkpointer is attached before the
// writer takes the connection, so its WAL hook is in place from the first commit. The catalog is
// then loaded through the writer.
Result<std::unique_ptr<Database>> Database::Open(const std::string& name, const std::string& path, bool create,
                                                DatabaseOptions options) {
  auto conn = sqlite::Open(path, create, options.sync_full);
  if (!conn.ok()) return conn.error();
  ZAVRO_RETURN_IF_ERROR(sqlite::Exec(conn->get(), kSchema));
  // The writer keeps the pages it touches (the ends of today's partitions
  // and their indexes) cached across commits instead of reading them back.
  ZAVRO_RETURN_IF_ERROR(sqlite::Exec(conn->get(), "PRAGMA cache_size=-16384"));
  std::unique_ptr<Database> d(new Database(name, path, options));
  auto checkpointer = Checkpointer::Start(path, options.sync_full, options.checkpoint);
  if (!checkpointer.ok()) return checkpointer.error();
  d->checkpointer_ = std::move(*checkpointer);
  d->checkpointer_->Attach(conn->get());
  d->writer_ = std::make_unique<Writer>(std::move(*conn), name);
  Catalog cat;
  ZAVRO_RETURN_IF_ERROR(d->writer_->Load(cat));
  d->catalog_ = std::make_shared<const Catalog>(std::move(cat));
  return d;
}

Database::~Database() = default;

// A snapshot for the caller to keep for a whole statement; the mutex guards only the pointer swap.
std::shared_ptr<const Catalog> Database::catalog() const {
  std::lock_guard lock(catalog_mu_);
  return catalog_;
}

Status Database::Submit(std::vector<Job>& jobs, const Context& ctx) {
  // Cancellation is checked only here. Once queued, the jobs run regardless.
  if (ctx.Done()) return ctx.Err();
  // One per thread for its life: a post left over from an earlier call only
  // costs a look at the queue.
  thread_local const auto me = std::make_shared<Waiter>();
  // The shared pointer keeps the semaphore alive while a leader still holds it, even after this
  // thread has returned.
  for (Job& j : jobs) j.waiter = me;
  Job& last = jobs.back();
  // jobs must not be empty. Only the last job wakes its caller, since chain jobs finish in order.
  last.ends_chain = true;
  std::unique_lock lock(queue_mu_);
  // All of a caller's jobs go into the queue under one lock hold, so they stay consecutive.
  for (Job& j : jobs) queue_.push_back(&j);
  // Group commit without a writer thread: whoever finds no commit under way
  // becomes the leader and commits everything queued so far, its own
  // statements included, with no hand-off; the others sleep until a leader
  // reports theirs or hands them the lead. Once queued, statements run and
  // are answered after their commit even when the client cancels meanwhile,
  // so what they report is what happened. The jobs of one caller are queued
  // together and run in order, so the last one done means all are.
  std::vector<Job*> batch;
  // A leader may run several batches before its own jobs come up, when more than max_batch jobs
  // were queued ahead of it.
  std::vector<std::shared_ptr<Waiter>> wake;
  while (!last.done.load(std::memory_order_acquire)) {
    // Another thread is committing. A wake-up means either this caller's jobs are done or it has
    // been handed the lead, so the state is checked again under the lock.
    if (committing_) {
      lock.unlock();
      me->Wait();
      if (last.done.load(std::memory_order_acquire)) return {};
      lock.lock();
      continue;
    }
    committing_ = true;
    // Takes at most max_batch jobs from the front, in arrival order, whoever queued them.
    while (!queue_.empty() && batch.size() < options_.max_batch) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    // Runs without the queue lock, so other threads can keep queuing during the commit. The new
    // catalog is published before any job is marked done, so a caller that sees its write done
    // also sees its schema change.
    auto next = writer_->RunBatch(batch, catalog());
    if (next) {
      std::lock_guard guard(catalog_mu_);
      catalog_ = std::move(next);
    }
    lock.lock();
    // Cleared before anyone is woken, so the thread woken to lead finds no commit under way.
    committing_ = false;
    // Whom to wake is read before `done` is set: a caller that sees its last
    // job done returns, and its jobs go with it.
    for (Job* j : batch)
      if (j->ends_chain && j->waiter != me) wake.push_back(j->waiter);
    // The oldest waiting statement leads the next commit.
    if (!queue_.empty()) wake.push_back(queue_.front()->waiter);
    // Pairs with the acquire loads above: a caller that sees done also sees its result.
    for (Job* j : batch) j->done.store(true, std::memory_order_release);
    batch.clear();
    // Posted outside the lock, so the woken threads do not wake into a
    // held mutex.
    lock.unlock();
    // The leader's own jobs are excluded, since it reads done itself when the loop repeats.
    for (auto& w : wake) w->Post();
    wake.clear();
    lock.lock();
  }
  return {};
}

// The job lives in this frame. Submit returns only after the job is done or before it was queued,
// so the queue never holds a dangling pointer.
Result<WriteResult> Database::Write(const Statement& statement, const Context& ctx) {
  std::vector<Job> jobs(1);
  jobs[0].statement = &statement;
  jobs[0].now_millis = NowMillis();
  ZAVRO_RETURN_IF_ERROR(Submit(jobs, ctx));
  return std::move(jobs[0].result);
}

// All statements share one timestamp, so retention changes and sweeps in the chain agree on now.
// Each job follows the one before it, so the first failure skips the rest.
std::vector<Result<WriteResult>> Database::WriteAll(const std::vector<const Statement*>& statements,
                                                   const Context& ctx) {
  std::vector<Result<WriteResult>> results;
  if (statements.empty()) return results;
  std::vector<Job> jobs(statements.size());
  const int64_t now = NowMillis();
  for (size_t i = 0; i < statements.size(); ++i) {
    jobs[i].statement = statements[i];
    jobs[i].now_millis = now;
    if (i > 0) jobs[i].after = &jobs[i - 1];
  }
  Status queued = Submit(jobs, ctx);
  // Submit fails only on a context already done, before anything is queued, so every statement
  // reports that error.
  if (!queued.ok()) {
    for (Job& j : jobs) j.result = queued.error();
  }
  results.reserve(jobs.size());
  for (Job& j : jobs) results.push_back(std::move(j.result));
  return results;
}

// A job without a statement is a retention sweep. The background context is never done, so it is
// always queued.
Status Database::ApplyRetention(int64_t now_millis) {
  std::vector<Job> jobs(1);
  jobs[0].now_millis = now_millis;
  ZAVRO_RETURN_IF_ERROR(Submit(jobs, Context::Background()));
  if (!jobs[0].result.ok()) return jobs[0].result.error();
  return {};
}

// Reuses an idle connection if there is one; otherwise it opens a new one. query_only makes writes
// fail on it, and mmap_size maps up to 1 GiB of the file.
Result<std::unique_ptr<Database::Reader>> Database::AcquireReader() {
  {
    std::lock_guard lock(readers_mu_);
    if (!idle_readers_.empty()) {
      auto r = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return r;
    }
  }
  auto conn = sqlite::Open(path_, false, options_.sync_full);
  if (!conn.ok()) return conn.error();
  ZAVRO_RETURN_IF_ERROR(sqlite::Exec(conn->get(), "PRAGMA query_only=ON; PRAGMA mmap_size=1073741824"));
  return std::make_unique<Reader>(std::move(*conn));
}

void Database::ReleaseReader(std::unique_ptr<Reader> reader) {
  std::lock_guard lock(readers_mu_);
  // At most 32 connections are kept idle; any reader beyond that is dropped here.
  if (idle_readers_.size() < 32) idle_readers_.push_back(std::move(reader));
}

// Everything is resolved against one catalog snapshot. The column description is sent before
// anything that can end early, so even LIMIT 0 or an impossible filter returns a described, empty
// result. The return value is the number of rows sent.
Result<int64_t> Database::Query(const Select& sel, RowSink& sink, const Context& ctx) {
  std::shared_ptr<const Catalog> cat = catalog();
  TablePtr t = cat->Find(sel.table);
  if (!t) return NoTable(sel.table);

  std::vector<Resolved> out;
  if (sel.columns.empty()) {
    out = AllColumns(*t, true);
  } else {
    for (const std::string& name : sel.columns) {
      auto col = Resolve(*t, name);
      if (!col.ok()) return col.error();
      out.push_back(std::move(*col));
    }
  }
  auto filter = BuildFilter(*t, sel.where);
  if (!filter.ok()) return filter.error();

  std::string order;
  if (sel.order_by) {
    auto col = Resolve(*t, *sel.order_by);
    if (!col.ok()) return col.error();
    const char* dir = sel.descending ? "DESC" : "ASC";
    // Time-series tables sort only by ts, with rowid (insertion order) breaking ties. Row tables
    // sort by the chosen column and then xid, so equal values come out in a stable order.
    if (!t->rows) {
      if (col->role != Resolved::kTs) {
        return SqlError(sqlstate::kNotSupported, "time-series tables are ordered by ts only");
      }
      order = fmt::format(" ORDER BY ts {0}, rowid {0}", dir);
    } else {
      order = fmt::format(" ORDER BY {0} {1}, xid {1}", col->expr, dir);
    }
  }

  std::vector<OutColumn> described;
  std::string select_list;
  for (const Resolved& r : out) {
    described.push_back({r.name, r.type});
    if (!select_list.empty()) select_list += ", ";
    select_list += r.expr;
  }
  sink.Columns(described);

  // -1 means no limit. It is bound into LIMIT ?, and SQLite treats a negative limit as none.
  int64_t remaining = sel.limit.value_or(-1);
  if (remaining == 0 || filter->impossible) return 0;

  // Which storage tables to read, in order.
  std::vector<std::string> sources;
  // For a time-series table, only partitions whose day can hold a ts inside the filter range are
  // read, in ascending day order. Unbounded ends stay at the int64 limits.
  if (t->rows) {
    sources.push_back(RowTableName(t->id));
  } else {
    int64_t lo = filter->ts_lo == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min()
                                                                      : DayOf(filter->ts_lo);
    int64_t hi = filter->ts_hi == std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                      : DayOf(filter->ts_hi);
    // Days of the range that have no partition are simply skipped.
    for (auto it = t->partitions.lower_bound(lo); it != t->partitions.end() && *it <= hi; ++it)
      sources.push_back(PartitionName(t->id, *it));
    // The partitions cover disjoint days, so reading them newest first, each sorted ts DESC, gives
    // a fully descending result.
    if (sel.order_by && sel.descending) std::reverse(sources.begin(), sources.end());
  }

  auto reader = AcquireReader();
  if (!reader.ok()) return reader.error();
  sqlite3* db = (*reader)->db.get();
  // Called every 8192 virtual machine steps. The const_cast only fits the void* parameter;
  // Interrupted only reads the context.
  sqlite3_progress_handler(db, 8192, Interrupted, const_cast<Context*>(&ctx));
  // One read transaction across all partitions, so every one of them is read at the same state of
  // the file.
  Status begun = sqlite::Exec(db, "BEGIN");
  int64_t sent = 0;
  Status failed;
  if (!begun.ok()) failed = begun.error();
  // Cells point into the current SQLite row or into numbers, both reused for the next row, so the
  // sink must use a row before Row returns.
  std::vector<Cell> cells(out.size());
  // How each value becomes text: integers (and row ids, in hexadecimal) are
  // formatted here, cheaper than SQLite's own conversion.
  enum Format : char { kAsText, kDecimal, kHex };
  std::vector<Format> format(out.size(), kAsText);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].role == Resolved::kXid) {
      format[i] = kHex;
    } else if (out[i].type == ColumnType::kInt) {
      format[i] = kDecimal;
    }
  }
  // One buffer per output column, rewritten on each row.
  std::vector<std::array<char, 24>> numbers(out.size());
  // Stops at the first failure, after the last source, or once the limit is used up.
  for (size_t s = 0; failed.ok() && s < sources.size() && remaining != 0; ++s) {
    // The remaining count limits each partition in turn: with LIMIT 10 and 4 rows from the first
    // partition, the second runs with LIMIT 6.
    std::string sql = fmt::format("SELECT {} FROM {}{}{} LIMIT ?", select_list, sources[s], filter->sql, order);
    auto st = (*reader)->cache.Get(sql);
    if (!st.ok()) {
      // A partition dropped by retention since the catalog was read.
      if (!t->rows && IsNoSuchTable(db)) continue;
      failed = st.error();
      break;
    }
    sqlite::ResetOnExit reset(*st);
    int n = 1;
    for (const Literal& b : filter->binds) Bind(*st, n++, b);
    // The limit is always the last placeholder, after the filter's values.
    sqlite3_bind_int64(*st, n, remaining);
    int rc;
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
      for (size_t i = 0; i < cells.size(); ++i) {
        // The value object itself: each sqlite3_column_* call would look it
        // up and check the statement again. (Its routines skip the
        // connection's mutex, which this connection has none of.)
        sqlite3_value* v = sqlite3_column_value(*st, static_cast<int>(i));
        if (format[i] != kAsText) {
          // Integer columns and xid are formatted from the int64 directly: decimal for bigint,
          // hexadecimal for xid, as FormatXid writes it.
          const int64_t n = sqlite3_value_int64(v);
          // NULL reads as 0: only then is the type worth asking.
          if (n == 0 && sqlite3_value_type(v) == SQLITE_NULL) {
            cells[i] = Cell{};
          } else {
            char* num = numbers[i].data();
            // 24 bytes hold any int64 in either base.
            char* end = std::to_chars(num, num + numbers[i].size(), n, format[i] == kHex ? 16 : 10).ptr;
            cells[i] = Cell{num, static_cast<size_t>(end - num), false};
          }
        } else {
          // The bytes as stored (the file is UTF-8), read in place: unlike
          // sqlite3_value_text, no copy to add a terminator. A NULL pointer
          // stands for both NULL and the empty text.
          const void* p = sqlite3_value_blob(v);
          if (p != nullptr) {
            cells[i] = Cell{static_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)), false};
          } else if (sqlite3_value_type(v) == SQLITE_NULL) {
            cells[i] = Cell{};
          } else {
            cells[i] = Cell{"", 0, false};
          }
        }
      }
      Status written = sink.Row(cells.data(), cells.size());
      if (!written.ok()) {
        failed = written.error();
        break;
      }
      ++sent;
      // With no limit remaining stays -1 and never counts down.
      if (remaining > 0 && --remaining == 0) break;
    }
    // SQLITE_INTERRUPT from the progress handler ends up here as a failed read.
    if (failed.ok() && rc != SQLITE_ROW && rc != SQLITE_DONE) failed = sqlite::ErrorOf(db, rc, "read");
  }
  // The handler is removed before the connection goes back to the pool, where the context it
  // points to would no longer exist. The commit that follows only ends the read transaction.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  (void)sqlite::Exec(db, "COMMIT");
  // When the query was cancelled, the context's error is reported instead of SQLite's interrupt
  // error.
  if (ctx.Done() && !failed.ok()) failed = ctx.Err().error();
  // The reader is returned to the pool on success and on failure alike.
  ReleaseReader(std::move(*reader));
  if (!failed.ok()) return failed.error();
  return sent;
}

}  // namespace ferx
