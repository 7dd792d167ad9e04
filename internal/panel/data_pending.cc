// Temporary answers for the data routes until their handlers land; each of
// projects.cc, issues.cc, logs.cc, tail.cc, perf.cc and query.cc replaces
// its part of this file.

#include "internal/panel/reply.h"
#include "internal/panel/server.h"

namespace zavro::panel {
namespace {
void Pending(http::ResponseWriter& w) { writeErr(w, 502, "not available yet"); }
}  // namespace

#define ZAVRO_PANEL_PENDING(name) \
  void Server::name(http::ResponseWriter& w, http::Request&, const identity&) { Pending(w); }

ZAVRO_PANEL_PENDING(handleProjects)
ZAVRO_PANEL_PENDING(handleProjectCreate)
ZAVRO_PANEL_PENDING(handleProjectPatch)
ZAVRO_PANEL_PENDING(handleProjectDelete)
ZAVRO_PANEL_PENDING(handleEnvironments)
ZAVRO_PANEL_PENDING(handleIssuesMulti)
ZAVRO_PANEL_PENDING(handleLogsMulti)
ZAVRO_PANEL_PENDING(handleLogsOverview)
ZAVRO_PANEL_PENDING(handleTransactionsMulti)
ZAVRO_PANEL_PENDING(handleTransactionRunsMulti)
ZAVRO_PANEL_PENDING(handleReleasesMulti)
ZAVRO_PANEL_PENDING(handleIssues)
ZAVRO_PANEL_PENDING(handleIssueEvents)
ZAVRO_PANEL_PENDING(handleIssuePatch)
ZAVRO_PANEL_PENDING(handleLogs)
ZAVRO_PANEL_PENDING(handleReleases)
ZAVRO_PANEL_PENDING(handleTransactions)
ZAVRO_PANEL_PENDING(handleTransactionRuns)
ZAVRO_PANEL_PENDING(handleTail)

#undef ZAVRO_PANEL_PENDING

}  // namespace zavro::panel
