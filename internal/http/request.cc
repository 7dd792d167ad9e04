/*
 * Turns a method and request target into a Request: the target is split into raw path, raw query
 * and the %-decoded path. Wildcard values set by the router are kept in a small list that is
 * searched linearly.
 */
#include "internal/http/request.h"

namespace zavro::http {

base::Result<Request> Request::Parse(std::string method, std::string_view target) {
  Request r;
  r.method_ = std::move(method);
  std::string_view t = target;
  // Absolute form (proxies): drop "scheme://authority".
  if (size_t scheme = t.find("://"); scheme != std::string_view::npos && t.substr(0, scheme).find('/') == std::string_view::npos) {
    std::string_view rest = t.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  r.target_ = std::string(t);
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) r.raw_query_ = std::string(t.substr(q + 1));
  if (raw_path.empty()) raw_path = "/";
  r.raw_path_ = std::string(raw_path);
  auto path = PathUnescape(raw_path);
  if (!path) return base::Error("http: invalid URL escape in path", base::Code::kInvalidArgument);
  r.path_ = std::move(*path);
  r.query_ = ParseQuery(r.raw_query_);
  return r;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

// An existing name is overwritten in place, so each name appears once and its first position is
// kept.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(name, std::move(value));
}

}  // namespace zavro::http
