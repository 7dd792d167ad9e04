// The router on arbitrary methods and request targets, over a table of the
// pattern forms both listeners use (literals, one-segment wildcards, "{$}",
// "{rest...}", subtrees, method-less patterns).
//
// Input: the first byte picks the method, the rest is the request target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/mux.h"
#include "tests/fuzz/check.h"

namespace {

using namespace zavro;

constexpr std::string_view kPatterns[] = {
    "POST /api/{id}/envelope/",
    "POST /api/{id}/store/",
    "POST /ingest/logs",
    "GET /api/projects",
    "POST /api/projects",
    "PATCH /api/projects/{id}",
    "DELETE /api/projects/{id}",
    "GET /api/projects/{name}/issues",
    "GET /api/projects/{name}/issues/{fp}/events",
    "GET /api/projects/{name}/tail",
    "POST /api/projects/{name}/rules",
    "GET /api/setup/status",
    "POST /api/setup/db/test",
    "GET /api/me",
    "/api/setup/",
    "GET /files/{path...}",
    "GET /exact/{$}",
    "/",
};

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "get", ""};

// The pattern whose handler ran for the current input.
std::string served;

const http::Mux& Router() {
  static const http::Mux* mux = [] {
    auto* m = new http::Mux;
    for (std::string_view p : kPatterns) {
      m->Handle(p, [p](http::ResponseWriter& w, http::Request& r) {
        served = std::string(p);
        w.Write(r.PathValue("id") + r.PathValue("name") + r.PathValue("fp") + r.PathValue("path"));
      });
    }
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string method(kMethods[data[0] % std::size(kMethods)]);
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  base::Result<http::Request> req = http::Request::Parse(method, target);
  if (!req.ok()) return 0;
  const http::Mux& mux = Router();
  const std::string expected = mux.PatternFor(*req);

  served.clear();
  http::ResponseWriter w;
  mux.ServeHTTP(w, *req);
  // The router serves exactly the pattern it names, and answers by itself
  // (404, 405 or 301) only when it names none.
  FUZZ_CHECK(served == expected);
  if (expected.empty()) FUZZ_CHECK(w.status() == 404 || w.status() == 405 || w.status() == 301);
  return 0;
}
