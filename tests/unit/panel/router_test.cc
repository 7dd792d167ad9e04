// The route table, the access wrappers and the web application, without a
// database behind them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/http/embedded.h"
#include "tests/unit/panel/panel_env.h"

namespace zavro::panel {
namespace {

using testing::Bearer;
using testing::Do;
using testing::Reply;

// Router fixture with no store attached, so only behaviour that answers without a database is
// exercised.
class RouterTest : public ::testing::Test {
 protected:
  // Version is set before Handler is built so that /api/version reports it.
  void SetUp() override {
    srv_.Version = "1.2.3";
    h_ = srv_.Handler();
  }
  Server srv_;
  http::Handler h_;
};

// A token is accepted from the Authorization header, either bare or with the exact "Bearer "
// prefix, or from access_token in the query. A header that is present wins, so a bad header fails
// even beside a good query token.
TEST_F(RouterTest, MeReadsTheTokenFromHeaderOrQuery) {
  std::string token = makeToken("Ada@Example.com", "member", std::chrono::system_clock::now());
  const std::string want = "{\"email\":\"Ada@Example.com\",\"role\":\"member\"}\n";
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"/api/me", {{"Authorization", "Bearer " + token}}, 200},
      {"/api/me", {{"Authorization", token}}, 200},
      {"/api/me?access_token=" + token, {}, 200},
      {"/api/me?access_token=" + token, {{"Authorization", "Bearer x.y.z.w"}}, 401},
      {"/api/me", {{"Authorization", "bearer " + token}}, 401},
      {"/api/me", {}, 401},
      {"/api/me", {{"Authorization", "Bearer " + token + "x"}}, 401},
  };
  for (const auto& c : cases) {
    Reply got = Do(h_, "GET", c.target, "", c.headers);
    EXPECT_EQ(got.status, c.status) << c.target;
    // Every refusal here has the same body, whatever the cause.
    EXPECT_EQ(got.body, c.status == 200 ? want : R"({"error":"login required"})") << c.target;
  }
  // 901 seconds after issue is past the 900-second lifetime.
  auto expired = makeToken("a@b", "admin", std::chrono::system_clock::now() - std::chrono::seconds(901));
  EXPECT_EQ(Do(h_, "GET", "/api/me", "", {{"Authorization", "Bearer " + expired}}).status, 401);
}

// Version is open to anyone, HEAD included. Each admin route checks for a token first (401) and
// only then the role (403), and both refusals come with fixed messages.
TEST_F(RouterTest, TokenBeforeRole) {
  EXPECT_EQ(Do(h_, "GET", "/api/version").body, "{\"version\":\"1.2.3\"}\n");
  EXPECT_EQ(Do(h_, "HEAD", "/api/version").status, 200);
  for (const char* route : {"GET /api/users", "POST /api/users", "PATCH /api/users/x", "DELETE /api/users/x",
                            "PUT /api/retention", "POST /api/projects/p/rules", "DELETE /api/rules/1",
                            "POST /api/projects", "PATCH /api/projects/1", "DELETE /api/projects/1"}) {
    std::string s(route);
    // Splits "METHOD target" at the first space.
    std::string method = s.substr(0, s.find(' ')), target = s.substr(s.find(' ') + 1);
    Reply anon = Do(h_, method, target);
    EXPECT_EQ(anon.status, 401) << route;
    EXPECT_EQ(anon.Error(), "login required") << route;
    Reply member = Do(h_, method, target, "", {Bearer("m@example.com", "member")});
    EXPECT_EQ(member.status, 403) << route;
    EXPECT_EQ(member.body, R"({"error":"admin only"})") << route;
  }
}

// A small stand-in for the console application's files.
const http::Tree& Dist() {
  // Each entry holds a path, its content and its ETag value. The tree is a function-local static,
  // so the pointer handed to RegisterTree stays valid.
  static const http::Tree tree("dist", {
                                           {"assets/app-1f2e.js", "console.log(1)", "\"a1\""},
                                           {"favicon.svg", "<svg/>", "\"f1\""},
                                           {"index.html", "<!doctype html><title>zavro</title>", "\"i1\""},
                                       });
  return tree;
}

