#include <gtest/gtest.h>

#include "tests/unit/ctrl/engine_env.h"

namespace zavro::ctrl {
namespace {

using IssuesTest = testing::EngineTest;

// Records an event and returns what the tracker reported.
Store::Upserted Event(Store& s, const base::Context& ctx, std::string_view project,
                      std::string_view fp, std::string_view env, int64_t at,
                      std::string_view culprit = "") {
  auto r = s.UpsertIssue(ctx, project, fp, "Boom", "error", culprit, env, at);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Store::Upserted{};
}

Issue Stored(Store& s, const base::Context& ctx, std::string_view project) {
  auto list = s.Issues(ctx, project);
  EXPECT_TRUE(list.ok());
  EXPECT_EQ(list.ok() ? list->size() : 0u, 1u);
  return list.ok() && !list->empty() ? list->front() : Issue{};
}

TEST_F(IssuesTest, FirstSightInsertsThenCountsInMemory) {
  auto first = Event(*store_, ctx_, "shop", "fp", "prod", 1000, "app.views");
  EXPECT_TRUE(first.isNew);
  EXPECT_FALSE(first.issue.XID.empty());
  EXPECT_EQ(first.issue.Title, "Boom");
  EXPECT_EQ(first.issue.Level, "error");
  EXPECT_EQ(first.issue.Hits, 1);
  EXPECT_EQ(first.issue.Status, "open");

  auto second = Event(*store_, ctx_, "shop", "fp", "", 2000);
  EXPECT_FALSE(second.isNew);
  EXPECT_EQ(second.issue.XID, first.issue.XID);
  EXPECT_EQ(second.issue.Title, "");
  EXPECT_EQ(second.issue.Hits, 2);
  // Lags until the flush.
  EXPECT_EQ(Stored(*store_, ctx_, "shop").Hits, 1);
  store_->FlushIssues(ctx_);
  Issue stored = Stored(*store_, ctx_, "shop");
  EXPECT_EQ(stored.Hits, 2);
  EXPECT_EQ(stored.LastSeen, 2000);
  EXPECT_EQ(stored.FirstSeen, 1000);
  EXPECT_EQ(stored.Title, "Boom");
  EXPECT_EQ(stored.Culprit, "app.views");  // an event without culprit keeps it
}

TEST_F(IssuesTest, SameFingerprintInTwoProjects) {
  EXPECT_TRUE(Event(*store_, ctx_, "shop", "fp", "", 1).isNew);
  EXPECT_TRUE(Event(*store_, ctx_, "blog", "fp", "", 1).isNew);
  EXPECT_EQ(Rows("SELECT pfp FROM zavro_issues WHERE fingerprint = 'fp'").size(), 2u);
  EXPECT_EQ(Rows("SELECT pfp FROM zavro_issues WHERE pfp = 'shop|fp'").size(), 1u);
}

TEST_F(IssuesTest, EnvironmentsCulpritAndTimes) {
  Event(*store_, ctx_, "shop", "fp", "prod", 5000, "a.first");
  Event(*store_, ctx_, "shop", "fp", "", 6000);
  Event(*store_, ctx_, "shop", "fp", "staging", 7000, "b.second");
  Event(*store_, ctx_, "shop", "fp", "prod", 7000);
  Event(*store_, ctx_, "shop", "fp", "eu,west", 7000);  // a name with a comma stays out of the list
  auto earlier = Event(*store_, ctx_, "shop", "fp", "", 10);
  EXPECT_EQ(earlier.issue.Envs, "prod,staging");
  EXPECT_EQ(earlier.issue.Hits, 6);
  EXPECT_EQ(earlier.issue.LastSeen, 7000);
  EXPECT_EQ(earlier.issue.FirstSeen, 5000);
  EXPECT_EQ(earlier.issue.Culprit, "b.second");

  EXPECT_EQ(Event(*store_, ctx_, "shop", "new", "a,b", 1).issue.Envs, "");
}

TEST_F(IssuesTest, StatusTransitions) {
  auto resolved = Event(*store_, ctx_, "shop", "r", "", 1);
  auto ignored = Event(*store_, ctx_, "shop", "i", "", 1);
  ASSERT_TRUE(store_->SetIssueStatus(ctx_, resolved.issue.XID, "resolved").ok());
  ASSERT_TRUE(store_->SetIssueStatus(ctx_, ignored.issue.XID, "ignored").ok());
  EXPECT_TRUE(store_->SetIssueStatus(ctx_, "no-such-id", "open").ok());

  EXPECT_EQ(Event(*store_, ctx_, "shop", "r", "", 2).issue.Status, "open");
  EXPECT_EQ(Event(*store_, ctx_, "shop", "i", "", 2).issue.Status, "ignored");
  store_->FlushIssues(ctx_);
  auto list = store_->Issues(ctx_, "shop");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  for (const Issue& issue : *list) {
    EXPECT_EQ(issue.Status, issue.Fingerprint == "r" ? "open" : "ignored");
    EXPECT_EQ(issue.Hits, 2);
  }

  for (const char* bad : {"closed", "Resolved", ""}) {
    auto st = store_->SetIssueStatus(ctx_, resolved.issue.XID, bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), std::string("ctrl: bad status \"") + bad + "\"");
  }
}

TEST_F(IssuesTest, RestartLoadsStoredRow) {
  Event(*store_, ctx_, "shop", "fp", "prod", 1000, "x");
  Event(*store_, ctx_, "shop", "fp", "", 2000);
  store_->FlushIssues(ctx_);

  auto restarted = OpenStore();
  ASSERT_NE(restarted, nullptr);
  auto after = Event(*restarted, ctx_, "shop", "fp", "dev", 3000);
  EXPECT_FALSE(after.isNew);
  EXPECT_EQ(after.issue.Hits, 3);
  EXPECT_EQ(after.issue.FirstSeen, 1000);
  EXPECT_EQ(after.issue.Envs, "prod,dev");
  EXPECT_EQ(after.issue.Culprit, "x");
  restarted->Close();
}

TEST_F(IssuesTest, FailedFlushIsRetriedWithLatestValues) {
  Event(*store_, ctx_, "shop", "fp", "", 1000);
  Event(*store_, ctx_, "shop", "fp", "", 2000);
  base::Context dead = ctx_.WithCancel();
  dead.Cancel();
  store_->FlushIssues(dead);  // every statement fails
  EXPECT_EQ(Stored(*store_, ctx_, "shop").Hits, 1);
  Event(*store_, ctx_, "shop", "fp", "qa", 3000);
  store_->FlushIssues(ctx_);
  Issue stored = Stored(*store_, ctx_, "shop");
  EXPECT_EQ(stored.Hits, 3);
  EXPECT_EQ(stored.LastSeen, 3000);
  EXPECT_EQ(stored.Envs, "qa");
}

TEST_F(IssuesTest, FailedFirstSightCachesNothing) {
  base::Context dead = ctx_.WithCancel();
  dead.Cancel();
  auto failed = store_->UpsertIssue(dead, "shop", "fp", "Boom", "error", "", "", 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(base::Code::kCanceled));
  EXPECT_TRUE(Event(*store_, ctx_, "shop", "fp", "", 2).isNew);
}

TEST_F(IssuesTest, NulInValueIsStoredNotLost) {
  std::string title("bad\0byte", 8);
  auto r = store_->UpsertIssue(ctx_, "shop", "fp", title, "error", "", "", 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->isNew);
  EXPECT_EQ(Stored(*store_, ctx_, "shop").Title, "bad\xEF\xBF\xBD" "byte");
}

TEST_F(IssuesTest, FlushLoopWritesOnTicksAndAtTheEnd) {
  Event(*store_, ctx_, "shop", "fp", "", 1);
  base::Context loop = ctx_.WithCancel();
  std::thread t([&] { store_->IssueFlushLoop(loop, std::chrono::milliseconds(20)); });
  Event(*store_, ctx_, "shop", "fp", "", 2);
  for (int i = 0; i < 200 && Stored(*store_, ctx_, "shop").Hits != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Stored(*store_, ctx_, "shop").Hits, 2);
  loop.Cancel();
  t.join();

  // No tick within the test: only the flush on the way out writes.
  Event(*store_, ctx_, "shop", "fp", "", 3);
  base::Context slow = ctx_.WithCancel();
  std::thread u([&] { store_->IssueFlushLoop(slow, std::chrono::hours(1)); });
  slow.Cancel();
  u.join();
  EXPECT_EQ(Stored(*store_, ctx_, "shop").Hits, 3);
}

TEST_F(IssuesTest, ListedLatestFirst) {
  Event(*store_, ctx_, "shop", "old", "", 100);
  Event(*store_, ctx_, "shop", "new", "", 300);
  Event(*store_, ctx_, "shop", "mid", "", 200);
  Exec("INSERT INTO zavro_issues (pfp, project, fingerprint, title) VALUES ('shop|x', 'shop', 'x', 'partial')");
  auto list = store_->Issues(ctx_, "shop");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> order;
  for (const Issue& i : *list) order.push_back(i.Fingerprint);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "mid", "old"}));
}

}  // namespace
}  // namespace zavro::ctrl
