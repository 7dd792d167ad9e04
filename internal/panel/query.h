// Query scope of the console's data routes: which projects, which
// environments and which time window a request asks for, read from its
// query parameters. Bad values never fail a request; each falls back to its
// default.
//
//   std::vector<ctrl::Project> projects = selectedProjects(*Ctrl, r);
//   EnvSet envs = selectedEnvs(r);
//   Window win = parseWindow(r, store::NowMillis());
//   for (...) if (!envOK(envs, line.Env)) continue;
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctrl/store.h"
#include "internal/http/request.h"

namespace zavro::panel {

// An environment filter: nullopt passes every environment; otherwise the
// exact, case-sensitive names that pass (the empty name can be one).
using EnvSet = std::optional<std::set<std::string, std::less<>>>;

// The projects named by "projects" (comma-separated, pieces trimmed), in
// the control store's order (by name); every project when the value is
// empty. Unknown names are ignored, so a value naming none selects none.
std::vector<ctrl::Project> selectedProjects(const ctrl::Store& ctrl, const http::Request& r);

// The set named by "envs"; nullopt when the trimmed value is empty. Empty
// pieces ("prod," or "prod,,dev") make the empty name a member.
EnvSet selectedEnvs(const http::Request& r);

bool envOK(const EnvSet& set, std::string_view env);

// True when any piece of an issue's comma-separated `envs` (not trimmed)
// passes; an issue with no environments has one empty piece.
bool issueEnvOK(const EnvSet& set, std::string_view envs);

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> parseInt64(std::string_view text);

// The query parameter `name` as an integer within [lo, hi]; `def` when it
// is absent, malformed or out of range.
int64_t intParam(const http::Request& r, std::string_view name, int64_t lo, int64_t hi, int64_t def);

// "hours" within 1..2160 (90 days), else `def`.
int64_t hoursParam(const http::Request& r, int64_t def);

struct Window {
  int64_t from = 0;  // Unix milliseconds, both inclusive
  int64_t to = 0;
};

// "from" and "to" when both parse and 0 < from < to; otherwise the
// hoursParam(r, 336) hours up to `now`.
Window parseWindow(const http::Request& r, int64_t now);

// The pieces of a comma-separated value, trimmed, empty ones dropped, at
// most `max` of them (later ones are ignored).
std::vector<std::string> splitCSV(std::string_view value, size_t max);

}  // namespace zavro::panel
