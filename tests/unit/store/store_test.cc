#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/sql.h"
#include "tests/unit/store/store_env.h"

namespace zavro::store {
namespace {

using testing::StoreTest;

TEST(Lit, QuotingRule) {
  EXPECT_EQ(lit("it's"), "'it''s'");
  EXPECT_EQ(lit(""), "''");
  EXPECT_EQ(lit("a\\b\n"), "'a\\b\n'");
  EXPECT_EQ(lit(std::string_view("a\0b", 3)), "'a\xEF\xBF\xBD" "b'");
  EXPECT_EQ(sqlf("x = %s AND n = %d", {"o'brien", int64_t{-5}}), "x = 'o''brien' AND n = -5");
  EXPECT_EQ(sqlf("(%d, %s, %d)", {INT64_MIN, std::string_view("a\0'", 3), INT64_MAX}),
            "(-9223372036854775808, 'a\xEF\xBF\xBD" "''', 9223372036854775807)");
}

TEST(EventJSON, KeysAndTextFields) {
  Event e;
  e.Project = "never";
  e.TS = 5;
  e.Exception = R"({"values":null})";
  EXPECT_EQ(*base::EncodeJson(e),
            R"({"ts":5,"level":"","message":"","fingerprint":"","exception":"{\"values\":null}","tags":"",)"
            R"("breadcrumbs":"","user":"","contexts":"","extra":"","release":"","environment":"","sdk":""})");
  LogLine l{1, "info", "m", "{}", "api", "prod", "1.0", "t"};
  EXPECT_EQ(*base::EncodeJson(l),
            R"({"ts":1,"level":"info","message":"m","fields":"{}","service":"api","environment":"prod",)"
            R"("release":"1.0","trace_id":"t"})");
}

TEST_F(StoreTest, EventsRoundTripWithNullColumns) {
  Event e{"", 1000, "error", "it's broken", "fp1", R"({"values":null})", R"({"a":"1"})", "", R"({"id": "1"})",
          "", "", "1.0", "prod", "sentry.python"};
  ASSERT_TRUE(store_->InsertEvent(ctx_, "key'1", e).ok());
  // A row from before the later columns existed reads them as empty.
  Exec("INSERT INTO zavro_events (entity, ts, level, message, fingerprint, exc, tags, rel, env, sdk) "
       "VALUES ('key''1', 2000, 'info', 'old', 'fp2', '', 'null', '', '', 'unknown')");

  std::vector<Event> got;
  ASSERT_TRUE(store_->RecentEvents(ctx_, "key'1", 10, &got).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Message, "old");
  EXPECT_EQ(got[0].Crumbs, "");
  EXPECT_EQ(got[0].User, "");
  e.Project = "";
  EXPECT_EQ(base::EncodeJson(got[1]).value(), base::EncodeJson(e).value());

  ASSERT_TRUE(store_->EventsForFingerprint(ctx_, "key'1", "fp1", 10, &got).ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].User, R"({"id": "1"})");
}

TEST_F(StoreTest, LogsWindowFiltersAndBounds) {
  const LogLine lines[] = {
      {100, "info", "a", "{}", "api", "prod", "1", "t1"},
      {200, "error", "b", "{}", "api", "prod", "2", "t2"},
      {200, "info", "c", "{}", "o'web", "", "", ""},
      {300, "info", "d", "{}", "api", "", "", ""},
  };
  size_t stored = 0;
  ASSERT_TRUE(store_->InsertLogs(ctx_, "k", {std::begin(lines), std::end(lines)}, &stored).ok());
  EXPECT_EQ(stored, 4u);
  ASSERT_TRUE(store_->InsertLog(ctx_, "other", lines[0]).ok());
  Exec("INSERT INTO zavro_logs (entity, ts, level, message, fields) VALUES ('k', 250, 'info', 'no service', '{}')");
  Exec("INSERT INTO zavro_logs (entity, ts, level, message, fields, service) VALUES ('k', 260, 'info', 'old', '{}', 'api')");

  const struct {
    int64_t from, to;
    std::string level, service, release, trace;
    bool asc;
    std::string want;  // messages in order
  } cases[] = {
      {0, 1000, "", "", "", "", false, "d old c b a"},
      {0, 1000, "", "", "", "", true, "a b c old d"},
      {200, 200, "", "", "", "", true, "b c"},
      {0, 1000, "info", "api", "", "", true, "a old d"},
      {0, 1000, "", "o'web", "", "", true, "c"},
      {0, 1000, "", "", "2", "t2", true, "b"},
      {0, 1000, "", "", "", "t1", true, "a"},
  };
  for (const auto& c : cases) {
    std::vector<LogLine> got;
    ASSERT_TRUE(store_->LogsWindow(ctx_, "k", c.from, c.to, c.level, c.service, c.release, c.trace, 50, c.asc, &got).ok());
    std::string joined;
    for (const auto& l : got) joined += (joined.empty() ? "" : " ") + l.Message;
    // Rows with equal ts come in the engine's order.
    if (c.from == 200) {
      std::vector<std::string> ms;
      for (const auto& l : got) ms.push_back(l.Message);
      std::sort(ms.begin(), ms.end());
      joined = ms.size() == 2 ? ms[0] + " " + ms[1] : joined;
    }
    EXPECT_EQ(joined, c.want) << c.from << " " << c.level << c.service << c.release << c.trace;
  }

  std::vector<LogLine> recent;
  ASSERT_TRUE(store_->RecentLogs(ctx_, "k", 2, &recent).ok());
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].Message, "d");
  EXPECT_EQ(recent[1].Message, "old");
  EXPECT_EQ(recent[1].Trace, "");

  int points = 0, withMessage = 0;
  ASSERT_TRUE(store_->SurveyLogs(ctx_, "k", 0, 1000, false, [&](const LogPoint& p) {
    ++points;
    EXPECT_EQ(p.Message, "");
  }).ok());
  ASSERT_TRUE(store_->SurveyLogs(ctx_, "k", 200, 260, true, [&](const LogPoint& p) {
    withMessage += !p.Message.empty();
  }).ok());
  EXPECT_EQ(points, 5);
  EXPECT_EQ(withMessage, 3);
}

