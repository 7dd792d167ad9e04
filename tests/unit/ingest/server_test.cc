/*
 * Drives the ingest HTTP server end to end against a shared database engine. Each test gets its
 * own database and project, posts requests through the server's routes and reads back what the
 * store, the live hub and the alert hook received. Post waits for the full reply, so later
 * assertions see that request's work; alerts are the exception, since they run on detached threads
 * and are read after a short sleep. The tests cover key lookup, routes and content encodings, rate
 * limiting, the store, envelope and log endpoints, grouping into issues, and the 502 answer when
 * storage fails.
 */
#include "internal/ingest/server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/clock.h"
#include "internal/ctrl/connection.h"
#include "internal/ingest/fingerprint.h"
#include "internal/http/response.h"
#include "tests/unit/engine_fixture.h"

namespace zavro::ingest {
namespace {

// All tests share one engine process; isolation comes from the separate database each test creates
// in SetUp.
zavro::testing::EngineProcess& Engine() { return zavro::testing::SharedEngine(); }

std::string gzip(std::string_view text) {
  z_stream zs{};
  // Window bits of 16 + MAX_WBITS ask zlib for a gzip wrapper rather than a plain zlib stream.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus a margin leaves room for the whole output, so one deflate call with Z_FINISH
  // completes and total_out is the final length.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  // zlib's input pointer is not const, but deflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = text.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What a test needs from a response: the status, the body text and the Retry-After header, which
// is empty when not sent.
struct Reply {
  int status;
  std::string body;
  std::string retryAfter;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A counter shared by every fixture names the databases i1, i2 and so on, so rows from one
    // test never show up in another.
    static std::atomic<int> next{0};
    const std::string db = "i" + std::to_string(++next);
    auto& e = Engine();
    ASSERT_TRUE(ctrl::EnsureDatabase(ctx_, e.address(), e.user(), e.password(), db, false).ok());
    auto opened = ctrl::Store::Open(ctx_, e.address(), e.user(), e.password(), db, false);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ctrl_ = *opened;
    hub_ = std::make_shared<live::Hub>();
    // The event store is built on the control store's pool, which is why closing that pool makes
    // every write fail in StorageFailuresAnswer502.
    srv_ = Server::New(ctrl_, std::make_shared<store::Store>(ctrl_->Pool()), hub_);
    // Alerts run on detached threads that may outlive this fixture, so the
    // record they write to is shared, not owned by the fixture.
    srv_->Alert = [log = alerts_](const ctrl::Project& p, const ctrl::Issue& i) {
      // Each alert is recorded as project name, issue title and level joined by |.
      std::lock_guard lock(log->mu);
      log->items.push_back(p.Name + "|" + i.Title + "|" + i.Level);
    };
    srv_->Routes(mux_);
    auto project = ctrl_->CreateProject(ctx_, "shop");
    ASSERT_TRUE(project.ok());
    // Every request carries this project's key; KeySources swaps it in or out to test lookups.
    key_ = project->Key;
  }

  Reply Post(const std::string& target, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& method = "POST") {
    // The request runs through the mux in this thread, and Wait blocks until the writer has
    // finished, so the returned reply is complete.
    auto req = http::Request::Parse(method, target);
    EXPECT_TRUE(req.ok());
    for (const auto& [k, v] : headers) req->headers().Set(k, v);
    req->set_body(body);
    req->set_context(ctx_);
    http::ResponseWriter w;
    mux_(w, *req);
    w.Wait();
    return {w.status(), w.body(), w.sent_headers().Get("Retry-After")};
  }
  // Puts the key in the query string, which KeySources shows is checked before any header.
  std::string Q() const { return "?sentry_key=" + key_; }

  std::vector<store::Event> Events() {
    std::vector<store::Event> out;
    // A failed read fails the test, not only the call, and then returns what was gathered.
    EXPECT_TRUE(srv_->Store->RecentEvents(ctx_, key_, 100, &out).ok());
    return out;
  }
  // Returns a copy made under the same lock that alert threads take when they append.
  std::vector<std::string> Alerts() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // alerts run detached
    std::lock_guard lock(alerts_->mu);
    return alerts_->items;
  }

