// One ferx-db database: a SQLite file in WAL mode holding row tables and the
// day partitions of time-series tables.
//
// Writes (INSERT, UPDATE, DELETE and every schema change) are queued; one
// connection thread at a time leads and runs whatever has queued up as one
// SQLite transaction (group commit); each statement is answered only after
// that commit. Reads run on the calling thread over a pooled read connection
// and stream rows to a RowSink; time-series reads visit only the partitions
// their ts range allows, newest first for ORDER BY ts DESC, and stop at the
// LIMIT.
//
// Retention drops whole partitions: every partition whose last millisecond is
// older than the table's retention period.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ast.h"
#include "engine/catalog.h"
#include "engine/checkpointer.h"
#include "engine/sink.h"
#include "engine/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace ferx {

struct WriteResult {
  int64_t count = 0;               // rows inserted, updated or deleted
  std::vector<std::string> xids;   // new row ids of an INSERT into a row table
  bool returns_xids = false;       // an INSERT into a row table
};

struct DatabaseOptions {
  bool sync_full = false;  // synchronous=FULL: commits survive power loss
  size_t max_batch = 4096;  // statements per group commit
  CheckpointOptions checkpoint;
};

class Database {
 public:
  // Opens (or, with `create`, creates) the database file at `path`.
  static zavro::base::Result<std::unique_ptr<Database>> Open(const std::string& name, const std::string& path,
                                                            bool create, DatabaseOptions options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }

  std::shared_ptr<const Catalog> catalog() const;

  // Runs a CreateTable, DropTable, AddColumn, SetRetention, Insert, Update or
  // Delete on the writer and returns once it is committed.
  zavro::base::Result<WriteResult> Write(const Statement& statement, const zavro::base::Context& ctx);

  // Runs several such statements in order as if by one Write each, but queued
  // together so that they share a commit: one result per statement. Once one
  // fails, the statements after it are not run (their results are errors).
  std::vector<zavro::base::Result<WriteResult>> WriteAll(const std::vector<const Statement*>& statements,
                                                         const zavro::base::Context& ctx);

  // Streams the rows of `select` to `sink`; returns how many were sent.
  zavro::base::Result<int64_t> Query(const Select& select, RowSink& sink, const zavro::base::Context& ctx);

  // Drops every partition past its table's retention, as of `now_millis`.
  zavro::base::Status ApplyRetention(int64_t now_millis);

  // Checkpoints of the write-ahead log so far (see checkpointer.h).
  const Checkpointer& checkpointer() const { return *checkpointer_; }

 private:
  struct Job;
  struct Waiter;
  class Writer;
  Database(std::string name, std::string path, DatabaseOptions options);

  // Queues `jobs` together and returns once all are done, or at once when
  // `ctx` has already ended (nothing queued).
  zavro::base::Status Submit(std::vector<Job>& jobs, const zavro::base::Context& ctx);

  struct Reader;
  zavro::base::Result<std::unique_ptr<Reader>> AcquireReader();
  void ReleaseReader(std::unique_ptr<Reader> reader);

  const std::string name_;
  const std::string path_;
  const DatabaseOptions options_;

  mutable std::mutex catalog_mu_;
  std::shared_ptr<const Catalog> catalog_;

  // Declared before the writer, whose connection it serves: destroyed after.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<Writer> writer_;  // used by the commit leader only
  std::mutex queue_mu_;
  std::deque<Job*> queue_;
  bool committing_ = false;  // a leader is running a batch

  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Reader>> idle_readers_;
};

}  // namespace ferx
