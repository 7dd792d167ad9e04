// Reply and request-body helpers shared by every console handler.
//
//   Body body;
//   if (!decodeJSON(w, r, &body).ok()) return;   // 400 "bad request" sent
//   if (body.Email.empty()) return writeErr(w, 400, "email required");
//   writeJSON(w, orEmpty(users));                // 200, "[]" when empty
//
// Console request bodies are single JSON objects of at most kBodyLimit bytes;
// keys match field names exactly, else without regard to case.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/http/json_reply.h"

namespace zavro::panel {

inline constexpr size_t kBodyLimit = 4096;

// 200 with `value` as JSON and a line feed; map keys in ascending order.
template <typename T>
void writeJSON(http::ResponseWriter& w, const T& value) {
  http::WriteJSON(w, value);
}

// `status` with the body {"error":<message>} and no line feed.
inline void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  http::WriteJSONError(w, status, message);
}

// Reads the body into `*target`. On failure (empty, malformed, wrong types,
// more than kBodyLimit bytes) it has already answered 400 "bad request".
template <typename T>
base::Status decodeJSON(http::ResponseWriter& w, const http::Request& r, T* target) {
  base::Status st = http::DecodeJSONBody(r, kBodyLimit, target);
  if (!st.ok()) writeErr(w, 400, "bad request");
  return st;
}

// The list itself, or an empty one when absent: lists are written as "[]",
// never as null.
template <typename T>
std::vector<T> orEmpty(std::optional<std::vector<T>> list) {
  return list ? std::move(*list) : std::vector<T>{};
}
template <typename T>
const std::vector<T>& orEmpty(const std::vector<T>& list) {
  return list;
}

// 200 {"ok":true}, the reply of every successful change.
inline void writeOK(http::ResponseWriter& w) { http::WriteJSONLine(w, R"({"ok":true})"); }

}  // namespace zavro::panel
