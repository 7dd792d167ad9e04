/*
 * Implements the buffered response writer, its switch to a stream or to a deferred Responder, and
 * the Go-style helper answers. A writer holds the status, header fields and body until the server
 * takes them. StartStream sends later writes to a Stream. Defer moves everything into the
 * Responder's own writer, which reaches the server, or on a recorder the original writer, through
 * the finish hook. Finish runs that hook at most once, and a Responder destroyed unfinished first
 * answers 500.
 */
#include "internal/http/response.h"

#include "internal/http/request.h"

namespace zavro::http {

void ResponseWriter::WriteHeader(int status) {
  // The first status wins. sent_header_ is a snapshot, so header edits after this point do not
  // show in sent_headers().
  if (status_ != 0) return;
  // Out-of-range codes such as 42 or 1000 become 500.
  status_ = (status < 100 || status > 999) ? 500 : status;
  sent_header_ = header_;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (stream_) {
    stream_->Write(data);
    return;
  }
  body_.append(data);
}

std::shared_ptr<Stream> ResponseWriter::StartStream() {
  if (stream_) return stream_;
  if (status_ == 0) WriteHeader(200);
  if (starter_) {
    stream_ = starter_(*this);
  } else {
    // With no server starter (a recorder), a fresh stream with its own cancellable context first
    // gets the buffered body and then everything written later.
    stream_ = std::make_shared<Stream>(base::Context().WithCancel());
    stream_->Write(body_);
    body_.clear();
  }
  return stream_;
}

struct ResponseWriter::Recorded {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void ResponseWriter::MoveTo(ResponseWriter& to) {
  to.header_ = std::move(header_);
  to.sent_header_ = std::move(sent_header_);
  to.status_ = status_;
  to.body_ = std::move(body_);
  header_ = Headers();
  sent_header_ = Headers();
  status_ = 0;
  body_.clear();
}

std::shared_ptr<Responder> ResponseWriter::Defer() {
  if (deferred_) return deferred_;
  DeferHooks hooks;
  if (deferrer_) {
    hooks = deferrer_();
  } else {
    // A recorder: the finished answer is copied back into this writer.
    recorded_ = std::make_shared<Recorded>();
    // The hook captures `this`, so the recorder must outlive the finish; Wait() blocks for that.
    // The mutex orders the copy-back before `done` is seen.
    hooks.finish = [this, rec = recorded_](ResponseWriter& done) {
      std::lock_guard lock(rec->mu);
      done.MoveTo(*this);
      rec->done = true;
      rec->cv.notify_all();
    };
    // A recorder has no worker pool, so blocking tasks run inline on the caller and are always
    // accepted.
    hooks.run = [](std::function<void()> task) {
      task();
      return true;
    };
  }
  deferred_ = std::make_shared<Responder>(std::move(hooks));
  // Anything written before Defer moves into the Responder's writer, which leaves this writer
  // empty with status 0.
  MoveTo(deferred_->writer_);
  return deferred_;
}

void ResponseWriter::Wait() {
  if (!recorded_) return;
  // Dropping our own reference lets an abandoned answer finish (with 500).
  deferred_.reset();
  std::unique_lock lock(recorded_->mu);
  recorded_->cv.wait(lock, [&] { return recorded_->done; });
}

Responder::~Responder() {
  if (finished_) return;
  // An answer that already has a status is sent as written. Otherwise the client gets a 500 marked
  // to close the connection.
  if (!writer_.wrote_header()) {
    writer_.Header().Set("Connection", "close");
    Error(writer_, 500, "Internal Server Error");
  }
  Finish();
}

void Responder::Finish() {
  if (finished_) return;
  finished_ = true;
  // The hooks hold the connection; nothing is left to do with it after this.
  ResponseWriter::DeferHooks hooks = std::move(hooks_);
  // Clearing hooks_ also makes RunBlocking return false once the answer is finished.
  hooks_ = {};
  if (hooks.finish) hooks.finish(writer_);
}

bool Responder::RunBlocking(std::function<void()> task) {
  if (!hooks_.run) return false;
  return hooks_.run(std::move(task));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void Error(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.Header();
  // A Content-Length set for some other body would not match this message, so it is removed.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

void WriteJSONText(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
}

namespace {
// Escapes the five characters that are special in HTML, so a location cannot break out of the href
// quotes.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.Header().Set("Location", location);
  // Only GET and HEAD get the HTML body; any other method gets the status and Location header
  // alone.
  bool with_body = r.method() == "GET" || r.method() == "HEAD";
  if (with_body) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (with_body) {
    w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace zavro::http
