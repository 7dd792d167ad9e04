// Store: the control store. It owns the engine connection pool (shared with
// the telemetry store), the in-memory project cache and the issue counters,
// and runs every statement on the node's control tables.
//
//   auto store = ctrl::Store::Open(ctx.WithTimeout(10s), addr, user, pass, db, tls);
//   if (!store.ok()) base::Fatal("zavro: {}", store.error().message());
//
// Every operation that talks to the engine takes a Context bounding its round
// trips. Messages made here begin "ctrl: "; engine errors pass through
// unchanged. Thread-safe: lookups run on every ingest request at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/ctrl/issue.h"
#include "internal/ctrl/account.h"
#include "internal/ctrl/project.h"
#include "internal/pg/pool.h"

namespace zavro::ctrl {

// Retention, in days, of a time-series table at creation and of a node
// without a (valid) "retention_days" setting.
inline constexpr int64_t kDefaultRetentionDays = 90;

// The time-series tables whose retention the node manages, in the order it
// applies it.
inline constexpr std::string_view kTimeSeriesTables[] = {
    "zavro_events", "zavro_logs", "zavro_session_health", "zavro_transactions"};

class Store {
 public:
  // Connects, checks liveness and the engine version, creates or upgrades
  // the schema and loads the project cache. A failure leaves nothing open.
  static base::Result<std::shared_ptr<Store>> Open(const base::Context& ctx, std::string_view addr,
                                                   std::string_view user, std::string_view pass,
                                                   std::string_view db, bool tls);
  // Wraps an existing pool without touching the engine (tests, tools).
  explicit Store(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  // Closes the pool; later operations fail.
  void Close();

  // The pool, for the telemetry store.
  const std::shared_ptr<pg::Pool>& Pool() const { return pool_; }

  // --- Settings (table zavro_settings) ---

  // The first stored value of `key`; nullopt when absent or unreadable
  // (read failures are not reported).
  std::optional<std::string> GetSetting(const base::Context& ctx, std::string_view key);
  // Replaces every row of `key` by one. Not atomic: a reader may briefly find
  // no value.
  base::Status SetSetting(const base::Context& ctx, std::string_view key, std::string_view val);
  // Every setting; a key stored twice takes the row the engine lists last.
  base::Result<std::map<std::string, std::string>> AllSettings(const base::Context& ctx);
  // True only when "setup_complete" is exactly "1".
  bool SetupComplete(const base::Context& ctx);
  // "retention_days" when it is a decimal integer above 0; otherwise writes
  // and returns 90.
  int64_t RetentionDays(const base::Context& ctx);
  // Sets RetentionDays() on every time-series table; stops at the first
  // refusal.
  base::Status ApplyRetention(const base::Context& ctx);

  // --- Projects (table zavro_projects, cached) ---

  // Reloads the cache; the old cache stays on failure.
  base::Status Refresh(const base::Context& ctx);
  // Refresh every `every` until `ctx` ends; errors are dropped (the previous
  // cache stays until the next tick).
  void RefreshLoop(const base::Context& ctx, std::chrono::milliseconds every);
  // Cache lookups, exact and case-sensitive; copies, never references.
  std::optional<Project> ProjectByKey(std::string_view key) const;
  std::optional<Project> ProjectByName(std::string_view name) const;
  // Every cached project, names in byte order. Never fails.
  base::Result<std::vector<Project>> Projects(const base::Context& ctx) const;
  // Creates a project with a new DSN key, retention 30 and rate limit 0.
  // Fails with "ctrl: project <name> exists" when the name is taken.
  base::Result<Project> CreateProject(const base::Context& ctx, std::string_view name);
  // An unknown id succeeds without effect.
  base::Status UpdateProject(const base::Context& ctx, std::string_view xid, int64_t retention,
                             int64_t rateLimit);
  base::Status DeleteProject(const base::Context& ctx, std::string_view xid);

  // --- Issues (table zavro_issues, counters kept in memory) ---

  struct Upserted {
    Issue issue;  // every field when new; title and level empty otherwise
    bool isNew = false;
  };
  // Records one event of `project` (its name) at `at` (Unix milliseconds).
  // The first event of a fingerprint inserts the row; later ones only change
  // counters in memory, which FlushIssues writes.
  base::Result<Upserted> UpsertIssue(const base::Context& ctx, std::string_view project,
                                     std::string_view fingerprint, std::string_view title,
                                     std::string_view level, std::string_view culprit,
                                     std::string_view env, int64_t at);
  // Whether the counters of the issue are held in memory, so that UpsertIssue
  // records an event of it without a round trip to the engine.
  bool HoldsIssue(std::string_view project, std::string_view fingerprint);
  // Writes every changed issue's counters. A failed write is retried by the
  // next flush with the then current values; nothing is reported.
  void FlushIssues(const base::Context& ctx);
  // FlushIssues every `every` until `ctx` ends, then once more.
  void IssueFlushLoop(const base::Context& ctx, std::chrono::milliseconds every);
  // The stored issues of a project name, latest LastSeen first.
  base::Result<std::vector<Issue>> Issues(const base::Context& ctx, std::string_view project);
  // `status` must be exactly "open", "resolved" or "ignored".
  base::Status SetIssueStatus(const base::Context& ctx, std::string_view xid,
                              std::string_view status);

  // --- Console accounts (tables zavro_users and zavro_passwords) ---

  // Every user in the engine's order; rows that cannot be read are skipped.
  base::Result<std::vector<User>> Users(const base::Context& ctx);
  // The first row with exactly this e-mail; ErrNotFound() when none.
  base::Result<User> UserByEmail(const base::Context& ctx, std::string_view email);
  base::Result<User> UserByXID(const base::Context& ctx, std::string_view xid);
  // Fails with "ctrl: user <email> exists" when the e-mail has a row.
  base::Status CreateUser(const base::Context& ctx, std::string_view email, std::string_view name,
                          std::string_view role);
  base::Status UpdateUser(const base::Context& ctx, std::string_view xid, std::string_view name,
                          std::string_view role);
  base::Status SetUserDisabled(const base::Context& ctx, std::string_view xid, bool disabled);
  base::Status DeleteUser(const base::Context& ctx, std::string_view xid);
  // Replaces the password rows of the lower-cased e-mail by one.
  base::Status SetPassword(const base::Context& ctx, std::string_view email, std::string_view hash);
  // The stored hash of the lower-cased e-mail; nullopt when there is none
  // or it cannot be read.
  std::optional<std::string> PasswordHash(const base::Context& ctx, std::string_view email);

  // --- Refresh sessions (table zavro_sessions) ---

  // A new family with its first token, ending `ttl` from now.
  base::Result<IssuedRefresh> CreateRefresh(const base::Context& ctx, std::string_view email,
                                            std::chrono::milliseconds ttl);
  // The live session of a refresh token. ErrNotFound() for an unknown,
  // revoked or expired token; ErrReplay() for a token already exchanged, in
  // which case `*replayed` (when given) receives the row, for its family.
  base::Result<RefreshSession> RefreshByToken(const base::Context& ctx, std::string_view token,
                                              RefreshSession* replayed = nullptr);
  // Marks `old` used and issues its successor in the same family.
  base::Result<std::string> RotateRefresh(const base::Context& ctx, const RefreshSession& old);
  base::Status RevokeFamily(const base::Context& ctx, std::string_view family);
  base::Status RevokeRefresh(const base::Context& ctx, std::string_view xid);

  // --- Alert rules (table zavro_rules) ---

  // The rules of a project name, or every rule when `project` is empty.
  base::Result<std::vector<Rule>> Rules(const base::Context& ctx, std::string_view project);
  base::Status CreateRule(const base::Context& ctx, const Rule& rule);
  base::Status DeleteRule(const base::Context& ctx, std::string_view xid);

 private:
  struct issueState {
    std::string xid, project, fp;
    int64_t firstSeen = 0, lastSeen = 0, hits = 0;
    std::string status, envs, culprit;
    bool dirty = false;
  };

  base::Status exec(const base::Context& ctx, std::string_view statement);
  base::Status ensureSchema(const base::Context& ctx);
  static Issue issueFromState(const issueState& s);

  std::shared_ptr<pg::Pool> pool_;

  mutable std::shared_mutex mu_;  // guards the two maps, swapped together
  std::unordered_map<std::string, Project> projects_;  // by DSN key
  std::unordered_map<std::string, Project> byName_;
  std::mutex createMu_;  // serialises CreateProject; taken before mu_, never after

  std::mutex issMu_;  // guards issues_ and every state in it
  std::unordered_map<std::string, std::shared_ptr<issueState>> issues_;  // by "project|fingerprint"
};

}  // namespace zavro::ctrl
