#include "internal/http/connection.h"

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <cerrno>
#include <ctime>
#include <exception>

#include "internal/base/log.h"
#include "internal/http/content_type.h"
#include "internal/http/http_date.h"

namespace zavro::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Header names and values as sent: a field whose name is not a token is
// dropped, line breaks in values become blanks.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty()) return;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 127) return;
  }
  out.append(name);
  out.append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

std::string StatusLine(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  std::string_view text = StatusText(status);
  line += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  line += "\r\n";
  return line;
}

std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size);
  out.append(data);
  out.append("\r\n");
  return out;
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(bhttp::error::bad_method).category();
}

}  // namespace

bool ServerCore::Handoff(const asio::any_io_executor& io, std::function<void()> task) {
  if (options.handoff_batch <= 1) return workers.Post(std::move(task));
  {
    std::lock_guard lock(handoff_mu_);
    handoff_.push_back(std::move(task));
    if (flush_queued_) return true;
    flush_queued_ = true;
  }
  // Queued behind the handlers of the sockets that were ready together.
  asio::post(io, [this] { FlushHandoffs(); });
  return true;
}

void ServerCore::FlushHandoffs() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(handoff_mu_);
    tasks.swap(handoff_);
    flush_queued_ = false;
  }
  workers.PostBatch(tasks, options.handoff_batch);
  // Refused (stopping): the requests are dropped with their connections.
}

void ServerCore::DropHandoffs() {
  std::vector<std::function<void()>> tasks;
  std::lock_guard lock(handoff_mu_);
  tasks.swap(handoff_);
  flush_queued_ = false;
}

Connection::Connection(ServerCore& core, asio::ip::tcp::socket socket, std::string remote)
    : core_(core), stream_(std::move(socket)), remote_(std::move(remote)) {}

// A stream is always ended before its connection goes (EndStream, Abort), and
// the destructor must not take the stream's lock: it may run inside
// Stream::Write when that held the last reference.
Connection::~Connection() {
  std::lock_guard lock(core_.mu);
  core_.conns.erase(this);
}

void Connection::Start() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void Connection::Abort() {
  ctx_.Cancel();
  if (auto s = stream()) s->Finish();
}

// ---- requests ---------------------------------------------------------------

void Connection::ReadHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(core_.options.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  parser_->get().body().cap = core_.options.max_body_bytes;
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) return ReplyAndClose(431);
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return CloseNow();
  if (ec) return IsParseError(ec) ? ReplyAndClose(400) : CloseNow();
  auto& msg = parser_->get();
  if (!parser_->is_done() && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->CloseNow();
      self->ReadBody();
    });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  if (parser_->is_done()) return OnBody({});
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void Connection::OnBody(beast::error_code ec) {
  auto& msg = parser_->get();
  truncated_ = false;
  if (ec == bhttp::error::body_limit && msg.body().truncated) {
    truncated_ = true;
  } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return CloseNow();
  } else if (ec) {
    return IsParseError(ec) ? ReplyAndClose(400) : CloseNow();
  }
  auto parsed = Request::Parse(std::string(msg.method_string()), msg.target());
  if (!parsed.ok()) return ReplyAndClose(400);
  auto req = std::make_shared<Request>(std::move(*parsed));
  for (const auto& field : msg) req->headers().Add(field.name_string(), field.value());
  req->set_body(std::move(msg.body().data));
  req->set_body_truncated(truncated_);
  req->set_remote_addr(remote_);
  req->set_version(static_cast<int>(msg.version()));
  version_ = static_cast<int>(msg.version());
  head_ = req->method() == "HEAD";
  keep_alive_ = parser_->keep_alive() && !truncated_;
  ctx_ = base::Context().WithCancel();
  req->set_context(ctx_);
  {
    std::lock_guard lock(core_.mu);
    if (core_.stopping) return CloseNow();
  }
  Watch();
  bool posted = core_.Handoff(stream_.get_executor(), [self = shared_from_this(), req] { self->RunHandler(*req); });
  if (!posted) CloseNow();
}

void Connection::RunHandler(Request& req) {
  ResponseWriter w;
  w.set_stream_starter([this](ResponseWriter& writer) { return StartStream(writer); });
  w.set_deferrer([this] { return DeferHooks(); });
  bool failed = false;
  try {
    core_.handler(w, req);
  } catch (const std::exception& e) {
    base::Log("http: handler for {} {} failed: {}", req.method(), req.path(), e.what());
    failed = true;
  } catch (...) {
    base::Log("http: handler for {} {} failed", req.method(), req.path());
    failed = true;
  }
  // A deferred answer belongs to its Responder, which may be finishing it
  // on another thread already; a stream drives the connection by itself.
  if (w.deferred() || w.stream()) return;
  if (failed) {
    keep_alive_ = false;
    if (!w.wrote_header()) Error(w, 500, "Internal Server Error");
  }
  Respond(Serialize(w));
}

