// ResponseWriter: what a handler answers.
//
// The writer buffers the status, the header fields and the body; the server
// sends them once the handler returns, with a Content-Length, so a handler
// never blocks on a slow client. A default-constructed writer is a recorder
// for tests: after the handler has run, status(), sent_headers() and body()
// tell what it answered.
//
// As in Go's net/http: the first WriteHeader() (or Write(), which implies
// 200) fixes the status and the header fields; changes to Header() after
// that have no effect. A body written for a HEAD request is counted in
// Content-Length but not sent.
//
// A handler that must send its answer piece by piece (the live tail) calls
// StartStream() instead: see stream.h. A handler whose answer waits on work
// done elsewhere (a write the engine has not acknowledged yet) calls Defer()
// and returns: the worker thread is free at once, and the Responder sends
// the answer when it is finished, from whichever thread finishes it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/headers.h"
#include "internal/http/stream.h"

namespace zavro::http {

class Request;
class Responder;

class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The header fields to send; edit before the first WriteHeader or Write.
  Headers& Header() { return header_; }

  // Fixes the status (100..999; anything else becomes 500). Later calls are
  // ignored.
  void WriteHeader(int status);
  // Appends to the body; fixes the status at 200 when none was set.
  void Write(std::string_view data);

  // Turns the response into a stream: the status (200 unless set) and the
  // header fields go to the client at once, without a Content-Length, and
  // the handler may return while the stream stays open. Body bytes written
  // before are sent first, and Write() afterwards goes to the stream. Calling
  // it again returns the same stream. On a recorder, the stream records what
  // is written to it (Stream::recorded()).
  std::shared_ptr<Stream> StartStream();

  // Hands the answer over to a Responder, which may finish it later from any
  // thread; the handler then returns without answering. What was set on
  // this writer before (header fields, status, body) carries over. Calling
  // it again returns the same Responder. On a recorder, the Responder's
  // answer is copied back here when it finishes: see Wait().
  std::shared_ptr<Responder> Defer();
  bool deferred() const { return deferred_ != nullptr; }
  // On a recorder whose answer was deferred: blocks until the Responder has
  // finished (or was dropped). Returns at once otherwise.
  void Wait();

  // What was answered so far. status() is 0 while nothing was written.
  int status() const { return status_; }
  bool wrote_header() const { return status_ != 0; }
  const Headers& sent_headers() const { return status_ != 0 ? sent_header_ : header_; }
  const std::string& body() const { return body_; }
  const std::shared_ptr<Stream>& stream() const { return stream_; }

  // Used by the server to attach the writer to its connection.
  using StreamStarter = std::function<std::shared_ptr<Stream>(ResponseWriter&)>;
  void set_stream_starter(StreamStarter starter) { starter_ = std::move(starter); }
  // Hands the buffered body over (the server sends it before the frames).
  std::string TakeBody() { return std::move(body_); }
  // How the server finishes a deferred answer: `finish` gets the finished
  // writer (on the finishing thread); `run` queues a task on the server's
  // worker threads and returns false when the server is stopping.
  struct DeferHooks {
    std::function<void(ResponseWriter&)> finish;
    std::function<bool(std::function<void()>)> run;
  };
  using Deferrer = std::function<DeferHooks()>;
  void set_deferrer(Deferrer deferrer) { deferrer_ = std::move(deferrer); }

 private:
  friend class Responder;
  struct Recorded;
  // Moves header fields, status and body into `to` (a fresh writer).
  void MoveTo(ResponseWriter& to);

  Headers header_;
  Headers sent_header_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<Stream> stream_;
  StreamStarter starter_;
  Deferrer deferrer_;
  std::shared_ptr<Responder> deferred_;
  std::shared_ptr<Recorded> recorded_;  // a recorder's deferred answer
};

// Responder: a deferred answer (ResponseWriter::Defer). Fill in writer(),
// then call Finish(), once, from any thread; the answer goes out as an
// ordinary one would (Content-Length, keep-alive). The request's context
// stays live until then, and is cancelled when the client leaves, so work
// done for the answer can stop. A Responder dropped unfinished answers 500.
// Finish() and the writer must not be used from two threads at once.
class Responder {
 public:
  explicit Responder(ResponseWriter::DeferHooks hooks) : hooks_(std::move(hooks)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  ResponseWriter& writer() { return writer_; }
  // Sends the answer; later calls do nothing.
  void Finish();
  bool finished() const { return finished_; }

  // Runs `task` on the server's worker threads, for work that may block (on
  // the database) and must not run on the thread finishing a write. False,
  // with `task` dropped, when the server is stopping. A recorder's Responder
  // runs it at once on the calling thread.
  bool RunBlocking(std::function<void()> task);

 private:
  friend class ResponseWriter;
  ResponseWriter writer_;
  ResponseWriter::DeferHooks hooks_;
  bool finished_ = false;
};

// The reason phrase of a status ("Not Found"); "" for an unknown one.
std::string_view StatusText(int status);

// The plain-text error answer of Go's http.Error: "Content-Type:
// text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", the status,
// and `message` followed by a newline. Drops a Content-Length set before.
void Error(ResponseWriter& w, int status, std::string_view message);

// Answers `status` with "Content-Type: text/plain; charset=utf-8" and `text`
// as it is.
void WriteText(ResponseWriter& w, int status, std::string_view text);

// Answers `status` with "Content-Type: application/json" and `json` as it is
// (already encoded; the caller adds a trailing newline if it wants one).
void WriteJSONText(ResponseWriter& w, int status, std::string_view json);

// Redirects to `location` (sent as given; relative references are resolved
// by the client) with `status` (301, 302, 303, 307 or 308). GET and HEAD get
// a short HTML body, as Go's http.Redirect writes.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace zavro::http
