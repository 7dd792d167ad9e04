/*
 * Serves the three ingest endpoints, each starting with frontDoor, which maps the DSN key to a
 * project and applies the per-key rate limit. Events, transactions and session records go into a
 * shared Intake, which passes them to the store one at a time through async inserts and writes one
 * reply at the end; the first failure turns that reply into a 502. storedEvent builds an event's
 * row, and after its insert afterInsert upserts the issue, publishes live and alerts on a new
 * issue. A log batch goes to the store in a single async call.
 */
#include "internal/ingest/server.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <variant>

#include "internal/base/log.h"
#include "internal/http/json_reply.h"
#include "internal/http/response.h"
#include "internal/ingest/body.h"
#include "internal/ingest/fingerprint.h"
#include "internal/ingest/lines.h"

namespace zavro::ingest {
namespace {

struct itemHeader {
  std::string Type;
};
const base::JsonFields<itemHeader>& JsonFieldsOf(const itemHeader*) {
  static const base::JsonFields<itemHeader> f{{"type", &itemHeader::Type}};
  return f;
}

// {"key":n} or {"key":"text"} followed by a newline, as application/json.
void writeJSON(http::ResponseWriter& w, std::string_view key, int64_t n) {
  base::JsonWriter j;
  j.BeginObject().Key(key).Int(n).EndObject();
  http::WriteJSONLine(w, j.str());
}
void writeJSON(http::ResponseWriter& w, std::string_view key, std::string_view text) {
  base::JsonWriter j;
  j.BeginObject().Key(key).String(text).EndObject();
  http::WriteJSONLine(w, j.str());
}

// A record that fails to encode is left out of the live feed; storage is not affected.
void publish(live::Hub& hub, const std::string& key, const char* kind, const auto& record) {
  // Most of the time nobody follows the project live: no encoding then.
  if (!hub.HasSubscribers(key)) return;
  base::Result<std::string> json = base::EncodeJson(record);
  if (!json.ok()) return;
  hub.Publish(key, live::Msg{kind, std::make_shared<const std::string>(std::move(*json))});
}

// Decodes one envelope payload line into `items`; an item that does not
// decode is skipped.
template <typename T, typename Items>
void decodeItem(std::string_view payload, Items& items) {
  // Strict decoding, unlike the store endpoint; a payload that fails adds nothing to items and is
  // not counted as accepted or failed.
  T record;
  if (base::DecodeJsonStrict(payload, &record).ok()) items.emplace_back(std::move(record));
}

}  // namespace

std::shared_ptr<Server> Server::New(std::shared_ptr<ctrl::Store> c, std::shared_ptr<store::Store> st,
                                    std::shared_ptr<live::Hub> hub) {
  auto s = std::make_shared<Server>();
  s->Ctrl = std::move(c);
  s->Store = std::move(st);
  s->Live = std::move(hub);
  return s;
}

// Handlers capture a raw this, so the Server must outlive the mux that holds them.
void Server::Routes(http::Mux& mux) {
  mux.Handle("POST /api/{id}/envelope/", [this](http::ResponseWriter& w, http::Request& r) { handleEnvelope(w, r); });
  mux.Handle("POST /api/{id}/store/", [this](http::ResponseWriter& w, http::Request& r) { handleStore(w, r); });
  mux.Handle("POST /ingest/logs", [this](http::ResponseWriter& w, http::Request& r) { handleLogs(w, r); });
}

// Takes the key from the sentry_key query parameter, else X-Sentry-Auth, else an Authorization
// header "DSN <key>". In X-Sentry-Auth each comma part is trimmed and may start with "Sentry ":
// "Sentry sentry_key=abc, sentry_version=7" gives "abc".
std::string requestKey(const http::Request& r) {
  if (std::string key = r.Query("sentry_key"); !key.empty()) return key;
  std::string key;
  const std::string auth = r.Header("X-Sentry-Auth");
  size_t start = 0;
  // The <= also covers the part after the last comma, or the whole header if it has no comma; an
  // empty header gives one empty part. A later sentry_key part overrides an earlier one.
  while (start <= auth.size()) {
    size_t comma = auth.find(',', start);
    if (comma == std::string::npos) comma = auth.size();
    std::string_view part(auth.data() + start, comma - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (part.starts_with("Sentry ")) part.remove_prefix(7);
    if (part.starts_with("sentry_key=")) key = std::string(part.substr(11));
    start = comma + 1;
  }
  if (!key.empty()) return key;
  const std::string authorization = r.Header("Authorization");
  if (authorization.starts_with("DSN ")) return authorization.substr(4);
  return {};
}

std::optional<ctrl::Project> Server::authKey(const http::Request& r) const {
  const std::string key = requestKey(r);
  if (key.empty()) return std::nullopt;
  return Ctrl->ProjectByKey(key);
}

// A limit of zero or less means unlimited, and such keys get no window in the limiter.
bool Server::allow(const ctrl::Project& project) {
  if (project.RateLimit <= 0) return true;
  return limiter_.allow(project.Key, project.RateLimit, keyLimiter::Clock::now());
}

std::optional<ctrl::Project> Server::frontDoor(http::ResponseWriter& w, http::Request& r) {
  std::optional<ctrl::Project> project = authKey(r);
  if (!project) {
    http::Error(w, 401, "unknown or missing DSN key");
    return std::nullopt;
  }
  if (!allow(*project)) {
    // Matches the limiter's 60-second window, the longest a refused client can have to wait for a
    // fresh one.
    w.Header().Set("Retry-After", "60");
    http::Error(w, 429, "rate limited");
    return std::nullopt;
  }
  return project;
}

// What one request hands to the engine, item by item in order: each item's
// inserts are queued with a callback, and the next item starts when the
// engine has answered, on whichever thread learned it. Nothing here blocks:
// the work that may (a first sight of an issue) goes to a worker thread.
struct Server::Intake : std::enable_shared_from_this<Intake> {
  using Item = std::variant<SentryEvent, SentryTransaction, SentrySession, SentrySessionAgg>;

  Intake(Server& s, ctrl::Project p, base::Context c, std::shared_ptr<http::Responder> r)
      : srv(s), project(std::move(p)), ctx(std::move(c)), reply(std::move(r)) {}

  Server& srv;
  const ctrl::Project project;
  const base::Context ctx;
  const std::shared_ptr<http::Responder> reply;
  std::vector<Item> items;
  // Writes the answer once every item is processed.
  std::function<void(Intake&, http::ResponseWriter&)> answer;

  size_t next = 0;  // the item to process next
  int64_t accepted = 0;
  std::optional<base::Error> notStored;
  store::Event stored;  // the event being inserted
  // Two parties end the processing of an item that waits on the engine:
  // the thread that queued it and the callback. Whichever comes second
  // goes on with the next item.
  std::atomic<int> turn{0};

  // An item with no inserts is counted inside Start and the loop goes straight on, so one Run can
  // get through several items before it returns to wait.
  void Run() {
    for (;;) {
      if (next == items.size()) {
        answer(*this, reply->writer());
        reply->Finish();
        return;
      }
      Item& item = items[next++];
      // Set before Start queues anything, since the callback may fire on another thread before
      // Start returns.
      turn.store(2, std::memory_order_relaxed);
      if (!Start(item)) continue;
      // Whoever decrements second sees 1 and goes on. If the callback's Done already took 2 to 1,
      // this thread gets 1 and loops; otherwise it leaves, and the callback's Done, getting 1,
      // calls Run.
      if (turn.fetch_sub(1, std::memory_order_acq_rel) != 1) return;  // the callback goes on
    }
  }

  // Queues the item's inserts and returns true; false when it has none.
  bool Start(Item& item) {
    // Each callback captures self, keeping the Intake and the items its pointers refer to alive;
    // items must not change once Run has begun.
    auto self = shared_from_this();
    if (auto* event = std::get_if<SentryEvent>(&item)) {
      // stored holds one event at a time, which suffices because the next item starts only after
      // EventStored has called Done.
      stored = srv.storedEvent(*event);
      srv.Store->InsertEventAsync(ctx, project.Key, stored, [self, event](pg::GroupSender::Outcome o) {
        self->EventStored(*event, std::move(o.err));
      });
      return true;
    }
    std::vector<store::Session> sessions;
    if (auto* t = std::get_if<SentryTransaction>(&item)) {
      srv.Store->InsertTransactionAsync(ctx, project.Key, transactionRow(*t),
                                        [self](pg::GroupSender::Outcome o) { self->Done(std::move(o.err)); });
      return true;
    }
    if (auto* s = std::get_if<SentrySession>(&item)) sessions = sessionRows(*s);
    if (auto* a = std::get_if<SentrySessionAgg>(&item)) sessions = sessionAggRows(*a);
    // A session whose status is empty or "ok", or an aggregate with no positive count, ends up
    // here.
    if (sessions.empty()) {
      ++accepted;  // nothing to store for it: accepted as it is
      return false;
    }
    srv.Store->InsertSessionsAsync(ctx, project.Key, sessions,
                                   [self](pg::GroupSender::Outcome o) { self->Done(std::move(o.err)); });
    return true;
  }

  // Only the first failure is kept and supplies the 502 message; later successes still raise
  // accepted.
  void Count(const base::Status& st) {
    if (st.ok()) {
      ++accepted;
    } else if (!notStored) {
      notStored = st.error();
    }
  }

  void Done(base::Status st) {
    Count(st);
    if (turn.fetch_sub(1, std::memory_order_acq_rel) == 1) Run();
  }

  void EventStored(const SentryEvent& event, base::Status st) {
    // If the insert succeeded and HoldsIssue knows the fingerprint, afterInsert runs inline on
    // this thread; a failed insert skips it and reports only the error.
    if (!st.ok() || srv.Ctrl->HoldsIssue(project.Name, stored.Fingerprint)) {
      if (st.ok()) srv.afterInsert(ctx, project, event, stored);
      return Done(std::move(st));
    }
    // A first sight inserts the issue row: that waits on the engine, so it
    // runs on a worker thread.
    auto self = shared_from_this();
    // event refers into items, which self keeps alive; Done is called on the worker, so the next
    // item continues there.
    bool queued = reply->RunBlocking([self, &event] {
      self->srv.afterInsert(self->ctx, self->project, event, self->stored);
      self->Done(base::OkStatus());
    });
    // If the worker refuses the job, the stored event counts as failed with kUnavailable and
    // afterInsert is not run for it.
    if (!queued) Done(base::Error("ingest: server stopping", base::Code::kUnavailable));
  }

  static store::Transaction transactionRow(const SentryTransaction& t) {
    const When start = parseWhen(t.StartTimestamp).value_or(When::Now());
    const std::optional<When> end = parseWhen(t.Timestamp);
    store::Transaction row;
    row.TS = start.UnixMillis();
    if (end) {
      // Whole milliseconds of the difference, truncated. Far-apart times
      // overflow 64-bit nanoseconds, so the difference is taken wider.
      const __int128 ns = static_cast<__int128>(end->sec - start.sec) * 1000000000 + (end->nsec - start.nsec);
      // A missing end, or a zero or negative difference, leaves DurationMS unset; the value is
      // capped at INT64_MAX. Start 10.250 s and end 12.000 s give 2*10^9 - 250,000,000 ns = 1750
      // ms.
      if (ns > 0) row.DurationMS = static_cast<int64_t>(std::min<__int128>(ns / 1000000, INT64_MAX));
    }
    row.Name = t.Transaction.empty() ? "(unnamed)" : t.Transaction;
    row.Op = t.Contexts.Trace.Op;
    row.Status = t.Contexts.Trace.Status;
    row.TraceID = t.Contexts.Trace.TraceID;
    // Absent spans and measurements are stored as an empty array and an empty object.
    row.Spans = t.Spans.empty() ? "[]" : t.Spans.text;
    row.Meas = t.Measurements.empty() ? "{}" : t.Measurements.text;
    row.Release = t.Release;
    row.Env = t.Environment;
    return row;
  }

  // A session update is stored only when it ended other than "ok".
  static std::vector<store::Session> sessionRows(const SentrySession& s) {
    std::vector<store::Session> rows;
    if (s.Status.empty() || s.Status == "ok") return rows;
    store::Session& row = rows.emplace_back();
    // An "exited" session with errors 2 is stored as one "errored" row of count 1.
    row.Status = s.Status == "exited" && s.Errors > 0 ? "errored" : s.Status;
    row.TS = parseWhen(s.Started).value_or(When::Now()).UnixMillis();
    row.Count = 1;
    row.Release = s.Attrs.Release;
    row.Env = s.Attrs.Environment;
    return rows;
  }

  // Each bucket yields up to four rows at its start time, one per status with a positive count:
  // exited 3 and crashed 1 give two rows. An all-zero bucket gives none.
  static std::vector<store::Session> sessionAggRows(const SentrySessionAgg& agg) {
    std::vector<store::Session> rows;
    for (const SessionBucket& b : agg.Aggregates) {
      const int64_t ts = parseWhen(b.Started).value_or(When::Now()).UnixMillis();
      const std::pair<const char*, int64_t> counts[] = {
          {"exited", b.Exited}, {"errored", b.Errored}, {"crashed", b.Crashed}, {"abnormal", b.Abnormal}};
      for (const auto& [status, count] : counts) {
        if (count > 0) rows.push_back(store::Session{ts, status, count, agg.Attrs.Release, agg.Attrs.Environment});
      }
    }
    return rows;
  }
};

void Server::handleStore(http::ResponseWriter& w, http::Request& r) {
  std::optional<ctrl::Project> project = frontDoor(w, r);
  if (!project) return;
  base::Result<Body> body = openBody(r.Header("Content-Encoding"), r.body());
  if (!body.ok()) return http::Error(w, 400, "bad content-encoding");
  base::Result<std::string_view> text = body->ReadAll();
  SentryEvent event;
  // A read or decode failure answers 400 before any Intake exists; this endpoint decodes
  // leniently, where envelope items decode strictly.
  if (!text.ok() || !base::DecodeJson(*text, &event).ok()) return http::Error(w, 400, "bad event");
  auto intake = std::make_shared<Intake>(*this, std::move(*project), r.context(), w.Defer());
  intake->answer = [](Intake& in, http::ResponseWriter& out) {
    // items[0] is the single event added below.
    if (in.notStored) return http::Error(out, 502, in.notStored->message());
    writeJSON(out, "id", std::get<SentryEvent>(in.items[0]).EventID);
  };
  intake->items.emplace_back(std::move(event));
  intake->Run();
}

void Server::handleEnvelope(http::ResponseWriter& w, http::Request& r) {
  std::optional<ctrl::Project> project = frontDoor(w, r);
  if (!project) return;
  base::Result<Body> body = openBody(r.Header("Content-Encoding"), r.body());
  if (!body.ok()) return http::Error(w, 400, "bad content-encoding");
  base::Result<std::string_view> text = body->ReadAll();
  if (!text.ok()) return http::Error(w, 400, "read error");
  const std::vector<std::string> lines = splitLines(*text);
  // An empty body, or one whose first line exceeds splitLines' limit, answers 200 with no body and
  // stores nothing.
  if (lines.empty()) {
    w.WriteHeader(200);
    return;
  }
  auto intake = std::make_shared<Intake>(*this, std::move(*project), r.context(), w.Defer());
  // Line 0 is the envelope header; items follow as (header, payload) pairs.
  // Items that do not decode are skipped; the rest are stored in order.
  for (size_t i = 1; i + 1 < lines.size(); i += 2) {
    // Pairing is by position, so each item needs exactly one payload line; the loop bound ignores
    // a trailing header with none.
    itemHeader header;
    if (!base::DecodeJsonStrict(lines[i], &header).ok()) continue;
    const std::string& payload = lines[i + 1];
    if (header.Type == "event") {
      decodeItem<SentryEvent>(payload, intake->items);
    } else if (header.Type == "transaction") {
      decodeItem<SentryTransaction>(payload, intake->items);
    } else if (header.Type == "session") {
      decodeItem<SentrySession>(payload, intake->items);
    } else if (header.Type == "sessions") {
      decodeItem<SentrySessionAgg>(payload, intake->items);
    }
  }
  // A client answered 200 would not send the envelope again, so an item the
  // engine did not take fails the whole envelope, as on the store endpoint.
  intake->answer = [](Intake& in, http::ResponseWriter& out) {
    if (in.notStored) return http::Error(out, 502, in.notStored->message());
    writeJSON(out, "accepted", in.accepted);
  };
  intake->Run();
}

store::Event Server::storedEvent(const SentryEvent& event) const {
  auto [fp, eventTitle] = fingerprint(event);
  store::Event stored;
  // Falls back to the current time when the timestamp is missing or unusable.
  stored.TS = event.time().UnixMillis();
  stored.Level = event.Level.empty() ? "error" : event.Level;
  stored.Message = std::move(eventTitle);
  stored.Fingerprint = std::move(fp);
  // If encoding fails, the row still gets JSON of the same shape and the insert goes ahead.
  stored.Exception = base::EncodeJson(event.Exception).value_or("{\"values\":null}");
  stored.Tags = base::EncodeJson(event.Tags).value_or("null");
  stored.Release = event.Release;
  stored.Environment = event.Environment;
  stored.SDK = event.sdkName();
  stored.Crumbs = rawStr(event.Breadcrumbs);
  stored.User = rawStr(event.User);
  stored.Ctx = rawStr(event.Contexts);
  stored.Extra = rawStr(event.Extra);
  return stored;
}

void Server::afterInsert(const base::Context& ctx, const ctrl::Project& project, const SentryEvent& event,
                         const store::Event& stored) {
  const std::string eventCulprit = culprit(event);
  std::optional<ctrl::Issue> newIssue;
  base::Result<ctrl::Store::Upserted> up = Ctrl->UpsertIssue(ctx, project.Name, stored.Fingerprint, stored.Message,
                                                             stored.Level, eventCulprit, event.Environment, stored.TS);
  // An upsert failure is only logged: the event row is already stored, so the item still counts as
  // accepted and is still published.
  if (!up.ok()) {
    base::Log("ingest: upsert issue: {}", up.error().message());
  } else if (up->isNew) {
    newIssue = up->issue;
  }

  publish(*Live, project.Key, "event", stored);

  if (newIssue && Alert) {
    // The alert runs on a detached thread with its own copies of the callback, project and issue,
    // so the request does not wait for it.
    std::thread([alert = Alert, project, issue = *newIssue] { alert(project, issue); }).detach();
  }
}

base::Status Server::accept(const base::Context& ctx, const ctrl::Project& project, const SentryEvent& event) {
  const store::Event stored = storedEvent(event);
  // On this synchronous path, an insert error returns before any issue upsert or publish.
  ZAVRO_RETURN_IF_ERROR(Store->InsertEvent(ctx, project.Key, stored));
  afterInsert(ctx, project, event, stored);
  return base::OkStatus();
}

base::Status Server::acceptTransaction(const base::Context& ctx, const ctrl::Project& project,
                                       const SentryTransaction& t) {
  return Store->InsertTransaction(ctx, project.Key, Intake::transactionRow(t));
}

base::Status Server::acceptSession(const base::Context& ctx, const ctrl::Project& project,
                                   const SentrySession& s) {
  // Rows are inserted one by one; the first error stops the loop, and earlier rows stay stored.
  for (const store::Session& row : Intake::sessionRows(s)) {
    ZAVRO_RETURN_IF_ERROR(Store->InsertSession(ctx, project.Key, row));
  }
  return base::OkStatus();
}

base::Status Server::acceptSessionAgg(const base::Context& ctx, const ctrl::Project& project,
                                      const SentrySessionAgg& agg) {
  for (const store::Session& row : Intake::sessionAggRows(agg)) {
    ZAVRO_RETURN_IF_ERROR(Store->InsertSession(ctx, project.Key, row));
  }
  return base::OkStatus();
}

void Server::handleLogs(http::ResponseWriter& w, http::Request& r) {
  std::optional<ctrl::Project> project = frontDoor(w, r);
  if (!project) return;
  base::Result<Body> body = openBody(r.Header("Content-Encoding"), r.body());
  if (!body.ok()) return http::Error(w, 400, "bad content-encoding");
  base::Result<std::string_view> text = body->ReadAll();
  LogBatch batch;
  if (!text.ok() || !base::DecodeJson(*text, &batch).ok()) return http::Error(w, 400, "bad batch");
  // Held by shared_ptr so the rows outlive this handler and still exist when the callback
  // publishes them.
  auto lines = std::make_shared<std::vector<store::LogLine>>();
  lines->reserve(batch.Lines.size());
  for (const LogBatchLine& in : batch.Lines) {
    store::LogLine& line = lines->emplace_back();
    // A ts of 0 means now; level defaults to "info", and environment and release fall back to the
    // batch's own.
    line.TS = in.TS != 0 ? in.TS : store::NowMillis();
    line.Level = in.Level.empty() ? "info" : in.Level;
    line.Message = in.Message;
    line.Fields = in.Fields.empty() ? "{}" : in.Fields.text;
    line.Service = in.Service;
    line.Env = in.Environment.empty() ? batch.Environment : in.Environment;
    line.Rel = in.Release.empty() ? batch.Release : in.Release;
    line.Trace = in.TraceID;
  }
  // One trip to the engine for the whole batch; it stops at the first line
  // refused, so exactly the lines before it are stored and published.
  Store->InsertLogsAsync(r.context(), project->Key, *lines,
                         [this, key = project->Key, lines, reply = w.Defer()](pg::GroupSender::Outcome o) {
                           // o.stored counts the leading lines the engine took; only those are
                           // published, even when the reply is a 502.
                           for (size_t i = 0; i < o.stored; ++i) publish(*Live, key, "log", (*lines)[i]);
                           if (!o.err.ok()) {
                             http::Error(reply->writer(), 502, o.err.error().message());
                           } else {
                             // On success every line was stored, so the full batch size is
                             // reported.
                             writeJSON(reply->writer(), "accepted", static_cast<int64_t>(lines->size()));
                           }
                           reply->Finish();
                         });
}

}  // namespace zavro::ingest
