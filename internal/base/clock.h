// Wall-clock time as the system stores and reports it: milliseconds since
// the Unix epoch (UTC).
#pragma once

#include <chrono>
#include <cstdint>

namespace zavro::base {

inline int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zavro::base
