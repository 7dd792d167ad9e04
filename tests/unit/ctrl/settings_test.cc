#include <gtest/gtest.h>

#include "internal/ctrl/lit.h"
#include "tests/unit/ctrl/engine_env.h"

namespace zavro::ctrl {
namespace {

using SettingsTest = testing::EngineTest;

TEST_F(SettingsTest, RetentionDaysRule) {
  struct Case {
    const char* stored;  // nullptr: no row
    int64_t want;
  } cases[] = {
      {nullptr, 90}, {"0", 90},   {"-5", 90},  {"abc", 90}, {" 30", 90}, {"", 90},
      {"30x", 90},   {"+30", 30}, {"030", 30}, {"7", 7},    {"99999999999999999999", 90},
  };
  for (const auto& c : cases) {
    for (const auto& row : Rows("SELECT xid FROM zavro_settings")) {  // a clean table per case
      Exec("DELETE FROM zavro_settings WHERE xid = " + Lit(row));
    }
    if (c.stored) {
      Exec("INSERT INTO zavro_settings (skey, sval) VALUES ('retention_days', " + Lit(c.stored) + ")");
    }
    EXPECT_EQ(store_->RetentionDays(ctx_), c.want) << (c.stored ? c.stored : "(none)");
    std::string after = c.want == 90 ? "90" : c.stored;
    EXPECT_EQ(Rows("SELECT sval FROM zavro_settings WHERE skey = 'retention_days'"),
              std::vector<std::string>{after})
        << (c.stored ? c.stored : "(none)");
  }
}

TEST_F(SettingsTest, SetReplacesEveryRowOfKey) {
  Exec("INSERT INTO zavro_settings (skey, sval) VALUES ('smtp_addr', 'a:25')");
  Exec("INSERT INTO zavro_settings (skey, sval) VALUES ('smtp_addr', 'b:25')");
  Exec("INSERT INTO zavro_settings (skey, sval) VALUES ('other', 'kept')");
  ASSERT_TRUE(store_->SetSetting(ctx_, "smtp_addr", "c:25").ok());
  EXPECT_EQ(Rows("SELECT sval FROM zavro_settings WHERE skey = 'smtp_addr'"),
            std::vector<std::string>{"c:25"});
  ASSERT_TRUE(store_->SetSetting(ctx_, "fresh", "o'brien's \\ value").ok());
  EXPECT_EQ(store_->GetSetting(ctx_, "fresh"), "o'brien's \\ value");
  EXPECT_EQ(store_->GetSetting(ctx_, "other"), "kept");
  EXPECT_EQ(store_->GetSetting(ctx_, "absent"), std::nullopt);

  auto all = store_->AllSettings(ctx_);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at("smtp_addr"), "c:25");
}

TEST_F(SettingsTest, SetupCompleteOnlyForOne) {
  EXPECT_FALSE(store_->SetupComplete(ctx_));
  for (const char* v : {"true", "yes", "01", " 1", "1 ", ""}) {
    ASSERT_TRUE(store_->SetSetting(ctx_, "setup_complete", v).ok());
    EXPECT_FALSE(store_->SetupComplete(ctx_)) << "[" << v << "]";
  }
  ASSERT_TRUE(store_->SetSetting(ctx_, "setup_complete", "1").ok());
  EXPECT_TRUE(store_->SetupComplete(ctx_));
}

TEST_F(SettingsTest, ApplyRetentionUsesSetting) {
  ASSERT_TRUE(store_->SetSetting(ctx_, "retention_days", "14").ok());
  EXPECT_TRUE(store_->ApplyRetention(ctx_).ok());
  auto rows = Rows("SHOW TABLES");
  int applied = 0;
  for (const auto& r : rows) {
    for (std::string_view t : kTimeSeriesTables) {
      if (r.rfind(std::string(t) + "|", 0) == 0) {
        EXPECT_NE(r.find("|14"), std::string::npos) << r;
        ++applied;
      }
    }
  }
  EXPECT_EQ(applied, 4);
}

}  // namespace
}  // namespace zavro::ctrl
