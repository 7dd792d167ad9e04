// Request: one HTTP request as a handler sees it.
//
// The server reads the whole body (up to its body cap) before the handler
// runs, so body() is a plain string. The request's context is cancelled when
// the client disconnects while the handler runs (and once the response is
// finished), so database calls made with it stop when nobody waits for them.
//
// Handlers and tests can build requests directly:
//
//   auto req = http::Request::Parse("GET", "/api/projects/web/issues?limit=5");
//   req->headers().Set("Authorization", "Bearer " + token);
//   handler(recorder, *req);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/headers.h"
#include "internal/http/url.h"

namespace zavro::http {

class Request {
 public:
  Request() = default;

  // A request for `method` and `target` (origin form "/path?query", or an
  // absolute URL whose scheme and authority are dropped). Fails with
  // kInvalidArgument when the path holds a malformed %-escape.
  static base::Result<Request> Parse(std::string method, std::string_view target);

  const std::string& method() const { return method_; }
  // The request target as sent: raw path and query.
  const std::string& target() const { return target_; }
  // The %-decoded path ("/a b" for "/a%20b").
  const std::string& path() const { return path_; }
  // The path as sent, still escaped.
  const std::string& raw_path() const { return raw_path_; }
  // Everything after "?" (without it), still escaped.
  const std::string& raw_query() const { return raw_query_; }
  // Query parameters parsed from raw_query().
  const Values& query() const { return query_; }
  // First value of the query parameter `name`, "" when absent.
  std::string Query(std::string_view name) const { return query_.Get(name); }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // First value of the header `name`, "" when absent.
  std::string Header(std::string_view name) const { return headers_.Get(name); }

  // The body as received, at most the server's body cap.
  const std::string& body() const { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }
  // True when the client sent more than the body cap and the rest was not
  // read. The server closes the connection after the response.
  bool body_truncated() const { return body_truncated_; }
  void set_body_truncated(bool truncated) { body_truncated_ = truncated; }

  // The peer as "ip:port" ("[::1]:5000" for IPv6); empty for a built request.
  const std::string& remote_addr() const { return remote_addr_; }
  void set_remote_addr(std::string addr) { remote_addr_ = std::move(addr); }

  // HTTP version times ten: 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version() const { return version_; }
  void set_version(int version) { version_ = version; }

  const base::Context& context() const { return context_; }
  void set_context(base::Context ctx) { context_ = std::move(ctx); }

  // The value the router matched for the wildcard {name}, "" when none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  Values query_;
  Headers headers_;
  std::string body_;
  bool body_truncated_ = false;
  std::string remote_addr_;
  int version_ = 11;
  base::Context context_;
  std::vector<std::pair<std::string, std::string>> path_values_;
};

}  // namespace zavro::http
