/*
 * Tests StreamReader, which streams a query's rows from a pool connection, and ReadTogether, which
 * drains several readers at once through one callback. Against the real shared engine, with and
 * without TLS, the reader's rows are compared cell by cell with those of the pool's Rows, and the
 * connection is checked to still serve the pool afterwards. Against the fake engine it checks each
 * way a stream can end, cancel, early close and a statement holding a NUL. For ReadTogether it
 * checks full reads, stopping at the first failure without waiting on the other readers, and
 * cancel.
 */
#include "internal/pg/stream_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/engine_fixture.h"
#include "tests/unit/pg/fake_engine.h"
#include "tests/unit/pg/params.h"

namespace zavro::pg {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

zavro::testing::EngineProcess& Engine() { return zavro::testing::SharedEngine(); }

ConnParams EngineParams(bool tls) { return testing::EngineParams(Engine(), tls); }

// NULL and text are kept apart, so a NULL cell and an empty string compare unequal; column w mixes
// both to test this.
struct Cell {
  bool null;
  std::string text;
  bool operator==(const Cell&) const = default;
};
using Table = std::vector<std::vector<Cell>>;

// A template so one Append serves both Rows and StreamReader, which share NumColumns, IsNull and
// Text.
template <typename R>
void Append(const R& r, Table* out) {
  std::vector<Cell> row;
  for (int c = 0; c < r.NumColumns(); ++c) row.push_back({r.IsNull(c), std::string(r.Text(c))});
  out->push_back(std::move(row));
}

// Over the real engine, with and without TLS: the reader gives exactly what
// libpq's Rows give, across many buffer refills, NULLs and a value larger
// than the whole buffer, and leaves the connection fit for libpq.
class StreamReaderEngineTest : public ::testing::TestWithParam<bool> {};

TEST_P(StreamReaderEngineTest, SameRowsAsLibpq) {
  const bool tls = GetParam();
  auto pool = Pool::Create(EngineParams(tls), PoolOptions{.max_conns = 1});
  base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(30));
  // A table per parameter, since both instances run on the one shared engine.
  const std::string table = tls ? "sr_tls" : "sr_plain";
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE " + table + " (v TEXT, w TEXT) WITH (RETENTION 30 d)").ok());
  std::string insert = "INSERT INTO " + table + " (entity, ts, v, w) VALUES ";
  // Every seventh v is NULL and the rest hold a doubled quote and non-ASCII bytes; w is '' when i
  // % 3 == 0, else NULL. So row 0 is (NULL, ''), row 1 is (text, NULL), row 3 is (text, '').
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) insert += ", ";
    std::string v = i % 7 == 0 ? "NULL" : "'it''s row " + std::to_string(i) + " \xc3\xa9'";
    insert += "('e', " + std::to_string(1000 + i) + ", " + v + ", " + (i % 3 == 0 ? "''" : "NULL") + ")";
  }
  // 600 << 10 = 614400 bytes of 'x', the value meant to exceed the reader's whole buffer.
  insert += ", ('e', 50000, '" + std::string(600 << 10, 'x') + "', 'big')";
  auto st = pool->Exec(ctx, insert);
  ASSERT_TRUE(st.ok()) << st.error().message();

  const std::string select = "SELECT ts, v, w FROM " + table + " WHERE entity = 'e' ORDER BY ts";
  Table want, got;
  {
    auto rows = pool->Query(ctx, select);
    ASSERT_TRUE(rows.ok());
    while (rows->Next()) Append(*rows, &want);
    ASSERT_TRUE(rows->Close().ok());
  }
  auto reader = StreamReader::Start(ctx, *pool, select);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  while (reader->Next()) {
    // The second row has ts 1001; Int on the text column v gives nullopt, and column 3, past the
    // three selected, reads as NULL.
    if (got.size() == 1) {
      EXPECT_EQ(reader->Int(0), 1001);
      EXPECT_EQ(reader->Int(1), std::nullopt);
      EXPECT_TRUE(reader->IsNull(3));
    }
    Append(*reader, &got);
  }
  ASSERT_TRUE(reader->Close().ok()) << reader->Err().error().message();
  // 20000 rows plus the one large row.
  ASSERT_EQ(want.size(), 20001u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.back()[1].text.size(), size_t{600 << 10});

  // Back with libpq on the one connection of the pool: still in step.
  auto again = pool->Query(ctx, "SELECT ts FROM " + table + " WHERE entity = 'e' AND ts BETWEEN 1000 AND 1009");
  ASSERT_TRUE(again.ok());
  int n = 0;
  while (again->Next()) EXPECT_EQ(again->Int(0), 1000 + n++);
  EXPECT_TRUE(again->Close().ok());
  EXPECT_EQ(n, 10);

  // An engine error: the engine's text and SQLSTATE, and the connection stays.
  auto bad = StreamReader::Start(ctx, *pool, "SELECT nope FROM " + table);
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->Next());
  ASSERT_FALSE(bad->Close().ok());
  EXPECT_TRUE(bad->Err().error().Is(base::Code::kEngine));
  EXPECT_FALSE(bad->Err().error().detail().empty());
  EXPECT_TRUE(pool->Ping(ctx).ok());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, StreamReaderEngineTest, ::testing::Bool());

