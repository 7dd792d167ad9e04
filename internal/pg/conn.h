// Conn: one connection to the engine over libpq.
//
// Every statement goes out with the simple query protocol (PQsendQuery, never
// bound parameters) and its rows come back one at a time (single-row mode),
// so reading a large answer needs memory for one row only. Every wait on the
// socket is bounded by the caller's Context: when the context is cancelled or
// its deadline passes, the call sends a cancel request to the engine, marks
// the connection broken and returns at once with the context's error.
//
// A Conn is used by one thread at a time and runs one statement at a time: the
// Rows of a query must be finished (read to the end or destroyed) before the
// next statement. Pool (pool.h) shares connections between threads.
//
// Errors: the engine's own message passes through unchanged with
// Code::kEngine and the SQLSTATE in detail(); a failed connection or a broken
// socket gives libpq's text with Code::kUnavailable; the caller's context
// gives base::Canceled() or base::DeadlineExceeded().
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/pg/rows.h"
#include "internal/pg/url.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace zavro::pg {

class Conn {
 public:
  // Opens a connection; the handshake (TLS included) is bounded by `ctx`.
  static base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx,
                                                     const ConnParams& params);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one statement and returns its rows. The Rows borrow this connection.
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql);

  // Runs one statement and keeps only its outcome (rows are read and dropped).
  base::Status Exec(const base::Context& ctx, std::string_view sql);

  // Sends several statements joined into one Query message and reads the
  // whole answer: `completed` counts the statements, from the first, that the
  // engine answered with success; `err` is the first failure (OK when there
  // was none). Rows are read and dropped. What a failure means for the
  // statements after it is the engine's rule (see group.h for ferx-db's).
  struct Joined {
    size_t completed = 0;
    base::Status err;
  };
  Joined ExecJoined(const base::Context& ctx, const std::string& sql);

  // A parameter status the server reported at start-up (or later); empty when
  // it reported none.
  std::string ParameterStatus(std::string_view name) const;

  // False once the connection failed or was abandoned mid-statement; such a
  // connection must be discarded.
  bool usable() const { return !broken_ && !busy_; }

  // Checks, without blocking, that an idle connection has not been closed by
  // the other side meanwhile (engine restarted). False means discard it.
  bool StillAlive();

 private:
  friend class Rows;
  friend class StreamReader;  // speaks the protocol itself on an idle connection
  Conn(PGconn* pg, int wake_fd) : pg_(pg), wake_fd_(wake_fd) {}

  // Waits until the socket is readable (or writable) or `ctx` is done.
  base::Status Wait(const base::Context& ctx, bool for_write);
  // Sends `sql` as one Query message; the answer is read with NextResult.
  // (A string, not a view: libpq takes it as a C string, and joined Queries
  // are too large to copy once more.)
  base::Status Send(const base::Context& ctx, const std::string& sql, bool single_row);
  // Pushes out the buffered query.
  base::Status Flush(const base::Context& ctx);
  // The next result of the running statement; nullptr after the last one.
  // A failure leaves the connection broken.
  base::Result<PGresult*> NextResult(const base::Context& ctx);
  // Gives up on the running statement: asks the engine to cancel it and marks
  // the connection broken, so nothing is ever read from it again.
  void Abandon();
  // Reads every result the statement still has that can be had without
  // waiting; true when the statement is finished.
  bool DrainWithoutWaiting();
  base::Error ConnError(std::string_view fallback) const;

  PGconn* pg_;
  int wake_fd_;         // eventfd written when a waiting call's context is cancelled
  bool broken_ = false;
  bool busy_ = false;   // a statement's results are still being read
};

}  // namespace zavro::pg
