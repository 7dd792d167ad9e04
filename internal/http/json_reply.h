// JSON replies and request bodies shared by the console and setup APIs.
//
//   http::WriteJSON(w, value);                 // 200, value + "\n"
//   http::WriteJSONError(w, 400, "bad request");  // {"error":"bad request"}
//   if (!http::DecodeJSONBody(r, 4096, &body).ok()) { ... }
//
// Error bodies are exactly {"error":<message quoted as Go's %q>} with no
// newline: quotes, backslashes and control characters escaped, printable
// characters (the em dash too) as they are.
#pragma once

#include <string_view>

#include "internal/base/json.h"
#include "internal/http/request.h"
#include "internal/http/response.h"

namespace zavro::http {

// Answers 200 with "Content-Type: application/json" and `json` plus a newline.
void WriteJSONLine(ResponseWriter& w, std::string_view json);

// Answers `status` with the error body above.
void WriteJSONError(ResponseWriter& w, int status, std::string_view message);

// Answers 200 with the JSON encoding of `value` followed by a newline; keys of
// maps in ascending order, "<", ">" and "&" escaped.
template <typename T>
void WriteJSON(ResponseWriter& w, const T& value) {
  base::Result<std::string> text = base::EncodeJson(value);
  if (!text.ok()) {
    WriteJSONError(w, 500, text.error().message());
    return;
  }
  WriteJSONLine(w, *text);
}

// Decodes the first JSON value of the request body into `*out`, reading at
// most `limit` bytes: a value that does not end within them fails, as does an
// empty or malformed body or a member of the wrong type. Members are matched
// exactly, else without regard to case; unknown ones are ignored.
template <typename T>
base::Status DecodeJSONBody(const Request& r, size_t limit, T* out) {
  std::string_view body = r.body();
  if (body.size() > limit) body = body.substr(0, limit);
  return base::DecodeJson(body, out);
}

}  // namespace zavro::http
