// The telemetry store: error events, log lines, transactions and session
// health in the engine's time-series tables.
//
// Every row carries `entity` (the project's DSN key, called projectKey below)
// and `ts` (Unix milliseconds). Each operation builds one statement (one per
// line for InsertLogs), with text values quoted by lit() and numbers in
// decimal, and sends it over the control store's connection pool. Reads take
// a connection each; inserts go through a pg::GroupSender over the same
// pool, which joins the inserts of concurrent requests into shared Query
// messages and still answers each caller for its own rows (see group.h).
//
//   store::Store st(pool);
//   Status s = st.InsertEvent(ctx, project.Key, event);
//   std::vector<store::Event> events;
//   Status r = st.RecentEvents(ctx, project.Key, 50, &events);
//
// Reads return the rows in the order the statement asks for and skip rows
// that cannot be read. Where a read fails part-way, `out` keeps the rows read
// so far; whether the failure is reported is said per operation. Engine
// errors pass through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/pg/group.h"
#include "internal/pg/pool.h"

namespace zavro::store {

// One error event. The JSON-text fields hold JSON as text and are written as
// JSON strings.
struct Event {
  std::string Project;  // never written by the store, never filled by reads
  int64_t TS = 0;
  std::string Level;
  std::string Message;  // the event's title
  std::string Fingerprint;
  std::string Exception;
  std::string Tags;
  std::string Crumbs;
  std::string User;
  std::string Ctx;
  std::string Extra;
  std::string Release;
  std::string Environment;
  std::string SDK;
};

struct LogLine {
  int64_t TS = 0;
  std::string Level;
  std::string Message;
  std::string Fields;  // JSON object text
  std::string Service;
  std::string Env;
  std::string Rel;
  std::string Trace;
};

// A thin log row for surveys; Message is empty unless asked for.
struct LogPoint {
  int64_t TS = 0;
  std::string Level;
  std::string Service;
  std::string Env;
  std::string Rel;
  std::string Message;
};

struct Transaction {
  int64_t TS = 0;  // start time
  std::string Name;
  std::string Op;
  int64_t DurationMS = 0;
  std::string Status;
  std::string TraceID;
  std::string Spans;  // JSON text
  std::string Meas;   // JSON text
  std::string Release;
  std::string Env;
};

struct Session {
  int64_t TS = 0;
  std::string Status;
  int64_t Count = 0;
  std::string Release;
  std::string Env;
};

// JSON keys of the records (Event's Project is not serialised).
const base::JsonFields<Event>& JsonFieldsOf(const Event*);
const base::JsonFields<LogLine>& JsonFieldsOf(const LogLine*);
const base::JsonFields<Transaction>& JsonFieldsOf(const Transaction*);
const base::JsonFields<Session>& JsonFieldsOf(const Session*);

// The quoting rule of every text value written into a statement: single
// quotes around the text, inner single quotes doubled, nothing else changed
// except NUL bytes, which a statement cannot carry: each becomes U+FFFD.
std::string lit(std::string_view v);

// The current time in Unix milliseconds.
int64_t NowMillis();

class Store {
 public:
  explicit Store(std::shared_ptr<pg::Pool> pool);

  std::shared_ptr<pg::Pool> Pool;

  // Events. Reads report a failure of the row stream.
  base::Status InsertEvent(const base::Context& ctx, std::string_view projectKey, const Event& e);
  base::Status RecentEvents(const base::Context& ctx, std::string_view projectKey, int64_t limit,
                            std::vector<Event>* out);
  base::Status EventsForFingerprint(const base::Context& ctx, std::string_view projectKey,
                                    std::string_view fingerprint, int64_t limit,
                                    std::vector<Event>* out);

  // Log lines. RecentLogs does not report a failure of the row stream (the
  // rows read so far are the answer); LogsWindow does.
  base::Status InsertLog(const base::Context& ctx, std::string_view projectKey, const LogLine& line);
  // The lines in order, sent together; stops at the first line the engine
  // refuses and returns its error. `stored` gets how many lines, from the
  // first, were stored (all of them on success).
  base::Status InsertLogs(const base::Context& ctx, std::string_view projectKey,
                          const std::vector<LogLine>& lines, size_t* stored);
  base::Status RecentLogs(const base::Context& ctx, std::string_view projectKey, int64_t limit,
                          std::vector<LogLine>* out);
  // Lines with from <= ts <= to; each non-empty filter is an exact match.
  base::Status LogsWindow(const base::Context& ctx, std::string_view projectKey, int64_t from,
                          int64_t to, std::string_view level, std::string_view service,
                          std::string_view release, std::string_view trace, int64_t limit,
                          bool asc, std::vector<LogLine>* out);

  // Surveys stream rows to `visit` on the calling thread, one row in memory,
  // in the engine's order.
  base::Status SurveyLogs(const base::Context& ctx, std::string_view projectKey, int64_t from,
                          int64_t to, bool withMessage,
                          const std::function<void(const LogPoint&)>& visit);
  // `table` must be one of "zavro_events", "zavro_transactions",
  // "zavro_logs"; anything else fails without sending a statement.
  base::Status SurveyRelEnv(
      const base::Context& ctx, std::string_view table, std::string_view projectKey, int64_t from,
      int64_t to,
      const std::function<void(int64_t ts, std::string_view release, std::string_view env)>& visit);

  // Transactions and session health. Reads do not report a failure of the
  // row stream; Spans and Meas are not read back.
  base::Status InsertTransaction(const base::Context& ctx, std::string_view projectKey,
                                 const Transaction& t);
  base::Status RecentTransactions(const base::Context& ctx, std::string_view projectKey,
                                  int64_t limit, std::vector<Transaction>* out);
  base::Status InsertSession(const base::Context& ctx, std::string_view projectKey, const Session& s);

  // Inserts that do not wait: the statements are queued at once and `done`
  // gets the outcome (how many rows, from the first, were stored, and why
  // the next one was not) on the thread that learns it. `done` must be
  // short and must not wait on the engine (see pg::GroupSender). Rows are
  // stored in order up to the first failure.
  using WriteDone = pg::GroupSender::Done;
  void InsertEventAsync(const base::Context& ctx, std::string_view projectKey, const Event& e, WriteDone done);
  void InsertLogsAsync(const base::Context& ctx, std::string_view projectKey, const std::vector<LogLine>& lines,
                       WriteDone done);
  void InsertTransactionAsync(const base::Context& ctx, std::string_view projectKey, const Transaction& t,
                              WriteDone done);
  void InsertSessionsAsync(const base::Context& ctx, std::string_view projectKey,
                           const std::vector<Session>& rows, WriteDone done);
  base::Status RecentSessions(const base::Context& ctx, std::string_view projectKey, int64_t limit,
                              std::vector<Session>* out);

 private:
  // Every insert goes through it, so concurrent requests share round trips.
  std::shared_ptr<pg::GroupSender> writes_;
};

}  // namespace zavro::store
