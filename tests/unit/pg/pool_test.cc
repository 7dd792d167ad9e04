/*
 * Tests Pool and Conn against a scripted fake engine on a loopback port: streaming of large
 * results, engine errors, cancel and deadline, recovery from dead connections, bounded waiting on
 * a full pool, many threads over few connections, and a closed pool. Each PoolTest gets a fresh
 * fake engine and a default pool aimed at it. The fake's counters (connections, cancels) show
 * whether a connection was kept, dropped or replaced.
 */
#include "internal/pg/pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/unit/pg/fake_engine.h"
#include "tests/unit/pg/params.h"

namespace zavro::pg {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using testing::LoopbackParams;

class PoolTest : public ::testing::Test {
 protected:
  // Declared before pool_ because members are built in declaration order, so the engine and its
  // port exist when pool_ is created.
  testing::FakeEngine engine_;
  std::shared_ptr<Pool> pool_ = Pool::Create(LoopbackParams(engine_.port()));
  base::Context ctx_ = base::Context().WithTimeout(std::chrono::seconds(10));
};

TEST_F(PoolTest, StreamsRowsOneByOne) {
  // The fake answers "rows N" with N rows whose column 0 is the text "rowK" and column 1 the
  // integer K.
  auto rows = pool_->Query(ctx_, "rows 10000");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  int n = 0;
  while (rows->Next()) {
    ASSERT_EQ(rows->NumColumns(), 2);
    EXPECT_EQ(rows->Text(0), "row" + std::to_string(n));
    EXPECT_EQ(rows->Int(1), n);
    EXPECT_TRUE(rows->IsTextColumn(0));
    EXPECT_FALSE(rows->IsTextColumn(1));
    // Int on a text column gives nullopt rather than a parse, and IsNull on column 2, past the two
    // columns, reads as NULL.
    EXPECT_EQ(rows->Int(0), std::nullopt);
    EXPECT_TRUE(rows->IsNull(2));
    ++n;
  }
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(n, 10000);
}

TEST_F(PoolTest, EngineErrorPassesThroughAndConnectionStays) {
  auto st = pool_->Exec(ctx_, "fail");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no good");
  EXPECT_TRUE(st.error().Is(base::Code::kEngine));
  EXPECT_EQ(st.error().detail(), "42000");
  // A second call and a Ping on the same pool, with connections() still 1, show the engine error
  // left the connection in use.
  EXPECT_TRUE(pool_->Exec(ctx_, "anything").ok());
  EXPECT_TRUE(pool_->Ping(ctx_).ok());
  EXPECT_EQ(engine_.connections(), 1);
}

TEST_F(PoolTest, ParameterStatus) {
  auto v = pool_->ParameterStatus(ctx_, "ferx_db_version");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "0.1.34");
  auto none = pool_->ParameterStatus(ctx_, "nothing_like_it");
  ASSERT_TRUE(none.ok());
  // An unknown parameter is not an error: it reads as an empty string.
  EXPECT_EQ(*none, "");
}

TEST_F(PoolTest, StatementWithNulIsRefusedWholeNotCut) {
  // The view is 12 bytes long and includes the NUL, so a C-string call would send a cut statement;
  // Exec must refuse the whole thing with kInvalidArgument.
  auto st = pool_->Exec(ctx_, std::string_view("SELECT 'a\0b'", 12));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Code::kInvalidArgument));
  EXPECT_TRUE(pool_->Ping(ctx_).ok());
}

TEST_F(PoolTest, CancelEndsSlowCallPromptlyAndTellsEngine) {
  base::Context ctx = ctx_.WithCancel();
  std::thread canceler([&] {
    std::this_thread::sleep_for(milliseconds(150));
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto st = pool_->Exec(ctx, "hang");
  auto took = Clock::now() - start;
  canceler.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Code::kCanceled));
  EXPECT_LT(took, milliseconds(1000));
  // The cancel request reaches the engine on its own, later, so poll for it for up to 200 × 10 ms
  // = 2 s.
  for (int i = 0; i < 200 && engine_.cancels() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(engine_.cancels(), 1);
  // The abandoned connection is not reused.
  EXPECT_TRUE(pool_->Ping(ctx_).ok());
  EXPECT_EQ(engine_.connections(), 2);
}

TEST_F(PoolTest, DeadlineEndsSlowCall) {
  auto start = Clock::now();
  auto st = pool_->Exec(ctx_.WithTimeout(milliseconds(200)), "hang");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Code::kDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST_F(PoolTest, RecoversFromBrokenConnections) {
  ASSERT_TRUE(pool_->Ping(ctx_).ok());
  // The short sleep lets the drop reach the pool's socket; the following Ping must not fail on the
  // dead idle connection.
  engine_.DropAll();  // engine restarted: the idle connection is dead
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(pool_->Ping(ctx_).ok());

  auto st = pool_->Exec(ctx_, "drop");  // connection lost mid-statement
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Code::kUnavailable)) << st.error().message();
  EXPECT_TRUE(pool_->Ping(ctx_).ok());
}

TEST_F(PoolTest, FullPoolWaitIsBoundedAndEarlyCloseFreesConnection) {
  // A pool of its own with a single connection, so that an open Rows holds the only slot.
  auto pool = Pool::Create(LoopbackParams(engine_.port()), PoolOptions{.max_conns = 1});
  {
    auto rows = pool->Query(ctx_, "rows 5");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows->Next());
    // Ping waits for the slot that rows holds, and its 100 ms deadline ends the wait with
    // kDeadlineExceeded.
    auto st = pool->Ping(ctx_.WithTimeout(milliseconds(100)));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(base::Code::kDeadlineExceeded));
  }  // rows dropped after the first row
  EXPECT_TRUE(pool->Ping(ctx_).ok());
  // Rows was dropped with four rows unread, yet connections() is still 1: the same connection came
  // back to the pool.
  EXPECT_EQ(engine_.connections(), 1);
}

TEST_F(PoolTest, ManyThreadsShareFewConnections) {
  auto pool = Pool::Create(LoopbackParams(engine_.port()), PoolOptions{.max_conns = 3});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Twelve threads of 40 calls each over three connections; even i runs a three-row Query, odd i
  // an Exec that is "fail" when (t + i) % 5 == 0, e.g. t = 2, i = 3, and such failures are
  // expected, not counted.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (i % 2 == 0) {
          auto rows = pool->Query(ctx_, "rows 3");
          int n = 0;
          while (rows.ok() && rows->Next()) ++n;
          if (!rows.ok() || n != 3) ++failures;
        } else if (!pool->Exec(ctx_, (t + i) % 5 == 0 ? "fail" : "x").ok() && (t + i) % 5 != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(engine_.connections(), 3);
}

TEST(Conn, ConnectIsBoundedByContext) {
  // A peer that accepts TCP but never answers the start-up message.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto start = Clock::now();
  auto conn = Conn::Connect(base::Context().WithTimeout(milliseconds(200)),
                            LoopbackParams(ntohs(addr.sin_port)));
  // Closed only after Connect returns, so the start-up wait can only end through the 200 ms
  // deadline.
  close(fd);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(base::Code::kDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(Conn, ClosedPoolRefuses) {
  testing::FakeEngine engine;
  auto pool = Pool::Create(LoopbackParams(engine.port()));
  pool->Close();
  auto st = pool->Ping(base::Context());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "pg: pool is closed");
}

}  // namespace
}  // namespace zavro::pg
