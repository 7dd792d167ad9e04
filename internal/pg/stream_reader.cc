/*
 * Streams a statement's rows by speaking the wire protocol directly over the pooled connection's
 * socket, or its OpenSSL session, until ReadyForQuery. Start sends a Query message with
 * nonblocking writes. Next then alternates TryNext (parse buffered messages, read more with Fill)
 * and Wait until a row, the end or a failure. A row's cells point into buf_ and hold only until
 * the next step. Finish gives the lease back; Fail first marks the connection broken or abandons
 * it. ReadTogether drives several readers in bounded turns and polls all their sockets when each
 * must wait.
 */
#include "internal/pg/stream_reader.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "internal/pg/conn.h"

namespace zavro::pg {
namespace {

// Big enough that one read takes what a busy engine has sent meanwhile
// (thousands of thin rows), small enough to be nothing per connection.
constexpr size_t kBufferSize = 256 << 10;

// Protocol integers are big-endian; memcpy avoids an unaligned load.
int32_t ReadInt32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(ntohl(v));
}

int16_t ReadInt16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return static_cast<int16_t>(ntohs(v));
}

base::Error Lost(std::string_view what) {
  return base::Error(std::string("pg: ") + std::string(what), base::Code::kUnavailable);
}

// An ErrorResponse body: fields of one type byte and a C string each, ended
// by a zero byte. Same rule as ErrorOfResult: the primary message, the
// SQLSTATE in detail().
base::Error ErrorOfResponse(const char* p, const char* end) {
  std::string message, state;
  while (p < end && *p != '\0') {
    char type = *p++;
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    // A field with no terminating zero ends the parse, keeping the fields already read.
    if (nul == nullptr) break;
    // Field types other than the message and SQLSTATE are skipped.
    if (type == 'M') message.assign(p, nul);
    if (type == 'C') state.assign(p, nul);
    p = nul + 1;
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (message.empty()) message = "pg: statement failed";
  // Without a SQLSTATE the failure is treated as the connection's own, as ErrorOfResult does.
  if (state.empty()) return base::Error(std::move(message), base::Code::kUnavailable);
  base::Error err(std::move(message), base::Code::kEngine);
  err.set_detail(state);
  return err;
}

}  // namespace

StreamReader::StreamReader(const base::Context& ctx, std::unique_ptr<Lease> lease)
    : ctx_(ctx), lease_(std::move(lease)) {}

StreamReader::StreamReader(StreamReader&& o) noexcept
    : ctx_(std::move(o.ctx_)),
      lease_(std::move(o.lease_)),
      ssl_(o.ssl_),
      buf_(std::move(o.buf_)),
      cap_(o.cap_),
      start_(o.start_),
      end_(o.end_),
      cells_(std::move(o.cells_)),
      done_(o.done_),
      err_(std::move(o.err_)) {
  // The source is left done so its destructor's Close does nothing; its lease_ has already moved
  // out.
  o.done_ = true;
  o.ssl_ = nullptr;
}

StreamReader::~StreamReader() { (void)Close(); }

base::Result<StreamReader> StreamReader::Start(const base::Context& ctx, Pool& pool, std::string_view sql) {
  auto lease = pool.Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return Start(ctx, std::move(*lease), sql);
}

base::Result<StreamReader> StreamReader::Start(const base::Context& ctx, Lease lease, std::string_view sql) {
  // When Send fails, r's destructor runs Close, which abandons the connection because the reader
  // never finished.
  StreamReader r(ctx, std::make_unique<Lease>(std::move(lease)));
  auto sent = r.Send(sql);
  if (!sent.ok()) return sent.error();
  return r;
}

int StreamReader::Socket() const { return PQsocket(lease_->conn().pg_); }

int StreamReader::WakeFd() const { return lease_->conn().wake_fd_; }

base::Status StreamReader::Wait(bool for_write) { return lease_->conn().Wait(ctx_, for_write); }

