// Issue: every error event of one project that shares a fingerprint.
// JSON keys used by the console: "id", "project", "fingerprint", "title",
// "level", "culprit", "first_seen", "last_seen", "hits", "status", "envs".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zavro::ctrl {

struct Issue {
  std::string XID;          // row id set by the engine
  std::string Project;      // the project's name
  std::string Fingerprint;  // grouping hash
  std::string Title;        // of the first event
  std::string Level;        // of the first event
  std::string Culprit;      // of the latest event that had one
  int64_t FirstSeen = 0;    // event times, Unix milliseconds
  int64_t LastSeen = 0;
  int64_t Hits = 0;         // events, the first included
  std::string Status;       // "open", "resolved" or "ignored"
  std::string Envs;         // environments seen, comma-separated, first appearance first

  bool operator==(const Issue&) const = default;
};

// True when `env` equals one of the pieces of `set` split at every ",".
// An environment name holding a comma can never match, so the tracker keeps
// such names out of the list instead of appending them again with every event.
bool envInSet(std::string_view set, std::string_view env);

}  // namespace zavro::ctrl
