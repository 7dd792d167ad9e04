// The issue tracker: one row per project and fingerprint, inserted on first
// sight; later events only change counters in memory, which FlushIssues
// writes to the table.

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/quote.h"
#include "internal/ctrl/lit.h"
#include "internal/ctrl/store.h"
#include "internal/pg/stream_reader.h"

namespace zavro::ctrl {
namespace {

// Copy of one dirty issue's counters, taken under issMu_ so the UPDATE statements can run after
// the lock is released.
struct pending {
  std::string xid, envs, status, culprit;
  int64_t hits, lastSeen;
};

bool ValidStatus(std::string_view s) { return s == "open" || s == "resolved" || s == "ignored"; }

// How long the last flush of a stopping loop may take.
constexpr auto kFinalFlushTimeout = std::chrono::seconds(5);

}  // namespace

// Walks the comma-separated pieces left to right, dropping each piece and its comma once compared.
// Example: set "prod,staging", env "staging": "prod" fails, then the rest "staging" matches. An
// empty set holds only the empty name.
bool envInSet(std::string_view set, std::string_view env) {
  for (;;) {
    size_t comma = set.find(',');
    if (set.substr(0, comma) == env) return true;
    if (comma == std::string_view::npos) return false;
    set.remove_prefix(comma + 1);
  }
}

// Title and Level are not kept in the in-memory state, so they come back empty here; only the
// first-sight path of UpsertIssue fills them in.
Issue Store::issueFromState(const issueState& s) {
  return Issue{.XID = s.xid,
               .Project = s.project,
               .Fingerprint = s.fp,
               .Title = {},
               .Level = {},
               .Culprit = s.culprit,
               .FirstSeen = s.firstSeen,
               .LastSeen = s.lastSeen,
               .Hits = s.hits,
               .Status = s.status,
               .Envs = s.envs};
}

// Answers from memory only: an issue that is in the table but not yet loaded by an event since
// start reads as not held. The key joins project and fingerprint with a bar.
bool Store::HoldsIssue(std::string_view project, std::string_view fingerprint) {
  const std::string pfp = fmt::format("{}|{}", project, fingerprint);
  std::lock_guard lock(issMu_);
  return issues_.contains(pfp);
}

// Records one event: finds or loads the issue's state, inserts a row on first sight, otherwise
// bumps counters in memory and marks them for FlushIssues. isNew tells the caller whether this
// event created the issue.
base::Result<Store::Upserted> Store::UpsertIssue(const base::Context& ctx,
                                                 std::string_view project,
                                                 std::string_view fingerprint,
                                                 std::string_view title, std::string_view level,
                                                 std::string_view culprit, std::string_view env,
                                                 int64_t at) {
  const int64_t ms = at;
  const std::string pfp = fmt::format("{}|{}", project, fingerprint);
  // A name holding a comma could never be recognised in the list and would be
  // appended again with every event; such environments stay out of it.
  if (env.find(',') != std::string_view::npos) env = {};

  // Held across the round trips of a first sight, so one fingerprint is
  // inserted once however many events of it arrive together.
  std::lock_guard lock(issMu_);
  auto it = issues_.find(pfp);
  // Not in memory: the table is asked first, so after a restart a known issue is loaded rather
  // than inserted again.
  if (it == issues_.end()) {
    auto rows = pool_->Query(
        ctx, "SELECT xid, first_seen, last_seen, hits, status, envs, culprit FROM zavro_issues "
             "WHERE pfp = " + Lit(pfp));
    if (!rows.ok()) return rows.error();
    // An existing row becomes cached state and then falls through to be counted like any later
    // event; unreadable numbers read 0 and an empty status reads "open".
    if (rows->Next()) {
      auto state = std::make_shared<issueState>();
      state->xid = rows->Text(0);
      state->project = project;
      state->fp = fingerprint;
      state->firstSeen = rows->Int(1).value_or(0);
      state->lastSeen = rows->Int(2).value_or(0);
      state->hits = rows->Int(3).value_or(0);
      state->status = rows->Text(4);
      state->envs = rows->Text(5);
      state->culprit = rows->Text(6);
      if (state->status.empty()) state->status = "open";
      it = issues_.emplace(pfp, std::move(state)).first;
    } else {
      ZAVRO_RETURN_IF_ERROR(rows->Close());
      // dirty starts false because the INSERT below already writes these exact values, with this
      // event as hit 1.
      auto state = std::make_shared<issueState>(issueState{.xid = {},
                                                           .project = std::string(project),
                                                           .fp = std::string(fingerprint),
                                                           .firstSeen = ms,
                                                           .lastSeen = ms,
                                                           .hits = 1,
                                                           .status = "open",
                                                           .envs = std::string(env),
                                                           .culprit = std::string(culprit),
                                                           .dirty = false});
      auto inserted = pool_->Query(
          ctx, fmt::format("INSERT INTO zavro_issues (pfp, project, fingerprint, title, level, "
                           "first_seen, last_seen, hits, status, envs, culprit) VALUES ({}, {}, "
                           "{}, {}, {}, {}, {}, 1, 'open', {}, {})",
                           Lit(pfp), Lit(project), Lit(fingerprint), Lit(title), Lit(level), ms,
                           ms, Lit(env), Lit(culprit)));
      if (!inserted.ok()) return inserted.error();
      // The row id comes from the first row the INSERT returns; with none, xid stays empty.
      if (inserted->Next()) state->xid = inserted->Text(0);
      ZAVRO_RETURN_IF_ERROR(inserted->Close());
      // Cached only after the insert succeeded, so a failed insert leaves nothing in memory and
      // the next event tries again.
      issues_.emplace(pfp, state);
      Issue issue = issueFromState(*state);
      issue.Title = title;
      issue.Level = level;
      return Upserted{.issue = std::move(issue), .isNew = true};
    }
  }

  issueState& s = *it->second;
  s.hits++;
  // max keeps lastSeen from moving back when an older event arrives late: lastSeen 5000 and at
  // 4000 leave 5000.
  s.lastSeen = std::max(s.lastSeen, ms);
  // Example: envs "prod" and env "staging" give "prod,staging"; a second "prod" changes nothing;
  // an empty env is never added.
  if (!env.empty() && !envInSet(s.envs, env)) {
    s.envs = s.envs.empty() ? std::string(env) : fmt::format("{},{}", s.envs, env);
  }
  // A new event reopens a resolved issue; an ignored one stays ignored.
  if (s.status == "resolved") s.status = "open";
  if (!culprit.empty()) s.culprit = culprit;
  s.dirty = true;
  return Upserted{.issue = issueFromState(s), .isNew = false};
}

// Two phases: snapshot every dirty state under the lock, then write each snapshot with its own
// UPDATE keyed by xid while ingest keeps running.
void Store::FlushIssues(const base::Context& ctx) {
  std::vector<pending> batch;
  {
    std::lock_guard lock(issMu_);
    for (auto& [pfp, s] : issues_) {
      if (!s->dirty) continue;
      batch.push_back(pending{s->xid, s->envs, s->status, s->culprit, s->hits, s->lastSeen});
      // Cleared at snapshot time, so an event counted during the writes sets it again and is
      // written by the following flush.
      s->dirty = false;
    }
  }
  for (const pending& p : batch) {
    auto st = exec(ctx, fmt::format("UPDATE zavro_issues SET hits = {}, last_seen = {}, envs = {}, "
                                    "status = {}, culprit = {} WHERE xid = {}",
                                    p.hits, p.lastSeen, Lit(p.envs), Lit(p.status), Lit(p.culprit),
                                    Lit(p.xid)));
    if (st.ok()) continue;
    // Marked again, so the next flush writes whatever the counters are then.
    std::lock_guard lock(issMu_);
    for (auto& [pfp, s] : issues_) {
      if (s->xid == p.xid) s->dirty = true;
    }
  }
}

// Flushes once per interval until WaitFor reports the context done, then once more on a fresh
// context capped at kFinalFlushTimeout, so the last counters get their own deadline instead of the
// ended one.
void Store::IssueFlushLoop(const base::Context& ctx, std::chrono::milliseconds every) {
  while (!ctx.WaitFor(every)) FlushIssues(ctx);
  FlushIssues(base::Context().WithTimeout(kFinalFlushTimeout));
}

// Reads the table only, so counts still waiting for FlushIssues are not reflected; the result
// comes newest last-seen first.
base::Result<std::vector<Issue>> Store::Issues(const base::Context& ctx,
                                               std::string_view project) {
  // Read off the wire without a result object per row: a project can hold
  // a hundred thousand issues, and the list reads them all.
  auto rows = pg::StreamReader::Start(ctx, *pool_,
                                      "SELECT xid, project, fingerprint, title, level, first_seen, last_seen, "
                                      "hits, status, envs, culprit FROM zavro_issues WHERE project = " +
                                          Lit(project));
  if (!rows.ok()) return rows.error();
  std::vector<Issue> out;
  while (rows->Next()) {
    bool complete = true;
    // Rows with a NULL in the first nine columns, or whose times or hit count don't read as
    // integers, are left out.
    for (int col = 0; col < 9; ++col) complete = complete && !rows->IsNull(col);
    auto firstSeen = rows->Int(5), lastSeen = rows->Int(6), hits = rows->Int(7);
    if (!complete || !firstSeen || !lastSeen || !hits) continue;
    out.push_back(Issue{.XID = std::string(rows->Text(0)),
                        .Project = std::string(rows->Text(1)),
                        .Fingerprint = std::string(rows->Text(2)),
                        .Title = std::string(rows->Text(3)),
                        .Level = std::string(rows->Text(4)),
                        .Culprit = std::string(rows->Text(10)),
                        .FirstSeen = *firstSeen,
                        .LastSeen = *lastSeen,
                        .Hits = *hits,
                        .Status = std::string(rows->Text(8)),
                        .Envs = std::string(rows->Text(9))});
  }
  // A stream cut short still answers with the rows read so far.
  (void)rows->Close();
  // Sorted as (last seen, position) keys, then moved once into that order:
  // far cheaper than swapping whole records around in a sort.
  std::vector<std::pair<int64_t, size_t>> keys(out.size());
  for (size_t i = 0; i < out.size(); ++i) keys[i] = {out[i].LastSeen, i};
  // Descending by LastSeen; std::sort is not stable, so issues with equal LastSeen come out in no
  // fixed order.
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Issue> sorted;
  sorted.reserve(out.size());
  for (const auto& [seen, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

// Writes the table first, then the cached state; without the second step the next flush of that
// issue would write its old status back.
base::Status Store::SetIssueStatus(const base::Context& ctx, std::string_view xid,
                                   std::string_view status) {
  if (!ValidStatus(status)) {
    return base::Error(fmt::format("ctrl: bad status {}", base::Quote(status)),
                       base::Code::kInvalidArgument);
  }
  ZAVRO_RETURN_IF_ERROR(exec(ctx, fmt::format("UPDATE zavro_issues SET status = {} WHERE xid = {}",
                                              Lit(status), Lit(xid))));
  std::lock_guard lock(issMu_);
  for (auto& [pfp, s] : issues_) {
    if (s->xid == xid) s->status = status;
  }
  return base::OkStatus();
}

}  // namespace zavro::ctrl
