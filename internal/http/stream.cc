/*
 * Frames queued under one mutex take one of two paths. A detached stream appends them to
 * recorded_. An attached one encodes them into pending_ (chunked framing when chunked_ is set) and
 * asks its connection to flush, posting at most one flush while flushing_ is set. Close() queues
 * the terminating chunk for an attached stream but ends a detached one at once. Finish() marks the
 * end, discards unsent bytes, cancels the context and runs the close callbacks.
 */
#include "internal/http/stream.h"

#include <cstdio>

#include "internal/http/connection.h"

namespace zavro::http {

Stream::Stream(base::Context ctx) : ctx_(std::move(ctx)) {}

Stream::~Stream() = default;

bool Stream::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (finished_ || close_requested_) return false;
  if (data.empty()) return true;
  if (!attached_) {
    recorded_.append(data);
    return true;
  }
  // The check comes before appending, so one large write can carry pending_ past kMaxBacklog;
  // writes after it are then refused.
  if (pending_.size() > kMaxBacklog) return false;
  if (chunked_) {
    char size[32];
    // The chunk size is hexadecimal: a 26-byte frame is sent as "1a\r\n", the data, then "\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    pending_.append(size);
    pending_.append(data);
    pending_.append("\r\n");
  } else {
    pending_.append(data);
  }
  if (!flushing_) {
    auto conn = conn_.lock();
    // When posting fails, flushing_ stays false, so the next Write tries to post a flush again.
    if (!conn || !conn->PostFlush()) return false;
    flushing_ = true;
  }
  return true;
}

void Stream::Close() {
  {
    std::lock_guard lock(mu_);
    if (finished_ || close_requested_) return;
    close_requested_ = true;
    if (attached_) {
      if (chunked_) pending_.append("0\r\n\r\n");
      if (!flushing_) {
        auto conn = conn_.lock();
        if (conn && conn->PostFlush()) flushing_ = true;
      }
      // An attached stream is not finished here; it ends once the connection has finished it.
      return;
    }
  }
  Finish();
}

bool Stream::closed() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void Stream::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  // Runs outside the lock, so `fn` may call back into the stream.
  fn();
}

void Stream::Every(std::chrono::steady_clock::duration period, std::function<void()> fn) {
  // The connection reference is dropped under the lock, so it is never the
  // last one once the server has ended the stream (see Server::Shutdown).
  std::lock_guard lock(mu_);
  if (finished_ || !attached_) return;
  if (auto conn = conn_.lock()) conn->PostTicker(period, std::move(fn));
}

std::string Stream::recorded() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

void Stream::Finish() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    pending_.clear();
    callbacks.swap(on_close_);
  }
  // Cancellation and callbacks run after the lock is released; mu_ is not recursive, and callbacks
  // may call Write() or closed().
  ctx_.Cancel();
  for (auto& fn : callbacks) fn();
}

}  // namespace zavro::http