class StreamReaderFakeTest : public ::testing::Test {
 protected:
  testing::FakeEngine engine_;
  std::shared_ptr<Pool> pool_ = Pool::Create(testing::LoopbackParams(engine_.port()));
  base::Context ctx_ = base::Context().WithTimeout(std::chrono::seconds(10));
};

TEST_F(StreamReaderFakeTest, EndsOfStream) {
  struct Case {
    const char* sql;
    int rows;
    base::Code code;  // kUnknown for a normal end
  };
  // Each case gives how many rows the fake sends before the stream ends and how it ends: normally,
  // with the engine error "no good" (kEngine), or with the connection dropped (kUnavailable).
  const Case cases[] = {
      {"rows 3000", 3000, base::Code::kUnknown},
      {"rows 0", 0, base::Code::kUnknown},
      {"rows 2500 fail", 2500, base::Code::kEngine},
      {"fail", 0, base::Code::kEngine},
      {"rows 2500 drop", 2500, base::Code::kUnavailable},
      {"drop", 0, base::Code::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = StreamReader::Start(ctx_, *pool_, c.sql);
    ASSERT_TRUE(r.ok());
    int n = 0;
    while (r->Next()) {
      ASSERT_EQ(r->Text(0), "row" + std::to_string(n));
      ASSERT_EQ(r->Int(1), n);
      ++n;
    }
    EXPECT_EQ(n, c.rows);
    base::Status st = r->Close();
    if (c.code == base::Code::kUnknown) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(c.code)) << st.error().message();
      if (c.code == base::Code::kEngine) {
        EXPECT_EQ(st.error().message(), "no good");
      }
    }
    // Whatever happened, the pool hands out a working connection next.
    EXPECT_TRUE(pool_->Ping(ctx_).ok());
  }
}

