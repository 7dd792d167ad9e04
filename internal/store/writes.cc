// The telemetry store's inserts: every one goes through the group sender,
// waiting for its outcome or, for the asynchronous flavour, queued with a
// callback.
#include "internal/store/sql.h"
#include "internal/store/store.h"

namespace zavro::store {
namespace {

// The column list, the placeholders and the value list line up by position, so adding a column
// means adding a placeholder and a value at the same place in each; ts takes %d and the rest take
// %s.
std::string insertEventSQL(std::string_view projectKey, const Event& e) {
  return sqlf("INSERT INTO zavro_events (entity, ts, level, message, fingerprint, exc, tags, rel, env, "
              "sdk, crumbs, usr, ctx, extra) VALUES (%s, %d, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, "
              "%s, %s)",
              {projectKey, e.TS, e.Level, e.Message, e.Fingerprint, e.Exception, e.Tags, e.Release,
               e.Environment, e.SDK, e.Crumbs, e.User, e.Ctx, e.Extra});
}

// Same layout as insertEventSQL: nine columns, nine placeholders and nine values, matched by
// position, with ts as the only %d.
std::string insertLogSQL(std::string_view projectKey, const LogLine& l) {
  return sqlf("INSERT INTO zavro_logs (entity, ts, level, message, fields, service, env, rel, trace) "
              "VALUES (%s, %d, %s, %s, %s, %s, %s, %s, %s)",
              {projectKey, l.TS, l.Level, l.Message, l.Fields, l.Service, l.Env, l.Rel, l.Trace});
}

std::string insertTransactionSQL(std::string_view projectKey, const Transaction& t) {
  return sqlf("INSERT INTO zavro_transactions (entity, ts, name, op, duration_ms, status, trace_id, "
              "spans, meas, rel, env) VALUES (%s, %d, %s, %s, %d, %s, %s, %s, %s, %s, %s)",
              {projectKey, t.TS, t.Name, t.Op, t.DurationMS, t.Status, t.TraceID, t.Spans, t.Meas,
               t.Release, t.Env});
}

// Both numeric columns, ts and cnt, take %d; the other four take %s.
std::string insertSessionSQL(std::string_view projectKey, const Session& s) {
  return sqlf("INSERT INTO zavro_session_health (entity, ts, status, cnt, rel, env) "
              "VALUES (%s, %d, %s, %d, %s, %s)",
              {projectKey, s.TS, s.Status, s.Count, s.Release, s.Env});
}

// Builds one statement per row, keeping the rows' order; no rows gives an empty list, and reserve
// sizes the list once so the loop does not reallocate.
template <typename Row, typename Build>
std::vector<std::string> statementsOf(std::string_view projectKey, const std::vector<Row>& rows, Build build) {
  std::vector<std::string> statements;
  statements.reserve(rows.size());
  // build is called as build(projectKey, row), which is the signature the insert*SQL helpers
  // share.
  for (const Row& r : rows) statements.push_back(build(projectKey, r));
  return statements;
}

}  // namespace

// The statement text is built first and handed to the shared writes_ sender; the returned status
// is the sender's.
base::Status Store::InsertEvent(const base::Context& ctx, std::string_view projectKey, const Event& e) {
  return writes_->Exec(ctx, insertEventSQL(projectKey, e));
}

base::Status Store::InsertLog(const base::Context& ctx, std::string_view projectKey, const LogLine& l) {
  return writes_->Exec(ctx, insertLogSQL(projectKey, l));
}

base::Status Store::InsertLogs(const base::Context& ctx, std::string_view projectKey,
                               const std::vector<LogLine>& lines, size_t* stored) {
  // All lines go to the sender as one list through ExecAll rather than one Exec per line.
  pg::GroupSender::Outcome out = writes_->ExecAll(ctx, statementsOf(projectKey, lines, insertLogSQL));
  *stored = out.stored;
  // *stored is set from the outcome before any error is returned, so it is written on failure too;
  // stored must not be null.
  return out.err;
}

base::Status Store::InsertTransaction(const base::Context& ctx, std::string_view projectKey,
                                      const Transaction& t) {
  return writes_->Exec(ctx, insertTransactionSQL(projectKey, t));
}

base::Status Store::InsertSession(const base::Context& ctx, std::string_view projectKey, const Session& s) {
  return writes_->Exec(ctx, insertSessionSQL(projectKey, s));
}

void Store::InsertEventAsync(const base::Context& ctx, std::string_view projectKey, const Event& e,
                             WriteDone done) {
  // The asynchronous path takes a list of statements, so a single row goes in as a one-element
  // list that is moved into the call.
  std::vector<std::string> one;
  one.push_back(insertEventSQL(projectKey, e));
  writes_->ExecAllAsync(ctx, std::move(one), std::move(done));
}

void Store::InsertLogsAsync(const base::Context& ctx, std::string_view projectKey,
                            const std::vector<LogLine>& lines, WriteDone done) {
  // The statements are built before ExecAllAsync is called, so projectKey and the rows are read
  // only during this call and not by the queued work.
  writes_->ExecAllAsync(ctx, statementsOf(projectKey, lines, insertLogSQL), std::move(done));
}

void Store::InsertTransactionAsync(const base::Context& ctx, std::string_view projectKey,
                                   const Transaction& t, WriteDone done) {
  std::vector<std::string> one;
  one.push_back(insertTransactionSQL(projectKey, t));
  writes_->ExecAllAsync(ctx, std::move(one), std::move(done));
}

void Store::InsertSessionsAsync(const base::Context& ctx, std::string_view projectKey,
                                const std::vector<Session>& rows, WriteDone done) {
  writes_->ExecAllAsync(ctx, statementsOf(projectKey, rows, insertSessionSQL), std::move(done));
}

}  // namespace zavro::store