TEST_F(StoreTest, SurveyRelEnvAllowsOnlyItsTables) {
  Transaction t{500, "GET /", "http.server", 12, "ok", "tr", "[]", "{}", "1.0", "prod"};
  ASSERT_TRUE(store_->InsertTransaction(ctx_, "k", t).ok());
  std::vector<std::string> seen;
  ASSERT_TRUE(store_->SurveyRelEnv(ctx_, "zavro_transactions", "k", 500, 500, [&](int64_t ts, std::string_view rel,
                                                                                 std::string_view env) {
    seen.push_back(std::to_string(ts) + "|" + std::string(rel) + "|" + std::string(env));
  }).ok());
  EXPECT_EQ(seen, std::vector<std::string>{"500|1.0|prod"});
  base::Status refused = store_->SurveyRelEnv(ctx_, "zavro_session_health", "k", 0, 1, [](int64_t, auto, auto) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "store: SurveyRelEnv: table \"zavro_session_health\" not allowed");
}

// A long window is read as two halves over two connections when the pool
// has a second one free, and as one statement otherwise; either way every
// row of the window comes once, the rows at the halves' border included.
TEST_F(StoreTest, SurveysOfLongWindowsSeeEveryRowOnce) {
  const int64_t from = 10'000'000, to = from + 7'200'000, mid = from + 3'600'000;
  std::string insert = "INSERT INTO zavro_logs (entity, ts, level, message, fields, service, env, rel, trace) VALUES ";
  std::vector<std::string> want, wantTS;
  int i = 0;
  for (int64_t ts : {from - 1, from, mid - 1, mid, mid, mid + 1, to - 1, to, to + 1}) {
    const std::string n = std::to_string(i++);
    insert += (i > 1 ? ", ('k', " : "('k', ") + std::to_string(ts) + ", 'info', 'm" + n + "', '{}', 's" + n + "', " +
              (i % 2 ? "NULL" : "'prod'") + ", 'r" + n + "', NULL)";
    if (ts >= from && ts <= to) {
      want.push_back(std::to_string(ts) + "|s" + n + "|" + (i % 2 ? "" : "prod") + "|r" + n + "|m" + n);
      wantTS.push_back(std::to_string(ts) + "|r" + n);
    }
  }
  insert += ", ('k', " + std::to_string(mid + 1) + ", 'info', 'no service', '{}', NULL, 'prod', 'r', NULL)";
  insert += ", ('other', " + std::to_string(mid) + ", 'info', 'm', '{}', 's', 'prod', 'r', NULL)";
  Exec(insert);
  std::sort(want.begin(), want.end());
  std::sort(wantTS.begin(), wantTS.end());

  auto pool = ctrl_->Pool();
  for (bool secondFree : {true, false}) {
    SCOPED_TRACE(secondFree ? "split" : "whole");
    std::vector<pg::Lease> held;
    if (!secondFree) {
      for (int c = 0; c < pool->max_conns() - 1; ++c) {
        auto lease = pool->Acquire(ctx_);
        ASSERT_TRUE(lease.ok());
        held.push_back(std::move(*lease));
      }
    }
    std::vector<std::string> got, gotTS;
    ASSERT_TRUE(store_->SurveyLogs(ctx_, "k", from, to, true, [&](const LogPoint& p) {
      got.push_back(std::to_string(p.TS) + "|" + p.Service + "|" + p.Env + "|" + p.Rel + "|" + p.Message);
    }).ok());
    ASSERT_TRUE(store_->SurveyRelEnv(ctx_, "zavro_logs", "k", from, to, [&](int64_t ts, std::string_view rel,
                                                                         std::string_view) {
      if (rel != "r") gotTS.push_back(std::to_string(ts) + "|" + std::string(rel));
    }).ok());
    std::sort(got.begin(), got.end());
    std::sort(gotTS.begin(), gotTS.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(gotTS, wantTS);
  }
}

TEST_F(StoreTest, TransactionsAndSessions) {
  Transaction t{500, "it's /", "", 0, "", "", "[]", "{}", "", ""};
  ASSERT_TRUE(store_->InsertTransaction(ctx_, "k", t).ok());
  std::vector<Transaction> txs;
  ASSERT_TRUE(store_->RecentTransactions(ctx_, "k", 10, &txs).ok());
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].Name, "it's /");
  EXPECT_EQ(txs[0].Status, "");
  EXPECT_EQ(txs[0].Spans, "");
  EXPECT_EQ(txs[0].Meas, "");

  for (int i = 0; i < 800; ++i) {
    ASSERT_TRUE(store_->InsertSession(ctx_, "k", Session{i, i % 2 ? "exited" : "crashed", 1, "1.0", "prod"}).ok());
  }
  // A row with NULL columns is skipped after the engine applied the limit.
  Exec("INSERT INTO zavro_session_health (entity, ts, status, cnt) VALUES ('k', 5000, 'exited', 1)");
  std::vector<Session> sessions;
  ASSERT_TRUE(store_->RecentSessions(ctx_, "k", 500, &sessions).ok());
  ASSERT_EQ(sessions.size(), 499u);
  EXPECT_EQ(sessions.front().TS, 799);
  EXPECT_EQ(sessions.back().TS, 301);
}

}  // namespace
}  // namespace zavro::store
