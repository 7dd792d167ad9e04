#include "internal/pg/conn.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/pg/result_error.h"

namespace zavro::pg {
namespace {

// Notices are not errors; the process log has no place for them.
void IgnoreNotice(void*, const char*) {}

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Sends the cancel request from a thread of its own: PQcancel blocks on a
// fresh connection to the engine, and the caller must return promptly even
// when the engine is unreachable. The request names this connection's backend
// only, and the connection is discarded, so a late request can never hit a
// later statement.
void SendCancelInBackground(PGconn* pg) {
  PGcancel* cancel = PQgetCancel(pg);
  if (cancel == nullptr) return;
  std::thread([cancel] {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }).detach();
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Connect(const base::Context& ctx,
                                                  const ConnParams& params) {
  if (ctx.Done()) return ctx.Err().error();
  // gssencmode=disable: the engine speaks plain or TLS only, and libpq would
  // otherwise try GSSAPI first wherever Kerberos credentials exist.
  // Keepalives and the user timeout notice a cut network within about a
  // minute, so that calls under a context without deadline (the background
  // loops) fail and their connection is replaced instead of waiting forever.
  const char* keys[] = {"host",       "port",      "user",           "password",
                        "dbname",     "sslmode",   "gssencmode",     "keepalives",
                        "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "tcp_user_timeout", nullptr};
  const char* values[] = {params.host.c_str(),     params.port.c_str(),
                          params.user.c_str(),     params.password.c_str(),
                          params.database.c_str(), params.sslmode.c_str(),
                          "disable",               "1",
                          "30",                    "10",
                          "3",                     "60000",
                          nullptr};
  PGconn* pg = PQconnectStartParams(keys, values, 0);
  if (pg == nullptr) return base::Error("pg: out of memory", base::Code::kUnavailable);
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    PQfinish(pg);
    return base::Error("pg: eventfd failed", base::Code::kUnavailable);
  }
  std::unique_ptr<Conn> conn(new Conn(pg, wake));
  if (PQstatus(pg) == CONNECTION_BAD) return conn->ConnError("pg: connection failed");
  PQsetNoticeProcessor(pg, IgnoreNotice, nullptr);

  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return conn->ConnError("pg: connection failed");
    auto waited = conn->Wait(ctx, state == PGRES_POLLING_WRITING);
    if (!waited.ok()) return waited.error();
    state = PQconnectPoll(pg);
  }
  if (PQsetnonblocking(pg, 1) != 0) return conn->ConnError("pg: cannot make the socket non-blocking");
  return conn;
}

Conn::~Conn() {
  PQfinish(pg_);
  close(wake_fd_);
}

base::Error Conn::ConnError(std::string_view fallback) const {
  std::string text = Trimmed(PQerrorMessage(pg_));
  if (text.empty()) text = std::string(fallback);
  return base::Error(std::move(text), base::Code::kUnavailable);
}

std::string Conn::ParameterStatus(std::string_view name) const {
  const char* v = PQparameterStatus(pg_, std::string(name).c_str());
  return v ? v : "";
}

base::Status Conn::Wait(const base::Context& ctx, bool for_write) {
  if (ctx.Done()) return ctx.Err();
  // Without a socket nothing would ever wake the poll below.
  if (PQsocket(pg_) < 0) {
    broken_ = true;
    return ConnError("pg: connection lost");
  }
  // Wakes the poll below when the context is cancelled from another thread.
  auto on_cancel = ctx.OnCancel([fd = wake_fd_] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  });
  for (;;) {
    int timeout_ms = -1;
    if (auto left = ctx.Remaining()) {
      // Rounded up, so the loop does not spin through the last millisecond.
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(*left).count());
    }
    pollfd fds[2] = {{PQsocket(pg_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                     {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) {
      return base::Error("pg: poll failed", base::Code::kUnavailable);
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
    }
    if (ctx.Done()) return ctx.Err();
    // Errors and hang-ups count as ready: libpq reports them on the next call.
    if (n > 0 && fds[0].revents != 0) return base::OkStatus();
  }
}

base::Status Conn::Flush(const base::Context& ctx) {
  for (;;) {
    int r = PQflush(pg_);
    if (r == 0) return base::OkStatus();
    if (r < 0) {
      broken_ = true;
      return ConnError("pg: connection lost");
    }
    auto waited = Wait(ctx, true);
    if (!waited.ok()) {
      Abandon();
      return waited;
    }
    // The server may be talking back (an early error); take it in so that
    // both sides do not block on full buffers.
    if (PQconsumeInput(pg_) == 0) {
      broken_ = true;
      return ConnError("pg: connection lost");
    }
  }
}

base::Status Conn::Send(const base::Context& ctx, const std::string& sql, bool single_row) {
  if (broken_ || busy_) {
    return base::Error("pg: connection is not ready for a statement", base::Code::kUnavailable);
  }
  // The statement travels as a C string: a NUL would cut it short silently.
  if (sql.find('\0') != std::string_view::npos) {
    return base::Error("pg: statement contains a NUL byte", base::Code::kInvalidArgument);
  }
  if (ctx.Done()) return ctx.Err();
  if (PQsendQuery(pg_, sql.c_str()) == 0) {
    broken_ = true;
    return ConnError("pg: cannot send the statement");
  }
  busy_ = true;
  if (single_row && PQsetSingleRowMode(pg_) == 0) {
    // Never fails right after a successful PQsendQuery; stay safe regardless.
    Abandon();
    return base::Error("pg: single-row mode refused", base::Code::kUnavailable);
  }
  return Flush(ctx);
}

base::Result<Rows> Conn::Query(const base::Context& ctx, std::string_view sql) {
  auto sent = Send(ctx, std::string(sql), true);
  if (!sent.ok()) return sent.error();
  return Rows(this, ctx);
}

Conn::Joined Conn::ExecJoined(const base::Context& ctx, const std::string& sql) {
  Joined out;
  out.err = Send(ctx, sql, false);
  if (!out.err.ok()) return out;
  for (;;) {
    auto next = NextResult(ctx);
    if (!next.ok()) {
      // The answer stopped midway: what the unanswered statements did is
      // unknown, and this failure says so.
      out.err = next.error();
      return out;
    }
    PGresult* res = *next;
    if (res == nullptr) return out;
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (out.err.ok()) ++out.completed;
        break;
      default:
        if (out.err.ok()) out.err = ErrorOfResult(res);
        if (PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
        break;
    }
    PQclear(res);
  }
}

base::Status Conn::Exec(const base::Context& ctx, std::string_view sql) {
  auto rows = Query(ctx, sql);
  if (!rows.ok()) return rows.error();
  while (rows->Next()) {
  }
  return rows->Close();
}

base::Result<PGresult*> Conn::NextResult(const base::Context& ctx) {
  for (;;) {
    if (PQisBusy(pg_) == 0) {
      PGresult* res = PQgetResult(pg_);
      if (res == nullptr) busy_ = false;
      return res;
    }
    auto waited = Wait(ctx, false);
    if (!waited.ok()) {
      Abandon();
      return waited.error();
    }
    if (PQconsumeInput(pg_) == 0) {
      broken_ = true;
      return ConnError("pg: connection lost");
    }
  }
}

void Conn::Abandon() {
  if (broken_) return;
  broken_ = true;
  if (busy_) SendCancelInBackground(pg_);
}

bool Conn::DrainWithoutWaiting() {
  if (broken_) return false;
  if (PQconsumeInput(pg_) == 0) {
    broken_ = true;
    return false;
  }
  while (busy_) {
    if (PQisBusy(pg_) != 0) return false;
    PGresult* res = PQgetResult(pg_);
    if (res == nullptr) {
      busy_ = false;
    } else {
      PQclear(res);
    }
  }
  return true;
}

bool Conn::StillAlive() {
  if (broken_ || busy_ || PQstatus(pg_) != CONNECTION_OK) return false;
  pollfd fd{PQsocket(pg_), POLLIN, 0};
  int n = poll(&fd, 1, 0);
  if (n <= 0) return n == 0;
  // Readable while idle: either a message the server volunteered (a
  // parameter status, a notice) or the end of the stream.
  if (PQconsumeInput(pg_) == 0 || PQstatus(pg_) != CONNECTION_OK) {
    broken_ = true;
    return false;
  }
  return true;
}

}  // namespace zavro::pg
