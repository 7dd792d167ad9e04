#include <gtest/gtest.h>

#include <chrono>

#include "tests/unit/ctrl/engine_env.h"

namespace zavro::ctrl {
namespace {

using ProjectsTest = testing::EngineTest;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(ProjectsTest, CreateGivesDefaultsAndRefusesTakenName) {
  int64_t before = NowMillis();
  auto shop = store_->CreateProject(ctx_, "shop");
  ASSERT_TRUE(shop.ok()) << shop.error().message();
  EXPECT_FALSE(shop->XID.empty());
  EXPECT_EQ(shop->Name, "shop");
  EXPECT_EQ(shop->Retention, 30);
  EXPECT_EQ(shop->RateLimit, 0);
  EXPECT_EQ(shop->Key.size(), 24u);
  EXPECT_EQ(shop->Key.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_GE(shop->Created, before);
  EXPECT_LE(shop->Created, NowMillis());
  EXPECT_EQ(store_->ProjectByKey(shop->Key), *shop);
  EXPECT_EQ(store_->ProjectByName("shop"), *shop);
  EXPECT_EQ(store_->ProjectByName("Shop"), std::nullopt);

  auto again = store_->CreateProject(ctx_, "shop");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "ctrl: project shop exists");
  EXPECT_EQ(Rows("SELECT name FROM zavro_projects").size(), 1u);
}

TEST_F(ProjectsTest, QuotedNameAndByteOrder) {
  for (const char* name : {"o'brien", "alpha", "Beta", ""}) {
    ASSERT_TRUE(store_->CreateProject(ctx_, name).ok()) << name;
  }
  auto list = store_->Projects(ctx_);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "Beta", "alpha", "o'brien"}));
  EXPECT_EQ(Rows("SELECT name FROM zavro_projects WHERE name = 'o''brien'"),
            std::vector<std::string>{"o'brien"});
}

TEST_F(ProjectsTest, UpdateDeleteAndRecreate) {
  auto shop = store_->CreateProject(ctx_, "shop");
  ASSERT_TRUE(shop.ok());
  ASSERT_TRUE(store_->UpdateProject(ctx_, shop->XID, 7, 120).ok());
  auto updated = store_->ProjectByName("shop");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Retention, 7);
  EXPECT_EQ(updated->RateLimit, 120);

  EXPECT_TRUE(store_->UpdateProject(ctx_, "no-such-id", 1, 1).ok());
  EXPECT_EQ(store_->ProjectByName("shop"), updated);

  ASSERT_TRUE(store_->UpsertIssue(ctx_, "shop", "fp1", "Boom", "error", "", "", 1000).ok());
  ASSERT_TRUE(store_->DeleteProject(ctx_, shop->XID).ok());
  EXPECT_EQ(store_->ProjectByName("shop"), std::nullopt);
  EXPECT_EQ(store_->ProjectByKey(shop->Key), std::nullopt);
  EXPECT_TRUE(store_->DeleteProject(ctx_, "no-such-id").ok());

  // Same name, new key: issues (filed by name) carry over, telemetry (by key) does not.
  auto reborn = store_->CreateProject(ctx_, "shop");
  ASSERT_TRUE(reborn.ok());
  EXPECT_NE(reborn->Key, shop->Key);
  auto issues = store_->Issues(ctx_, "shop");
  ASSERT_TRUE(issues.ok());
  EXPECT_EQ(issues->size(), 1u);
}

TEST_F(ProjectsTest, RefreshSeesOutsideChangesAndSkipsBrokenRows) {
  Exec("INSERT INTO zavro_projects (name, pkey, retention, rate_limit, created) VALUES "
       "('outside', 'aaaaaaaaaaaaaaaaaaaaaaaa', 30, 5, 1)");
  Exec("INSERT INTO zavro_projects (name, pkey, retention) VALUES ('broken', 'bbbb', 30)");
  EXPECT_EQ(store_->ProjectByName("outside"), std::nullopt);  // cache only
  ASSERT_TRUE(store_->Refresh(ctx_).ok());
  auto outside = store_->ProjectByKey("aaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->RateLimit, 5);
  EXPECT_EQ(store_->ProjectByName("broken"), std::nullopt);

  // The loop reloads on its own.
  Exec("INSERT INTO zavro_projects (name, pkey, retention, rate_limit, created) VALUES "
       "('later', 'cccccccccccccccccccccccc', 30, 0, 1)");
  base::Context loop = ctx_.WithCancel();
  std::thread t([&] { store_->RefreshLoop(loop, std::chrono::milliseconds(20)); });
  for (int i = 0; i < 200 && !store_->ProjectByName("later"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  loop.Cancel();
  t.join();
  EXPECT_TRUE(store_->ProjectByName("later"));
}

}  // namespace
}  // namespace zavro::ctrl
