#include "engine/checkpointer.h"

#include "internal/base/log.h"

namespace ferx {

using zavro::base::Result;

Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(const std::string& path, bool sync_full,
                                                          CheckpointOptions options) {
  auto conn = sqlite::Open(path, false, sync_full);
  if (!conn.ok()) return conn.error();
  std::unique_ptr<Checkpointer> c(new Checkpointer(std::move(*conn), options));
  c->thread_ = std::thread([p = c.get()] { p->Loop(); });
  return c;
}

Checkpointer::Checkpointer(sqlite::DbPtr db, CheckpointOptions options) : db_(std::move(db)), options_(options) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::Attach(sqlite3* writer) {
  // Replaces SQLite's own checkpoint after commit (which is a WAL hook too).
  sqlite3_wal_hook(writer, &Checkpointer::OnCommit, this);
}

int Checkpointer::OnCommit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  bool wake = false;
  {
    std::lock_guard lock(c->mu_);
    if (frames < c->copied_) c->copied_ = 0;  // the log started over
    if (frames < c->options_.restart_frames && frames - c->copied_ >= c->options_.wake_frames && !c->wanted_) {
      c->wanted_ = true;
      wake = true;
    }
  }
  if (wake) c->wake_.notify_one();
  if (frames >= c->options_.restart_frames) {
    // Copies only what the thread has not copied yet; SQLITE_BUSY (the thread
    // is copying right now) leaves it for a later commit. The thread is not
    // woken past this size, so that it does not keep the writer from it.
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied) == SQLITE_OK) {
      std::lock_guard lock(c->mu_);
      ++c->inline_runs_;
      c->copied_ = copied;
    }
  }
  return SQLITE_OK;
}

void Checkpointer::Loop() {
  bool failing = false;
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    int copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
    // A failing checkpoint (a full disk) is logged once, not at every commit
    // that asks again; the log then just grows until one succeeds.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && !failing) {
      zavro::base::Log("ferx-db: checkpoint of {}: {}", sqlite3_db_filename(db_.get(), nullptr),
                       sqlite3_errmsg(db_.get()));
    }
    if (rc != SQLITE_BUSY) failing = rc != SQLITE_OK;
    lock.lock();
    if (rc == SQLITE_OK) {
      ++background_runs_;
      copied_ = copied;
    }
  }
}

int64_t Checkpointer::background_runs() const {
  std::lock_guard lock(mu_);
  return background_runs_;
}

int64_t Checkpointer::inline_runs() const {
  std::lock_guard lock(mu_);
  return inline_runs_;
}

}  // namespace ferx
