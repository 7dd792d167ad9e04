// One ferx-db per test binary, and a fresh database per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/ctrl/connection.h"
#include "internal/ctrl/store.h"
#include "tests/unit/engine_fixture.h"

namespace zavro::ctrl::testing {

inline zavro::testing::EngineProcess& Engine() { return zavro::testing::SharedEngine(); }

// Opens a store on a database of its own, named after a counter.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> next{0};
    db_ = "t" + std::to_string(++next);
    auto& e = Engine();
    auto created = EnsureDatabase(ctx_, e.address(), e.user(), e.password(), db_, false);
    ASSERT_TRUE(created.ok()) << created.error().message();
    store_ = OpenStore();
  }

  std::shared_ptr<Store> OpenStore() {
    auto& e = Engine();
    auto store = Store::Open(ctx_, e.address(), e.user(), e.password(), db_, false);
    EXPECT_TRUE(store.ok()) << store.error().message();
    return store.ok() ? *store : nullptr;
  }

  void Exec(const std::string& sql) {
    auto st = store_->Pool()->Exec(ctx_, sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
  }

  // Every row of a query, columns joined by "|", NULL written as "<null>".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = store_->Pool()->Query(ctx_, sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string line;
      for (int i = 0; i < rows->NumColumns(); ++i) {
        if (i > 0) line += "|";
        line += rows->IsNull(i) ? "<null>" : std::string(rows->Text(i));
      }
      out.push_back(line);
    }
    EXPECT_TRUE(rows->Err().ok()) << rows->Err().error().message();
    return out;
  }

  base::Context ctx_ = base::Context().WithTimeout(std::chrono::seconds(10));
  std::string db_;
  std::shared_ptr<Store> store_;
};

}  // namespace zavro::ctrl::testing
