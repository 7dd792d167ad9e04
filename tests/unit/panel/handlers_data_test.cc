// The console's data handlers against a real engine: data written through
// the stores, answers read through request/response recorders.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/base/json.h"
#include "internal/panel/dsn.h"
#include "internal/panel/server.h"
#include "tests/unit/ctrl/engine_env.h"

namespace zavro::panel {
namespace {

using Member = void (Server::*)(http::ResponseWriter&, http::Request&, const identity&);

// What a handler answered: status, raw body and, when the body is JSON, its parsed value.
struct Reply {
  int status = 0;
  std::string body;
  base::JsonValue json;

  // Missing keys yield a shared null value instead of a null pointer, so chained lookups on absent
  // members stay defined.
  const base::JsonValue& at(std::string_view key) const {
    static const base::JsonValue kNull;
    const base::JsonValue* v = json.Find(key);
    return v != nullptr ? *v : kNull;
  }
};

// Transaction row with op "http" and status "ok" fixed; name, release, environment and duration
// come from the arguments.
store::Transaction TxRow(int64_t ts, std::string name, std::string rel, std::string env, int64_t ms = 0) {
  store::Transaction t;
  t.TS = ts;
  t.Name = std::move(name);
  t.Op = "http";
  t.DurationMS = ms;
  t.Status = "ok";
  t.Release = std::move(rel);
  t.Env = std::move(env);
  return t;
}

// Session row carrying only a time, status, count, release and environment.
store::Session SessionRow(int64_t ts, std::string status, int64_t count, std::string rel, std::string env) {
  store::Session s;
  s.TS = ts;
  s.Status = std::move(status);
  s.Count = count;
  s.Release = std::move(rel);
  s.Env = std::move(env);
  return s;
}

// Event row with only a time, release and environment set.
store::Event EventRow(int64_t ts, std::string rel, std::string env) {
  store::Event e;
  e.TS = ts;
  e.Release = std::move(rel);
  e.Environment = std::move(env);
  return e;
}

// Returns -1 when the value is not an integer, so a missing number fails comparisons rather than
// crashing.
int64_t Int(const base::JsonValue& v) { return v.AsInt64().ok() ? *v.AsInt64() : -1; }

// Wires a Server straight to the engine: the control store, a data store on the same connection
// pool and a live hub, with no HTTP listener in between.
class DataTest : public ctrl::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_NE(store_, nullptr);
    srv_.Ctrl = store_;
    srv_.Store = std::make_shared<store::Store>(store_->Pool());
    srv_.Live = std::make_shared<live::Hub>();
    srv_.PanelURL = "http://zavro.test:9071";
    srv_.IngestListen = "0.0.0.0:9070";
  }

  Reply Call(Member h, const std::string& target, const std::map<std::string, std::string>& path = {},
             const std::string& method = "GET", const std::string& body = "") {
    // Parses the target, then sets path values by hand as a router would, and calls the handler
    // directly with an admin identity.
    auto req = http::Request::Parse(method, target);
    EXPECT_TRUE(req.ok());
    for (const auto& [k, v] : path) req->SetPathValue(k, v);
    req->set_body(body);
    // A fixed Host header, which the DSN falls back to when PanelURL is empty.
    req->headers().Set("Host", "console.local:9071");
    http::ResponseWriter w;
    (srv_.*h)(w, *req, identity{"a@b.c", "admin"});
    Reply r{w.status(), w.body(), {}};
    // A body that is not JSON leaves json empty, so at() then finds nothing.
    if (auto parsed = base::ParseJsonValue(r.body); parsed.ok()) r.json = std::move(*parsed);
    return r;
  }

  ctrl::Project Project(const std::string& name) {
    auto p = store_->CreateProject(ctx_, name);
    EXPECT_TRUE(p.ok()) << p.error().message();
    // Returns an empty project when creation fails, after the failure has been reported.
    return p.ok() ? *p : ctrl::Project{};
  }

  void Issue(const std::string& project, const std::string& fp, const std::string& env, int64_t at) {
    // Creates or updates an issue titled "title <fp>" at level error, last seen at the given time.
    auto up = store_->UpsertIssue(ctx_, project, fp, "title " + fp, "error", "", env, at);
    ASSERT_TRUE(up.ok()) << up.error().message();
  }

