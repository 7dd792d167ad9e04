// Project: the unit applications report into, as cached by the control store.
// JSON keys used by the console: "id", "name", "key", "retention_days",
// "rate_limit", "created".
#pragma once

#include <cstdint>
#include <string>

namespace zavro::ctrl {

struct Project {
  std::string XID;        // row id set by the engine
  std::string Name;       // unique among projects
  std::string Key;        // DSN key: 24 characters of lower-case base32
  int64_t Retention = 0;  // days; kept and shown, pruning uses the node-wide setting
  int64_t RateLimit = 0;  // ingest requests per 60 s for this key; below 1 means unlimited
  int64_t Created = 0;    // Unix milliseconds

  bool operator==(const Project&) const = default;
};

}  // namespace zavro::ctrl