TEST_F(RouterTest, UnmatchedRequestsGetTheApplication) {
  // The plain 404 can only be seen while no "dist" tree is registered, and an earlier test may
  // already have registered one.
  if (http::FindTree("dist") == nullptr) {
    Reply none = Do(h_, "GET", "/");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "404 page not found\n");
  }
  http::RegisterTree(&Dist());
  const std::string index = "<!doctype html><title>zavro</title>";
  struct Case {
    std::string method, target, body, cache;
  } cases[] = {
      {"GET", "/", index, ""},
      {"GET", "/projects/web/issues", index, ""},
      {"DELETE", "/api/me", index, ""},
      {"GET", "/api/nothing", index, ""},
      {"PUT", "/api/users", index, ""},
      {"GET", "/api/me/", index, ""},
      {"POST", "/api/login/", index, ""},
      {"GET", "/assets/app-1f2e.js", "console.log(1)", "public, max-age=31536000, immutable"},
      {"GET", "/assets/missing.js", index, ""},
      {"GET", "/favicon.svg", "<svg/>", ""},
  };
  // Any request that matches no API route gets index.html, including wrong methods and trailing
  // slashes. Only real files under /assets get the year-long immutable Cache-Control, and a
  // missing asset also falls back to the index.
  for (const auto& c : cases) {
    Reply got = Do(h_, c.method, c.target);
    EXPECT_EQ(got.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(got.Header("Cache-Control"), c.cache) << c.method << " " << c.target;
  }
  // The content type follows the file extension.
  EXPECT_EQ(Do(h_, "GET", "/assets/app-1f2e.js").Header("Content-Type"), "text/javascript; charset=utf-8");
  // A request for /index.html itself is redirected to the relative location "./".
  Reply redirect = Do(h_, "GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "./");
}

// Listener changes need no database, so they also carry the body-size checks.
class ListenersTest : public RouterTest {
 protected:
  // The bootstrap file is a temp file holding a nested config and an extra "custom" member, so the
  // rewrite can be seen to keep members it does not manage.
  void SetUp() override {
    char tmpl[] = "/tmp/panel-boot-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    Write(R"({"ferx_db": {"addr": "127.0.0.1:5432", "zeta": [1, 2]}, "panel_listen": "127.0.0.1:9071",)"
          R"( "custom": "kept <&>", "ingest_listen": "127.0.0.1:9070"})");
    // These fields are set before RouterTest::SetUp builds the handler. Later changes to
    // BootstrapPath still reach it without a rebuild.
    srv_.BootstrapPath = path_;
    srv_.IngestListen = "127.0.0.1:9070";
    srv_.PanelListen = "127.0.0.1:9071";
    // Restart only counts calls, which lets tests tell whether a change was applied.
    srv_.Restart = [this] { restarts_++; };
    RouterTest::SetUp();
  }
  // Removes the temp file; a test that pointed BootstrapPath elsewhere still leaves path_
  // unchanged.
  void TearDown() override { std::remove(path_.c_str()); }

  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::string Read() {
    std::stringstream ss;
    ss << std::ifstream(path_).rdbuf();
    return ss.str();
  }
  // Sends the listener change with a token of the given role, admin unless told otherwise.
  Reply Put(const std::string& body, const std::string& role = "admin") {
    return Do(h_, "PUT", "/api/listeners", body, {Bearer("a@b", role)});
  }

  std::string path_;
  int restarts_ = 0;
};

// Members can read the listener list but not change it.
TEST_F(ListenersTest, ShownToMembers) {
  Reply got = Do(h_, "GET", "/api/listeners", "", {Bearer("m@b", "member")});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            "[{\"name\":\"ingest\",\"addr\":\"127.0.0.1:9070\",\"fixed\":\"the DSN door — zavro without ingest is a "
            "console over nothing\"},{\"name\":\"panel\",\"addr\":\"127.0.0.1:9071\",\"fixed\":\"this console — the "
            "only way to manage the node\"}]\n");
  Reply put = Put(R"({"Ingest": ":9070", "Panel": ":9071"})", "member");
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.Error(), "admin only");
}

// Member names match regardless of case, and values are trimmed. The file is rewritten with sorted
// keys, a two-space indent and <, & and > escaped, other members are kept, and Restart runs once
// after the write.
TEST_F(ListenersTest, ChangeRewritesTheFileAndRestarts) {
  Reply got = Put(R"({"ingest": " :9070 ", "PANEL": "[::1]:9071"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "{\"ok\":true,\"restarting\":true}\n");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(Read(),
            "{\n"
            "  \"custom\": \"kept \\u003c\\u0026\\u003e\",\n"
            "  \"ferx_db\": {\n"
            "    \"addr\": \"127.0.0.1:5432\",\n"
            "    \"zeta\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"ingest_listen\": \":9070\",\n"
            "  \"panel_listen\": \"[::1]:9071\"\n"
            "}");
}

// Each refused body answers 400 with its reason, leaves the file exactly as before and does not
// call Restart.
TEST_F(ListenersTest, RefusedChanges) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Ingest": "", "Panel": ":9071"})", "ingest cannot be empty"},
      {R"({"Ingest": ":9070", "Panel": "  "})", "panel cannot be empty"},
      {R"({"Ingest": "localhost:9070", "Panel": ":9071"})",
       "ingest: \"localhost:9070\" is not a bindable address — use an IP or leave the host empty"},
      {R"({"Ingest": ":9070", "Panel": "127.0.0.1"})", "panel: \"127.0.0.1\" is not host:port"},
      {R"({"Ingest": "0.0.0.0:9070", "Panel": "0.0.0.0:9070"})", "ingest and the console cannot share an address"},
      {R"({"Ingest": 9070})", "bad request"},
      {"", "bad request"},
  };
  std::string before = Read();
  for (const auto& [body, want] : cases) {
    Reply got = Put(body);
    EXPECT_EQ(got.status, 400) << body;
    EXPECT_EQ(got.Error(), want) << body;
  }
  EXPECT_EQ(Read(), before);

  // An empty BootstrapPath gets its own message. A path in a missing directory gives 500, and so
  // does a file whose top level is an array instead of an object.
  srv_.BootstrapPath = "";
  Reply none = Put(R"({"Ingest": ":9070", "Panel": ":9071"})");
  EXPECT_EQ(none.Error(), "this node runs without a bootstrap file — edit it by hand");
  srv_.BootstrapPath = path_ + ".missing/zavro.json";
  EXPECT_EQ(Put(R"({"Ingest": ":9070", "Panel": ":9071"})").status, 500);
  Write("[1, 2]");
  srv_.BootstrapPath = path_;
  EXPECT_EQ(Put(R"({"Ingest": ":9070", "Panel": ":9071"})").status, 500);
  EXPECT_EQ(restarts_, 0);
}

