// The node's eleven tables and the columns later versions added to them.

#include <fmt/format.h>

#include "internal/ctrl/store.h"

namespace zavro::ctrl {
namespace {

constexpr std::string_view kRowTables[] = {
    "CREATE ROWS TABLE zavro_projects (name TEXT, pkey TEXT, retention INT, rate_limit INT, "
    "created INT)",
    "CREATE ROWS TABLE zavro_issues (pfp TEXT, project TEXT, fingerprint TEXT, title TEXT, level "
    "TEXT, first_seen INT, last_seen INT, hits INT, status TEXT, envs TEXT, culprit TEXT)",
    "CREATE ROWS TABLE zavro_rules (project TEXT, kind TEXT, threshold INT, window_min INT, "
    "filter TEXT, created INT)",
    "CREATE ROWS TABLE zavro_users (email TEXT, name TEXT, role TEXT, disabled INT, created INT)",
    "CREATE ROWS TABLE zavro_sessions (family TEXT, token_hash TEXT, email TEXT, issued INT, "
    "expires INT, used INT, revoked INT)",
    "CREATE ROWS TABLE zavro_passwords (email TEXT, hash TEXT)",
    "CREATE ROWS TABLE zavro_settings (skey TEXT, sval TEXT)",
};

// Formatted with the initial retention in days.
constexpr std::string_view kTimeSeriesTableStatements[] = {
    "CREATE TABLE zavro_events (level TEXT, message TEXT, fingerprint TEXT, exc TEXT, tags TEXT, "
    "rel TEXT, env TEXT, sdk TEXT, crumbs TEXT, usr TEXT, ctx TEXT, extra TEXT) WITH (RETENTION "
    "{} d)",
    "CREATE TABLE zavro_logs (level TEXT, message TEXT, fields TEXT, service TEXT, env TEXT, rel "
    "TEXT, trace TEXT) WITH (RETENTION {} d)",
    "CREATE TABLE zavro_session_health (status TEXT, cnt INT, rel TEXT, env TEXT) WITH (RETENTION "
    "{} d)",
    "CREATE TABLE zavro_transactions (name TEXT, op TEXT, duration_ms INT, status TEXT, trace_id "
    "TEXT, spans TEXT, meas TEXT, rel TEXT, env TEXT) WITH (RETENTION {} d)",
};

// Columns that earlier versions of the node did not create. A fresh database
// already has them all from the statements above.
constexpr std::string_view kUpgrades[] = {
    "ALTER TABLE zavro_issues ADD COLUMN envs TEXT",
    "ALTER TABLE zavro_issues ADD COLUMN culprit TEXT",
    "ALTER TABLE zavro_logs ADD COLUMN env TEXT",
    "ALTER TABLE zavro_logs ADD COLUMN rel TEXT",
    "ALTER TABLE zavro_logs ADD COLUMN trace TEXT",
    "ALTER TABLE zavro_events ADD COLUMN crumbs TEXT",
    "ALTER TABLE zavro_events ADD COLUMN usr TEXT",
    "ALTER TABLE zavro_events ADD COLUMN ctx TEXT",
    "ALTER TABLE zavro_events ADD COLUMN extra TEXT",
};

}  // namespace

// Runs on every opening and never drops or renames anything: the tables and
// columns that exist already make their statements fail with an "exists"
// kind of error, which is the expected outcome.
base::Status Store::ensureSchema(const base::Context& ctx) {
  std::vector<std::string> creates(kRowTables, std::end(kRowTables));
  for (std::string_view form : kTimeSeriesTableStatements) {
    creates.push_back(fmt::format(fmt::runtime(form), kDefaultRetentionDays));
  }
  for (const std::string& statement : creates) {
    auto st = exec(ctx, statement);
    if (!st.ok() && st.error().message().find("exists") == std::string::npos) {
      return base::Error::Wrap("ctrl: " + statement.substr(0, 32), st.error());
    }
  }
  for (std::string_view statement : kUpgrades) {
    auto st = exec(ctx, statement);
    if (!st.ok() && st.error().message().find("exist") == std::string::npos) {
      return base::Error::Wrap(fmt::format("ctrl: {}", statement), st.error());
    }
  }
  return base::OkStatus();
}

}  // namespace zavro::ctrl
