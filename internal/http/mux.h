// Mux: a request router with the pattern rules of Go 1.22's http.ServeMux.
//
//   http::Mux mux;
//   mux.Handle("POST /api/{id}/envelope/", envelope);   // subtree, any id
//   mux.Handle("GET /api/projects/{name}/tail", tail);  // r.PathValue("name")
//   mux.Handle("/", spa);                               // everything else
//   http::Server server(mux);
//
// A pattern is "[METHOD ]/path". Path segments are literal text, a wildcard
// "{name}" matching one non-empty segment, or, as the last segment, "{name...}"
// matching the rest of the path. A pattern ending in "/" matches its whole
// subtree; "{$}" as the last segment after a "/" matches only the path
// ending there. A pattern without a method matches every method; a "GET"
// pattern also matches HEAD (the server sends no body for HEAD).
//
// When several patterns match, the most specific wins: a pattern with the
// request's method beats GET-for-HEAD, which beats a method-less pattern;
// among those, literal segments beat wildcards and a wildcard beats a
// subtree, segment by segment from the left (so a longer subtree beats a
// shorter one). Registering two patterns that match some request equally
// well (duplicates included, or "GET /a/{x}" with "/a/b") is a programming
// error and ends the process.
//
// Unmatched requests get the plain-text answers of Go's ServeMux: 404 "404
// page not found"; 405 "Method Not Allowed" with an "Allow" header when the
// path matches only under other methods; 301 to the cleaned path for paths
// with "..", "." or "//" elements, and to "path/" when only the subtree
// pattern "path/" would match it exactly.
//
// Register every route before serving; matching then reads the routes from
// any number of threads. Copies of a Mux share its routes, so a Mux can be
// passed where a Handler is expected.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/http/handler.h"

namespace zavro::http {

class Mux {
 public:
  Mux();

  void Handle(std::string_view pattern, Handler handler);

  // Routes the request: sets the path values of the chosen pattern and calls
  // its handler, or answers 404/405/301 itself.
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The pattern that would serve `r` as registered ("GET /api/me"), or ""
  // when the router would answer by itself. Sets no path values.
  std::string PatternFor(const Request& r) const;

  struct Routes;

 private:
  std::shared_ptr<Routes> routes_;
};

}  // namespace zavro::http
