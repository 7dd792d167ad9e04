/*
 * Parses the query parameters shared by the console's views: comma-separated project and
 * environment filters, bounded integers, and a millisecond time window. A disengaged EnvSet means
 * no filter, while an engaged one lets through only the environments it lists. Numbers that fail
 * to parse or fall out of range fall back to defaults instead of failing the request.
 */
#include "internal/panel/query.h"

#include <charconv>

#include "internal/panel/text.h"

namespace zavro::panel {
namespace {

constexpr int64_t kHourMillis = 3600000;
constexpr int64_t kMaxHours = 2160;
constexpr int64_t kDefaultWindowHours = 336;

// Calls `piece` for every part of `value` between commas, untrimmed.
template <typename F>
void forEachPiece(std::string_view value, F piece) {
  while (true) {
    size_t comma = value.find(',');
    // substr with npos takes the rest, so an empty value yields one empty piece and "a,,b" yields
    // "a", "" and "b".
    piece(value.substr(0, comma));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<ctrl::Project> selectedProjects(const ctrl::Store& ctrl, const http::Request& r) {
  std::vector<ctrl::Project> all;
  // The list only reads the cache; a failure counts as no projects.
  if (auto listed = ctrl.Projects(r.context()); listed.ok()) all = std::move(*listed);
  std::string raw = r.Query("projects");
  std::string_view value = trimSpace(raw);
  // No "projects" parameter selects every project.
  if (value.empty()) return all;
  std::set<std::string, std::less<>> wanted;
  forEachPiece(value, [&](std::string_view p) { wanted.emplace(trimSpace(p)); });
  std::vector<ctrl::Project> out;
  for (ctrl::Project& p : all) {
    // Unknown names are ignored, and the result keeps the order of the listing.
    if (wanted.count(p.Name) > 0) out.push_back(std::move(p));
  }
  return out;
}

EnvSet selectedEnvs(const http::Request& r) {
  std::string raw = r.Query("envs");
  std::string_view value = trimSpace(raw);
  if (value.empty()) return std::nullopt;
  EnvSet set;
  // Engages the set before filling it, so a value made only of commas gives a set holding just "",
  // and then only an empty environment passes.
  set.emplace();
  forEachPiece(value, [&](std::string_view p) { set->emplace(trimSpace(p)); });
  return set;
}

bool envOK(const EnvSet& set, std::string_view env) { return !set || set->count(env) > 0; }

bool issueEnvOK(const EnvSet& set, std::string_view envs) {
  if (!set) return true;
  bool ok = false;
  // `envs` is the issue's comma-separated list; one listed environment is enough.
  forEachPiece(envs, [&](std::string_view p) { ok = ok || set->count(p) > 0; });
  return ok;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars rejects a leading '+', so it is stripped here, and "+-5" is refused instead of
    // being read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing text is refused, so "12h" gives no number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

int64_t intParam(const http::Request& r, std::string_view name, int64_t lo, int64_t hi, int64_t def) {
  std::optional<int64_t> v = parseInt64(r.Query(name));
  if (!v || *v < lo || *v > hi) return def;
  return *v;
}

int64_t hoursParam(const http::Request& r, int64_t def) { return intParam(r, "hours", 1, kMaxHours, def); }

Window parseWindow(const http::Request& r, int64_t now) {
  std::optional<int64_t> from = parseInt64(r.Query("from"));
  std::optional<int64_t> to = parseInt64(r.Query("to"));
  // An explicit window needs both ends, a positive start and from < to; otherwise the window is
  // the last "hours" hours up to now.
  if (from && to && *from > 0 && *from < *to) return Window{*from, *to};
  return Window{now - hoursParam(r, kDefaultWindowHours) * kHourMillis, now};
}

std::vector<std::string> splitCSV(std::string_view value, size_t max) {
  std::vector<std::string> out;
  forEachPiece(value, [&](std::string_view p) {
    p = trimSpace(p);
    // Empty pieces are dropped, and pieces beyond `max` are dropped without notice.
    if (!p.empty() && out.size() < max) out.emplace_back(p);
  });
  return out;
}

}  // namespace zavro::panel