  void Log(const ctrl::Project& p, int64_t ts, const std::string& level, const std::string& message,
           const std::string& service = "api", const std::string& env = "prod", const std::string& rel = "") {
    store::LogLine line;
    line.TS = ts;
    line.Level = level;
    line.Message = message;
    line.Fields = "{}";
    line.Service = service;
    line.Env = env;
    line.Rel = rel;
    // Lines go through the data store under the project key, as ingestion would write them.
    auto st = srv_.Store->InsertLog(ctx_, p.Key, line);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // The "ts" of every row of a logs page.
  static std::vector<int64_t> Times(const Reply& r) {
    std::vector<int64_t> out;
    // Expects every row to carry "ts"; a row without it would dereference a null pointer.
    for (const auto& row : r.at("rows").items()) out.push_back(Int(*row.Find("ts")));
    return out;
  }

  Server srv_;
  // Captured once per fixture, so all relative timestamps within a test share one base.
  const int64_t now_ = store::NowMillis();
};

TEST_F(DataTest, ProjectsCreateListPatchDelete) {
  Reply empty = Call(&Server::handleProjects, "/api/projects");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  // The create body must name the project; an empty object is refused with this exact error.
  EXPECT_EQ(Call(&Server::handleProjectCreate, "/api/projects", {}, "POST", "{}").body,
            R"({"error":"name required"})");
  Reply created = Call(&Server::handleProjectCreate, "/api/projects", {}, "POST", R"({"name":"web"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const base::JsonValue& project = created.at("project");
  std::string key = project.Find("key")->text();
  std::string id = project.Find("id")->text();
  // The DSN is returned beside the project, not inside it, and is built from the key plus
  // PanelURL's host and the ingest port.
  EXPECT_EQ(project.Find("dsn"), nullptr);
  EXPECT_TRUE(created.at("dsn").text().starts_with("http://" + key + "@zavro.test:9070/"));
  // The key "Name" still reaches the name field, so the duplicate is detected and the store's
  // error text is passed through.
  EXPECT_EQ(Call(&Server::handleProjectCreate, "/api/projects", {}, "POST", R"({"Name":"web"})").body,
            R"({"error":"ctrl: project web exists"})");

  EXPECT_EQ(Call(&Server::handleProjectPatch, "/api/projects/" + id, {{"id", id}}, "PATCH",
                 R"({"rate_limit":5})").status,
            200);
  EXPECT_EQ(Call(&Server::handleProjectPatch, "/api/projects/" + id, {{"id", id}}, "PATCH",
                 R"({"retention_days":14})").body,
            "{\"ok\":true}\n");
  // Without a public URL the DSN names the host the console was reached on.
  srv_.PanelURL = "";
  Reply listed = Call(&Server::handleProjects, "/api/projects");
  ASSERT_EQ(listed.json.items().size(), 1u);
  const base::JsonValue& row = listed.json.items()[0];
  EXPECT_EQ(Int(*row.Find("retention_days")), 14);
  EXPECT_EQ(Int(*row.Find("rate_limit")), 0);
  EXPECT_EQ(row.Find("dsn")->text(), "http://" + key + "@console.local:9070/" + dsnProjectID(id));

  EXPECT_EQ(Call(&Server::handleProjectDelete, "/api/projects/" + id, {{"id", id}}, "DELETE").status, 200);
  EXPECT_EQ(Call(&Server::handleProjects, "/api/projects").body, "[]\n");
}

// Issue pages follow a (last seen, id) cursor, so rows that share a timestamp are not lost or
// repeated at a page boundary.
TEST_F(DataTest, IssuePagesKeepTiesAcrossTheBoundary) {
  Project("web");
  Project("api");
  // Newest first: a(now), b and c tied, d, and one of "api".
  Issue("web", "a", "prod", now_ - 1000);
  Issue("web", "b", "prod", now_ - 2000);
  Issue("web", "c", "", now_ - 2000);
  Issue("web", "d", "staging", now_ - 3000);
  Issue("api", "e", "prod", now_ - 4000);

  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  while (true) {
    // With limit 2 and five issues, the pages hold 2, 2 and 1 rows, so three pages in all, with b
    // and c possibly split between the first two.
    Reply page = Call(&Server::handleIssuesMulti, "/api/issues?limit=2" + cursor);
    ASSERT_EQ(page.status, 200);
    // total counts all matching issues, not just those on the page or after the cursor.
    EXPECT_EQ(Int(page.at("total")), 5);
    for (const auto& row : page.at("rows").items()) seen.push_back(row.Find("fingerprint")->text());
    ++pages;
    // The last page leaves out both cursor fields together.
    if (page.json.Find("next_seen") == nullptr) {
      EXPECT_EQ(page.json.Find("next_id"), nullptr);
      break;
    }
    cursor = "&before_seen=" + std::to_string(Int(page.at("next_seen"))) + "&before_id=" + page.at("next_id").text();
    // Guards against a cursor that never ends the loop.
    ASSERT_LT(pages, 5);
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 5u);
  EXPECT_EQ(seen[0], "a");
  EXPECT_EQ(std::set<std::string>({seen[1], seen[2]}), (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(seen[3], "d");

  struct Case {
    std::string query;
    std::vector<std::string> want;
    int64_t total;
  } cases[] = {
      {"before_seen=1", {}, 5},  // beyond every row
      {"before_seen=-5&limit=0&hours=abc", {"a", "b", "c", "d", "e"}, 5},
      {"projects=nothing", {}, 0},
      {"projects=%20web%20,%20api", {"a", "b", "c", "d", "e"}, 5},
      {"projects=api", {"e"}, 1},
      {"envs=prod,", {"a", "b", "c", "e"}, 4},
      {"envs=staging", {"d"}, 1},
      {"status=resolved", {}, 0},
  };
  for (const Case& c : cases) {
    Reply r = Call(&Server::handleIssuesMulti, "/api/issues?" + c.query);
    std::vector<std::string> got;
    for (const auto& row : r.at("rows").items()) got.push_back(row.Find("fingerprint")->text());
    // Sorted because the order of tied rows is not fixed.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.query;
    EXPECT_EQ(Int(r.at("total")), c.total) << c.query;
    EXPECT_TRUE(r.at("rows").is_array()) << c.query;
  }
}

TEST_F(DataTest, IssuesOfOneProjectEventsAndStatus) {
  Project("web");
  Issue("web", "a", "prod", now_);
  // An unknown project gives an empty issue list but a 404 for events, which need the project to
  // exist.
  EXPECT_EQ(Call(&Server::handleIssues, "/x", {{"name", "ghost"}}).body, "[]\n");
  EXPECT_EQ(Call(&Server::handleIssueEvents, "/x", {{"name", "ghost"}, {"fp", "a"}}).status, 404);
  EXPECT_EQ(Call(&Server::handleIssueEvents, "/x", {{"name", "web"}, {"fp", "a"}}).body, "[]\n");

  Reply list = Call(&Server::handleIssues, "/x", {{"name", "web"}});
  ASSERT_EQ(list.json.items().size(), 1u);
  const std::string id = list.json.items()[0].Find("id")->text();
  // The single-project list leaves out project_name, which the multi-project lists include.
  EXPECT_EQ(list.json.items()[0].Find("project_name"), nullptr);
  // "closed" is not an accepted status, so the patch is refused with 400.
  Reply bad = Call(&Server::handleIssuePatch, "/x", {{"id", id}}, "PATCH", R"({"Status":"closed"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Call(&Server::handleIssuePatch, "/x", {{"id", id}}, "PATCH", R"({"status":"resolved"})").status, 200);
  EXPECT_EQ(Call(&Server::handleIssues, "/x?status=open", {{"name", "web"}}).body, "[]\n");
  EXPECT_EQ(Call(&Server::handleIssues, "/x?status=resolved", {{"name", "web"}}).json.items().size(), 1u);
}

TEST_F(DataTest, EnvironmentsFromEveryTable) {
  ctrl::Project web = Project("web");
  ctrl::Project api = Project("api");
  Log(web, now_, "info", "m", "svc", "logs-env");
  ASSERT_TRUE(srv_.Store->InsertTransaction(ctx_, web.Key, TxRow(now_, "t", "", "tx-env")).ok());
  ASSERT_TRUE(srv_.Store->InsertSession(ctx_, web.Key, SessionRow(now_, "ok", 1, "", "s-env")).ok());
  ASSERT_TRUE(srv_.Store->InsertEvent(ctx_, api.Key, EventRow(now_, "", "ev-env")).ok());
  Issue("web", "a", "issue-env", now_);
  // Environments are merged from logs, transactions, sessions, events and issues, sorted and
  // without repeats.
  EXPECT_EQ(Call(&Server::handleEnvironments, "/api/environments").body,
            R"(["ev-env","issue-env","logs-env","s-env","tx-env"])" "\n");
  EXPECT_EQ(Call(&Server::handleEnvironments, "/api/environments?projects=api").body, R"(["ev-env"])" "\n");
  EXPECT_EQ(Call(&Server::handleEnvironments, "/api/environments?projects=none").body, "[]\n");
}

TEST_F(DataTest, LogSearchPagesAndFilters) {
  ctrl::Project web = Project("web");
  ctrl::Project api = Project("api");
  const int64_t t0 = now_ - 100000;
  for (int i = 0; i < 5; ++i) Log(web, t0 + i * 1000, "info", "web line " + std::to_string(i));
  // This error line's message contains "TIMEOUT"; the warn line below has "timeout" only in its
  // service name.
  Log(api, t0 + 2500, "error", "Request TIMEOUT", "gateway");
  Log(api, t0 + 3500, "warn", "slow", "timeout-checker", "dev");

  // Newest first across projects; a full page carries its last ts.
  Reply first = Call(&Server::handleLogsMulti, "/api/logs?limit=3");
  EXPECT_EQ(Times(first), (std::vector<int64_t>{t0 + 4000, t0 + 3500, t0 + 3000}));
  EXPECT_EQ(first.at("rows").items()[1].Find("project_name")->text(), "api");
  ASSERT_EQ(Int(first.at("next_before")), t0 + 3000);
  // before is exclusive: the page starts below t0 + 3000 and reaches across both projects.
  Reply second = Call(&Server::handleLogsMulti, "/api/logs?limit=3&before=" + std::to_string(t0 + 3000));
  EXPECT_EQ(Times(second), (std::vector<int64_t>{t0 + 2500, t0 + 2000, t0 + 1000}));
  Reply last = Call(&Server::handleLogsMulti, "/api/logs?limit=3&before=" + std::to_string(t0 + 1000));
  EXPECT_EQ(Times(last), (std::vector<int64_t>{t0}));
  // A page shorter than the limit carries no next_before.
  EXPECT_EQ(last.json.Find("next_before"), nullptr);

  struct Case {
    std::string query;
    std::vector<int64_t> want;
  } cases[] = {
      {"q=Timeout", {t0 + 3500, t0 + 2500}},  // message or service, any case
      {"dir=asc&limit=2&before=1", {t0, t0 + 1000}},
      {"dir=ASC&limit=2", {t0 + 4000, t0 + 3500}},
      {"levels=error,warn", {t0 + 3500, t0 + 2500}},
      {"envs=dev", {t0 + 3500}},
      {"service=%20gateway%20", {t0 + 2500}},
      {"projects=api&releases=,", {t0 + 3500, t0 + 2500}},
      {"before=1", {}},  // at or below from
      {"from=" + std::to_string(t0 + 1000) + "&to=" + std::to_string(t0 + 2000), {t0 + 2000, t0 + 1000}},
  };
  for (const Case& c : cases) {
    // hours=1 is prepended to every case, which still covers all the lines at t0 and later.
    Reply r = Call(&Server::handleLogsMulti, "/api/logs?hours=1&" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(Times(r), c.want) << c.query;
    EXPECT_TRUE(r.at("rows").is_array()) << c.query;
    if (c.query.starts_with("dir=asc") || c.query == "before=1") {
      EXPECT_EQ(r.json.Find("next_before"), nullptr) << c.query;
    }
  }

  // The environment filter empties a full fetch: the page is short but
  // points below the oldest line fetched.
  Reply filtered = Call(&Server::handleLogsMulti, "/api/logs?projects=web&envs=dev&limit=2");
  EXPECT_EQ(Times(filtered), std::vector<int64_t>{});
  EXPECT_EQ(Int(filtered.at("next_before")), t0 + 3000);
}

TEST_F(DataTest, LogsOfOneProject) {
  ctrl::Project web = Project("web");
  // Unlike the issues list, an unknown project here is reported as an error rather than an empty
  // list.
  EXPECT_EQ(Call(&Server::handleLogs, "/x", {{"name", "ghost"}}).body, R"({"error":"no such project"})");
  EXPECT_EQ(Call(&Server::handleLogs, "/x", {{"name", "web"}}).body, "[]\n");
  Log(web, now_, "info", "hello <b>");
  Reply r = Call(&Server::handleLogs, "/x", {{"name", "web"}});
  ASSERT_EQ(r.json.items().size(), 1u);
  EXPECT_NE(r.body.find(R"("message":"hello \u003cb\u003e")"), std::string::npos) << r.body;
  EXPECT_EQ(r.json.items()[0].Find("trace_id")->text(), "");
}

TEST_F(DataTest, LogOverviewFacetsIgnoreTheirOwnFilter) {
  ctrl::Project web = Project("web");
  // from is rounded down to a 30-minute boundary, so buckets line up with the inserted times.
  const int64_t from = 1'700'000'000'000 - 1'700'000'000'000 % 1800000;
  const int64_t to = from + 86400000;
  Log(web, from + 10, "error", "boom", "api", "prod", "1.0");
  Log(web, from + 20, "info", "ok", "api", "prod", "1.0");
  Log(web, from + 1800000, "error", "boom", "api", "prod", "2.0");
  Log(web, from + 1800001, "error", "boom", "api", "dev", "2.0");
  ASSERT_TRUE(srv_.Store->InsertTransaction(ctx_, web.Key, TxRow(from + 5, "t", "3.0", "prod")).ok());
  ASSERT_TRUE(srv_.Store->InsertSession(ctx_, web.Key, SessionRow(from + 5, "ok", 1, "4.0", "prod")).ok());
  ASSERT_TRUE(srv_.Store->InsertEvent(ctx_, web.Key, EventRow(from + 5, "5.0", "dev")).ok());

  const std::string window = "from=" + std::to_string(from) + "&to=" + std::to_string(to);
  // Each facet ignores its own filter: levels are counted under env and release only, releases
  // under env and level only, while total applies all three.
  Reply r = Call(&Server::handleLogsOverview, "/api/logs/overview?envs=prod&levels=error&releases=1.0&" + window);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Int(r.at("interval")), 1800000);
  // The window is 24 h in 30-minute buckets: 86,400,000 / 1,800,000 = 48, plus one bucket starting
  // at to, makes 49.
  ASSERT_EQ(r.at("buckets").items().size(), 49u);
  EXPECT_EQ(Int(r.at("total")), 1);
  EXPECT_EQ(*base::EncodeJson(r.at("levels")), R"({"error":1,"info":1})");
  // 2.0 counts its prod line; 3.0 and 4.0 are listed from transactions and
  // sessions; 5.0 was only seen in dev.
  EXPECT_EQ(*base::EncodeJson(r.at("releases")), R"({"1.0":1,"2.0":1,"3.0":0,"4.0":0})");
  // The first bucket holds the 1.0 error line; bucket 1 is empty because its lines are release
  // 2.0, which the release filter excludes.
  EXPECT_NE(r.body.find("{\"ts\":" + std::to_string(from) + ",\"levels\":{\"error\":1}}"), std::string::npos);
  EXPECT_EQ(*base::EncodeJson(*r.at("buckets").items()[1].Find("levels")), "{}");

  Reply q = Call(&Server::handleLogsOverview, "/api/logs/overview?q=BOOM&" + window);
  // The text search ignores case: the three "boom" lines match "BOOM".
  EXPECT_EQ(Int(q.at("total")), 3);
}

TEST_F(DataTest, LogOverviewCountsLevelsPerBucketAcrossProjects) {
  ctrl::Project web = Project("web");
  ctrl::Project api = Project("api");
  // from is rounded down to a whole minute; over one hour the interval is 60,000 ms, giving 60 + 1
  // buckets.
  const int64_t from = 1'700'000'000'000 - 1'700'000'000'000 % 60000;
  const int64_t to = from + 3600000;  // 1 h: buckets of one minute
  // Lines alternate between two projects and interleave levels and
  // releases, so consecutive lines rarely share a name.
  const char* levels[] = {"info", "error", "warn", "info"};
  for (int i = 0; i < 40; ++i) {
    // Line i falls in minute i % 4 with level levels[i % 4], so each of the first four buckets
    // holds 10 lines of one level; i % 5 == 0 gives an empty release (8 lines) and i % 3 == 0 the
    // service "Worker" (14 lines).
    Log(i % 2 ? web : api, from + (i % 4) * 60000 + i, levels[i % 4], "m", i % 3 ? "api" : "Worker", "prod",
        i % 5 ? "1.0" : "");
  }
  const std::string window = "from=" + std::to_string(from) + "&to=" + std::to_string(to);
  Reply r = Call(&Server::handleLogsOverview, "/api/logs/overview?" + window);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Int(r.at("total")), 40);
  EXPECT_EQ(*base::EncodeJson(r.at("levels")), R"({"error":10,"info":20,"warn":10})");
  EXPECT_EQ(*base::EncodeJson(r.at("releases")), R"({"":8,"1.0":32})");
  ASSERT_EQ(r.at("buckets").items().size(), 61u);
  const char* want[] = {R"({"info":10})", R"({"error":10})", R"({"warn":10})", R"({"info":10})", "{}"};
  for (size_t b = 0; b < std::size(want); ++b) {
    EXPECT_EQ(*base::EncodeJson(*r.at("buckets").items()[b].Find("levels")), want[b]) << b;
  }
  // The text search folds case over the service too, and the service filter
  // is exact.
  EXPECT_EQ(Int(Call(&Server::handleLogsOverview, "/api/logs/overview?q=worKER&" + window).at("total")), 14);
  // The service filter is exact and case-sensitive, so "worker" matches none of the "Worker"
  // lines.
  EXPECT_EQ(Int(Call(&Server::handleLogsOverview, "/api/logs/overview?service=worker&" + window).at("total")), 0);
}

TEST_F(DataTest, TailStreamsOneProjectAndLeavesTheHub) {
  ctrl::Project web = Project("web");
  ctrl::Project api = Project("api");
  // An unknown project is refused before any stream is opened.
  EXPECT_EQ(Call(&Server::handleTail, "/x", {{"name", "ghost"}}).status, 404);

  auto req = http::Request::Parse("GET", "/api/projects/web/tail");
  req->SetPathValue("name", "web");
  http::ResponseWriter w;
  // A successful tail opens an event stream and subscribes one project to the hub.
  srv_.handleTail(w, *req, identity{});
  ASSERT_NE(w.stream(), nullptr);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.sent_headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(srv_.Live->ProjectCount(), 1u);

  auto json = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  srv_.Live->Publish(web.Key, live::Msg{"log", json(R"({"ts":1,"message":"hi"})")});
  srv_.Live->Publish(api.Key, live::Msg{"log", json(R"({"ts":2})")});
  srv_.Live->Publish(web.Key, live::Msg{"event", json(R"({"ts":3})")});
  // Only the subscribed project's messages arrive, each framed as an "event:" line and a "data:"
  // line after the initial ": connected" comment.
  EXPECT_EQ(w.stream()->recorded(),
            ": connected\n\n"
            "event: log\ndata: {\"ts\":1,\"message\":\"hi\"}\n\n"
            "event: event\ndata: {\"ts\":3}\n\n");

  w.stream()->Close();  // the client leaves
  // Closing the stream unsubscribes it, and a later publish to that project must not reach it.
  EXPECT_EQ(srv_.Live->ProjectCount(), 0u);
  srv_.Live->Publish(web.Key, live::Msg{"log", json("{}")});
}

TEST_F(DataTest, TransactionsRunsAndReleases) {
  ctrl::Project web = Project("web");
  auto tx = [&](int64_t ago, const std::string& name, int64_t ms, const std::string& env = "prod") {
    ASSERT_TRUE(srv_.Store->InsertTransaction(ctx_, web.Key, TxRow(now_ - ago, name, "", env, ms)).ok());
  };
  tx(1000, "GET /a", 10);
  tx(2000, "GET /a", 30);
  tx(3000, "GET /b", 500, "dev");
  tx(30 * 3600000LL, "GET /old", 5);  // outside 24 h, inside 336 h

  EXPECT_EQ(Call(&Server::handleTransactions, "/x", {{"name", "ghost"}}).status, 404);
  struct Case {
    Member h;
    std::string target;
    std::vector<std::string> names;
  } cases[] = {
      {&Server::handleTransactions, "/x?hours=721", {"GET /b", "GET /a"}},
      {&Server::handleTransactions, "/x?hours=720", {"GET /b", "GET /a", "GET /old"}},
      {&Server::handleTransactionsMulti, "/x?hours=721", {"GET /b", "GET /a", "GET /old"}},
      {&Server::handleTransactionsMulti, "/x?envs=prod&hours=1", {"GET /a"}},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.h, c.target, {{"name", "web"}});
    std::vector<std::string> names;
    for (const auto& g : r.json.items()) names.push_back(g.Find("name")->text());
    EXPECT_EQ(names, c.names) << c.target;
  }
  Reply multi = Call(&Server::handleTransactionsMulti, "/x?envs=prod&hours=1");
  EXPECT_EQ(multi.json.items()[0].Find("project_name")->text(), "web");
  // With durations 10 and 30 ms, p50 reports the lower value, 10.
  EXPECT_EQ(Int(*multi.json.items()[0].Find("p50_ms")), 10);

  EXPECT_EQ(Call(&Server::handleTransactionRuns, "/x", {{"name", "web"}}).body, R"({"error":"tx required"})");
  EXPECT_EQ(Call(&Server::handleTransactionRuns, "/x?tx=nope", {{"name", "web"}}).body, "[]\n");
  EXPECT_EQ(Call(&Server::handleTransactionRuns, "/x?tx=GET%20/a", {{"name", "web"}}).json.items().size(), 2u);
  // The project parameter is not trimmed here, so " web" names no project and gives 404.
  EXPECT_EQ(Call(&Server::handleTransactionRunsMulti, "/x?project=%20web&tx=GET%20/a").status, 404);
  // The environment filter applies to runs: GET /b ran only in dev.
  EXPECT_EQ(Call(&Server::handleTransactionRunsMulti, "/x?project=web&tx=GET%20/b&envs=prod").body, "[]\n");

  // Release health: sessions in 1.0, events only in 2.0.
  for (auto [status, count] : std::vector<std::pair<std::string, int64_t>>{{"exited", 2}, {"crashed", 1}}) {
    ASSERT_TRUE(srv_.Store->InsertSession(ctx_, web.Key, SessionRow(now_ - 5000, status, count, "1.0", "prod")).ok());
  }
  ASSERT_TRUE(srv_.Store->InsertEvent(ctx_, web.Key, EventRow(now_ - 100, "2.0", "prod")).ok());
  // The single-project list holds only the release that has sessions; 2.0, seen only in an event,
  // appears in the multi-project list below.
  Reply single = Call(&Server::handleReleases, "/x", {{"name", "web"}});
  ASSERT_EQ(single.json.items().size(), 1u);
  EXPECT_NE(single.body.find("\"crash_free\":66.66666666666667"), std::string::npos) << single.body;
  Reply across = Call(&Server::handleReleasesMulti, "/x");
  ASSERT_EQ(across.json.items().size(), 2u) << across.body;
  // The multi list is ordered by last seen, and 2.0's event (100 ms ago) is newer than 1.0's
  // sessions (5 s ago).
  EXPECT_EQ(across.json.items()[0].Find("release")->text(), "2.0");  // last seen first
  EXPECT_EQ(Int(*across.json.items()[0].Find("sessions")), 0);
  EXPECT_EQ(across.json.items()[0].Find("project_name")->text(), "web");
  // Every session and event is in prod, so a dev filter leaves no release.
  EXPECT_EQ(Call(&Server::handleReleasesMulti, "/x?envs=dev").body, "[]\n");
}

}  // namespace
}  // namespace zavro::panel
