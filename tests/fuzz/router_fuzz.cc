// The router on arbitrary methods and request targets, over a table of the
// pattern forms both listeners use (literals, one-segment wildcards, "{$}",
// "{rest...}", subtrees, method-less patterns).
//
// Input: the first byte picks the router (high bit: ingest) and the method
// (the rest of it), the rest is the request target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/mux.h"
#include "tests/fuzz/check.h"

namespace {

using namespace zavro;

// The ingest listener's routes, then the console's (each listener has a
// router of its own; together they would conflict).
constexpr std::string_view kIngest[] = {
    "POST /api/{id}/envelope/",
    "POST /api/{id}/store/",
    "POST /ingest/logs",
};
constexpr std::string_view kConsole[] = {
    "GET /api/projects",
    "POST /api/projects",
    "PATCH /api/projects/{id}",
    "DELETE /api/projects/{id}",
    "GET /api/projects/{name}/issues",
    "GET /api/projects/{name}/issues/{fp}/events",
    "GET /api/projects/{name}/tail",
    "POST /api/projects/{name}/rules",
    "GET /api/me",
    "/api/setup/",
    "GET /files/{path...}",
    "GET /exact/{$}",
    "/",
};

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "get", ""};

// The pattern whose handler ran for the current input.
std::string served;

template <size_t N>
http::Mux* NewRouter(const std::string_view (&patterns)[N]) {
  auto* m = new http::Mux;
  for (std::string_view p : patterns) {
    m->Handle(p, [p](http::ResponseWriter& w, http::Request& r) {
      served = std::string(p);
      w.Write(r.PathValue("id") + r.PathValue("name") + r.PathValue("fp") + r.PathValue("path"));
    });
  }
  return m;
}

const http::Mux& Router(bool ingest) {
  static const http::Mux* ingest_mux = NewRouter(kIngest);
  static const http::Mux* console_mux = NewRouter(kConsole);
  return ingest ? *ingest_mux : *console_mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string method(kMethods[(data[0] & 0x7f) % std::size(kMethods)]);
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  base::Result<http::Request> req = http::Request::Parse(method, target);
  if (!req.ok()) return 0;
  const http::Mux& mux = Router(data[0] & 0x80);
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
