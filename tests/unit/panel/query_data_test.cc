// Pure parts of the console's data routes: query scope, DSNs, log buckets,
// percentiles and release health.

#include <gtest/gtest.h>

#include "internal/panel/dsn.h"
#include "internal/panel/logs.h"
#include "internal/panel/perf.h"
#include "internal/panel/query.h"

namespace zavro::panel {
namespace {

// Builds a transaction with just the fields the grouping reads.
store::Transaction Tx(int64_t ts, std::string name, std::string op, int64_t ms, std::string status) {
  store::Transaction t;
  t.TS = ts;
  t.Name = std::move(name);
  t.Op = std::move(op);
  t.DurationMS = ms;
  t.Status = std::move(status);
  return t;
}

// Builds a session row with the fields the release tally reads.
store::Session Sess(int64_t ts, std::string status, int64_t count, std::string rel, std::string env) {
  store::Session s;
  s.TS = ts;
  s.Status = std::move(status);
  s.Count = count;
  s.Release = std::move(rel);
  s.Env = std::move(env);
  return s;
}

// A target that fails to parse fails the test and falls back to an empty request.
http::Request Req(const std::string& target) {
  auto r = http::Request::Parse("GET", target);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : http::Request();
}

// Pieces are trimmed and empty ones dropped before they count toward max, so ",,,x" with max 1
// still yields "x". Nine pieces with max 8 keep the first eight.
TEST(SplitCSV, TrimsDropsEmptyAndStopsAtMax) {
  struct Case {
    std::string in;
    size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"", 8, {}},
      {"a,", 8, {"a"}},
      {" a , ,b ", 8, {"a", "b"}},
      {"1,2,3,4,5,6,7,8,9", 8, {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {",,,x", 1, {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitCSV(c.in, c.max), c.want) << c.in;
}

// An absent or all-blank envs parameter means no scope (nullopt). A trailing comma after a real
// value keeps the empty environment as a member.
TEST(EnvScope, SetsAndIssueEnvs) {
  EXPECT_FALSE(selectedEnvs(Req("/x")).has_value());
  EXPECT_FALSE(selectedEnvs(Req("/x?envs=%20%20")).has_value());
  EnvSet prodComma = selectedEnvs(Req("/x?envs=prod,"));
  ASSERT_TRUE(prodComma.has_value());
  EXPECT_EQ(*prodComma, (std::set<std::string, std::less<>>{"", "prod"}));
  EnvSet staging = selectedEnvs(Req("/x?envs=%20staging%20"));

  struct Case {
    const EnvSet* set;
    std::string envs;
    bool want;
  } cases[] = {
      {&prodComma, "", true},           // empty piece is a member
      {&prodComma, "dev", false},
      {&staging, "prod,staging", true},
      {&staging, "prod, staging", false},  // pieces are not trimmed
      {&staging, "Staging", false},
  };
  for (const Case& c : cases) EXPECT_EQ(issueEnvOK(*c.set, c.envs), c.want) << c.envs;
  // With no scope, every environment is admitted.
  EXPECT_TRUE(issueEnvOK(std::nullopt, "anything"));
  EXPECT_TRUE(envOK(std::nullopt, "x"));
  EXPECT_TRUE(envOK(prodComma, ""));
  // An empty environment passes only a set that holds "".
  EXPECT_FALSE(envOK(staging, ""));
}

// Any hours value outside 1..2160, or not wholly numeric, falls back to the given default 336.
// "%2B5" decodes to "+5" and is taken as 5.
TEST(HoursAndWindow, BadValuesFallBack) {
  struct Case {
    std::string query;
    int64_t want;
  } hours[] = {{"", 336}, {"hours=0", 336}, {"hours=2161", 336}, {"hours=abc", 336},
               {"hours=2160", 2160}, {"hours=1", 1}, {"hours=%2B5", 5}, {"hours=5x", 336}};
  for (const Case& c : hours) EXPECT_EQ(hoursParam(Req("/x?" + c.query), 336), c.want) << c.query;

  // When from is not positive, is not below to, or either value is unreadable, the window becomes
  // now minus hours times 3600000 ms, up to now. For example, 336 hours gives from = now -
  // 1209600000.
  const int64_t now = 1'700'000'000'000;
  struct WCase {
    std::string query;
    int64_t from, to;
  } windows[] = {
      {"from=10&to=20", 10, 20},
      {"from=0&to=20", now - 336 * 3600000LL, now},   // from must be positive
      {"from=20&to=20", now - 336 * 3600000LL, now},  // and below to
      {"from=10&to=x&hours=2", now - 2 * 3600000LL, now},
  };
  for (const WCase& c : windows) {
    Window w = parseWindow(Req("/x?" + c.query), now);
    EXPECT_EQ(w.from, c.from) << c.query;
    EXPECT_EQ(w.to, c.to) << c.query;
  }
}

// The scheme and host come from the console URL (https when it has none), the port from the ingest
// listener, the key as the user part and the project number as the path. With no port in the
// ingest address, none is written.
TEST(DSN, HostSchemeAndIngestPort) {
  ctrl::Project p;
  p.XID = "2a";
  p.Key = "KEY";
  struct Case {
    std::string url, ingest, want;
  } cases[] = {
      {"http://10.0.0.5:9071", "0.0.0.0:9070", "http://KEY@10.0.0.5:9070/42"},
      {"https://[fd00::5]:8443", "0.0.0.0:9070", "https://KEY@[fd00::5]:9070/42"},
      {"https://errors.example.com/", "127.0.0.1:9070", "https://KEY@errors.example.com:9070/42"},
      {"errors.example.com", ":9070", "https://KEY@errors.example.com:9070/42"},
      {"http://h.example/zavro", "0.0.0.0:9070", "http://KEY@h.example/zavro:9070/42"},  // path kept
      {"http://h.example", "noport", "http://KEY@h.example/42"},
      {"", "127.0.0.1:9070", "https://KEY@:9070/42"},
      {"http://[::1]:9071", "[::]:7000", "http://KEY@[::1]:7000/42"},
  };
  for (const Case& c : cases) EXPECT_EQ(dsn(c.url, c.ingest, p), c.want) << c.url;
}

// The number reads the XID as lowercase hex and skips other characters ("A1" gives 1, "é2a" gives
// 42), giving 1 when no digit is found. Once the value passes 2^48, the remaining digits are
// ignored, while exactly 2^48 still takes the next digit (2^52).
TEST(DSN, ProjectNumber) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"xyz", "1"},
      {"", "1"},
      {"00ff", "255"},
      {"A1", "1"},
      {"é2a", "42"},
      {"1000000000001", "281474976710657"},        // 2^48 + 1, then it stops
      {"1000000000001fffff", "281474976710657"},
      {"1000000000000", "281474976710656"},        // exactly 2^48 keeps going
      {"10000000000000", "4503599627370496"},
  };
  for (const Case& c : cases) EXPECT_EQ(dsnProjectID(c.id), c.want) << c.id;
}

// niceInterval picks a rounded step that keeps span/step at or under 72, with 1000 ms as the
// smallest. On aligned bounds bucketCount is span/step + 1, e.g. one day at 1800000 gives 48 + 1 =
// 49, and a zero span gives 1.
TEST(LogBuckets, IntervalAndCount) {
  struct Case {
    int64_t span, interval, buckets;
  } cases[] = {
      {86400000, 1800000, 49},
      {14 * 86400000LL, 21600000, 57},
      {3600000, 60000, 61},
      {72000, 1000, 73},
      {0, 1000, 1},
  };
  // Windows that start on a bucket boundary.
  const int64_t from = 1'700'000'000'000 - 1'700'000'000'000 % 604800000;
  for (const Case& c : cases) {
    EXPECT_EQ(niceInterval(c.span, 72), c.interval) << c.span;
    EXPECT_EQ(bucketCount(from, from + c.span, c.interval), c.buckets) << c.span;
  }
  // The step tops out at one week (604800000 ms), however long the span.
  EXPECT_EQ(niceInterval(1000LL * 604800000, 72), 604800000);
  // A window of centuries still gets a bounded number of buckets.
  const int64_t far = 9'000'000'000'000'000'000;
  // The span here is near the int64 limit; only the bound against kMaxBuckets is checked, not a
  // particular step.
  EXPECT_LE(bucketCount(1, far, overviewInterval(1, far)), kMaxBuckets);
  // For one day, overviewInterval gives the same 1800000 as niceInterval with 72.
  EXPECT_EQ(overviewInterval(from, from + 86400000), 1800000);
}

// Nearest rank means the value at position ceil(p/100 * n) of the sorted list, and 0 for an empty
// list. Ten values at 95 give rank ceil(9.5) = 10, twenty give 19, and three at 50 give rank 2.
TEST(Percentile, NearestRank) {
  std::vector<int64_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<int64_t> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  EXPECT_EQ(percentile({}, 50), 0);
  EXPECT_EQ(percentile({120}, 50), 120);
  EXPECT_EQ(percentile({120}, 95), 120);
  EXPECT_EQ(percentile({10, 20, 30}, 50), 20);
  EXPECT_EQ(percentile({10, 20, 30}, 95), 30);
  EXPECT_EQ(percentile(ten, 50), 5);
  EXPECT_EQ(percentile(ten, 95), 10);
  EXPECT_EQ(percentile(twenty, 95), 19);
}

// Statuses "ok" and "" count as success; anything else counts as a failure, including "OK" in
// another case. GET /a has durations 10, 20, 30 and 40, so p50 is rank 2 = 20 and p95 is rank 4 =
// 40.
TEST(TransactionGroups, StatusesOpsAndFailures) {
  // Newest first.
  std::vector<store::Transaction> txs{
      Tx(40, "GET /a", "http.server", 30, "ok"),
      Tx(30, "GET /a", "", 10, ""),
      Tx(20, "GET /a", "db", 20, "cancelled"),
      Tx(10, "GET /a", "", 40, "OK"),
      Tx(5, "GET /b", "", 120, ""),
  };
  std::vector<txGroup> groups = groupTransactions(txs);
  ASSERT_EQ(groups.size(), 2u);
  // Groups are picked out by name so the test does not depend on their order.
  const txGroup& a = groups[0].name == "GET /a" ? groups[0] : groups[1];
  const txGroup& b = groups[0].name == "GET /a" ? groups[1] : groups[0];
  EXPECT_EQ(a.count, 4);
  EXPECT_EQ(a.op, "db");  // the oldest one that has an op
  EXPECT_EQ(a.failed, 2);
  EXPECT_DOUBLE_EQ(a.fail_pct, 50);
  EXPECT_EQ(a.p50_ms, 20);
  EXPECT_EQ(a.p95_ms, 40);
  EXPECT_EQ(a.max_ms, 40);
  // last_seen is the newest TS in the group, not the first one seen.
  EXPECT_EQ(a.last_seen, 40);
  EXPECT_EQ(b.p50_ms, 120);
  EXPECT_EQ(b.p95_ms, 120);
  EXPECT_EQ(b.fail_pct, 0);
}

// For 1.0/prod the 10 sessions include 1 crashed and 2 abnormal, so crashed is 3 and crash_free is
// (10 - 3) / 10 * 100 = 70. The errored count is kept separately and does not lower it.
TEST(ReleaseHealth, CountsAndCrashFree) {
  releaseTally t;
  t.AddSession(Sess(1, "exited", 4, "1.0", "prod"));
  t.AddSession(Sess(5, "crashed", 1, "1.0", "prod"));
  t.AddSession(Sess(3, "abnormal", 2, "1.0", "prod"));
  t.AddSession(Sess(2, "errored", 3, "1.0", "prod"));
  t.AddSession(Sess(2, "exited", 1, "1.0", "dev"));
  // Saw records a release seen without sessions; it reports 0 sessions, 0 crash-free and the time
  // it was seen.
  t.Saw(9, "2.0", "prod");
  std::vector<releaseHealth> out = t.Finish();
  ASSERT_EQ(out.size(), 3u);
  std::map<std::string, releaseHealth> by;
  for (auto& e : out) by[e.release + "/" + e.environment] = e;
  const releaseHealth& prod = by["1.0/prod"];
  EXPECT_EQ(prod.sessions, 10);
  EXPECT_EQ(prod.crashed, 3);
  EXPECT_EQ(prod.errored, 3);
  EXPECT_EQ(prod.crash_free, 70);
  EXPECT_EQ(prod.last_seen, 5);
  EXPECT_EQ(by["1.0/dev"].crash_free, 100);
  EXPECT_EQ(by["2.0/prod"].sessions, 0);
  EXPECT_EQ(by["2.0/prod"].crash_free, 0);
  EXPECT_EQ(by["2.0/prod"].last_seen, 9);

  // crashFree(3, 1) is (3 - 1) / 3 * 100, and its JSON form carries the shortest round-trip
  // digits.
  EXPECT_EQ(crashFree(3, 1), 200.0 / 3);
  EXPECT_EQ(base::FormatJsonDouble(crashFree(3, 1)), "66.66666666666667");
}

}  // namespace
}  // namespace zavro::panel
