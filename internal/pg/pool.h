// Pool: engine connections shared by every thread of the node.
//
//   auto pool = pg::Pool::Open(url);
//   auto rows = (*pool)->Query(ctx, "SELECT ...");   // connection held by rows
//   auto st = (*pool)->Exec(ctx, "UPDATE ...");
//
// Connections are made on demand, up to max_conns; a caller finding all of
// them in use waits, bounded by its Context. A connection that broke (engine
// restarted, network cut, a statement abandoned on cancellation) is dropped
// instead of returned, and an idle one found closed by the engine is dropped
// when handed out, so the pool recovers by itself as soon as the engine is
// back. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/pg/conn.h"
#include "internal/pg/rows.h"
#include "internal/pg/url.h"

namespace zavro::pg {

struct PoolOptions {
  int max_conns = 8;
};

class Pool;

// A connection taken from the pool; returned (or dropped when broken) when
// the Lease is destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = delete;
  ~Lease();

  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Parses the URL (url.h); connects nothing yet.
  static base::Result<std::shared_ptr<Pool>> Open(std::string_view url, PoolOptions options = {});
  static std::shared_ptr<Pool> Create(ConnParams params, PoolOptions options = {});
  ~Pool();

  // Takes an idle connection, or opens one, or waits for one to come back.
  base::Result<Lease> Acquire(const base::Context& ctx);
  // Like Acquire, but never waits for a connection in use to come back:
  // fails with Code::kUnavailable when all max_conns are taken. For a caller
  // that already holds a connection and would only like another, so that
  // such callers cannot starve each other.
  base::Result<Lease> TryAcquire(const base::Context& ctx);

  // Query/Exec on a connection of the pool. The Rows keep their connection
  // until they are finished or destroyed.
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql);
  base::Status Exec(const base::Context& ctx, std::string_view sql);

  // The engine's liveness check: a statement made only of a comment.
  base::Status Ping(const base::Context& ctx);

  // A start-up parameter status read from one of the pool's connections.
  base::Result<std::string> ParameterStatus(const base::Context& ctx, std::string_view name);

  // Closes the idle connections; connections in use are closed when they come
  // back. Later calls fail.
  void Close();

  const ConnParams& params() const { return params_; }
  int max_conns() const { return options_.max_conns; }

 private:
  friend class Lease;
  Pool(ConnParams params, PoolOptions options)
      : params_(std::move(params)), options_(options) {}
  void Return(std::unique_ptr<Conn> conn);
  base::Result<Lease> Take(const base::Context& ctx, bool wait);

  const ConnParams params_;
  const PoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // connections idle, in use or being made
  bool closed_ = false;
};

}  // namespace zavro::pg
