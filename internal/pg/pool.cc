/*
 * Hands out engine connections as Leases and takes them back. Take first looks for a live idle
 * connection. Failing that, it reserves a slot by counting it in open_ and connects outside the
 * lock. Failing that too, it waits on cv_ until a Return, a failed connect or a cancellation frees
 * something. Return, a failed connect and Close each lower open_ when a connection leaves, so
 * open_ stays the sum of idle, leased and half-made connections. Query, Exec and ParameterStatus
 * acquire, make one call and let the Lease go back.
 */
#include "internal/pg/pool.h"

namespace zavro::pg {

Lease::~Lease() {
  // A moved-from Lease holds neither pool nor connection, so only the live one gives its
  // connection back.
  if (pool_ && conn_) pool_->Return(std::move(conn_));
}

base::Result<std::shared_ptr<Pool>> Pool::Open(std::string_view url, PoolOptions options) {
  auto params = ParseURL(url);
  if (!params.ok()) return params.error();
  return Create(std::move(*params), options);
}

std::shared_ptr<Pool> Pool::Create(ConnParams params, PoolOptions options) {
  // A size of zero or below could never hand out a connection, so it is raised to one.
  if (options.max_conns < 1) options.max_conns = 1;
  // The constructor is private, so the object is made with new rather than make_shared; shared
  // ownership is needed because Take calls shared_from_this.
  return std::shared_ptr<Pool>(new Pool(std::move(params), options));
}

Pool::~Pool() { Close(); }

base::Result<Lease> Pool::Acquire(const base::Context& ctx) { return Take(ctx, true); }

base::Result<Lease> Pool::TryAcquire(const base::Context& ctx) { return Take(ctx, false); }

base::Result<Lease> Pool::Take(const base::Context& ctx, bool wait) {
  // Declared before the lock so that it is released after it: ending the
  // registration waits for a running callback, which takes mu_.
  base::Context::CallbackHandle wake;
  // Declared before lock, so on every return path, the error returns included, it is destroyed
  // after mu_ is unlocked.
  std::vector<std::unique_ptr<Conn>> dead;  // finished outside the lock
  std::unique_lock lock(mu_);
  bool registered = false;
  for (;;) {
    if (closed_) return base::Error("pg: pool is closed", base::Code::kUnavailable);
    // The most recently returned connection is tried first. Each one the engine closed while idle
    // frees its slot, so an emptied idle_ can fall through to opening a new one.
    while (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->StillAlive()) {
        lock.unlock();
        dead.clear();
        return Lease(shared_from_this(), std::move(conn));
      }
      --open_;
      dead.push_back(std::move(conn));
    }
    if (open_ < options_.max_conns) break;
    // Checked only once nothing is at hand, so a cancelled caller that still finds an idle
    // connection gets it.
    if (ctx.Done()) return ctx.Err().error();
    if (!wait) return base::Error("pg: no connection free", base::Code::kUnavailable);
    // The first time a caller must wait, it registers a wake-up. mu_ is released around OnCancel
    // because the callback itself takes mu_, and the loop then rechecks everything.
    if (!registered) {
      lock.unlock();
      // The callback only wakes every waiter; each one sees ctx.Done() on its next turn.
      wake = ctx.OnCancel([this] {
        std::lock_guard guard(mu_);
        cv_.notify_all();
      });
      registered = true;
      lock.lock();
      continue;
    }
    // With a deadline, the wait ends at it and the loop checks the context again.
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  // Counted before connecting, so concurrent callers cannot overshoot max_conns while this one
  // connects without the lock.
  ++open_;
  lock.unlock();
  dead.clear();
  auto conn = Conn::Connect(ctx, params_);
  // A failed connect frees its slot and wakes one waiter, which may then open a connection itself.
  if (!conn.ok()) {
    {
      std::lock_guard guard(mu_);
      --open_;
    }
    cv_.notify_one();
    return conn.error();
  }
  return Lease(shared_from_this(), std::move(*conn));
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard guard(mu_);
    // A connection coming back after Close, or no longer usable, only frees its slot.
    if (!closed_ && conn->usable()) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  // One waiter is woken either way: a connection went idle or a slot opened.
  cv_.notify_one();
  // A dropped connection is finished here, outside the lock.
}

base::Result<Rows> Pool::Query(const base::Context& ctx, std::string_view sql) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  // The Lease goes into shared ownership so the Rows can keep the connection after this returns;
  // on a failed query it is given back at once.
  auto shared = std::make_shared<Lease>(std::move(*lease));
  auto rows = shared->conn().Query(ctx, sql);
  if (!rows.ok()) return rows.error();
  rows->lease_ = std::move(shared);
  return rows;
}

base::Status Pool::Exec(const base::Context& ctx, std::string_view sql) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return (*lease)->Exec(ctx, sql);
}

base::Status Pool::Ping(const base::Context& ctx) { return Exec(ctx, "-- ping"); }

base::Result<std::string> Pool::ParameterStatus(const base::Context& ctx, std::string_view name) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return (*lease)->ParameterStatus(name);
}

// Only idle connections are closed here, destroyed with the local vector after the lock. Leased
// ones are dropped by Return once it sees closed_.
void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard guard(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  // Every waiter is woken so each sees closed_ and fails.
  cv_.notify_all();
}

}  // namespace zavro::pg
