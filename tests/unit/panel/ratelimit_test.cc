#include "internal/panel/ratelimit.h"

#include <gtest/gtest.h>

#include <string>

namespace zavro::panel {
namespace {

using std::chrono::seconds;
const Limiter::Clock::time_point t0{seconds(1'800'000'000)};

TEST(LimiterTest, TenPerFixedWindow) {
  Limiter lim(10, seconds(60));
  for (int i = 1; i <= 10; i++) EXPECT_TRUE(lim.allow("10.0.0.1", t0 + seconds(i))) << i;
  EXPECT_FALSE(lim.allow("10.0.0.1", t0 + seconds(11)));
  EXPECT_TRUE(lim.allow("10.0.0.2", t0 + seconds(11)));  // each address has its own budget
  // Refused attempts do not slide the window, which opened at t0 + 1.
  EXPECT_FALSE(lim.allow("10.0.0.1", t0 + seconds(60)));
  EXPECT_TRUE(lim.allow("10.0.0.1", t0 + seconds(61)));
  for (int i = 2; i <= 10; i++) EXPECT_TRUE(lim.allow("10.0.0.1", t0 + seconds(62))) << i;
  EXPECT_FALSE(lim.allow("10.0.0.1", t0 + seconds(62)));
}

TEST(LimiterTest, SweepsExpiredWindowsOnlyPastTheThreshold) {
  Limiter lim(10, seconds(60));
  for (size_t i = 0; i < Limiter::kSweepThreshold - 2; i++) {
    ASSERT_TRUE(lim.allow("old-" + std::to_string(i), t0));
  }
  // Below the threshold nothing is dropped, even when long expired.
  ASSERT_TRUE(lim.allow("late", t0 + seconds(120)));
  EXPECT_EQ(lim.size(), Limiter::kSweepThreshold - 1);
  ASSERT_TRUE(lim.allow("fresh", t0 + seconds(120)));  // reaches the threshold
  EXPECT_EQ(lim.size(), 2u);
}

}  // namespace
}  // namespace zavro::panel
