// The engine version check made when the control store opens.
//
// The engine reports its version as the start-up parameter status
// "ferx_db_version" (dotted numbers, such as "0.1.34"). Older engines report
// none and lack statements the node relies on, so they are refused.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::ctrl {

inline constexpr std::string_view kMinEngineVersion = "0.1.34";

// Fails when `v` is empty or older than kMinEngineVersion, with a message that
// tells the operator what to upgrade to.
base::Status CheckEngineVersion(std::string_view v);

// The first three dotted numbers of a version. Each piece counts by its
// leading decimal digits: "0.1.34-rc1" reads (0, 1, 34), "2" reads (2, 0, 0);
// a piece without leading digits, a missing piece or a number too large reads
// 0, so "v1.0.0" reads (0, 0, 0).
std::array<int64_t, 3> engineVer(std::string_view v);

// Negative, zero or positive as a is older than, equal to or newer than b.
int cmpVer(const std::array<int64_t, 3>& a, const std::array<int64_t, 3>& b);

}  // namespace zavro::ctrl
