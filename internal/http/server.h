// Server: an HTTP/1.1 listener that hands every request to one Handler.
//
// Sockets are served by a few I/O threads (Boost.Asio); handlers run on a
// pool of worker threads, so a handler that waits on the database never
// blocks the I/O. A connection waiting for its next request (keep-alive), a
// request still arriving, an open event stream and a deferred answer
// (ResponseWriter::Defer) hold no worker thread. An answer is written to
// the socket by the thread that finishes it when the I/O side has nothing
// else going on that connection (the usual case), and by an I/O thread
// otherwise, so a finished answer rarely costs a thread switch.
//
//   http::Server server(handler, {.max_body_bytes = 5 << 20});
//   if (auto st = server.Listen("127.0.0.1:9070"); !st.ok()) base::Fatal("{}", st.error().message());
//   base::Status st = server.Serve();  // blocks while serving
//
// Bodies longer than max_body_bytes are cut there: the handler sees the
// first max_body_bytes bytes with Request::body_truncated() set, and the
// connection is closed after the response. Header blocks over
// max_header_bytes get 431, malformed requests 400, both closing the
// connection. There are no read, write or idle time limits. Listening
// sockets and connections are close-on-exec, so replacing the process image
// releases the ports.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/http/handler.h"

namespace zavro::http {

struct ServerOptions {
  int io_threads = 1;                 // threads doing socket I/O
  int workers = 32;                   // threads running handlers
  size_t max_body_bytes = 5 << 20;    // bytes of a request body kept
  size_t max_header_bytes = 1 << 20;  // request line and header fields
  // Requests an I/O thread reads in one pass go to the workers together,
  // one worker woken per this many of them (1: one per request). Larger
  // values save wake-ups when handlers are short (they defer whatever
  // waits), at the price of a request waiting behind a slow handler.
  size_t handoff_batch = 1;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Shutdown()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port". An empty host means every interface
  // (IPv6 and IPv4 where possible); port 0 picks a free port. The error reads
  // like "listen tcp 127.0.0.1:80: bind: permission denied".
  base::Status Listen(std::string_view address);

  // The bound address as "ip:port" (with the chosen port); "" before Listen.
  std::string address() const;

  // Serves on background threads and returns at once.
  void Start();
  // Serves until Shutdown() (then OK) or until accepting fails for good
  // (then that error). Starts serving first if Start() was not called.
  base::Status Serve();

  // Stops accepting, closes every connection and stream, cancels the
  // contexts of running handlers and waits for them to return. Idempotent.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen() then Serve(): returns only with an error, when the address cannot
// be bound or accepting fails.
base::Status ListenAndServe(std::string_view address, Handler handler, ServerOptions options = {});

}  // namespace zavro::http
