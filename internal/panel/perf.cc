// Transaction groups, transaction runs and release health, for one project
// and across projects.

#include "internal/panel/perf.h"

#include <algorithm>

#include "internal/panel/data_json.h"
#include "internal/panel/query.h"
#include "internal/panel/reply.h"
#include "internal/panel/server.h"

namespace zavro::panel {
namespace {

constexpr int64_t kHourMillis = 3600000;
// Caps how many rows RecentTransactions reads per project; grouping and runs see only those rows,
// whatever the time window.
constexpr int64_t kTxRows = 10000;
constexpr int64_t kSessionRows = 20000;
// The most runs runsOf returns.
constexpr size_t kMaxRuns = 50;

using txGroupOut = withProject<txGroup>;
using releaseOut = withProject<releaseHealth>;

// The transactions since `cut` whose environment passes.
std::vector<store::Transaction> since(std::vector<store::Transaction> txs, int64_t cut, const EnvSet& envs) {
  // Filters in place on the by-value vector; callers move their rows in, so nothing is copied.
  std::erase_if(txs, [&](const store::Transaction& t) { return t.TS < cut || !envOK(envs, t.Env); });
  return txs;
}

void sortByP95(std::vector<txGroup>& groups) {
  // Slowest p95 first; std::sort is not stable, so groups with equal p95 come in no defined order.
  std::sort(groups.begin(), groups.end(), [](const txGroup& a, const txGroup& b) { return a.p95_ms > b.p95_ms; });
}

// Up to 50 of the newest transactions called `name` whose environment passes.
std::vector<store::Transaction> runsOf(std::vector<store::Transaction>& txs, std::string_view name,
                                       const EnvSet& envs) {
  std::vector<store::Transaction> out;
  for (store::Transaction& t : txs) {
    // Checked before each push so the result never exceeds 50, and the scan stops as soon as it is
    // full.
    if (out.size() >= kMaxRuns) break;
    // Matches are moved out of `txs`, which is why it is taken by non-const reference; the caller
    // must not read those entries afterwards.
    if (t.Name == name && envOK(envs, t.Env)) out.push_back(std::move(t));
  }
  return out;
}

// Answers the newest runs of the transaction named by the "tx" parameter in
// `project` (404 when there is none) whose environment passes `envs`.
void writeRuns(http::ResponseWriter& w, http::Request& r, store::Store& store,
               const std::optional<ctrl::Project>& project, const EnvSet& envs) {
  if (!project) return writeErr(w, 404, "no such project");
  const std::string tx = r.Query("tx");
  if (tx.empty()) return writeErr(w, 400, "tx required");
  std::vector<store::Transaction> txs;
  base::Status st = store.RecentTransactions(r.context(), project->Key, kTxRows, &txs);
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  // Runs keep the order RecentTransactions returned them in.
  writeJSON(w, runsOf(txs, tx, envs));
}

}  // namespace

int64_t percentile(const std::vector<int64_t>& sorted, int64_t pct) {
  const int64_t n = static_cast<int64_t>(sorted.size());
  if (n == 0) return 0;
  // Nearest rank rounded up, then made zero-based: for 20 durations at 95, (1900 + 99) / 100 = 19,
  // so index 18 (the 19th value); for pct 0 the index is 0, the minimum.
  int64_t idx = (n * pct + 99) / 100;
  if (idx > 0) --idx;
  // Clamps percentages above 100 to the largest value.
  if (idx >= n) idx = n - 1;
  return sorted[idx];
}

const base::JsonFields<txGroup>& JsonFieldsOf(const txGroup*) {
  static const base::JsonFields<txGroup> fields{
      {"name", &txGroup::name},     {"op", &txGroup::op},
      {"count", &txGroup::count},   {"p50_ms", &txGroup::p50_ms},
      {"p95_ms", &txGroup::p95_ms}, {"max_ms", &txGroup::max_ms},
      {"last_seen", &txGroup::last_seen}, {"failed", &txGroup::failed},
      {"fail_pct", &txGroup::fail_pct},
  };
  return fields;
}

const base::JsonFields<releaseHealth>& JsonFieldsOf(const releaseHealth*) {
  static const base::JsonFields<releaseHealth> fields{
      {"release", &releaseHealth::release},   {"environment", &releaseHealth::environment},
      {"sessions", &releaseHealth::sessions}, {"errored", &releaseHealth::errored},
      {"crashed", &releaseHealth::crashed},   {"crash_free", &releaseHealth::crash_free},
      {"last_seen", &releaseHealth::last_seen},
  };
  return fields;
}

std::vector<txGroup> groupTransactions(const std::vector<store::Transaction>& newestFirst) {
  std::map<std::string, std::vector<const store::Transaction*>, std::less<>> byName;
  // Stores pointers into `newestFirst`, which stays unchanged for the whole call, so they remain
  // valid.
  for (const store::Transaction& t : newestFirst) byName[t.Name].push_back(&t);
  std::vector<txGroup> out;
  out.reserve(byName.size());
  for (const auto& [name, txs] : byName) {
    txGroup g;
    g.name = name;
    g.count = static_cast<int64_t>(txs.size());
    std::vector<int64_t> durations;
    durations.reserve(txs.size());
    for (const store::Transaction* t : txs) {
      durations.push_back(t->DurationMS);
      g.max_ms = std::max(g.max_ms, t->DurationMS);
      g.last_seen = std::max(g.last_seen, t->TS);
      if (!t->Op.empty()) g.op = t->Op;  // newest to oldest: the oldest wins
      // An empty status or exactly "ok" counts as success; any other status counts as a failure.
      if (!t->Status.empty() && t->Status != "ok") ++g.failed;
    }
    std::sort(durations.begin(), durations.end());
    g.p50_ms = percentile(durations, 50);
    g.p95_ms = percentile(durations, 95);
    // Every group holds at least one transaction, so count is never zero; for example, 3 failed of
    // 40 gives 7.5.
    g.fail_pct = static_cast<double>(100 * g.failed) / static_cast<double>(g.count);
    out.push_back(std::move(g));
  }
  return out;
}

double crashFree(int64_t sessions, int64_t crashed) {
  // Guards the division; zero or negative session counts give 0.
  if (sessions <= 0) return 0;
  // For example, 200 sessions with 3 crashed gives 197 * 100 / 200 = 98.5.
  return static_cast<double>(sessions - crashed) * 100 / static_cast<double>(sessions);
}

releaseHealth& releaseTally::entry(std::string_view release, std::string_view env) {
  // Inserts a default entry only when the (release, environment) pair is new; an existing entry's
  // names are left as they are.
  auto [it, fresh] = byKey_.try_emplace({std::string(release), std::string(env)});
  if (fresh) {
    it->second.release = release;
    it->second.environment = env;
  }
  return it->second;
}

void releaseTally::AddSession(const store::Session& s) {
  releaseHealth& e = entry(s.Release, s.Env);
  e.sessions += s.Count;
  if (s.Status == "errored") e.errored += s.Count;
  // A row has one status, so errored and crashed never count the same row; "abnormal" counts as a
  // crash.
  if (s.Status == "crashed" || s.Status == "abnormal") e.crashed += s.Count;
  e.last_seen = std::max(e.last_seen, s.TS);
}

void releaseTally::Saw(int64_t ts, std::string_view release, std::string_view env) {
  releaseHealth& e = entry(release, env);
  // Only the timestamp changes, so a release seen only this way finishes with zero sessions and a
  // crash-free rate of 0.
  e.last_seen = std::max(e.last_seen, ts);
}

std::vector<releaseHealth> releaseTally::Finish() {
  std::vector<releaseHealth> out;
  out.reserve(byKey_.size());
  for (auto& [key, e] : byKey_) {
    // Computed here rather than per session, because the counts are final only once all rows have
    // been added.
    e.crash_free = crashFree(e.sessions, e.crashed);
    out.push_back(std::move(e));
  }
  // The entries were moved out; clearing leaves the tally empty, so a second Finish returns
  // nothing.
  byKey_.clear();
  return out;
}

void Server::handleTransactions(http::ResponseWriter& w, http::Request& r, const identity&) {
  std::optional<ctrl::Project> project = Ctrl->ProjectByName(r.PathValue("name"));
  if (!project) return writeErr(w, 404, "no such project");
  // Values that fail to parse or fall outside 1 to 720 fall back to 24; they are not clamped.
  const int64_t hours = intParam(r, "hours", 1, 720, 24);
  std::vector<store::Transaction> txs;
  base::Status st = Store->RecentTransactions(r.context(), project->Key, kTxRows, &txs);
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  // `{}` is a disengaged EnvSet, which lets every environment pass.
  std::vector<txGroup> groups = groupTransactions(since(std::move(txs), store::NowMillis() - hours * kHourMillis, {}));
  sortByP95(groups);
  writeJSON(w, groups);
}

void Server::handleTransactionsMulti(http::ResponseWriter& w, http::Request& r, const identity&) {
  const EnvSet envs = selectedEnvs(r);
  // Defaults to 336 hours (14 days); valid values run from 1 to 2160.
  const int64_t cut = store::NowMillis() - hoursParam(r, 336) * kHourMillis;
  std::vector<txGroupOut> out;
  for (const ctrl::Project& p : selectedProjects(*Ctrl, r)) {
    std::vector<store::Transaction> txs;
    base::Status st = Store->RecentTransactions(r.context(), p.Key, kTxRows, &txs);
    // One project's store failure fails the whole answer, and the groups already gathered are
    // dropped.
    if (!st.ok()) return writeErr(w, 502, st.error().message());
    for (txGroup& g : groupTransactions(since(std::move(txs), cut, envs))) {
      out.push_back(txGroupOut{std::move(g), p.Name});
    }
  }
  // Groups from all projects are merged, then ranked by p95 across projects.
  std::sort(out.begin(), out.end(),
            [](const txGroupOut& a, const txGroupOut& b) { return a.record.p95_ms > b.record.p95_ms; });
  writeJSON(w, out);
}

void Server::handleTransactionRuns(http::ResponseWriter& w, http::Request& r, const identity&) {
  // A disengaged EnvSet applies no environment filter to a single project's runs.
  writeRuns(w, r, *Store, Ctrl->ProjectByName(r.PathValue("name")), std::nullopt);
}

void Server::handleTransactionRunsMulti(http::ResponseWriter& w, http::Request& r, const identity&) {
  // Here the project comes from the "project" query parameter instead of the path, and the
  // environment filter applies.
  writeRuns(w, r, *Store, Ctrl->ProjectByName(r.Query("project")), selectedEnvs(r));
}

void Server::handleReleases(http::ResponseWriter& w, http::Request& r, const identity&) {
  std::optional<ctrl::Project> project = Ctrl->ProjectByName(r.PathValue("name"));
  if (!project) return writeErr(w, 404, "no such project");
  std::vector<store::Session> sessions;
  base::Status st = Store->RecentSessions(r.context(), project->Key, kSessionRows, &sessions);
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  // A fixed window of the last 168 hours (7 days).
  const int64_t cut = store::NowMillis() - 168 * kHourMillis;
  releaseTally tally;
  for (const store::Session& s : sessions) {
    if (s.TS >= cut) tally.AddSession(s);
  }
  std::vector<releaseHealth> out = tally.Finish();
  std::sort(out.begin(), out.end(),
            [](const releaseHealth& a, const releaseHealth& b) { return a.last_seen > b.last_seen; });
  writeJSON(w, out);
}

void Server::handleReleasesMulti(http::ResponseWriter& w, http::Request& r, const identity&) {
  const EnvSet envs = selectedEnvs(r);
  // Either the explicit from/to pair or the last "hours" hours; see parseWindow.
  const Window win = parseWindow(r, store::NowMillis());
  std::vector<releaseOut> out;
  for (const ctrl::Project& p : selectedProjects(*Ctrl, r)) {
    std::vector<store::Session> sessions;
    base::Status st = Store->RecentSessions(r.context(), p.Key, kSessionRows, &sessions);
    if (!st.ok()) return writeErr(w, 502, st.error().message());
    releaseTally tally;
    for (const store::Session& s : sessions) {
      // Both window ends are inclusive.
      if (s.TS >= win.from && s.TS <= win.to && envOK(envs, s.Env)) tally.AddSession(s);
    }
    // Releases seen in events, transactions or logs are listed with zero counts, so releases that
    // send no sessions still appear.
    for (std::string_view table : {"zavro_events", "zavro_transactions", "zavro_logs"}) {
      st = Store->SurveyRelEnv(r.context(), table, p.Key, win.from, win.to,
                               [&](int64_t ts, std::string_view rel, std::string_view env) {
                                 // Rows without a release are skipped, so no entry has an empty
                                 // release name.
                                 if (!rel.empty() && envOK(envs, env)) tally.Saw(ts, rel, env);
                               });
      if (!st.ok()) return writeErr(w, 502, st.error().message());
    }
    // A new tally is used per project, so the same release name in two projects gives two rows,
    // each tagged with its project.
    for (releaseHealth& e : tally.Finish()) out.push_back(releaseOut{std::move(e), p.Name});
  }
  std::sort(out.begin(), out.end(),
            [](const releaseOut& a, const releaseOut& b) { return a.record.last_seen > b.record.last_seen; });
  writeJSON(w, out);
}

}  // namespace zavro::panel
