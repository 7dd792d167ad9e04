/*
 * Under one lock, a missing or expired window restarts at count one; otherwise the count grows and
 * must stay within limit.
 */
#include "internal/ingest/ratelimit.h"

namespace zavro::ingest {

bool keyLimiter::allow(const std::string& key, int64_t limit, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end() || now - it->second.start >= kWindow) {
    hits_[key] = kwindow{1, now};
    return true;
  }
  it->second.count++;
  return it->second.count <= limit;
}

}  // namespace zavro::ingest
