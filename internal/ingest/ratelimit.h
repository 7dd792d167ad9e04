// Per-key fixed-window rate limiter for the ingest front door.
//
// A window opens at the first request after the previous one expired (not
// aligned to the clock) and lasts 60 seconds; every request counts, refused
// ones included. Windows are kept for the life of the process, one per DSN
// key that was used with a positive limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zavro::ingest {

class keyLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  // Counts one request of `key` at `now` and says whether it is allowed
  // under `limit` requests per window. The whole decision is made under the
  // limiter's lock, so counts are exact under concurrency.
  bool allow(const std::string& key, int64_t limit, Clock::time_point now);

 private:
  struct kwindow {
    int64_t count = 0;
    Clock::time_point start;
  };
  std::mutex mu_;
  std::unordered_map<std::string, kwindow> hits_;
};

}  // namespace zavro::ingest
