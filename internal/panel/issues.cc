// Issues of one project or across projects, their events and status, and
// the environment names offered as a filter.

#include <algorithm>
#include <set>
#include <string>

#include "internal/panel/data_json.h"
#include "internal/panel/query.h"
#include "internal/panel/reply.h"
#include "internal/panel/server.h"

namespace zavro::panel {
namespace {

constexpr int64_t kHourMillis = 3600000;

struct statusBody {
  std::string Status;
};
const base::JsonFields<statusBody>& JsonFieldsOf(const statusBody*) {
  static const base::JsonFields<statusBody> fields{{"Status", &statusBody::Status}};
  return fields;
}

// The total order of the issue list: last seen first, then id descending
// (byte-wise), so a cursor (last_seen, id) names one place in it.
bool newerIssue(const ctrl::Issue& a, int64_t seen, std::string_view id) {
  if (a.LastSeen != seen) return a.LastSeen > seen;
  return std::string_view(a.XID) > id;
}

}  // namespace

void Server::handleIssues(http::ResponseWriter& w, http::Request& r, const identity&) {
  auto issues = Ctrl->Issues(r.context(), r.PathValue("name"));
  if (!issues.ok()) return writeErr(w, 502, issues.error().message());
  std::string status = r.Query("status");
  std::vector<issueJSON> out;
  for (ctrl::Issue& i : *issues) {
    if (status.empty() || i.Status == status) out.push_back(issueJSON{std::move(i)});
  }
  writeJSON(w, out);
}

void Server::handleIssueEvents(http::ResponseWriter& w, http::Request& r, const identity&) {
  std::optional<ctrl::Project> project = Ctrl->ProjectByName(r.PathValue("name"));
  if (!project) return writeErr(w, 404, "no such project");
  std::vector<store::Event> events;
  base::Status st = Store->EventsForFingerprint(r.context(), project->Key, r.PathValue("fp"), 50, &events);
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  writeJSON(w, events);
}

void Server::handleIssuePatch(http::ResponseWriter& w, http::Request& r, const identity&) {
  statusBody body;
  if (!decodeJSON(w, r, &body).ok()) return;
  base::Status st = Ctrl->SetIssueStatus(r.context(), r.PathValue("id"), body.Status);
  if (!st.ok()) return writeErr(w, 400, st.error().message());
  writeOK(w);
}

void Server::handleIssuesMulti(http::ResponseWriter& w, http::Request& r, const identity&) {
  const EnvSet envs = selectedEnvs(r);
  const std::string status = r.Query("status");
  const int64_t cut = store::NowMillis() - hoursParam(r, 336) * kHourMillis;
  const int64_t limit = intParam(r, "limit", 1, 500, 200);
  const int64_t beforeSeen = parseInt64(r.Query("before_seen")).value_or(0);
  const std::string beforeID = r.Query("before_id");

  // Every matching issue counts in the total, but only one page is sent: the
  // rows after the cursor are picked out by reference and only the `limit`
  // first of them in the order are sorted and copied (sorting and moving
  // every record of a list of 100,000 costs far more than reading it).
  issuesResult res;
  struct candidate {
    ctrl::Issue* issue;
    const std::string* project;
  };
  std::vector<ctrl::Project> projects = selectedProjects(*Ctrl, r);
  std::vector<std::vector<ctrl::Issue>> lists;
  lists.reserve(projects.size());
  std::vector<candidate> after;  // matching rows strictly after the cursor
  for (const ctrl::Project& p : projects) {
    auto issues = Ctrl->Issues(r.context(), p.Name);
    if (!issues.ok()) return writeErr(w, 502, issues.error().message());
    lists.push_back(std::move(*issues));
    for (ctrl::Issue& i : lists.back()) {
      if (!status.empty() && i.Status != status) continue;
      if (i.LastSeen < cut || !issueEnvOK(envs, i.Envs)) continue;
      ++res.total;
      if (beforeSeen > 0 && (newerIssue(i, beforeSeen, beforeID) ||
                             (i.LastSeen == beforeSeen && i.XID == beforeID))) {
        continue;
      }
      after.push_back(candidate{&i, &p.Name});
    }
  }
  auto order = [](const candidate& a, const candidate& b) {
    return newerIssue(*a.issue, b.issue->LastSeen, b.issue->XID);
  };
  const bool more = static_cast<int64_t>(after.size()) > limit;
  if (more) {
    std::nth_element(after.begin(), after.begin() + limit, after.end(), order);
    after.resize(limit);
  }
  std::sort(after.begin(), after.end(), order);
  res.rows.reserve(after.size());
  for (const candidate& c : after) res.rows.push_back(issueOut{std::move(*c.issue), *c.project});
  if (more && !res.rows.empty()) {
    res.next_seen = res.rows.back().issue.LastSeen;
    res.next_id = res.rows.back().issue.XID;
  }
  writeJSON(w, res);
}

void Server::handleEnvironments(http::ResponseWriter& w, http::Request& r, const identity&) {
  std::set<std::string> names;
  auto add = [&](std::string_view env) {
    if (!env.empty()) names.emplace(env);
  };
  const base::Context& ctx = r.context();
  // Each source is the newest rows of its table; one that fails adds nothing.
  for (const ctrl::Project& p : selectedProjects(*Ctrl, r)) {
    std::vector<store::Transaction> txs;
    if (Store->RecentTransactions(ctx, p.Key, 2000, &txs).ok()) {
      for (const auto& t : txs) add(t.Env);
    }
    std::vector<store::Session> sessions;
    if (Store->RecentSessions(ctx, p.Key, 2000, &sessions).ok()) {
      for (const auto& s : sessions) add(s.Env);
    }
    std::vector<store::Event> events;
    if (Store->RecentEvents(ctx, p.Key, 2000, &events).ok()) {
      for (const auto& e : events) add(e.Environment);
    }
    std::vector<store::LogLine> logs;
    if (Store->RecentLogs(ctx, p.Key, 500, &logs).ok()) {
      for (const auto& l : logs) add(l.Env);
    }
    if (auto issues = Ctrl->Issues(ctx, p.Name); issues.ok()) {
      for (const ctrl::Issue& i : *issues) {
        std::string_view envs = i.Envs;
        while (true) {
          size_t comma = envs.find(',');
          add(envs.substr(0, comma));
          if (comma == std::string_view::npos) break;
          envs.remove_prefix(comma + 1);
        }
      }
    }
  }
  writeJSON(w, std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace zavro::panel
