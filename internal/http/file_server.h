// Static files from embedded trees, with the behaviour of Go's http.FileServer
// and http.ServeContent: content type by extension, ETag and
// Last-Modified conditional requests (304, 412), single byte ranges (206,
// 416; several ranges get the whole file), HEAD without body.
//
//   mux.Handle("GET /static/", http::FileServer(*tree));   // path -> file
//
//   // or, choosing the file yourself (a single-page application):
//   w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
//   http::ServeFile(w, r, *tree, "assets/app.js");
//
// Names never leave the tree: the tree holds only its own files, and names
// with ".." elements or backslashes are refused.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "internal/http/embedded.h"
#include "internal/http/handler.h"

namespace zavro::http {

// Answers `r` with `content`. The content type comes from a Content-Type
// already set, else from the extension of `name`, else from the content.
// A non-zero `mod_time` is sent as Last-Modified and honoured in
// If-Modified-Since, If-Unmodified-Since and If-Range; an ETag already set on
// `w` is honoured in If-Match, If-None-Match and If-Range.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::time_t mod_time,
                  std::string_view content);

// Answers `r` with the file `name` of `tree` (ETag set from the tree):
//   - a request path ending in "/index.html" is redirected to "./";
//   - a folder is answered with its index.html, after redirecting a request
//     path without a trailing "/" to the same path with one;
//   - a missing file (or a folder without index.html) gets 404 "404 page
//     not found", an unsafe name 400 "invalid URL path".
void ServeFile(ResponseWriter& w, const Request& r, const Tree& tree, std::string_view name);

// The file a single-page application answers `path` with: the path without
// its leading "/", or "index.html" when that is empty or names neither a file
// nor a folder of `tree` (the application's own routes, such as
// "/projects/x/issues"). Serve the result with ServeFile.
std::string AppFileName(const Tree& tree, std::string_view path);

// Called with the name of the file about to be served, to add header fields.
using HeaderHook = std::function<void(std::string_view name, Headers& headers)>;

// A handler serving `tree` by request path ("/assets/app.js" ->
// "assets/app.js", "/" -> "index.html"). The tree must outlive the handler.
Handler FileServer(const Tree& tree, HeaderHook hook = nullptr);

}  // namespace zavro::http
