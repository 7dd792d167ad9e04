// Log lines: the newest of one project, the search across projects and its
// overview (histogram and facet counts).

#include "internal/panel/logs.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/panel/data_json.h"
#include "internal/panel/query.h"
#include "internal/panel/reply.h"
#include "internal/panel/server.h"
#include "internal/panel/text.h"

namespace zavro::panel {
namespace {

// Candidate bucket widths in milliseconds, in ascending order from 1000 (one second) to 604800000
// (one week); niceInterval takes the first one at least as wide as the width it wants.
constexpr int64_t kLadder[] = {1000,    5000,     15000,    30000,    60000,    300000,   900000,
                               1800000, 3600000,  10800000, 21600000, 43200000, 86400000, 604800000};
// The histogram aims for about this many buckets across the window.
constexpr int64_t kTargetBuckets = 72;
// Caps how many releases or levels are read from one query parameter.
constexpr size_t kMaxFacetValues = 8;

// Whether `text`, lower-cased (ASCII letters only, as lowerASCII does),
// contains `needle`, which is lower-case already; without copying `text`.
bool containsFolded(std::string_view text, std::string_view needle) {
  // An empty needle matches any text, including empty text.
  if (needle.empty()) return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Only the text side is folded, so an upper-case byte in the needle never matches; non-ASCII
  // bytes must match exactly.
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == b; }) != text.end();
}

// The search's filters, read once per request.
struct logFilter {
  Window win;
  EnvSet envs;
  std::string needle;  // lower-cased; empty: no text search
  std::string service;
  std::string trace;
  std::vector<std::string> releases;
  std::vector<std::string> levels;

  // The window is taken relative to the current time once, so every check in one request uses the
  // same bounds.
  explicit logFilter(const http::Request& r)
      : win(parseWindow(r, store::NowMillis())),
        envs(selectedEnvs(r)),
        needle(lowerASCII(trimSpace(r.Query("q")))),
        service(trimSpace(r.Query("service"))),
        trace(trimSpace(r.Query("trace"))),
        releases(splitCSV(r.Query("releases"), kMaxFacetValues)),
        levels(splitCSV(r.Query("levels"), kMaxFacetValues)) {}

  // A line passes when either its message or its service name contains the needle.
  bool textOK(std::string_view message, std::string_view svc) const {
    if (needle.empty()) return true;
    return containsFolded(message, needle) || containsFolded(svc, needle);
  }
  bool releaseOK(std::string_view rel) const {
    // An empty list accepts every release, and the same holds for levels below.
    return releases.empty() || std::find(releases.begin(), releases.end(), rel) != releases.end();
  }
  bool levelOK(std::string_view level) const {
    return levels.empty() || std::find(levels.begin(), levels.end(), level) != levels.end();
  }
};

// Counts by name for the overview's facets, which see a handful of distinct
// names over millions of lines: the last name counted is checked first, then
// a hash map, so a line costs no tree walk and no allocation.
class tally {
 public:
  // Caching a pointer is sound because an unordered_map keeps its element references valid across
  // rehashing; the cache only saves the lookup when the same name comes in consecutive lines.
  int64_t& operator[](std::string_view name) {
    if (last_ != nullptr && name == last_->first) return last_->second;
    auto it = counts_.find(name);
    if (it == counts_.end()) it = counts_.emplace(std::string(name), 0).first;
    last_ = &*it;
    return last_->second;
  }
  // Adds every count to `into`.
  void addTo(std::map<std::string, int64_t>& into) const {
    for (const auto& [name, n] : counts_) into[name] += n;
  }

 private:
  // The transparent hash, together with std::equal_to<>, lets find take a string_view without
  // building a std::string; a string is built only when a name is first inserted.
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int64_t, hash, std::equal_to<>> counts_;
  std::pair<const std::string, int64_t>* last_ = nullptr;
};

// Small numbers for the level names seen, so the buckets can count lines per
// level in plain arrays.
class levelIndex {
 public:
  // Indexes follow first appearance: "info" gets 0, then "error" gets 1, and "info" again gets 0
  // through the find. last_ is set before emplace_back, so a new name gets the old size, which is
  // its own index.
  size_t operator[](std::string_view level) {
    if (last_ < names_.size() && names_[last_] == level) return last_;
    auto it = std::find(names_.begin(), names_.end(), level);
    last_ = static_cast<size_t>(it - names_.begin());
    if (it == names_.end()) names_.emplace_back(level);
    return last_;
  }
  const std::string& name(size_t i) const { return names_[i]; }
  size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  size_t last_ = 0;
};

}  // namespace