  // Every request and store call in a test shares this 30 s deadline.
  base::Context ctx_ = base::Context().WithTimeout(std::chrono::seconds(30));
  std::shared_ptr<ctrl::Store> ctrl_;
  std::shared_ptr<live::Hub> hub_;
  std::shared_ptr<Server> srv_;
  http::Mux mux_;
  std::string key_;
  struct AlertLog {
    std::mutex mu;
    std::vector<std::string> items;
  };
  std::shared_ptr<AlertLog> alerts_ = std::make_shared<AlertLog>();
};

TEST_F(ServerTest, KeySources) {
  const struct {
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    bool found;
  } cases[] = {
      {"?sentry_key=KEY", {{"X-Sentry-Auth", "Sentry sentry_key=nope"}}, true},
      {"?sentry_key=nope", {{"X-Sentry-Auth", "Sentry sentry_key=KEY"}}, false},
      {"", {{"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=KEY, sentry_client=x"}}, true},
      {"", {{"X-Sentry-Auth", "Sentry sentry_key=nope, sentry_key=KEY"}}, true},
      {"", {{"X-Sentry-Auth", "sentry sentry_key=KEY"}}, false},
      {"", {{"Authorization", "DSN KEY"}}, true},
      {"", {{"Authorization", "Bearer KEY"}}, false},
      {"", {{"X-Sentry-Auth", "Sentry sentry_key=nope"}, {"Authorization", "DSN KEY"}}, false},
      {"", {}, false},
  };
  // KEY in a row stands for the project's real key and is replaced before posting; any other key
  // is unknown. The rows show the lookup order: a key in the query wins over X-Sentry-Auth, which
  // wins over Authorization. The Sentry scheme word must keep its case, a right sentry_key after a
  // wrong one in the header is still found, and Authorization counts only with the DSN scheme.
  for (const auto& c : cases) {
    std::string query = c.query;
    if (auto p = query.find("KEY"); p != std::string::npos) query.replace(p, 3, key_);
    auto headers = c.headers;
    for (auto& [k, v] : headers) {
      if (auto p = v.find("KEY"); p != std::string::npos) v.replace(p, 3, key_);
    }
    // The path's project number 999 does not stop a good key from being found, and an empty
    // envelope with a good key is taken.
    Reply r = Post("/api/999/envelope/" + query, "", headers);
    if (c.found) {
      EXPECT_EQ(r.status, 200) << query;
    } else {
      // Every refusal gives the same 401 text, whether the key was wrong or missing.
      EXPECT_EQ(r.status, 401) << query;
      EXPECT_EQ(r.body, "unknown or missing DSN key\n");
    }
  }
}

TEST_F(ServerTest, RoutesAndEncodings) {
  // A GET to the log endpoint is refused with 405, while a store path with an extra segment still
  // reaches the store handler.
  EXPECT_EQ(Post("/ingest/logs" + Q(), "{}", {}, "GET").status, 405);
  EXPECT_EQ(Post("/api/1/store/deeper" + Q(), "{}").status, 200);
  const std::string envelope = "{}\n{\"type\":\"event\"}\n{\"message\":\"zipped\"}\n";
  const struct {
    std::string encoding, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GZIP", gzip(envelope), 200, "{\"accepted\":1}\n"},
      {"identity", envelope, 200, "{\"accepted\":1}\n"},
      {"br", envelope, 400, "bad content-encoding\n"},
      {"x-gzip", gzip(envelope), 400, "bad content-encoding\n"},
      {"gzip, identity", gzip(envelope), 400, "bad content-encoding\n"},
      {"deflate", envelope, 400, "bad content-encoding\n"},
      {"gzip", gzip(envelope).substr(0, 20), 400, "read error\n"},
  };
  for (const auto& c : cases) {
    // Content-Encoding is compared without regard to case, so GZIP and identity pass, but br,
    // deflate, x-gzip or a list of encodings gives 400. A gzip stream cut to 20 bytes fails while
    // being read, answering read error; a good one decodes and its single event is accepted.
    Reply r = Post("/api/1/envelope/" + Q(), c.body, {{"Content-Encoding", c.encoding}});
    EXPECT_EQ(r.status, c.status) << c.encoding;
    EXPECT_EQ(r.body, c.reply) << c.encoding;
  }
}

TEST_F(ServerTest, RateLimitRefusesBeforeReading) {
  auto p = ctrl_->ProjectByKey(key_);
  // After this update the project takes two requests and refuses the third, even though they go to
  // different endpoints, so all endpoints count against one limit for the project.
  ASSERT_TRUE(ctrl_->UpdateProject(ctx_, p->XID, 30, 2).ok());
  EXPECT_EQ(Post("/api/1/envelope/" + Q(), "").status, 200);
  EXPECT_EQ(Post("/ingest/logs" + Q(), "{}").status, 200);
  // The br encoding would otherwise give 400, so the 429 shows the limit is checked before the
  // body is read or decoded.
  Reply refused = Post("/api/1/store/" + Q(), "{}", {{"Content-Encoding", "br"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "rate limited\n");
  // Retry-After is 60, the length of the fixed window shown in the KeyLimiter test.
  EXPECT_EQ(refused.retryAfter, "60");
}

TEST_F(ServerTest, StoreEndpoint) {
  const struct {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"event_id":"abc","message":"User 4711 not found","timestamp":1700000000.5})", 200, "{\"id\":\"abc\"}\n"},
      {R"({"message":"no id"} trailing)", 200, "{\"id\":\"\"}\n"},
      {R"({"tags":[["a","b"]]})", 400, "bad event\n"},
      {R"({"level":3})", 400, "bad event\n"},
      {R"({"message":"cut)", 400, "bad event\n"},
      {"", 400, "bad event\n"},
  };
  for (const auto& c : cases) {
    // An event is taken even with trailing text or no event_id, and the reply echoes the id or an
    // empty one. A member of the wrong type, cut-off JSON or an empty body answers bad event.
    Reply r = Post("/api/7/store/" + Q(), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  // events[1] is the event with the explicit timestamp: 1700000000.5 s is stored as 1700000000500
  // ms. Its fingerprint matches the message fingerprint from the fingerprint tests, and the
  // missing level, SDK, tags and exception take the defaults error, unknown, null and values null.
  EXPECT_EQ(events[1].TS, 1700000000500);
  EXPECT_EQ(events[1].Fingerprint, "d23e526e6ccf517e");
  EXPECT_EQ(events[1].Level, "error");
  EXPECT_EQ(events[1].SDK, "unknown");
  EXPECT_EQ(events[1].Tags, "null");
  EXPECT_EQ(events[1].Exception, R"({"values":null})");
}

TEST_F(ServerTest, EnvelopeItems) {
  const struct {
    std::string body;
    std::string reply;
  } cases[] = {
      {"", ""},
      {"{}", "{\"accepted\":0}\n"},
      {"{}\n{\"type\":\"attachment\"}\nraw bytes\n{\"type\":\"event\"}\n{\"message\":\"one\"}\n", "{\"accepted\":1}\n"},
      {"{}\n{\"type\":\"event\"}\nnot json\n{\"type\":\"event\"}\n{\"message\":\"two\"}\n", "{\"accepted\":1}\n"},
      {"{}\r\nnot a header\r\n{\"message\":\"x\"}\r\n{\"type\":\"event\"}\r\n{\"message\":\"three\"}", "{\"accepted\":1}\n"},
      {"{}\n{\"type\":\"event\"}", "{\"accepted\":0}\n"},  // a header without payload
      {"{}\n{\"type\":\"Event\"}\n{\"message\":\"case\"}\n", "{\"accepted\":0}\n"},
      {"{}\n{\"type\":\"session\"}\n{\"status\":\"ok\"}\n", "{\"accepted\":1}\n"},
  };
  for (const auto& c : cases) {
    // Each item is a header line followed by a payload line. An attachment or a header that is not
    // JSON is skipped together with its payload, and an event whose payload is not JSON is not
    // counted while the next event is. CR LF endings and a last line without a newline are read,
    // and a header with no payload line or a type in other case counts nothing. A session counts
    // as accepted.
    Reply r = Post("/api/1/envelope/" + Q(), c.body);
    // Every envelope answers 200, even the empty one, whose reply body is empty rather than a
    // count.
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The stored events are one, two and three; the session item stores no event.
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(ServerTest, AcceptStoresGroupsPublishesAndAlertsOnce) {
  auto sub = hub_->Subscribe(key_);
  const std::string event =
      R"({"environment":"prod","breadcrumbs":null,"user": {"id": "1"},"timestamp":"2024-05-01T10:00:00.250Z",)"
      R"("exception":{"values":[{"type":"ValueError","value":"bad input","stacktrace":{"frames":[)"
      R"({"module":"app.models","function":"load","in_app":true,"lineno":3},)"
      R"({"module":"lib.db","function":"query","in_app":false},{"module":"app.views","function":"index"}]}}]}})";
  // The same event is posted twice, which must give two stored events but only one issue and one
  // alert.
  ASSERT_EQ(Post("/api/1/store/" + Q(), event).status, 200);
  ASSERT_EQ(Post("/api/1/store/" + Q(), event).status, 200);

  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  // The timestamp string with milliseconds becomes 1714557600250, as in the ParseWhen table.
  EXPECT_EQ(events[0].TS, 1714557600250);
  // The stored message is the exception title, null breadcrumbs are stored empty, the user keeps
  // its raw text and the re-encoded exception has no lineno.
  EXPECT_EQ(events[0].Message, "ValueError: bad input");
  EXPECT_EQ(events[0].Fingerprint, hash("ValueError|app.views.index|app.models.load"));
  EXPECT_EQ(events[0].Crumbs, "");
  EXPECT_EQ(events[0].User, R"({"id": "1"})");
  EXPECT_EQ(events[0].Exception.find("lineno"), std::string::npos);

  // Two events with one fingerprint raise a single alert, and the level defaults to error.
  EXPECT_EQ(Alerts(), std::vector<std::string>{"shop|ValueError: bad input|error"});
  // Issue updates are flushed before reading, so the read sees both hits and the culprit from the
  // innermost in-app frame.
  ctrl_->FlushIssues(ctx_);
  auto issues = ctrl_->Issues(ctx_, "shop");
  ASSERT_TRUE(issues.ok());
  ASSERT_EQ(issues->size(), 1u);
  EXPECT_EQ((*issues)[0].Hits, 2);
  EXPECT_EQ((*issues)[0].Culprit, "app.views in index");
  EXPECT_EQ((*issues)[0].Envs, "prod");

  auto msg = sub.queue->TryPop();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->Kind, "event");
  // The hub carried the event under this project's key, encoded exactly like the stored event.
  EXPECT_EQ(*msg->JSON, *base::EncodeJson(events[0]));
  sub.cancel();
}

TEST_F(ServerTest, TransactionsAndSessions) {
  const std::string body =
      "{\"event_id\":\"x\"}\n"
      "{\"type\":\"transaction\"}\n"
      R"({"transaction":"GET /","start_timestamp":1700000000.0,"timestamp":1700000000.25,"contexts":{"trace":{"op":"http","status":"ok","trace_id":"t1"}}})" "\n"
      "{\"type\":\"transaction\"}\n"
      R"({"start_timestamp":1700000001.0,"timestamp":1700000000.0,"spans":null})" "\n"
      "{\"type\":\"transaction\"}\n"  // nanoseconds of the duration overflow 64 bits
      R"({"transaction":"far","start_timestamp":1700000002,"timestamp":9100000000000000})" "\n"
      "{\"type\":\"session\"}\n"
      R"({"status":"exited","errors":2,"started":"2024-05-01T10:00:00Z","attrs":{"release":"1.0","environment":"prod"}})" "\n"
      "{\"type\":\"session\"}\n"
      R"({"status":"crashed","errors":0,"started":"2024-05-01T10:00:00Z"})" "\n"
      "{\"type\":\"sessions\"}\n"
      R"({"aggregates":[{"started":"2024-05-01T11:00:00Z","exited":5,"errored":1,"crashed":0},{"started":"2024-05-01T12:00:00Z"}],"attrs":{"release":"2.0"}})" "\n";
  // Six items are accepted: three transactions, two single sessions and one sessions item with
  // aggregates.
  EXPECT_EQ(Post("/api/1/envelope/" + Q(), body).body, "{\"accepted\":6}\n");

  std::vector<store::Transaction> txs;
  ASSERT_TRUE(srv_->Store->RecentTransactions(ctx_, key_, 10, &txs).ok());
  ASSERT_EQ(txs.size(), 3u);
  // The far transaction comes first. Its duration is worked in milliseconds, (9100000000000000 -
  // 1700000002) * 1000, which fits an int64 where nanoseconds would not.
  EXPECT_EQ(txs[0].Name, "far");
  EXPECT_EQ(txs[0].DurationMS, (9100000000000000 - 1700000002) * 1000);
  txs.erase(txs.begin());
  // A missing name becomes (unnamed), and an end before the start gives a duration of 0 rather
  // than a negative one.
  EXPECT_EQ(txs[0].Name, "(unnamed)");
  EXPECT_EQ(txs[0].DurationMS, 0);
  // A start of 1700000000.0 s is stored as TS 1700000000000 ms, and the 0.25 s gap becomes 250 ms;
  // op, status and trace id come from contexts.trace.
  EXPECT_EQ(txs[1].TS, 1700000000000);
  EXPECT_EQ(txs[1].DurationMS, 250);
  EXPECT_EQ(txs[1].Op + "|" + txs[1].Status + "|" + txs[1].TraceID, "http|ok|t1");

  std::vector<store::Session> sessions;
  ASSERT_TRUE(srv_->Store->RecentSessions(ctx_, key_, 10, &sessions).ok());
  std::vector<std::string> got;
  for (const auto& s : sessions) got.push_back(std::to_string(s.TS) + " " + s.Status + " " + std::to_string(s.Count) + " " + s.Release);
  // Rows are sorted because only the set is checked. An exited session with 2 errors is stored as
  // one errored, and a crashed session without attrs has an empty release. The first aggregate
  // gives exited 5 and errored 1, while its zero crashed count and the empty second aggregate add
  // no rows. 1714561200000 is 3600000 ms after 1714557600000.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1714557600000 crashed 1 ", "1714557600000 errored 1 1.0",
                                           "1714561200000 errored 1 2.0", "1714561200000 exited 5 2.0"}));
}

TEST_F(ServerTest, LogBatches) {
  auto sub = hub_->Subscribe(key_);
  const int64_t before = base::NowMillis();
  // The batch's environment and release fill lines that lack them, and a line's own environment
  // overrides the batch's.
  Reply r = Post("/ingest/logs" + Q(),
                 R"({"environment":"prod","release":"1.0","lines":[
                    {"message":"a","fields":{"a": 1}},
                    {"ts":1700000000,"level":"WARN","environment":"staging","service":"api","trace_id":"t"}]})");
  EXPECT_EQ(r.body, "{\"accepted\":2}\n");
  // A fractional ts rejects the whole batch.
  EXPECT_EQ(Post("/ingest/logs" + Q(), R"({"lines":[{"ts":1700000000000.5}]})").body, "bad batch\n");
  // A batch with no lines is still a valid request that accepts nothing.
  EXPECT_EQ(Post("/ingest/logs" + Q(), R"({})").body, "{\"accepted\":0}\n");

  std::vector<store::LogLine> lines;
  ASSERT_TRUE(srv_->Store->RecentLogs(ctx_, key_, 10, &lines).ok());
  ASSERT_EQ(lines.size(), 2u);
  // A line without ts gets the current time in milliseconds and the level info, and its fields
  // keep their raw JSON text.
  EXPECT_GE(lines[0].TS, before);
  EXPECT_EQ(lines[0].Level, "info");
  EXPECT_EQ(lines[0].Fields, R"({"a": 1})");
  EXPECT_EQ(lines[0].Env + "|" + lines[0].Rel, "prod|1.0");
  // A given ts is stored unchanged, the level keeps its case, and missing fields become an empty
  // object.
  EXPECT_EQ(lines[1].TS, 1700000000);
  EXPECT_EQ(lines[1].Level, "WARN");
  EXPECT_EQ(lines[1].Fields, "{}");
  EXPECT_EQ(lines[1].Env + "|" + lines[1].Rel, "staging|1.0");

  auto first = sub.queue->TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Kind, "log");
  // Each stored line is published as a log message, with an absent trace_id sent as an empty
  // string.
  EXPECT_NE(first->JSON->find("\"trace_id\":\"\""), std::string::npos);
  EXPECT_TRUE(sub.queue->TryPop().has_value());
  sub.cancel();
}

