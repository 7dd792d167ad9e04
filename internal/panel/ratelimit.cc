/*
 * Counts attempts per key in fixed windows under one mutex; only allow opens a window and calls
 * sweep, which relies on the lock allow already holds.
 */
#include "internal/panel/ratelimit.h"

namespace zavro::panel {

bool Limiter::allow(std::string_view key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hits_.find(std::string(key));
  // A key that is new or whose window has run out restarts at count 1: with limit 3 and a 60 s
  // window, attempts at 0, 10 and 20 s pass, 30 s fails and 60 s passes again.
  if (it == hits_.end() || now - it->second.start >= window_) {
    hits_[std::string(key)] = window{1, now};
    sweep(now);
    return true;
  }
  // Refused attempts are not counted further, so the count cannot overflow.
  if (it->second.count >= limit_) return false;
  it->second.count++;
  return true;
}

size_t Limiter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hits_.size();
}

void Limiter::sweep(Clock::time_point now) {
  if (hits_.size() < kSweepThreshold) return;
  for (auto it = hits_.begin(); it != hits_.end();) {
    if (now - it->second.start >= window_) {
      it = hits_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zavro::panel