ResponseWriter::DeferHooks Connection::DeferHooks() {
  {
    std::lock_guard lock(core_.mu);
    ++core_.deferred;
  }
  ResponseWriter::DeferHooks hooks;
  // The connection is released before the count drops: the server's
  // shutdown waits for the count, then destroys what connections need.
  hooks.finish = [self = shared_from_this()](ResponseWriter& w) mutable {
    self->Respond(self->Serialize(w));
    ServerCore& core = self->core_;
    self.reset();
    std::lock_guard lock(core.mu);
    if (--core.deferred == 0) core.deferred_done.notify_all();
  };
  hooks.run = [weak = weak_from_this()](std::function<void()> task) {
    auto self = weak.lock();
    return self && self->core_.workers.Post(std::move(task));
  };
  return hooks;
}

void Connection::Respond(std::string data) {
  // Nothing of the handler's work may outlive its answer; and once the
  // answer is out, the I/O thread may start the next request (and its
  // context) at any moment.
  ctx_.Cancel();
  if (keep_alive_) {
    std::lock_guard lock(io_mu_);
    if (watching_ && !answered_) {
      ssize_t n = ::send(stream_.socket().native_handle(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(data.size())) {
        answered_ = true;  // the watch reads the next request when it comes
        return;
      }
      // A full socket buffer (or an error, which the I/O thread meets
      // again): the rest goes the ordinary way.
      if (n > 0) data.erase(0, static_cast<size_t>(n));
    }
  }
  core_.gate.Post(stream_.get_executor(),
                  [self = shared_from_this(), data = std::move(data)]() mutable { self->WriteResponse(std::move(data)); });
}

std::string Connection::Serialize(ResponseWriter& w) {
  int status = w.status() != 0 ? w.status() : 200;
  Headers h = w.sent_headers();
  std::string body = w.TakeBody();
  if (EqualFold(h.Get("Connection"), "close")) keep_alive_ = false;
  h.Del("Connection");
  h.Del("Transfer-Encoding");
  if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(std::time(nullptr)));
  bool bodiless = status < 200 || status == 204 || status == 304;
  if (bodiless) {
    body.clear();
    h.Del("Content-Length");
  } else {
    if (!h.Has("Content-Type") && !body.empty()) h.Set("Content-Type", DetectContentType(body));
    // A HEAD handler may announce the length of the body it did not write.
    if (!(head_ && body.empty() && h.Has("Content-Length"))) h.Set("Content-Length", std::to_string(body.size()));
  }
  if (!keep_alive_) {
    h.Set("Connection", "close");
  } else if (version_ == 10) {
    h.Set("Connection", "keep-alive");
  }
  std::string out = StatusLine(status);
  for (const auto& [name, value] : h) AppendField(out, name, value);
  out += "\r\n";
  if (!head_) out += body;
  return out;
}

void Connection::WriteResponse(std::string data) {
  StopWatching();
  out_ = std::move(data);
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
}

void Connection::OnWritten(beast::error_code ec) {
  ctx_.Cancel();  // the request is over, as far as its handler's work goes
  if (ec) return CloseNow();
  NextRequest();
}

void Connection::NextRequest() {
  {
    std::lock_guard lock(core_.mu);
    if (core_.stopping) keep_alive_ = false;
  }
  if (keep_alive_) return ReadHeader();
  LingerClose();
}

void Connection::ReplyAndClose(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  out_ = StatusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->CloseNow();
    self->LingerClose();
  });
}

// Closing a socket with unread input makes the kernel reset the connection,
// which can destroy the response before the client reads it (a body cut at
// the cap leaves input behind). So: send FIN, drain for a moment, then close.
void Connection::LingerClose() {
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream_.expires_after(std::chrono::seconds(2));
  Linger();
}

void Connection::Linger() {
  stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->CloseNow();
    self->Linger();
  });
}

