/*
 * Reads telemetry rows back out of the engine's tables and builds the JSON key maps for the record
 * types. Short reads go through readRows, which sends one statement over the pool and hands each
 * row to a scanner. Surveys go through surveyRows, which streams the rows and splits long windows
 * across two connections. Each scanner reads columns by position, so the column order in its
 * SELECT and in the scanner must match.
 */
#include "internal/store/store.h"

#include <algorithm>
#include <array>

#include "internal/base/quote.h"
#include "internal/pg/stream_reader.h"
#include "internal/store/sql.h"

namespace zavro::store {
namespace {

enum class StreamErrors { kReport, kIgnore };

// Sends `sql` and hands each row to `scan`, which reads it or skips it.
template <typename Scan>
base::Status readRows(pg::Pool& pool, const base::Context& ctx, const std::string& sql,
                      StreamErrors streamErrors, Scan scan) {
  // `out` is filled as rows arrive, so a failure part-way leaves the rows read so far.
  base::Result<pg::Rows> rows = pool.Query(ctx, sql);
  if (!rows.ok()) return rows.error();
  while (rows->Next()) scan(*rows);
  base::Status err = rows->Close();
  // With kIgnore, a failure reported when the stream closes is dropped. A failure of the query
  // itself is still returned above.
  if (streamErrors == StreamErrors::kIgnore) return base::OkStatus();
  return err;
}

// A survey's window at least this long is read as two halves at once, over
// two connections, when the pool has a second one free: the engine then
// works on both halves in parallel while this thread decodes whichever rows
// have arrived. Shorter windows hold too few rows to gain from it.
constexpr int64_t kSplitWindowMillis = 3600000;

// Streams the rows of statement(from, to) to `scan` on the calling thread,
// in the engine's order; a long window as statement(from, mid) and
// statement(mid + 1, to), whose rows interleave. Stops at the first failure.
template <typename Statement, typename Scan>
base::Status surveyRows(pg::Pool& pool, const base::Context& ctx, int64_t from, int64_t to,
                        const Statement& statement, const Scan& scan) {
  auto first = pool.Acquire(ctx);
  if (!first.ok()) return first.error();
  std::vector<pg::StreamReader> readers;
  // The width is taken in unsigned arithmetic so a large span with a negative `from` does not
  // overflow. The to > from test guards against the wrap when to < from.
  const uint64_t width = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
  if (to > from && width >= static_cast<uint64_t>(kSplitWindowMillis)) {
    if (auto second = pool.TryAcquire(ctx); second.ok()) {
      // For example, from = 0 and to = 7200000 give width 7200000 and mid 3600000. The halves are
      // [0, 3600000] and [3600001, 7200000]; BETWEEN is inclusive, so no row is read twice.
      const int64_t mid = static_cast<int64_t>(static_cast<uint64_t>(from) + width / 2);
      auto low = pg::StreamReader::Start(ctx, std::move(*first), statement(from, mid));
      if (!low.ok()) return low.error();
      readers.push_back(std::move(*low));
      auto high = pg::StreamReader::Start(ctx, std::move(*second), statement(mid + 1, to));
      if (!high.ok()) return high.error();
      readers.push_back(std::move(*high));
      return pg::ReadTogether(ctx, readers, scan);
    }
  }
  // This path covers short windows, and long ones when no second connection is free at once;
  // TryAcquire does not wait.
  auto whole = pg::StreamReader::Start(ctx, std::move(*first), statement(from, to));
  if (!whole.ok()) return whole.error();
  while (whole->Next()) scan(*whole);
  return whole->Close();
}

// NULL text reads as the empty string.
std::string text(const pg::Rows& r, int col) { return std::string(r.Text(col)); }

// The columns follow the SELECT of RecentEvents and EventsForFingerprint. A row is skipped only
// when ts is NULL; any other NULL reads as empty.
bool scanEvent(const pg::Rows& r, Event* e) {
  std::optional<int64_t> ts = r.Int(0);
  if (!ts) return false;
  e->TS = *ts;
  e->Level = text(r, 1);
  e->Message = text(r, 2);
  e->Fingerprint = text(r, 3);
  e->Exception = text(r, 4);
  e->Tags = text(r, 5);
  e->Release = text(r, 6);
  e->Environment = text(r, 7);
  e->SDK = text(r, 8);
  e->Crumbs = text(r, 9);
  e->User = text(r, 10);
  e->Ctx = text(r, 11);
  e->Extra = text(r, 12);
  return true;
}

// ts, level, message, fields and service must be non-NULL or the row is skipped; env, rel and
// trace may be NULL and read as empty.
bool scanLogLine(const pg::Rows& r, LogLine* l) {
  std::optional<int64_t> ts = r.Int(0);
  if (!ts || r.IsNull(1) || r.IsNull(2) || r.IsNull(3) || r.IsNull(4)) return false;
  l->TS = *ts;
  l->Level = text(r, 1);
  l->Message = text(r, 2);
  l->Fields = text(r, 3);
  l->Service = text(r, 4);
  l->Env = text(r, 5);
  l->Rel = text(r, 6);
  l->Trace = text(r, 7);
  return true;
}

bool anyNull(const pg::Rows& r, int columns) {
  for (int c = 0; c < columns; ++c) {
    if (r.IsNull(c)) return true;
  }
  return false;
}

// Writers joined into shared Queries: an eighth of the pool, so reads and
// the control store keep connections of their own. Fewer Queries out means
// more statements joined in each (one round trip, and fewer wake-ups, for
// more of them); measured on the ingest benchmark, four Queries out cost
// less CPU per event than eight and carry as many events per second.
pg::GroupOptions writeOptions(const pg::Pool& pool) {
  pg::GroupOptions o;
  // For example, 20 connections give 2 senders; any pool under 16 gets exactly one.
  o.senders = std::max(1, pool.max_conns() / 8);
  return o;
}

// The only tables SurveyRelEnv will name; a table name cannot be quoted like a value, so it is
// matched against this list.
constexpr std::array<std::string_view, 3> kRelEnvTables = {"zavro_events", "zavro_transactions",
                                                           "zavro_logs"};

}  // namespace

// writes_ is built from Pool, which is declared before it and so is already initialised.
Store::Store(std::shared_ptr<pg::Pool> pool)
    : Pool(std::move(pool)), writes_(std::make_shared<pg::GroupSender>(Pool, writeOptions(*Pool))) {}

// The JSON keys differ from the column names, for example "breadcrumbs" for crumbs and "contexts"
// for ctx; Project has no key.
const base::JsonFields<Event>& JsonFieldsOf(const Event*) {
  static const base::JsonFields<Event> f{
      {"ts", &Event::TS},
      {"level", &Event::Level},
      {"message", &Event::Message},
      {"fingerprint", &Event::Fingerprint},
      {"exception", &Event::Exception},
      {"tags", &Event::Tags},
      {"breadcrumbs", &Event::Crumbs},
      {"user", &Event::User},
      {"contexts", &Event::Ctx},
      {"extra", &Event::Extra},
      {"release", &Event::Release},
      {"environment", &Event::Environment},
      {"sdk", &Event::SDK},
  };
  return f;
}

const base::JsonFields<LogLine>& JsonFieldsOf(const LogLine*) {
  static const base::JsonFields<LogLine> f{
      {"ts", &LogLine::TS},           {"level", &LogLine::Level},
      {"message", &LogLine::Message}, {"fields", &LogLine::Fields},
      {"service", &LogLine::Service}, {"environment", &LogLine::Env},
      {"release", &LogLine::Rel},     {"trace_id", &LogLine::Trace},
  };
  return f;
}

const base::JsonFields<Transaction>& JsonFieldsOf(const Transaction*) {
  static const base::JsonFields<Transaction> f{
      {"ts", &Transaction::TS},
      {"name", &Transaction::Name},
      {"op", &Transaction::Op},
      {"duration_ms", &Transaction::DurationMS},
      {"status", &Transaction::Status},
      {"trace_id", &Transaction::TraceID},
      {"spans", &Transaction::Spans},
      {"measurements", &Transaction::Meas},
      {"release", &Transaction::Release},
      {"environment", &Transaction::Env},
  };
  return f;
}

const base::JsonFields<Session>& JsonFieldsOf(const Session*) {
  static const base::JsonFields<Session> f{
      {"ts", &Session::TS},           {"status", &Session::Status},
      {"count", &Session::Count},     {"release", &Session::Release},
      {"environment", &Session::Env},
  };
  return f;
}

base::Status Store::RecentEvents(const base::Context& ctx, std::string_view projectKey, int64_t limit,
                                 std::vector<Event>* out) {
  out->clear();
  // Newest first, at most `limit` rows; a failure of the stream is reported.
  return readRows(*Pool, ctx,
                  sqlf("SELECT ts, level, message, fingerprint, exc, tags, rel, env, sdk, crumbs, usr, "
                       "ctx, extra FROM zavro_events WHERE entity = %s ORDER BY ts DESC LIMIT %d",
                       {projectKey, limit}),
                  StreamErrors::kReport, [&](const pg::Rows& r) {
                    Event e;
                    if (scanEvent(r, &e)) out->push_back(std::move(e));
                  });
}

base::Status Store::EventsForFingerprint(const base::Context& ctx, std::string_view projectKey,
                                         std::string_view fingerprint, int64_t limit,
                                         std::vector<Event>* out) {
  out->clear();
  return readRows(*Pool, ctx,
                  sqlf("SELECT ts, level, message, fingerprint, exc, tags, rel, env, sdk, crumbs, usr, "
                       "ctx, extra FROM zavro_events WHERE entity = %s AND fingerprint = %s ORDER BY "
                       "ts DESC LIMIT %d",
                       {projectKey, fingerprint, limit}),
                  StreamErrors::kReport, [&](const pg::Rows& r) {
                    Event e;
                    if (scanEvent(r, &e)) out->push_back(std::move(e));
                  });
}

base::Status Store::RecentLogs(const base::Context& ctx, std::string_view projectKey, int64_t limit,
                               std::vector<LogLine>* out) {
  out->clear();
  return readRows(*Pool, ctx,
                  sqlf("SELECT ts, level, message, fields, service, env, rel, trace FROM zavro_logs "
                       "WHERE entity = %s ORDER BY ts DESC LIMIT %d",
                       {projectKey, limit}),
                  StreamErrors::kIgnore, [&](const pg::Rows& r) {
                    LogLine l;
                    if (scanLogLine(r, &l)) out->push_back(std::move(l));
                  });
}

base::Status Store::LogsWindow(const base::Context& ctx, std::string_view projectKey, int64_t from,
                               int64_t to, std::string_view level, std::string_view service,
                               std::string_view release, std::string_view trace, int64_t limit,
                               bool asc, std::vector<LogLine>* out) {
  out->clear();
  // Both ends of the window are inclusive. Each filter that is not empty is added after this as an
  // exact match, quoted by lit().
  std::string sql = sqlf(
      "SELECT ts, level, message, fields, service, env, rel, trace FROM zavro_logs WHERE entity = %s "
      "AND ts BETWEEN %d AND %d",
      {projectKey, from, to});
  const std::pair<std::string_view, std::string_view> filters[] = {
      {" AND level = ", level},
      {" AND service = ", service},
      {" AND rel = ", release},
      {" AND trace = ", trace},
  };
  for (const auto& [clause, value] : filters) {
    if (value.empty()) continue;
    sql += clause;
    sql += lit(value);
  }
  // Only these two words can reach the direction.
  sql += asc ? " ORDER BY ts ASC LIMIT " : " ORDER BY ts DESC LIMIT ";
  // `limit` is written in decimal as it stands, with no check on its range.
  sql += std::to_string(limit);
  return readRows(*Pool, ctx, sql, StreamErrors::kReport, [&](const pg::Rows& r) {
    LogLine l;
    if (scanLogLine(r, &l)) out->push_back(std::move(l));
  });
}

base::Status Store::SurveyLogs(const base::Context& ctx, std::string_view projectKey, int64_t from,
                               int64_t to, bool withMessage,
                               const std::function<void(const LogPoint&)>& visit) {
  // message, when asked for, is column 5, after the five columns both forms share.
  const char* columns = withMessage ? "ts, level, service, env, rel, message" : "ts, level, service, env, rel";
  auto statement = [&](int64_t lo, int64_t hi) {
    return "SELECT " + std::string(columns) +
           sqlf(" FROM zavro_logs WHERE entity = %s AND ts BETWEEN %d AND %d", {projectKey, lo, hi});
  };
  // One LogPoint is reused for every row, and assign reuses its buffers. `visit` sees the same
  // object each time and must copy whatever it keeps.
  LogPoint p;
  return surveyRows(*Pool, ctx, from, to, statement, [&](const pg::StreamReader& r) {
    std::optional<int64_t> ts = r.Int(0);
    // The row is skipped when ts, level or service is NULL, or message when it is wanted; env and
    // rel may be NULL.
    if (!ts || r.IsNull(1) || r.IsNull(2) || (withMessage && r.IsNull(5))) return;
    p.TS = *ts;
    p.Level.assign(r.Text(1));
    p.Service.assign(r.Text(2));
    p.Env.assign(r.Text(3));
    p.Rel.assign(r.Text(4));
    if (withMessage) p.Message.assign(r.Text(5));
    visit(p);
  });
}

base::Status Store::SurveyRelEnv(
    const base::Context& ctx, std::string_view table, std::string_view projectKey, int64_t from,
    int64_t to,
    const std::function<void(int64_t ts, std::string_view release, std::string_view env)>& visit) {
  // The table is checked before any connection is taken or any statement is built.
  if (std::find(kRelEnvTables.begin(), kRelEnvTables.end(), table) == kRelEnvTables.end()) {
    return base::Error("store: SurveyRelEnv: table " + base::Quote(table) + " not allowed",
                       base::Code::kInvalidArgument);
  }
  auto statement = [&](int64_t lo, int64_t hi) {
    // `table` is one of the fixed names above.
    return "SELECT ts, rel, env FROM " + std::string(table) +
           sqlf(" WHERE entity = %s AND ts BETWEEN %d AND %d", {projectKey, lo, hi});
  };
  return surveyRows(*Pool, ctx, from, to, statement, [&](const pg::StreamReader& r) {
    std::optional<int64_t> ts = r.Int(0);
    if (!ts) return;
    visit(*ts, r.Text(1), r.Text(2));
  });
}

base::Status Store::RecentTransactions(const base::Context& ctx, std::string_view projectKey,
                                       int64_t limit, std::vector<Transaction>* out) {
  out->clear();
  return readRows(*Pool, ctx,
                  sqlf("SELECT ts, name, op, duration_ms, status, trace_id, rel, env FROM "
                       "zavro_transactions WHERE entity = %s ORDER BY ts DESC LIMIT %d",
                       {projectKey, limit}),
                  StreamErrors::kIgnore, [&](const pg::Rows& r) {
                    // Every one of the eight columns must be non-NULL, duration included, or the
                    // row is skipped. Spans and Meas are not selected and stay empty.
                    std::optional<int64_t> ts = r.Int(0), duration = r.Int(3);
                    if (!ts || !duration || anyNull(r, 8)) return;
                    Transaction t;
                    t.TS = *ts;
                    t.Name = text(r, 1);
                    t.Op = text(r, 2);
                    t.DurationMS = *duration;
                    t.Status = text(r, 4);
                    t.TraceID = text(r, 5);
                    t.Release = text(r, 6);
                    t.Env = text(r, 7);
                    out->push_back(std::move(t));
                  });
}

base::Status Store::RecentSessions(const base::Context& ctx, std::string_view projectKey,
                                   int64_t limit, std::vector<Session>* out) {
  out->clear();
  return readRows(*Pool, ctx,
                  sqlf("SELECT ts, status, cnt, rel, env FROM zavro_session_health WHERE entity = %s "
                       "ORDER BY ts DESC LIMIT %d",
                       {projectKey, limit}),
                  StreamErrors::kIgnore, [&](const pg::Rows& r) {
                    // All five columns must be non-NULL, with cnt read as the count, or the row is
                    // skipped.
                    std::optional<int64_t> ts = r.Int(0), count = r.Int(2);
                    if (!ts || !count || anyNull(r, 5)) return;
                    Session s;
                    s.TS = *ts;
                    s.Status = text(r, 1);
                    s.Count = *count;
                    s.Release = text(r, 3);
                    s.Env = text(r, 4);
                    out->push_back(std::move(s));
                  });
}

}  // namespace zavro::store
