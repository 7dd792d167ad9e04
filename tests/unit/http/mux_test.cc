/*
 * Checks how the router picks a handler for each request. Console and Ingest build routers whose
 * handlers echo their own pattern, so a response body shows which pattern won, or else shows the
 * router's own 404, 405 or redirect answer. Each Case is parsed into a Request, served through the
 * Mux call operator, and compared on status, body and any headers it lists. The death tests show
 * that registering two conflicting patterns, or a path without a leading slash, ends the process,
 * while a set of compatible patterns registers quietly.
 */
#include "internal/http/mux.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zavro::http {
namespace {

// A router whose handlers answer with their own pattern and path values.
Mux Console() {
  Mux mux;
  for (const char* pattern : {
           "GET /api/me", "POST /api/login", "GET /api/projects", "PATCH /api/projects/{id}",
           "DELETE /api/projects/{id}", "GET /api/projects/{name}/issues", "GET /api/projects/{name}/issues/{fp}/events",
           "POST /api/{id}/envelope/", "GET /items/{id}", "GET /items/new", "GET /static/", "GET /static/special/",
           "GET /files/{rest...}", "/exact/{$}", "HEAD /head-only", "/",
       }) {
    // The pattern is copied into a std::string captured by value, so each handler keeps its own
    // text after the loop moves on.
    std::string p = pattern;
    mux.Handle(p, [p](ResponseWriter& w, Request& r) {
      std::string body = p;
      // Only non-empty path values are appended, so a pattern without wildcards answers with its
      // bare text, while "GET /items/42" answers "GET /items/{id} id=42".
      for (const char* name : {"id", "name", "fp", "rest"}) {
        if (!r.PathValue(name).empty()) body += std::string(" ") + name + "=" + r.PathValue(name);
      }
      w.Write(body);
    });
  }
  return mux;
}

// Has no catch-all "/", so unmatched requests reach the router's own answers; "GET /x" and "PUT
// /x" give one path with two methods for the Allow list.
Mux Ingest() {
  Mux mux;
  for (const char* pattern : {"POST /api/{id}/envelope/", "POST /api/{id}/store/", "POST /ingest/logs", "GET /x", "PUT /x"}) {
    std::string p = pattern;
    mux.Handle(p, [p](ResponseWriter& w, Request&) { w.Write(p); });
  }
  return mux;
}

struct Case {
  const char* method;
  const char* target;
  int status;
  std::string body;              // the handler's answer, or the router's
  // Only the headers named here are compared, each by name; an empty map checks none.
  std::map<std::string, std::string> headers = {};
};

void Check(const Mux& mux, const Case& c) {
  SCOPED_TRACE(std::string(c.method) + " " + c.target);
  // The request is built from method and target alone, with no connection, so routing is tested
  // apart from the server.
  auto req = Request::Parse(c.method, c.target);
  ASSERT_TRUE(req.ok());
  ResponseWriter w;
  mux(w, *req);
  EXPECT_EQ(w.status(), c.status);
  EXPECT_EQ(w.body(), c.body);
  // A header that was never sent is compared through whatever Get returns for an absent name, so
  // the expected value must match that too.
  for (const auto& [k, v] : c.headers) EXPECT_EQ(w.sent_headers().Get(k), v) << k;
}

TEST(MuxTest, MostSpecificPatternWins) {
  Mux mux = Console();
  // A body of "/" means that only the catch-all matched the request.
  const std::vector<Case> cases = {
      {"GET", "/api/me", 200, "GET /api/me"},
      {"HEAD", "/api/me", 200, "GET /api/me"},           // GET answers HEAD
      {"DELETE", "/api/me", 200, "/"},                    // other methods fall to the catch-all
      {"HEAD", "/head-only", 200, "HEAD /head-only"},
      {"GET", "/head-only", 200, "/"},
      {"GET", "/items/new", 200, "GET /items/new"},      // literal beats wildcard
      {"GET", "/items/42", 200, "GET /items/{id} id=42"},
      {"GET", "/items/a%2Fb", 200, "GET /items/{id} id=a/b"},  // escaped slash stays in the segment
      {"GET", "/items/", 200, "/"},                       // a wildcard never matches an empty segment
      {"GET", "/api/projects", 200, "GET /api/projects"},
      {"GET", "/api/projects/", 200, "/"},                // a trailing slash makes another path
      {"PATCH", "/api/projects/7", 200, "PATCH /api/projects/{id} id=7"},
      {"GET", "/api/projects/web/issues/ab12/events", 200, "GET /api/projects/{name}/issues/{fp}/events name=web fp=ab12"},
      {"POST", "/api/5/envelope/", 200, "POST /api/{id}/envelope/ id=5"},
      {"POST", "/api/5/envelope/more/below", 200, "POST /api/{id}/envelope/ id=5"},  // subtree
      {"GET", "/static/a.css", 200, "GET /static/"},
      {"GET", "/static/special/b.css", 200, "GET /static/special/"},  // the longer subtree wins
      {"GET", "/files/a/b%20c", 200, "GET /files/{rest...} rest=a/b c"},
      {"GET", "/exact/", 200, "/exact/{$}"},
      {"GET", "/exact/below", 200, "/"},
      {"GET", "/?q=1", 200, "/"},
  };
  for (const Case& c : cases) Check(mux, c);
}

TEST(MuxTest, AnswersUnmatchedRequestsItself) {
  Mux ingest = Ingest();
  Mux console = Console();
  // The Allow list holds the methods registered for the path, and GET brings HEAD with it, as
  // "GET, HEAD, PUT" shows; the POST slash redirect has an empty body, while the GET redirects
  // below carry an HTML link.
  const std::vector<Case> cases = {
      {"GET", "/ingest/logs", 405, "Method Not Allowed\n", {{"Allow", "POST"}, {"Content-Type", "text/plain; charset=utf-8"}}},
      {"DELETE", "/x", 405, "Method Not Allowed\n", {{"Allow", "GET, HEAD, PUT"}}},
      {"GET", "/api/1/store/", 405, "Method Not Allowed\n", {{"Allow", "POST"}}},
      {"GET", "/nothing", 404, "404 page not found\n", {{"X-Content-Type-Options", "nosniff"}}},
      {"POST", "/api/1/store", 301, "", {{"Location", "/api/1/store/"}}},
  };
  for (const Case& c : cases) Check(ingest, c);
  // Paths are cleaned before matching, so doubled slashes, dot segments and escaped dots all
  // redirect to the cleaned path, and the query string is carried into Location.
  const std::vector<Case> redirects = {
      // Slash redirect even though the catch-all matches (not exactly).
      {"GET", "/static?v=2", 301, "<a href=\"/static/?v=2\">Moved Permanently</a>.\n\n", {{"Location", "/static/?v=2"}}},
      {"GET", "/a/../api/me", 301, "<a href=\"/api/me\">Moved Permanently</a>.\n\n", {{"Location", "/api/me"}}},
      {"GET", "//api//me", 301, "<a href=\"/api/me\">Moved Permanently</a>.\n\n", {{"Location", "/api/me"}}},
      {"GET", "/x/%2e%2e/etc", 301, "<a href=\"/etc\">Moved Permanently</a>.\n\n", {{"Location", "/etc"}}},
  };
  for (const Case& c : redirects) Check(console, c);
}

TEST(MuxTest, PatternForNamesTheWinner) {
  Mux mux = Console();
  // HEAD has no pattern of its own here, so the GET pattern is the winner.
  auto req = Request::Parse("HEAD", "/api/projects/web/issues");
  EXPECT_EQ(mux.PatternFor(*req), "GET /api/projects/{name}/issues");
  EXPECT_EQ(req->PathValue("name"), "");  // PatternFor only looks
}

TEST(MuxDeathTest, ConflictingPatternsEndTheProcess) {
  const std::vector<std::pair<const char*, const char*>> conflicts = {
      {"GET /a", "GET /a"},             // duplicate
      {"/a/{x}", "/a/{y}"},             // same shape
      {"GET /a/{x}", "/a/b"},           // method more specific, path less
      {"/a/{x}/c", "/a/b/{y}"},         // overlap with no winner
      {"/a/", "/a/{rest...}"},          // two spellings of one subtree
  };
  for (const auto& [first, second] : conflicts) {
    // Each pair is registered on a fresh Mux inside the death statement, so only the second Handle
    // of that pair can produce the message.
    EXPECT_DEATH(
        {
          Mux mux;
          mux.Handle(first, [](ResponseWriter&, Request&) {});
          mux.Handle(second, [](ResponseWriter&, Request&) {});
        },
        "conflicts with")
        << first << " / " << second;
  }
  // A pattern path without a leading slash is refused when it is registered, before any conflict
  // check.
  EXPECT_DEATH(Mux().Handle("api/x", [](ResponseWriter&, Request&) {}), "must start");
}

TEST(MuxTest, CompatiblePatternsCoexist) {
  Mux mux;
  // Every pair has a winner: the same path under a named method and under any method, a literal
  // against a wildcard, subtrees of different lengths, and "/{$}" against "/". The test passes
  // simply by not dying.
  for (const char* p : {"GET /a/{x}", "GET /a/b", "/a/", "/a/b/", "HEAD /a/b", "POST /a/{x}", "/{$}", "/"}) {
    mux.Handle(p, [](ResponseWriter&, Request&) {});
  }
}

}  // namespace
}  // namespace zavro::http
