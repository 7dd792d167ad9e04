#include "engine/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/parser.h"
#include "engine/sqlstate.h"

namespace ferx {
namespace {

using zavro::base::Context;

constexpr int64_t kNow = 1'765'000'000'000;  // 2025-12-06

struct Rows : RowSink {
  std::vector<OutColumn> columns;
  std::vector<std::vector<std::string>> rows;
  void Columns(const std::vector<OutColumn>& c) override { columns = c; }
  zavro::base::Status Row(const Cell* cells, size_t n) override {
    std::vector<std::string> row;
    for (size_t i = 0; i < n; ++i) row.push_back(cells[i].null ? "NULL" : std::string(cells[i].data, cells[i].size));
    rows.push_back(std::move(row));
    return {};
  }
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ferx-db-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Reopen();
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Reopen(DatabaseOptions options = {}) {
    db_.reset();
    auto d = Database::Open("t", (dir_ / "t.sqlite").string(), true, options);
    ASSERT_TRUE(d.ok()) << d.error().message();
    db_ = std::move(*d);
  }

  // Runs a write statement; returns its result or fails the test.
  WriteResult Write(const std::string& sql) {
    auto st = Parse(sql);
    EXPECT_TRUE(st.ok()) << sql;
    auto r = db_->Write(st->front(), Context());
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
    return r.ok() ? *r : WriteResult{};
  }
  std::string WriteError(const std::string& sql) {
    auto st = Parse(sql);
    auto r = db_->Write(st->front(), Context());
    return r.ok() ? "" : SqlStateOf(r.error()) + " " + r.error().message();
  }
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    auto st = Parse(sql);
    EXPECT_TRUE(st.ok()) << sql;
    Rows rows;
    auto n = db_->Query(std::get<Select>(st->front()), rows, Context());
    EXPECT_TRUE(n.ok()) << sql << ": " << n.error().message();
    return rows.rows;
  }
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& r : Query(sql)) out.push_back(r.at(0));
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, TimeSeriesRowsLiveInDayPartitions) {
  Write("CREATE TABLE logs (msg TEXT, n INT) WITH (RETENTION 90 d)");
  // Three days, inserted out of order; two rows share a timestamp.
  const std::pair<int64_t, const char*> rows[] = {
      {kNow, "c"}, {kNow - 2 * kDayMillis, "a"}, {kNow - kDayMillis, "b"}, {kNow, "d"}};
  for (auto [ts, msg] : rows) {
    Write("INSERT INTO logs (entity, ts, msg) VALUES ('k', " + std::to_string(ts) + ", '" + msg + "')");
  }
  Write("INSERT INTO logs (entity, ts, msg) VALUES ('other', " + std::to_string(kNow) + ", 'x')");
  EXPECT_EQ(db_->catalog()->Find("logs")->partitions.size(), 3u);

  struct Case {
    std::string where;
    std::vector<std::string> want;
  };
  const std::string k = "SELECT msg FROM logs WHERE entity = 'k'";
  const Case cases[] = {
      {k + " ORDER BY ts ASC", {"a", "b", "c", "d"}},
      {k + " ORDER BY ts DESC", {"d", "c", "b", "a"}},
      {k + " ORDER BY ts DESC LIMIT 3", {"d", "c", "b"}},
      {k + " AND ts BETWEEN " + std::to_string(kNow - kDayMillis) + " AND " + std::to_string(kNow - 1) +
           " ORDER BY ts ASC",
       {"b"}},
      {k + " AND ts >= " + std::to_string(kNow) + " ORDER BY ts ASC", {"c", "d"}},
      {k + " AND ts < " + std::to_string(kNow - 2 * kDayMillis), {}},
      {k + " AND n IS NULL AND msg = 'b'", {"b"}},
      {"SELECT msg FROM logs WHERE ts = " + std::to_string(kNow) + " AND entity = 'other'", {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Column(c.where), c.want) << c.where;
}

TEST_F(DatabaseTest, SchemaAndDataSurviveReopening) {
  Write("CREATE TABLE logs (msg TEXT) WITH (RETENTION 30 d)");
  Write("CREATE ROWS TABLE items (name TEXT)");
  Write("INSERT INTO logs (entity, ts, msg) VALUES ('k', " + std::to_string(kNow) + ", 'before')");
  Write("ALTER TABLE logs ADD COLUMN extra TEXT");
  EXPECT_EQ(Write("INSERT INTO items (name) VALUES ('one')").xids, std::vector<std::string>{"1"});
  EXPECT_EQ(Write("DELETE FROM items WHERE xid = '1'").count, 1);
  Reopen();
  auto logs = db_->catalog()->Find("logs");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->retention_days, 30);
  EXPECT_EQ(logs->columns.size(), 2u);
  Write("INSERT INTO logs (entity, ts, msg, extra) VALUES ('k', " + std::to_string(kNow + 1) + ", 'after', 'e')");
  EXPECT_EQ(Query("SELECT msg, extra FROM logs WHERE entity = 'k' ORDER BY ts ASC"),
            (std::vector<std::vector<std::string>>{{"before", "NULL"}, {"after", "e"}}));
  // The deleted row's id is not handed out again.
  EXPECT_EQ(Write("INSERT INTO items (name) VALUES ('two')").xids, std::vector<std::string>{"2"});
}

TEST_F(DatabaseTest, RetentionDropsOnlyWholeExpiredDays) {
  Write("CREATE TABLE logs (msg TEXT) WITH (RETENTION 2 d)");
  Write("CREATE TABLE keep (msg TEXT)");  // no retention: kept forever
  int64_t today = DayOf(kNow) * kDayMillis;
  for (int back = 0; back <= 4; ++back) {
    std::string ts = std::to_string(today - back * kDayMillis + 1000);
    Write("INSERT INTO logs (entity, ts, msg) VALUES ('k', " + ts + ", 'd" + std::to_string(back) + "')");
    Write("INSERT INTO keep (entity, ts, msg) VALUES ('k', " + ts + ", 'd" + std::to_string(back) + "')");
  }
  // At noon today the cut is two days back at noon: the day two back still
  // holds rows inside the period, so only days three and four go.
  ASSERT_TRUE(db_->ApplyRetention(today + kDayMillis / 2).ok());
  EXPECT_EQ(Column("SELECT msg FROM logs WHERE entity = 'k' ORDER BY ts DESC"),
            (std::vector<std::string>{"d0", "d1", "d2"}));
  EXPECT_EQ(db_->catalog()->Find("logs")->partitions.size(), 3u);
  EXPECT_EQ(Column("SELECT msg FROM keep WHERE entity = 'k'").size(), 5u);
  Reopen();
  EXPECT_EQ(db_->catalog()->Find("logs")->partitions.size(), 3u);
}

TEST_F(DatabaseTest, ConcurrentWritersShareCommitsAndFailAlone) {
  Write("CREATE TABLE ev (n INT) WITH (RETENTION 90 d)");
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every tenth statement of thread 0 is bad; it must not take the
        // statements it shares a commit with down with it.
        bool bad = t == 0 && i % 10 == 0;
        std::string sql = "INSERT INTO ev (entity, ts, n) VALUES ('w" + std::to_string(t) + "', " +
                          std::to_string(kNow + i) + ", " + (bad ? "'bad'" : std::to_string(i)) + ")";
        auto st = Parse(sql);
        if (!db_->Write(st->front(), Context()).ok()) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), kEach / 10);
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) total += Query("SELECT n FROM ev WHERE entity = 'w" + std::to_string(t) + "'").size();
  EXPECT_EQ(total, size_t{kThreads * kEach - kEach / 10});
}