// abandon is for stopping a statement the engine may still be running; otherwise the connection is
// only marked broken.
void StreamReader::Fail(base::Error err, bool abandon) {
  if (err_.ok()) err_ = std::move(err);
  Conn& c = lease_->conn();
  if (abandon) {
    c.Abandon();
  } else {
    c.broken_ = true;
  }
  Finish();
}

void StreamReader::Finish() {
  done_ = true;
  cells_.clear();
  buf_.reset();
  lease_.reset();  // back to the pool, or dropped when broken or busy
}

base::Status StreamReader::Send(std::string_view sql) {
  Conn& c = lease_->conn();
  if (!c.usable()) {
    return base::Error("pg: connection is not ready for a statement", base::Code::kUnavailable);
  }
  // The Query message ends with a zero byte, so a NUL inside would cut the statement short on the
  // wire.
  if (sql.find('\0') != std::string_view::npos) {
    return base::Error("pg: statement contains a NUL byte", base::Code::kInvalidArgument);
  }
  if (ctx_.Done()) return ctx_.Err();
  // With TLS the bytes must go through libpq's OpenSSL session rather than the raw socket.
  if (PQsslInUse(c.pg_)) ssl_ = PQsslStruct(c.pg_, "OpenSSL");

  // A Query message is the type byte 'Q', then a length counting itself and the SQL with its zero
  // but not the type byte. "SELECT 1" (8 bytes) gives length 13 in a 14-byte message.
  std::string msg(5, '\0');
  msg[0] = 'Q';
  uint32_t len = htonl(static_cast<uint32_t>(4 + sql.size() + 1));
  std::memcpy(&msg[1], &len, 4);
  msg.append(sql);
  msg.push_back('\0');

  c.busy_ = true;  // from here an early end must cancel the statement
  size_t sent = 0;
  // Writes never block: after a short write or a would-block, the loop waits on the connection and
  // resumes from sent.
  while (sent < msg.size()) {
    const char* p = msg.data() + sent;
    const size_t left = msg.size() - sent;
    bool want_write = true;
    if (ssl_ != nullptr) {
      SSL* ssl = static_cast<SSL*>(ssl_);
      ERR_clear_error();
      int n = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(left, 1 << 30)));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl, n);
      // OpenSSL may need to read before it can go on writing, so the wait is for readability then.
      if (e == SSL_ERROR_WANT_READ) {
        want_write = false;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        c.broken_ = true;
        return Lost("cannot send the statement");
      }
    } else {
      ssize_t n = ::send(Socket(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A send of 0 bytes, or any error other than would-block, means the connection is gone.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.broken_ = true;
        return Lost("cannot send the statement");
      }
    }
    auto waited = Wait(want_write);
    // A failed wait leaves the statement partly sent or running, so the connection is abandoned
    // rather than reused.
    if (!waited.ok()) {
      c.Abandon();
      return waited;
    }
  }
  // The read buffer is made only once the whole statement is out.
  cap_ = kBufferSize;
  buf_ = std::make_unique<char[]>(cap_);
  return base::OkStatus();
}

StreamReader::Step StreamReader::Fill() {
  // Room at the tail: move the unparsed rest to the front, and grow when one
  // message is larger than the whole buffer.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Only a single unfinished message filling the whole buffer gets here. A 300 KiB row in the 256
  // KiB buffer doubles it to 512 KiB, copying the bytes already read.
  if (end_ == cap_) {
    size_t cap = cap_ * 2;
    auto bigger = std::make_unique<char[]>(cap);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  char* at = buf_.get() + end_;
  const size_t room = cap_ - end_;
  for (;;) {
    if (ssl_ != nullptr) {
      SSL* ssl = static_cast<SSL*>(ssl_);
      ERR_clear_error();
      int n = SSL_read(ssl, at, static_cast<int>(std::min<size_t>(room, 1 << 30)));
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return Step::kRow;
      }
      int e = SSL_get_error(ssl, n);
      // Nothing to read yet: the caller waits and calls again.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Step::kWait;
    } else {
      ssize_t n = ::recv(Socket(), at, room, MSG_DONTWAIT);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return Step::kRow;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWait;
    }
    // Zero bytes or any other error ends the reader. The connection is only marked broken, since
    // it is lost and there is nothing to cancel.
    Fail(Lost("connection lost"), false);
    return Step::kDone;
  }
}

