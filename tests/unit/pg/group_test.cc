#include "internal/pg/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/engine_fixture.h"
#include "tests/unit/pg/params.h"

namespace zavro::pg {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

zavro::testing::EngineProcess& Engine() { return zavro::testing::SharedEngine(); }

std::string Insert(std::string_view table, int ts, std::string_view v) {
  return "INSERT INTO " + std::string(table) + " (entity, ts, v) VALUES ('e', " + std::to_string(ts) + ", '" +
         std::string(v) + "')";
}

// A ferx-db of its own per test binary and a table per test; one sender, so
// that whatever queues while a slow statement is out is joined into the next
// Query.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int next = 0;
    table_ = "g" + std::to_string(++next);
    pool_ = Pool::Create(testing::EngineParams(Engine()), PoolOptions{.max_conns = 4});
    auto st = pool_->Exec(ctx_, "CREATE TABLE " + table_ + " (v TEXT) WITH (RETENTION 30 d)");
    ASSERT_TRUE(st.ok()) << st.error().message();
    writes_ = std::make_unique<GroupSender>(pool_, GroupOptions{.senders = 1});
  }

  // The stored values, in ts order.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    auto rows = pool_->Query(ctx_, "SELECT v FROM " + table_ +
                                       " WHERE entity = 'e' AND ts BETWEEN 0 AND 1000000 ORDER BY ts ASC LIMIT 1000");
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    while (rows->Next()) out.emplace_back(rows->Text(0));
    EXPECT_TRUE(rows->Close().ok());
    return out;
  }

  // Starts a one-second statement and returns once it is out, so that the
  // only Query slot is busy for that second.
  std::thread OccupySender() {
    const uint64_t before = writes_->queries_sent();
    std::thread t([this] { EXPECT_TRUE(writes_->Exec(ctx_, "SELECT pg_sleep(1)").ok()); });
    while (writes_->queries_sent() == before) std::this_thread::sleep_for(milliseconds(1));
    return t;
  }

  base::Context ctx_ = base::Context().WithTimeout(std::chrono::seconds(30));
  std::string table_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<GroupSender> writes_;
};

TEST_F(GroupTest, JoinedCallersEachGetTheirOwnAnswer) {
  enum Kind { kGood, kMissingTable, kNoParse };
  constexpr int kCallers = 24;
  auto kindOf = [](int i) { return i == 5 ? kNoParse : i % 6 == 2 ? kMissingTable : kGood; };
  auto statementOf = [&](int i) {
    switch (kindOf(i)) {
      case kMissingTable: return Insert("no_such_table", i, "x");
      case kNoParse: return "INSERT INTO " + table_ + " (entity, ts, v) VALUSE ('e', 1, 'x')";
      default: return Insert(table_, i, "v" + std::to_string(i));
    }
  };

  std::thread sleeper = OccupySender();
  std::vector<base::Status> results(kCallers);
  GroupSender::Outcome batch;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { results[i] = writes_->Exec(ctx_, statementOf(i)); });
  }
  // A caller of several statements in the same Query: it stops at its own
  // failure, the others do not notice it.
  callers.emplace_back([&] {
    batch = writes_->ExecAll(ctx_, {Insert(table_, 100, "b0"), Insert(table_, 101, "b1"),
                                    Insert("no_such_table", 102, "x"), Insert(table_, 103, "b3")});
  });
  for (auto& t : callers) t.join();
  sleeper.join();

  std::vector<std::string> expected;
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(statementOf(i));
    if (kindOf(i) == kGood) {
      EXPECT_TRUE(results[i].ok()) << results[i].error().message();
      expected.push_back("v" + std::to_string(i));
    } else {
      ASSERT_FALSE(results[i].ok());
      EXPECT_TRUE(results[i].error().Is(base::Code::kEngine)) << results[i].error().message();
    }
  }
  EXPECT_EQ(batch.stored, 2u);
  ASSERT_FALSE(batch.err.ok());
  EXPECT_TRUE(batch.err.error().Is(base::Code::kEngine));
  expected.insert(expected.end(), {"b0", "b1"});
  // Every good row exactly once: nothing was sent again after it could have
  // been stored.
  EXPECT_EQ(Stored(), expected);
  // The waiting callers shared Queries instead of one round trip each.
  EXPECT_LT(writes_->queries_sent(), static_cast<uint64_t>(kCallers));
}

