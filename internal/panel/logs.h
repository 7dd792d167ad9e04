// Log search and overview helpers.
#pragma once

#include <cstdint>

namespace zavro::panel {

// The width of the overview's buckets: the first step of a ladder from 1 s
// to 7 days that is at least span / target, or 7 days when none is.
int64_t niceInterval(int64_t span, int64_t target);

// niceInterval(to - from, 72), widened to a multiple of 7 days when the
// window would otherwise need more than kMaxBuckets buckets (explicit
// windows spanning centuries would exhaust memory).
inline constexpr int64_t kMaxBuckets = 5000;
int64_t overviewInterval(int64_t from, int64_t to);

// Buckets of width `interval` from the one holding `from` to the one
// holding `to`: ts(i) = interval * (from / interval) + i * interval.
int64_t bucketCount(int64_t from, int64_t to, int64_t interval);

}  // namespace zavro::panel