StreamReader::Parsed StreamReader::ParseOne() {
  const size_t avail = end_ - start_;
  // A message header is a type byte and a 4-byte length that counts itself; the whole message is
  // length + 1 bytes.
  if (avail < 5) return Parsed::kNeedMore;
  const char* msg = buf_.get() + start_;
  const int32_t len = ReadInt32(msg + 1);
  if (len < 4) {
    Fail(Lost("malformed message from the engine"), false);
    return Parsed::kEnd;
  }
  if (avail < static_cast<size_t>(len) + 1) return Parsed::kNeedMore;
  const char* body = msg + 5;
  const char* end = msg + 1 + len;
  // start_ moves past the message before it is handled. A row's cells then lie before start_, and
  // the next Fill's compaction overwrites them.
  start_ += static_cast<size_t>(len) + 1;
  switch (msg[0]) {
    case 'D': {
      // A row too short for its count, or with a negative count, falls through to the
      // unexpected-message failure below.
      if (end - body < 2) break;
      const int16_t count = ReadInt16(body);
      if (count < 0) break;
      const char* p = body + 2;
      cells_.resize(static_cast<size_t>(count));
      for (int16_t i = 0; i < count; ++i) {
        if (end - p < 4) {
          Fail(Lost("malformed row from the engine"), false);
          return Parsed::kEnd;
        }
        int32_t n = ReadInt32(p);
        p += 4;
        // A length of -1 is NULL, kept as a null pointer with length -1.
        if (n < 0) {
          cells_[i] = {nullptr, -1};
          continue;
        }
        if (end - p < n) {
          Fail(Lost("malformed row from the engine"), false);
          return Parsed::kEnd;
        }
        cells_[i] = {p, n};
        p += n;
      }
      return Parsed::kRow;
    }
    case 'E':
      // The statement failed; ReadyForQuery still follows.
      if (err_.ok()) err_ = ErrorOfResponse(body, end);
      return Parsed::kOther;
    case 'Z':
      lease_->conn().busy_ = false;
      // Nothing may follow ReadyForQuery: libpq takes over from here and
      // would never see bytes already read into this buffer.
      if (start_ != end_) lease_->conn().broken_ = true;
      Finish();
      return Parsed::kEnd;
    // The reader uses nothing from these, so it skips them.
    case 'T':  // RowDescription
    case 'C':  // CommandComplete
    case 'I':  // EmptyQueryResponse
    case 'N':  // NoticeResponse
    case 'S':  // ParameterStatus
    case 'A':  // NotificationResponse
      return Parsed::kOther;
    default:
      break;
  }
  Fail(Lost(std::string("unexpected message '") + msg[0] + "' from the engine"), false);
  return Parsed::kEnd;
}

// Parses what is buffered before reading more. The context is checked only before each read, so
// buffered rows are still returned after a cancellation.
StreamReader::Step StreamReader::TryNext() {
  cells_.clear();
  while (!done_) {
    switch (ParseOne()) {
      case Parsed::kRow:
        return Step::kRow;
      case Parsed::kOther:
        continue;
      case Parsed::kEnd:
        return Step::kDone;
      case Parsed::kNeedMore:
        break;
    }
    if (ctx_.Done()) {
      Fail(ctx_.Err().error(), true);
      return Step::kDone;
    }
    Step filled = Fill();
    // kWait or kDone from Fill goes to the caller; after a successful read the loop parses again.
    if (filled != Step::kRow) return filled;
  }
  return Step::kDone;
}

bool StreamReader::Next() {
  for (;;) {
    switch (TryNext()) {
      case Step::kRow:
        return true;
      case Step::kDone:
        return false;
      case Step::kWait:
        break;
    }
    // A failed wait, such as an ended context, abandons the statement.
    auto waited = Wait(false);
    if (!waited.ok()) {
      Fail(waited.error(), true);
      return false;
    }
  }
}

