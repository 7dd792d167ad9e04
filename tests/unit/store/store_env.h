// One ferx-db per test binary and a fresh database, with the node's schema,
// per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/ctrl/connection.h"
#include "internal/ctrl/store.h"
#include "internal/store/store.h"
#include "tests/unit/engine_fixture.h"

namespace zavro::store::testing {

inline zavro::testing::EngineProcess& Engine() { return zavro::testing::SharedEngine(); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> next{0};
    const std::string db = "s" + std::to_string(++next);
    auto& e = Engine();
    auto created = ctrl::EnsureDatabase(ctx_, e.address(), e.user(), e.password(), db, false);
    ASSERT_TRUE(created.ok()) << created.error().message();
    auto opened = ctrl::Store::Open(ctx_, e.address(), e.user(), e.password(), db, false);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ctrl_ = *opened;
    store_ = std::make_unique<Store>(ctrl_->Pool());
  }

  void Exec(const std::string& sql) {
    auto st = ctrl_->Pool()->Exec(ctx_, sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
  }

  base::Context ctx_ = base::Context().WithTimeout(std::chrono::seconds(20));
  std::shared_ptr<ctrl::Store> ctrl_;
  std::unique_ptr<Store> store_;
};

}  // namespace zavro::store::testing