TEST_F(GroupTest, SeveralStatementsStopAtTheFirstFailure) {
  const struct {
    const char* name;
    std::string third;
    base::Code code;
  } cases[] = {
      {"refused when run", Insert("no_such_table", 3, "x"), base::Code::kEngine},
      {"does not parse", "INSERT INTO " + table_ + " (entity, ts, v) VALUSE ('e', 3, 'x')", base::Code::kEngine},
      {"not UTF-8", Insert(table_, 3, "caf\xff"), base::Code::kEngine},
      {"holds a NUL byte", Insert(table_, 3, std::string("a\0b", 3)), base::Code::kInvalidArgument},
  };
  int base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base += 10;
    auto out = writes_->ExecAll(ctx_, {Insert(table_, base + 1, "a"), Insert(table_, base + 2, "b"), c.third,
                                       Insert(table_, base + 4, "d"), Insert(table_, base + 5, "e")});
    EXPECT_EQ(out.stored, 2u);
    ASSERT_FALSE(out.err.ok());
    EXPECT_TRUE(out.err.error().Is(c.code)) << out.err.error().message();
  }
  EXPECT_EQ(Stored(), (std::vector<std::string>{"a", "b", "a", "b", "a", "b", "a", "b"}));
}

TEST_F(GroupTest, QueuedCallerWhoseDeadlinePassesIsNeverSent) {
  std::thread sleeper = OccupySender();
  auto start = Clock::now();
  base::Status st = writes_->Exec(ctx_.WithTimeout(milliseconds(100)), Insert(table_, 1, "late"));
  EXPECT_LT(Clock::now() - start, milliseconds(900));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Code::kDeadlineExceeded));
  sleeper.join();
  EXPECT_EQ(writes_->queries_sent(), 1u);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(GroupTest, CallerLeavesASentStatementAtOnceAndTheQueryIsCancelled) {
  // Alone, the caller sends on its own thread; behind a busy Query, a sender
  // joins it into the next one.
  for (bool behindAnother : {false, true}) {
    SCOPED_TRACE(behindAnother ? "sent by a sender" : "sent by the caller");
    const uint64_t before = writes_->queries_sent();
    std::thread sleeper;
    if (behindAnother) sleeper = OccupySender();
    base::Context call = ctx_.WithCancel();
    std::thread canceller([&] {
      // Once the statement is out.
      const uint64_t out = before + (behindAnother ? 2 : 1);
      while (writes_->queries_sent() < out) std::this_thread::sleep_for(milliseconds(1));
      std::this_thread::sleep_for(milliseconds(50));
      call.Cancel();
    });
    auto start = Clock::now();
    base::Status st = writes_->Exec(call, "SELECT pg_sleep(30)");
    const auto cancelledAfter = Clock::now() - start;
    canceller.join();
    if (sleeper.joinable()) sleeper.join();
    EXPECT_LT(cancelledAfter, std::chrono::seconds(3));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(base::Code::kCanceled));
    // Nobody waited for that Query any more, so the only Query slot is free
    // again long before the 30 seconds.
    start = Clock::now();
    st = writes_->Exec(ctx_, Insert(table_, behindAnother ? 2 : 1, "next"));
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(Stored(), (std::vector<std::string>{"next", "next"}));
}