TEST_F(ServerTest, StorageFailuresAnswer502) {
  // Closing the pool shared by both stores makes every write fail for the rest of this test.
  ctrl_->Pool()->Close();
  EXPECT_EQ(Post("/api/1/store/" + Q(), "{}").status, 502);
  EXPECT_EQ(Post("/ingest/logs" + Q(), R"({"lines":[{"message":"x"}]})").status, 502);
  // Every item type the engine stores: never a 200 for what it did not take.
  for (const char* item : {"{\"type\":\"event\"}\n{}\n",
                           "{\"type\":\"transaction\"}\n{\"transaction\":\"t\"}\n",
                           "{\"type\":\"session\"}\n{\"status\":\"crashed\"}\n",
                           "{\"type\":\"sessions\"}\n{\"aggregates\":[{\"crashed\":1}]}\n",
                           "{\"type\":\"event\"}\nnot json\n{\"type\":\"event\"}\n{}\n"}) {
    // Each envelope holds one item that would be stored, in the last case after an unreadable
    // event, and every one must answer 502.
    EXPECT_EQ(Post("/api/1/envelope/" + Q(), std::string("{}\n") + item).status, 502) << item;
  }
  // Nothing to store: the envelope is still taken.
  EXPECT_EQ(Post("/api/1/envelope/" + Q(), "{}\n{\"type\":\"session\"}\n{\"status\":\"ok\"}\n").body,
            "{\"accepted\":1}\n");
}

}  // namespace
}  // namespace zavro::ingest