TEST_F(StreamReaderFakeTest, CancelEndsTheReadPromptlyAndTellsEngine) {
  base::Context ctx = ctx_.WithCancel();
  std::thread canceler([&] {
    std::this_thread::sleep_for(milliseconds(150));
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto r = StreamReader::Start(ctx, *pool_, "hang");
  ASSERT_TRUE(r.ok());
  // Start returns for "hang" and the wait is in Next; took covers both, so the cancel at 150 ms
  // must end the read well within a second.
  EXPECT_FALSE(r->Next());
  auto took = Clock::now() - start;
  canceler.join();
  EXPECT_TRUE(r->Err().error().Is(base::Code::kCanceled));
  EXPECT_LT(took, milliseconds(1000));
  // The engine learns of the cancel on its own, later, so poll for up to 2 s.
  for (int i = 0; i < 200 && engine_.cancels() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(engine_.cancels(), 1);
  EXPECT_TRUE(pool_->Ping(ctx_).ok());
  EXPECT_EQ(engine_.connections(), 2);  // the abandoned connection was dropped
}

TEST_F(StreamReaderFakeTest, ClosingEarlyDropsTheConnection) {
  // Closed before any row arrives: Close is ok, but the connection is not handed back, so the
  // following Ping opens a second one.
  auto r = StreamReader::Start(ctx_, *pool_, "hang");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Close().ok());
  EXPECT_TRUE(pool_->Ping(ctx_).ok());
  EXPECT_EQ(engine_.connections(), 2);
}

TEST_F(StreamReaderFakeTest, StatementWithNulIsRefused) {
  // Seven bytes including the NUL; Start refuses the statement instead of sending it cut.
  auto r = StreamReader::Start(ctx_, *pool_, std::string_view("rows\0 1", 7));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Code::kInvalidArgument));
}

TEST_F(StreamReaderFakeTest, ReadTogetherTakesEveryRowOfEach) {
  // All three readers are started before ReadTogether, so their statements are out at the same
  // time.
  std::vector<StreamReader> readers;
  for (const char* sql : {"rows 4000", "rows 3000", "rows 0"}) {
    auto r = StreamReader::Start(ctx_, *pool_, sql);
    ASSERT_TRUE(r.ok());
    readers.push_back(std::move(*r));
  }
  int64_t rows = 0, sum = 0;
  // The callback runs once per row of any reader; the order across readers is not checked, only
  // the count and the sum of column 1.
  auto st = ReadTogether(ctx_, readers, [&](const StreamReader& r) {
    ++rows;
    sum += *r.Int(1);
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(rows, 7000);
  // 4000 × 3999 / 2 = 7998000 and 3000 × 2999 / 2 = 4498500; "rows 0" adds nothing.
  EXPECT_EQ(sum, 4000 * 3999 / 2 + 3000 * 2999 / 2);
}

TEST_F(StreamReaderFakeTest, ReadTogetherStopsAtTheFirstFailure) {
  struct Case {
    const char* other;
    base::Code code;
  };
  for (const Case& c : {Case{"rows 10 fail", base::Code::kEngine}, Case{"rows 10 drop", base::Code::kUnavailable},
                        Case{"fail", base::Code::kEngine}}) {
    SCOPED_TRACE(c.other);
    std::vector<StreamReader> readers;
    // A reader that never ends next to one that fails, so ReadTogether must return the other's
    // error without waiting on the first.
    for (const char* sql : {"hang", c.other}) {
      auto r = StreamReader::Start(ctx_, *pool_, sql);
      ASSERT_TRUE(r.ok());
      readers.push_back(std::move(*r));
    }
    auto start = Clock::now();
    auto st = ReadTogether(ctx_, readers, [](const StreamReader&) {});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(c.code)) << st.error().message();
    EXPECT_LT(Clock::now() - start, milliseconds(2000));  // the hanging one was not waited for
  }
  EXPECT_TRUE(pool_->Ping(ctx_).ok());
}

TEST_F(StreamReaderFakeTest, ReadTogetherEndsOnCancel) {
  base::Context ctx = ctx_.WithCancel();
  std::vector<StreamReader> readers;
  for (const char* sql : {"hang", "hang"}) {
    auto r = StreamReader::Start(ctx, *pool_, sql);
    ASSERT_TRUE(r.ok());
    readers.push_back(std::move(*r));
  }
  std::thread canceler([&] {
    std::this_thread::sleep_for(milliseconds(150));
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto st = ReadTogether(ctx, readers, [](const StreamReader&) {});
  canceler.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Code::kCanceled));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  // Both readers were cut off mid-statement, so the engine should see two cancel requests; poll
  // for up to 2 s until both arrive.
  for (int i = 0; i < 200 && engine_.cancels() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(engine_.cancels(), 2);
}

}  // namespace
}  // namespace zavro::pg
