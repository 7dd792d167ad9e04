// Performance and release health: transaction groups with latency
// percentiles, and crash-free rates per release and environment, computed
// in memory from the newest rows of the telemetry store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/store/store.h"

namespace zavro::panel {

// Nearest-rank percentile of durations sorted ascending; 0 for none.
int64_t percentile(const std::vector<int64_t>& sorted, int64_t pct);

struct txGroup {
  std::string name;
  std::string op;  // of the oldest transaction that has one
  int64_t count = 0;
  int64_t p50_ms = 0;
  int64_t p95_ms = 0;
  int64_t max_ms = 0;
  int64_t last_seen = 0;
  int64_t failed = 0;     // status neither empty nor exactly "ok"
  double fail_pct = 0;    // 100 * failed / count
};
const base::JsonFields<txGroup>& JsonFieldsOf(const txGroup*);

// Groups transactions (newest first) by name, in no defined order.
std::vector<txGroup> groupTransactions(const std::vector<store::Transaction>& newestFirst);

struct releaseHealth {
  std::string release;
  std::string environment;
  int64_t sessions = 0;
  int64_t errored = 0;
  int64_t crashed = 0;  // "crashed" and "abnormal"
  double crash_free = 0;
  int64_t last_seen = 0;
};
const base::JsonFields<releaseHealth>& JsonFieldsOf(const releaseHealth*);

// Adds session-health rows and release sightings up per (release,
// environment).
class releaseTally {
 public:
  void AddSession(const store::Session& s);
  // A release seen at `ts` in another table: listed with zero counts.
  void Saw(int64_t ts, std::string_view release, std::string_view env);
  // The entries with their crash-free rates, in no defined order.
  std::vector<releaseHealth> Finish();

 private:
  releaseHealth& entry(std::string_view release, std::string_view env);
  std::map<std::pair<std::string, std::string>, releaseHealth> byKey_;
};

// (sessions - crashed) * 100 / sessions; 0 without sessions.
double crashFree(int64_t sessions, int64_t crashed);

}  // namespace zavro::panel
