// The sign-in limiter: at most `limit` attempts per client address in a
// fixed window that opens at the address's first attempt. Sign-in and
// refresh share one limiter, so they spend the same budget.
//
//   Limiter lim(10, std::chrono::seconds(60));
//   if (!lim.allow(clientIP(r), now)) return writeErr(w, 429, ...);
//
// Refused attempts do not move the window. Windows that have run out are
// dropped once more than kSweepThreshold addresses are known, so the map
// stays bounded under a spray of addresses. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zavro::panel {

class Limiter {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr size_t kSweepThreshold = 1024;

  Limiter(int limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Counts one attempt of `key` at `now`; true when it is admitted.
  bool allow(std::string_view key, Clock::time_point now);

  // Addresses currently known (for tests).
  size_t size() const;

 private:
  struct window {
    int count = 0;
    Clock::time_point start;
  };
  // Drops expired windows when the map has grown past the threshold.
  // Called with mu_ held.
  void sweep(Clock::time_point now);

  const int limit_;
  const Clock::duration window_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, window> hits_;
};

}  // namespace zavro::panel