// Integer division gives the wanted width. For a one-hour span, 3600000/72 = 50000, so the result
// is 60000. A zero span gives 1000, and a span wider than the ladder allows gets the last step.
int64_t niceInterval(int64_t span, int64_t target) {
  const int64_t want = span / target;
  for (int64_t step : kLadder) {
    if (step >= want) return step;
  }
  return kLadder[std::size(kLadder) - 1];
}

// The first bucket starts at `from` rounded down to a multiple of interval. For from=90000,
// to=200000 and interval=60000, first=60000, and (200000-60000)/60000+1 = 3 buckets, starting at
// 60000, 120000 and 180000.
int64_t bucketCount(int64_t from, int64_t to, int64_t interval) {
  const int64_t first = interval * (from / interval);
  return to < first ? 0 : (to - first) / interval + 1;
}

int64_t overviewInterval(int64_t from, int64_t to) {
  int64_t interval = niceInterval(to - from, kTargetBuckets);
  // When the ladder's widest step still gives more than kMaxBuckets buckets, the width becomes a
  // whole number of weeks, with the span divided by kMaxBuckets-1 and rounded up.
  if (bucketCount(from, to, interval) > kMaxBuckets) {
    constexpr int64_t kWeek = 604800000;
    const int64_t weeks = (to - from) / kWeek / (kMaxBuckets - 1) + 1;
    interval = weeks * kWeek;
  }
  return interval;
}

// Unlike the search, this returns the 200 newest lines of one named project with no filters: 404
// for an unknown name, 502 for a store error.
void Server::handleLogs(http::ResponseWriter& w, http::Request& r, const identity&) {
  std::optional<ctrl::Project> project = Ctrl->ProjectByName(r.PathValue("name"));
  if (!project) return writeErr(w, 404, "no such project");
  std::vector<store::LogLine> lines;
  base::Status st = Store->RecentLogs(r.context(), project->Key, 200, &lines);
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  writeJSON(w, lines);
}

void Server::handleLogsMulti(http::ResponseWriter& w, http::Request& r, const identity&) {
  logFilter f(r);
  // A single release is matched by the store; several are filtered here.
  const std::string relPush = f.releases.size() == 1 ? f.releases[0] : "";
  // Each chosen level gets its own store query. When no level is chosen, a single query runs with
  // an empty level.
  std::vector<std::string> variants = f.levels;
  if (variants.empty()) variants.emplace_back();
  const int64_t limit = intParam(r, "limit", 1, 500, 100);
  const bool asc = r.Query("dir") == "asc";
  if (!asc) {
    std::optional<int64_t> before = parseInt64(r.Query("before"));
    // Descending pages continue strictly before the cursor: a cursor of 5000 caps the window's end
    // at 4999.
    if (before && *before > 0) f.win.to = std::min(f.win.to, *before - 1);
  }

  logsResult res;
  // An empty window answers an empty page with no cursor.
  if (f.win.to < f.win.from) return writeJSON(w, res);

  int64_t minFetched = 0;  // oldest ts any query returned, before filtering
  bool sawFull = false;    // some query returned a full page
  // Every project and level fetches up to limit lines. The environment, release and text filters
  // run here, so a page can come back short even when older lines remain.
  for (const ctrl::Project& p : selectedProjects(*Ctrl, r)) {
    for (const std::string& level : variants) {
      std::vector<store::LogLine> lines;
      base::Status st = Store->LogsWindow(r.context(), p.Key, f.win.from, f.win.to, level, f.service, relPush,
                                          f.trace, limit, asc, &lines);
      if (!st.ok()) return writeErr(w, 502, st.error().message());
      for (store::LogLine& line : lines) {
        if (minFetched == 0 || minFetched > line.TS) minFetched = line.TS;
        if (!envOK(f.envs, line.Env) || !f.releaseOK(line.Rel) || !f.textOK(line.Message, line.Service)) {
          continue;
        }
        res.rows.push_back(logOut{std::move(line), p.Name});
      }
      if (static_cast<int64_t>(lines.size()) == limit) sawFull = true;
    }
  }
  // The stable sort merges the fetches by time, and lines with equal timestamps keep the order
  // they were fetched in.
  std::stable_sort(res.rows.begin(), res.rows.end(), [asc](const logOut& a, const logOut& b) {
    return asc ? a.record.TS < b.record.TS : a.record.TS > b.record.TS;
  });
  if (static_cast<int64_t>(res.rows.size()) > limit) res.rows.resize(limit);
  if (!asc) {
    if (static_cast<int64_t>(res.rows.size()) == limit) {
      res.next_before = res.rows.back().record.TS;
    } else if (sawFull && minFetched > 0) {
      // Filters removed lines from a full fetch: older lines may remain.
      res.next_before = minFetched;
    }
  }
  writeJSON(w, res);
}

