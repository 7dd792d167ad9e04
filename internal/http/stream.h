// Stream: a response sent piece by piece, such as an event stream.
//
// A handler turns its response into a stream with ResponseWriter::
// StartStream() and may then return: the stream stays open without holding
// any handler thread, so thousands of idle streams cost only their sockets.
// Frames are queued by Write() from any thread and sent by the server's I/O
// threads in order. The stream ends when the client goes away or when
// Close() is called; OnClose() callbacks and the cancellation of context()
// tell the owner, who then drops its references.
//
//   void Tail(http::ResponseWriter& w, http::Request& r) {
//     w.Header().Set("Content-Type", "text/event-stream");
//     auto stream = w.StartStream();
//     auto sub = hub.Subscribe(key, [stream](const Msg& m) {
//       stream->Write(fmt::format("event: {}\ndata: {}\n\n", m.kind, m.json));
//     });
//     stream->Write(": connected\n\n");
//     stream->Every(std::chrono::seconds(25), [stream] { stream->Write(": ping\n\n"); });
//     stream->OnClose([sub] { sub->Cancel(); });
//   }
//
// Callbacks given to Every() and OnClose() run on an I/O thread and must not
// block. They may capture the stream: the server drops them when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace zavro::http {

namespace internal {
class Connection;
}

class Stream {
 public:
  // Bytes queued and not yet sent beyond which Write() drops frames: a
  // client that stops reading cannot make the server buffer without bound.
  static constexpr size_t kMaxBacklog = 4 << 20;

  // A stream attached to no connection, which records what is written to
  // it; the recorder ResponseWriter hands these out.
  explicit Stream(base::Context ctx);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues `data` to be sent as it is. Never blocks. Returns false when the
  // stream is closed (or closing) or the backlog is full; the data is then
  // dropped.
  bool Write(std::string_view data);

  // Ends the stream after the frames already queued; idempotent.
  void Close();

  // True once the stream has ended (client gone, Close() completed, server
  // stopped).
  bool closed() const;

  // Runs `fn` once when the stream ends, on an I/O thread (at once on the
  // calling thread when it already has).
  void OnClose(std::function<void()> fn);

  // Cancelled when the stream ends.
  const base::Context& context() const { return ctx_; }

  // Calls `fn` every `period` on an I/O thread until the stream ends.
  void Every(std::chrono::steady_clock::duration period, std::function<void()> fn);

  // What a detached stream has recorded so far.
  std::string recorded() const;

 private:
  friend class internal::Connection;

  // Marks the stream ended and runs the close callbacks; called by the
  // connection (or by Close() on a detached stream).
  void Finish();

  base::Context ctx_;
  mutable std::mutex mu_;
  std::weak_ptr<internal::Connection> conn_;  // empty for a detached stream
  bool attached_ = false;
  bool chunked_ = true;
  std::string pending_;        // encoded bytes waiting for the I/O side
  bool flushing_ = false;      // a flush is posted or running
  bool close_requested_ = false;
  bool finished_ = false;
  std::vector<std::function<void()>> on_close_;
  std::string recorded_;
};

}  // namespace zavro::http
