/*
 * Covers the error, result, context and log-prefix helpers. Wrapping keeps the cause chain and its
 * code reachable, and Result carries either a value or an error. Context passes cancellation and
 * deadlines from parents to children and to registered callbacks, both at cancel time and when a
 * child or callback is added after cancellation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/result.h"

namespace zavro::base {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseInspectable) {
  Error root("connection refused", Code::kUnavailable);
  // Wrap joins the messages with ": ", and the wrapper answers Is() with the root's code.
  Error wrapped = Error::Wrap("ctrl: ferx-db unreachable", root);
  EXPECT_EQ(wrapped.message(), "ctrl: ferx-db unreachable: connection refused");
  EXPECT_TRUE(wrapped.Is(Code::kUnavailable));
  EXPECT_FALSE(wrapped.Is(Code::kNotFound));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "connection refused");
  // Root() walks through two layers of wrapping to the innermost error.
  EXPECT_EQ(Error::Wrap("a", Error::Wrap("b", root)).Root().message(), "connection refused");
}

TEST(Result, ValueOrError) {
  Result<int> good(7);
  Result<int> bad(NotFound("no row"));
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(Code::kNotFound));
  EXPECT_EQ(bad.value_or(3), 3);
  Status s = OkStatus();
  EXPECT_TRUE(s.ok());
}

TEST(Context, CancellationReachesChildrenAndCallbacks) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(1h);
  std::atomic<int> calls{0};
  auto handle = child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(Code::kCanceled));
  // Cancelling the parent ran the child's callback exactly once. The second Cancel below must not
  // run it again.
  EXPECT_EQ(calls.load(), 1);
  parent.Cancel();
  EXPECT_EQ(calls.load(), 1);
  // Derived after cancellation: done at once, callback runs at once.
  Context late = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  auto h2 = late.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineAndWait) {
  Context ctx = Context::Background().WithTimeout(30ms);
  EXPECT_FALSE(ctx.Done());
  // WaitFor returns true when the context finishes within the wait; the 30 ms deadline fires long
  // before 5 s.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().error().Is(Code::kDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  EXPECT_LE(*ctx.WithTimeout(1h).Deadline(), *ctx.Deadline());

  Context other = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    other.Cancel();
  });
  other.Wait();
  t.join();
  EXPECT_TRUE(other.Done());
  // Background never finishes, so a bounded wait returns false.
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  Context ctx = Context::Background().WithCancel();
  bool ran = false;
  { auto handle = ctx.OnCancel([&] { ran = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Log, PrefixFormat) {
  // Only separator positions are pinned, not digits, so the rendered date and time are not
  // checked.
  std::string prefix = LogPrefix(0);
  ASSERT_EQ(prefix.size(), 20u);
  EXPECT_EQ(prefix[4], '/');
  EXPECT_EQ(prefix[7], '/');
  EXPECT_EQ(prefix[10], ' ');
  EXPECT_EQ(prefix[13], ':');
  EXPECT_EQ(prefix.back(), ' ');
}

}  // namespace
}  // namespace zavro::base
