// Keeps a database's write-ahead log short without making commits wait.
//
// SQLite copies the log back into the database file (a checkpoint, with two
// fsyncs) on the committing connection once the log passes 1,000 pages; every
// statement queued behind that commit waits for the copy. Here a thread of
// its own, over its own connection, does that copy each time `wake_frames`
// more pages have gone into the log. A background checkpoint cannot restart
// the log while commits keep coming (the log starts over only when it was
// wholly copied when a write began), so past `restart_frames` the committing
// connection copies the little that is left itself, and the next write
// starts the log over.
//
// Durability is unchanged: a commit is in the log (and, with synchronous
// FULL, synced) before it is acknowledged, whoever copies it later.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/sqlite.h"
#include "internal/base/result.h"

namespace ferx {

struct CheckpointOptions {
  int wake_frames = 1000;
  int restart_frames = 8000;
};

class Checkpointer {
 public:
  // Opens a connection to the database file at `path` and starts the thread.
  static zavro::base::Result<std::unique_ptr<Checkpointer>> Start(const std::string& path, bool sync_full,
                                                                   CheckpointOptions options);
  // Stops the thread (after the checkpoint under way, if any).
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Takes over the checkpoints of `writer`, the connection that commits;
  // the Checkpointer must outlive it.
  void Attach(sqlite3* writer);

  // Checkpoints run so far: by the thread, and by the writer itself.
  int64_t background_runs() const;
  int64_t inline_runs() const;

 private:
  Checkpointer(sqlite::DbPtr db, CheckpointOptions options);
  static int OnCommit(void* self, sqlite3* db, const char* schema, int frames);
  void Loop();

  sqlite::DbPtr db_;
  const CheckpointOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool wanted_ = false;
  // Frames of the log copied back by the last checkpoint: the thread is
  // woken for `wake_frames` more, not at every commit past that size.
  int copied_ = 0;
  bool stopping_ = false;
  int64_t background_runs_ = 0;
  int64_t inline_runs_ = 0;
  std::thread thread_;
};

}  // namespace ferx
