// Internals of the server: one accepted connection, from its first request
// to its close, and the state the connections of a server share. Only
// server.cc and connection.cc include this header (it pulls in Asio).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/http/handler.h"
#include "internal/http/server.h"
#include "internal/http/worker_pool.h"

namespace zavro::http::internal {

class Connection;

// Posting to the I/O context from threads outside it goes through the gate,
// which the server closes before it destroys the context.
class IoGate {
 public:
  template <class Executor, class Fn>
  bool Post(const Executor& ex, Fn&& fn) {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    boost::asio::post(ex, std::forward<Fn>(fn));
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  bool open_ = true;
};

struct ServerCore {
  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), options(o), workers(o.workers) {}

  Handler handler;
  ServerOptions options;
  WorkerPool workers;
  IoGate gate;
  std::mutex mu;
  std::condition_variable deferred_done;  // signalled when `deferred` drops
  bool stopping = false;
  int deferred = 0;  // deferred answers not finished yet, guarded by mu
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> conns;

  // Hands a request to the workers, from an I/O thread: at once, or with
  // the others read in the same pass (ServerOptions::handoff_batch), by a
  // flush queued behind them on `io`. False when the workers are stopping.
  bool Handoff(const boost::asio::any_io_executor& io, std::function<void()> task);
  // Drops requests not handed over yet (shutdown, once no I/O thread runs).
  void DropHandoffs();

 private:
  void FlushHandoffs();
  std::mutex handoff_mu_;
  std::vector<std::function<void()>> handoff_;  // guarded by handoff_mu_
  bool flush_queued_ = false;                   // guarded by handoff_mu_
};

// A request body kept up to a cap. Past the cap the reader reports
// body_limit, which stops the reading; the connection then knows the body
// was cut and does not read the rest.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
    bool truncated = false;
  };

  static std::uint64_t size(const value_type& v) { return v.data.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_.cap)));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        size_t room = body_.cap - body_.data.size();
        size_t n = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), n);
        taken += n;
        if (n < b.size()) {
          body_.truncated = true;
          ec = boost::beast::http::error::body_limit;
          return taken;
        }
      }
      ec = {};
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, boost::asio::ip::tcp::socket socket, std::string remote);
  ~Connection();

  // Starts reading requests (on the connection's strand).
  void Start();
  // For the server's shutdown, while no I/O thread runs: cancels the running
  // request and ends the stream.
  void Abort();

  // Stream support, called by Stream.
  bool PostFlush();
  void PostTicker(std::chrono::steady_clock::duration period, std::function<void()> fn);

 private:
  struct Ticker {
    explicit Ticker(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::duration period;
    std::function<void()> fn;
  };

  void ReadHeader();
  void OnHeader(boost::beast::error_code ec);
  void ReadBody();
  void OnBody(boost::beast::error_code ec);
  void RunHandler(Request& req);
  ResponseWriter::DeferHooks DeferHooks();
  std::string Serialize(ResponseWriter& w);
  // Sends a finished answer, from any thread: written straight to the socket
  // when the I/O side only watches it, else handed to the I/O thread.
  void Respond(std::string data);
  void WriteResponse(std::string data);
  void OnWritten(boost::beast::error_code ec);
  // After an answer: the next request on a keep-alive connection, else close.
  void NextRequest();
  void ReplyAndClose(int status);
  void LingerClose();
  void Linger();
  void CloseNow();

  void Watch();
  void StopWatching();
  void OnWatch(boost::beast::error_code ec, uint64_t generation);

  std::shared_ptr<Stream> StartStream(ResponseWriter& w);
  std::shared_ptr<Stream> stream() {
    std::lock_guard lock(stream_mu_);
    return stream_obj_;
  }
  void BeginStream();
  void FlushStream();
  void StreamRead();
  void EndStream();
  void ArmTicker(Ticker* t);

  ServerCore& core_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<CappedBody>> parser_;
  std::string remote_;

  // State of the current request.
  base::Context ctx_;
  bool keep_alive_ = false;
  bool truncated_ = false;
  bool head_ = false;
  int version_ = 11;
  std::string out_;
  uint64_t watch_generation_ = 0;

  // Between the I/O thread and the thread answering: while `watching_`, the
  // I/O side has nothing going on the socket but the watch for readability,
  // so an answer may be written to it directly; `answered_` then tells the
  // watch, when it fires, to read the next request.
  std::mutex io_mu_;
  bool watching_ = false;
  bool answered_ = false;

  // Streaming.
  std::mutex stream_mu_;
  std::shared_ptr<Stream> stream_obj_;
  bool stream_ended_ = false;
  std::vector<std::unique_ptr<Ticker>> tickers_;
  char discard_[4096];
};

}  // namespace zavro::http::internal