// Queues `statements` without waiting; the future gets the outcome and
// whether the callback ran on the calling thread.
struct Pending {
  std::future<GroupSender::Outcome> outcome;
  std::shared_ptr<std::atomic<bool>> onCaller = std::make_shared<std::atomic<bool>>(false);
};
Pending QueueAsync(GroupSender& writes, const base::Context& ctx, std::vector<std::string> statements) {
  Pending p;
  auto promise = std::make_shared<std::promise<GroupSender::Outcome>>();
  p.outcome = promise->get_future();
  const auto caller = std::this_thread::get_id();
  writes.ExecAllAsync(ctx, std::move(statements), [promise, caller, flag = p.onCaller](GroupSender::Outcome o) {
    flag->store(std::this_thread::get_id() == caller);
    promise->set_value(std::move(o));
  });
  return p;
}

TEST_F(GroupTest, AsyncCallersAreJoinedAndCalledBackWithTheirOwnOutcome) {
  std::thread sleeper = OccupySender();
  const uint64_t before = writes_->queries_sent();
  constexpr int kCallers = 12;
  std::vector<Pending> pending;
  for (int i = 0; i < kCallers; ++i) {
    // Every fourth caller sends a good row, a refused one and a row never run.
    std::vector<std::string> statements = {Insert(table_, i * 10, "v" + std::to_string(i))};
    if (i % 4 == 3) statements.insert(statements.end(), {Insert("no_such_table", 1, "x"), Insert(table_, i * 10 + 1, "never")});
    pending.push_back(QueueAsync(*writes_, ctx_, std::move(statements)));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(pending[i].outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    GroupSender::Outcome o = pending[i].outcome.get();
    EXPECT_FALSE(pending[i].onCaller->load());  // a sender called back, not the caller
    EXPECT_EQ(o.stored, 1u);
    EXPECT_EQ(o.err.ok(), i % 4 != 3);
    if (!o.err.ok()) {
      EXPECT_TRUE(o.err.error().Is(base::Code::kEngine)) << o.err.error().message();
    }
    expected.push_back("v" + std::to_string(i));
  }
  sleeper.join();
  EXPECT_EQ(Stored(), expected);
  // Queued behind the busy Query, they went out together, not one by one.
  EXPECT_LT(writes_->queries_sent() - before, 6u);
}

TEST_F(GroupTest, AsyncCallerCancelledIsCalledBackAtOnce) {
  const struct {
    const char* name;
    bool queued;  // cancelled while queued behind a busy Query, or once sent
  } cases[] = {{"queued", true}, {"sent", false}};
  int ts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread sleeper;
    if (c.queued) sleeper = OccupySender();
    const uint64_t before = writes_->queries_sent();
    base::Context call = ctx_.WithCancel();
    Pending p = QueueAsync(*writes_, call, {c.queued ? Insert(table_, ++ts, "cancelled") : "SELECT pg_sleep(30)"});
    if (!c.queued) {
      while (writes_->queries_sent() == before) std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(50));
    auto start = Clock::now();
    call.Cancel();
    ASSERT_EQ(p.outcome.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    GroupSender::Outcome o = p.outcome.get();
    EXPECT_EQ(o.stored, 0u);
    ASSERT_FALSE(o.err.ok());
    EXPECT_TRUE(o.err.error().Is(base::Code::kCanceled));
    if (sleeper.joinable()) sleeper.join();
    // The Query nobody waits for is given up, so writes go on at once.
    start = Clock::now();
    EXPECT_TRUE(writes_->Exec(ctx_, Insert(table_, ++ts, "next")).ok());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  // A context cancelled before the call: answered on the caller's thread.
  base::Context gone = ctx_.WithCancel();
  gone.Cancel();
  Pending p = QueueAsync(*writes_, gone, {Insert(table_, ++ts, "never")});
  ASSERT_EQ(p.outcome.wait_for(milliseconds(0)), std::future_status::ready);
  EXPECT_TRUE(p.onCaller->load());
  EXPECT_TRUE(p.outcome.get().err.error().Is(base::Code::kCanceled));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"next", "next"}));
}

}  // namespace
}  // namespace zavro::pg