void Connection::CloseNow() {
  ctx_.Cancel();
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

// ---- noticing a client that leaves while its handler runs ------------------

void Connection::Watch() {
  if (buffer_.size() > 0) return;  // a pipelined request is already here
  {
    std::lock_guard lock(io_mu_);
    watching_ = true;
    answered_ = false;
  }
  uint64_t generation = ++watch_generation_;
  stream_.socket().async_wait(asio::ip::tcp::socket::wait_read,
                              [self = shared_from_this(), generation](beast::error_code ec) {
                                self->OnWatch(ec, generation);
                              });
}

void Connection::StopWatching() {
  {
    std::lock_guard lock(io_mu_);
    watching_ = false;
  }
  ++watch_generation_;
  beast::error_code ec;
  stream_.socket().cancel(ec);
}

void Connection::OnWatch(beast::error_code ec, uint64_t generation) {
  if (generation != watch_generation_ || ec == asio::error::operation_aborted) return;
  bool answered;
  {
    std::lock_guard lock(io_mu_);
    watching_ = false;
    answered = answered_;
    answered_ = false;
  }
  // The answer went out directly: whatever woke the watch (the next
  // request, the client closing) is the next request's business.
  if (answered) return NextRequest();
  if (ec) {
    ctx_.Cancel();
    return;
  }
  char c;
  ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    ctx_.Cancel();
    return;
  }
  if (n < 0) Watch();  // woken for nothing
  // n > 0: the client sent its next request already; it is still there.
}

// ---- streams ------------------------------------------------------------------

std::shared_ptr<Stream> Connection::StartStream(ResponseWriter& w) {
  auto s = std::make_shared<Stream>(ctx_);
  Headers h = w.sent_headers();
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  h.Del("Connection");
  if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(std::time(nullptr)));
  bool chunked = version_ >= 11;
  if (chunked) h.Set("Transfer-Encoding", "chunked");
  h.Set("Connection", chunked ? "keep-alive" : "close");
  std::string head = StatusLine(w.status() != 0 ? w.status() : 200);
  for (const auto& [name, value] : h) AppendField(head, name, value);
  head += "\r\n";
  std::string early = w.TakeBody();
  {
    std::lock_guard lock(s->mu_);
    s->conn_ = weak_from_this();
    s->attached_ = true;
    s->chunked_ = chunked;
    s->pending_ = std::move(head);
    s->flushing_ = true;  // BeginStream sends the head
    if (head_) {
      s->close_requested_ = true;
    } else if (!early.empty()) {
      s->pending_ += chunked ? Chunk(early) : early;
    }
  }
  {
    std::lock_guard lock(stream_mu_);
    stream_obj_ = s;
  }
  core_.gate.Post(stream_.get_executor(), [self = shared_from_this()] { self->BeginStream(); });
  return s;
}

void Connection::BeginStream() {
  StopWatching();
  StreamRead();
  FlushStream();
}

bool Connection::PostFlush() {
  return core_.gate.Post(stream_.get_executor(), [self = shared_from_this()] { self->FlushStream(); });
}

void Connection::FlushStream() {
  auto s = stream();
  if (!s || stream_ended_) return;
  {
    std::lock_guard lock(s->mu_);
    if (s->finished_) return;
    if (s->pending_.empty()) {
      // Idle: the next Write posts a flush again.
      s->flushing_ = false;
      if (!s->close_requested_) return;
      out_.clear();
    } else {
      out_.clear();
      out_.swap(s->pending_);
    }
  }
  if (out_.empty()) return EndStream();  // closing, and everything is sent
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->EndStream();
    self->FlushStream();
  });
}

// The client sends nothing on a stream; a read ends when it goes away.
void Connection::StreamRead() {
  stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->EndStream();
    self->StreamRead();
  });
}

void Connection::EndStream() {
  if (stream_ended_) return;
  stream_ended_ = true;
  for (auto& t : tickers_) t->timer.cancel();
  tickers_.clear();
  if (auto s = stream()) s->Finish();
  CloseNow();
}

void Connection::PostTicker(std::chrono::steady_clock::duration period, std::function<void()> fn) {
  core_.gate.Post(stream_.get_executor(), [self = shared_from_this(), period, fn = std::move(fn)]() mutable {
    if (self->stream_ended_) return;
    auto t = std::make_unique<Ticker>(self->stream_.get_executor());
    t->period = period;
    t->fn = std::move(fn);
    self->ArmTicker(t.get());
    self->tickers_.push_back(std::move(t));
  });
}

void Connection::ArmTicker(Ticker* t) {
  t->timer.expires_after(t->period);
  t->timer.async_wait([self = shared_from_this(), t](beast::error_code ec) {
    // EndStream destroys the tickers; check before touching `t`.
    if (ec || self->stream_ended_) return;
    t->fn();
    if (!self->stream_ended_) self->ArmTicker(t);
  });
}

}  // namespace zavro::http::internal