// A body of exactly 4096 bytes is accepted, with its extra "pad" member ignored. One byte more is
// refused as a bad request.
TEST_F(ListenersTest, BodyLimitIs4096Bytes) {
  std::string head = R"({"Ingest": ":9070", "Panel": ":9071", "pad": ")";
  std::string tail = "\"}";
  // The padding length is chosen so that head, padding and tail add up to exactly 4096 bytes.
  std::string exact = head + std::string(4096 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(Put(exact).status, 200);
  std::string over = head + std::string(4097 - head.size() - tail.size(), 'x') + tail;
  Reply got = Put(over);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, R"({"error":"bad request"})");
}

// The host may be empty, an IPv4 literal or a bracketed IPv6 literal. Names, unbracketed IPv6 and
// octets with leading zeros are refused, and the message quotes the address with '"' escaped as
// \".
TEST(CheckAddrTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {":9070", ""},
      {"127.0.0.1:9071", ""},
      {"0.0.0.0:9070", ""},
      {"[::1]:9070", ""},
      {"[::]:9070", ""},
      {"10.0.0.1:http", ""},  // the port is not checked here
      {"", "ingest cannot be empty"},
      {"127.0.0.1", "ingest: \"127.0.0.1\" is not host:port"},
      {"127.0.0.1:", "ingest: \"127.0.0.1:\" is not host:port"},
      {"::1:9070", "ingest: \"::1:9070\" is not host:port"},
      {"[::1:9070", "ingest: \"[::1:9070\" is not host:port"},
      {"localhost:9070", "ingest: \"localhost:9070\" is not a bindable address — use an IP or leave the host empty"},
      {"a\"b:1", "ingest: \"a\\\"b:1\" is not a bindable address — use an IP or leave the host empty"},
      {"127.0.0.01:9070", "ingest: \"127.0.0.01:9070\" is not a bindable address — use an IP or leave the host empty"},
  };
  for (const auto& [addr, want] : cases) {
    base::Status st = checkAddr("ingest", addr);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), want) << addr;
  }
}

// Expires is the millisecond time cut to whole seconds, so the extra 123 ms are dropped. Secure
// appears only when asked for. The cleared cookie keeps the same Path and flags with Max-Age=0.
TEST(CookieTest, Attributes) {
  EXPECT_EQ(refreshCookie("tok", 1'800'000'000'123, true),
            "zavro_refresh=tok; Path=/api/auth; Expires=Fri, 15 Jan 2027 08:00:00 GMT; HttpOnly; Secure; "
            "SameSite=Strict");
  EXPECT_EQ(refreshCookie("tok", 1'800'000'000'000, false),
            "zavro_refresh=tok; Path=/api/auth; Expires=Fri, 15 Jan 2027 08:00:00 GMT; HttpOnly; SameSite=Strict");
  EXPECT_EQ(clearedRefreshCookie(true), "zavro_refresh=; Path=/api/auth; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(clearedRefreshCookie(false), "zavro_refresh=; Path=/api/auth; Max-Age=0; HttpOnly; SameSite=Strict");
}

// The port and any IPv6 brackets are stripped from the peer address. A value with no port comes
// back unchanged, the empty one included.
TEST(ClientIPTest, HostOfThePeer) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"}, {"[::1]:5000", "::1"}, {"weird", "weird"}, {"", ""}};
  for (const auto& [peer, want] : cases) {
    http::Request r;
    r.set_remote_addr(peer);
    EXPECT_EQ(clientIP(r), want) << peer;
  }
}

}  // namespace
}  // namespace zavro::panel