void Server::handleLogsOverview(http::ResponseWriter& w, http::Request& r, const identity&) {
  const logFilter f(r);
  logsOverview res;
  res.from = f.win.from;
  res.to = f.win.to;
  res.interval = overviewInterval(f.win.from, f.win.to);
  // The start of the bucket that holds the window's start; it must be aligned the same way as in
  // bucketCount.
  const int64_t first = res.interval * (f.win.from / res.interval);
  const int64_t n = bucketCount(f.win.from, f.win.to, res.interval);
  // Lines per bucket and level number; the survey only returns lines of the
  // window, so every line falls in one of the n buckets.
  std::vector<std::vector<int64_t>> counts(static_cast<size_t>(n));
  levelIndex levelNames;
  tally levels, releases;
  const bool withMessage = !f.needle.empty();
  // Adds a release with a count of 0 so that releases seen only in events, transactions or
  // sessions still appear. try_emplace leaves an existing entry alone, and addTo later adds to it.
  auto listRelease = [&](std::string_view rel, std::string_view env) {
    if (!rel.empty() && envOK(f.envs, env)) res.releases.try_emplace(std::string(rel), 0);
  };

  for (const ctrl::Project& p : selectedProjects(*Ctrl, r)) {
    base::Status st = Store->SurveyLogs(
        r.context(), p.Key, f.win.from, f.win.to, withMessage, [&](const store::LogPoint& pt) {
          // The environment and text filters apply to every count, facets included.
          if (!envOK(f.envs, pt.Env) || !f.textOK(pt.Message, pt.Service)) return;
          const bool levelOK = f.levelOK(pt.Level);
          const bool serviceOK = f.service.empty() || f.service == pt.Service;
          const bool releaseOK = f.releaseOK(pt.Rel);
          // Each facet ignores its own filter.
          if (serviceOK && releaseOK) ++levels[pt.Level];
          // The releases facet ignores the release filter but keeps the level and service filters.
          if (levelOK && serviceOK) ++releases[pt.Rel];
          if (levelOK && serviceOK && releaseOK) {
            ++res.total;
            // With interval 60000 and first 60000, a line at 130000 aligns to 120000, giving
            // (120000-60000)/60000 = bucket 1.
            const int64_t b = (res.interval * (pt.TS / res.interval) - first) / res.interval;
            // A line outside the n buckets still counts in the total but in no bucket.
            if (b < 0 || b >= n) return;
            std::vector<int64_t>& bucket = counts[static_cast<size_t>(b)];
            const size_t level = levelNames[pt.Level];
            // Each bucket's array grows only up to the highest level number it has seen.
            if (bucket.size() <= level) bucket.resize(level + 1);
            ++bucket[level];
          }
        });
    if (!st.ok()) return writeErr(w, 502, st.error().message());
    for (std::string_view table : {"zavro_events", "zavro_transactions"}) {
      st = Store->SurveyRelEnv(r.context(), table, p.Key, f.win.from, f.win.to,
                               [&](int64_t, std::string_view rel, std::string_view env) { listRelease(rel, env); });
      if (!st.ok()) return writeErr(w, 502, st.error().message());
    }
    std::vector<store::Session> sessions;
    // A failed session read is skipped, while a failed survey ends the request with 502.
    if (Store->RecentSessions(r.context(), p.Key, 20000, &sessions).ok()) {
      for (const store::Session& s : sessions) {
        if (s.TS >= f.win.from && s.TS <= f.win.to) listRelease(s.Release, s.Env);
      }
    }
  }
  levels.addTo(res.levels);
  releases.addTo(res.releases);

  res.buckets.reserve(n);
  // Every bucket is written, empty ones included, so the series has no gaps; a level appears in a
  // bucket only when its count is above zero.
  for (int64_t i = 0; i < n; ++i) {
    logsBucket b;
    b.ts = first + i * res.interval;
    const std::vector<int64_t>& bucket = counts[static_cast<size_t>(i)];
    for (size_t level = 0; level < bucket.size(); ++level) {
      if (bucket[level] > 0) b.levels[levelNames.name(level)] = bucket[level];
    }
    res.buckets.push_back(std::move(b));
  }
  writeJSON(w, res);
}

}  // namespace zavro::panel