TEST_F(DatabaseTest, RefusedWritesChangeNothing) {
  Write("CREATE ROWS TABLE items (name TEXT, n INT)");
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT INTO items (name, n) VALUES ('a', 1), ('b', 'x')", "22P02"},
      {"CREATE ROWS TABLE items (a TEXT)", "42P07"},
      {"CREATE ROWS TABLE dup (a TEXT, a INT)", "42701"},
      {"CREATE TABLE ts_dup (ts INT)", "42701"},
      {"UPDATE items SET xid = '5'", "428C9"},
      {"DELETE FROM nothere", "42P01"},
  };
  for (auto [sql, state] : cases) EXPECT_EQ(WriteError(sql).substr(0, 5), state) << sql;
  EXPECT_TRUE(Query("SELECT name FROM items").empty());
  EXPECT_FALSE(db_->catalog()->Find("dup"));
}

TEST_F(DatabaseTest, ChainedWritesRunInOrderAndStopAtTheFirstFailure) {
  // Each case: the statements of one chain, how many must succeed (the rest
  // fail), and the rows of "items" afterwards.
  struct Case {
    std::vector<std::string> sql;
    size_t succeed;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"INSERT INTO items (name) VALUES ('a')", "INSERT INTO items (name) VALUES ('b')"}, 2, {"a", "b"}},
      // A later statement sees what an earlier one of the chain did.
      {{"CREATE ROWS TABLE later (v TEXT)", "INSERT INTO later (v) VALUES ('x')",
        "INSERT INTO items (name) VALUES ('c')"},
       3,
       {"a", "b", "c"}},
      // A failure keeps what came before and skips what comes after.
      {{"INSERT INTO items (name) VALUES ('d')", "INSERT INTO items (name, n) VALUES ('e', 'bad')",
        "INSERT INTO items (name) VALUES ('f')"},
       1,
       {"a", "b", "c", "d"}},
      {{"INSERT INTO nothere (name) VALUES ('g')", "INSERT INTO items (name) VALUES ('h')"}, 0, {"a", "b", "c", "d"}},
  };
  Write("CREATE ROWS TABLE items (name TEXT, n INT)");
  for (const Case& c : cases) {
    std::vector<Statement> parsed;
    for (const std::string& sql : c.sql) parsed.push_back(Parse(sql)->front());
    std::vector<const Statement*> chain;
    for (const Statement& st : parsed) chain.push_back(&st);
    auto results = db_->WriteAll(chain, Context());
    ASSERT_EQ(results.size(), c.sql.size());
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].ok(), i < c.succeed) << c.sql[i];
    EXPECT_EQ(Column("SELECT name FROM items ORDER BY xid ASC"), c.names) << c.sql[0];
  }
  EXPECT_EQ(Column("SELECT v FROM later"), std::vector<std::string>{"x"});
}

