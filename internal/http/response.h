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
// StartStream() instead: see stream.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/headers.h"
#include "internal/http/stream.h"

namespace zavro::http {

class Request;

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

 private:
  Headers header_;
  Headers sent_header_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<Stream> stream_;
  StreamStarter starter_;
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