std::optional<int64_t> StreamReader::Int(int col) const {
  if (IsNull(col)) return std::nullopt;
  return ParseInt64(Text(col));
}

base::Status StreamReader::Close() {
  if (!done_) {
    // Stopping early: the statement may still be producing rows, and what
    // is left of them cannot be skipped without waiting.
    if (lease_) lease_->conn().Abandon();
    Finish();
  }
  // err_ keeps the first failure, so Close reports it even after a later Fail.
  return err_;
}

base::Status ReadTogether(const base::Context& ctx, std::vector<StreamReader>& readers,
                          const std::function<void(const StreamReader&)>& row) {
  // Reads several readers' answers interleaved on this thread, calling row for each row. The first
  // reader failure or context end closes every reader and returns that error.
  base::Status failed;
  auto closeAll = [&] {
    for (auto& r : readers) (void)r.Close();
  };
  // Turns of a bounded number of rows, so that a reader whose rows keep
  // coming cannot leave the others' engine threads blocked on full sockets.
  constexpr int kRowsPerTurn = 4096;
  std::vector<StreamReader*> waiting;
  for (;;) {
    waiting.clear();
    bool busy = false;
    for (auto& r : readers) {
      // Finished readers are passed over; a failure is caught in the turn it happens.
      if (r.done_) continue;
      StreamReader::Step step = StreamReader::Step::kRow;
      int n = 0;
      while (n < kRowsPerTurn && (step = r.TryNext()) == StreamReader::Step::kRow) {
        row(r);
        ++n;
      }
      // A reader that used its whole turn may have more buffered, so another round runs before any
      // wait.
      if (step == StreamReader::Step::kRow) busy = true;
      if (step == StreamReader::Step::kWait) waiting.push_back(&r);
      if (step == StreamReader::Step::kDone && !r.Err().ok()) {
        failed = r.Err();
        closeAll();
        return failed;
      }
    }
    if (busy) continue;
    if (waiting.empty()) break;
    // With one waiter, its connection's own Wait watches the context.
    if (waiting.size() == 1) {
      auto waited = waiting[0]->Wait(false);
      if (!waited.ok()) {
        waiting[0]->Fail(waited.error(), true);
        failed = waiting[0]->Err();
        closeAll();
        return failed;
      }
      continue;
    }
    // Several sockets: one poll over all of them, woken early when the
    // context is cancelled through the first connection's wake-up descriptor.
    const int wake = waiting[0]->WakeFd();
    // The callback writes to the wake descriptor so poll returns at once on cancellation. The
    // handle ends the registration when this round ends.
    auto onCancel = ctx.OnCancel([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    });
    std::vector<pollfd> fds;
    for (auto* r : waiting) fds.push_back({r->Socket(), POLLIN, 0});
    fds.push_back({wake, POLLIN, 0});
    int timeout_ms = -1;
    // The time left is rounded up, so 0.4 ms left gives a 1 ms wait rather than a busy 0; with no
    // deadline, poll waits without limit.
    if (auto left = ctx.Remaining()) {
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
    }
    int n = poll(fds.data(), fds.size(), timeout_ms);
    // An interrupted poll just starts another round.
    if (n < 0 && errno != EINTR) {
      waiting[0]->Fail(Lost("poll failed"), true);
      failed = waiting[0]->Err();
      closeAll();
      return failed;
    }
    // Drains the wake descriptor so a later poll is not woken by an old cancellation.
    if (fds.back().revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(wake, &count, sizeof count);
    }
    // The waiting readers abandon their statements, since the engine may still be running them,
    // and then every reader is closed.
    if (ctx.Done()) {
      failed = ctx.Err();
      for (auto* r : waiting) r->Fail(ctx.Err().error(), true);
      closeAll();
      return failed;
    }
  }
  // Every reader is done here; the first error among them, if any, is returned.
  for (auto& r : readers) {
    if (!r.Err().ok()) return r.Err();
  }
  return base::OkStatus();
}

}  // namespace zavro::pg