TEST_F(DatabaseTest, EmptyZeroAndNullValuesReadBackApart) {
  Write("CREATE ROWS TABLE items (name TEXT, n INT)");
  Write("INSERT INTO items (name, n) VALUES ('', 0)");
  Write("INSERT INTO items (name, n) VALUES (NULL, NULL)");
  Write("INSERT INTO items (name, n) VALUES ('it''s', -5)");
  auto rows = Query("SELECT name, n FROM items ORDER BY xid ASC");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"", "0"}, {"NULL", "NULL"}, {"it's", "-5"}}));
}

// Small checkpoint thresholds, so that a few hundred commits cross them many
// times.
DatabaseOptions SmallLog() {
  DatabaseOptions options;
  options.checkpoint.wake_frames = 20;
  options.checkpoint.restart_frames = 100;
  return options;
}

std::string PaddedInsert(const std::string& entity, int k) {
  return "INSERT INTO ev (entity, ts, n, pad) VALUES ('" + entity + "', " + std::to_string(kNow + k) + ", " +
         std::to_string(k) + ", '" + std::string(600, 'p') + "')";
}

TEST_F(DatabaseTest, CommitsAndCheckpointsUnderConcurrentWritesAndReads) {
  Reopen(SmallLog());
  Write("CREATE TABLE ev (n INT, pad TEXT) WITH (RETENTION 90 d)");
  constexpr int kThreads = 6, kEach = 150;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  // A reader scanning all along holds snapshots the checkpoints must respect.
  std::thread reader([&] {
    while (writing.load()) Query("SELECT n FROM ev WHERE entity = 'w0' ORDER BY ts ASC");
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string entity = "w" + std::to_string(t);
      for (int i = 0; i < kEach;) {
        if (t % 2 == 0) {  // single statements
          if (!db_->Write(Parse(PaddedInsert(entity, i))->front(), Context()).ok()) failures.fetch_add(1);
          ++i;
        } else {  // chains of three sharing a commit
          std::vector<Statement> parsed;
          for (int k = i; k < i + 3; ++k) parsed.push_back(Parse(PaddedInsert(entity, k))->front());
          for (auto& r : db_->WriteAll({&parsed[0], &parsed[1], &parsed[2]}, Context()))
            if (!r.ok()) failures.fetch_add(1);
          i += 3;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  writing.store(false);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    auto n = Column("SELECT n FROM ev WHERE entity = 'w" + std::to_string(t) + "' ORDER BY ts ASC");
    ASSERT_EQ(n.size(), size_t{kEach}) << t;
    EXPECT_EQ(n.front(), "0");
    EXPECT_EQ(n.back(), std::to_string(kEach - 1));
  }
  EXPECT_GT(db_->checkpointer().background_runs(), 0);
  Reopen();
  EXPECT_EQ(Query("SELECT n FROM ev").size(), size_t{kThreads * kEach});
}

TEST_F(DatabaseTest, LogStartsOverOnceCopiedBack) {
  // The committing connection's own checkpoints alone (how long the thread's
  // take, and so how much the log grows meanwhile, depends on the machine).
  DatabaseOptions options = SmallLog();
  options.checkpoint.wake_frames = 1 << 30;
  Reopen(options);
  Write("CREATE TABLE ev (n INT, pad TEXT) WITH (RETENTION 90 d)");
  for (int i = 0; i < 600; ++i) Write(PaddedInsert("e", i));
  EXPECT_GT(db_->checkpointer().inline_runs(), 0);
  // 600 commits of a few pages each would make a log of over 1,500 pages had
  // it never started over.
  EXPECT_LT(std::filesystem::file_size(dir_ / "t.sqlite-wal"), 300u * 4120u);
  EXPECT_EQ(Query("SELECT n FROM ev").size(), 600u);
}

TEST_F(DatabaseTest, RowIdsReadAsLowerCaseHexadecimal) {
  Write("CREATE ROWS TABLE items (name TEXT)");
  for (int i = 0; i < 300; ++i) Write("INSERT INTO items (name) VALUES ('n')");
  auto ids = Column("SELECT xid FROM items ORDER BY xid DESC LIMIT 2");
  EXPECT_EQ(ids, (std::vector<std::string>{"12c", "12b"}));
  EXPECT_EQ(Column("SELECT name FROM items WHERE xid = '12c'"), std::vector<std::string>{"n"});
}

}  // namespace
}  // namespace ferx
