#include "internal/ingest/server.h"

#include <algorithm>
#include <cstdint>
#include <thread>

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

void publish(live::Hub& hub, const std::string& key, const char* kind, const auto& record) {
  // Most of the time nobody follows the project live: no encoding then.
  if (!hub.HasSubscribers(key)) return;
  base::Result<std::string> json = base::EncodeJson(record);
  if (!json.ok()) return;
  hub.Publish(key, live::Msg{kind, std::make_shared<const std::string>(std::move(*json))});
}

// Decodes one envelope payload line and hands it to `accept`: false for an
// item that does not decode (skipped), the error when it was not stored.
template <typename T, typename Accept>
base::Result<bool> acceptItem(std::string_view payload, Accept accept) {
  T record;
  if (!base::DecodeJsonStrict(payload, &record).ok()) return false;
  ZAVRO_RETURN_IF_ERROR(accept(record));
  return true;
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

void Server::Routes(http::Mux& mux) {
  mux.Handle("POST /api/{id}/envelope/", [this](http::ResponseWriter& w, http::Request& r) { handleEnvelope(w, r); });
  mux.Handle("POST /api/{id}/store/", [this](http::ResponseWriter& w, http::Request& r) { handleStore(w, r); });
  mux.Handle("POST /ingest/logs", [this](http::ResponseWriter& w, http::Request& r) { handleLogs(w, r); });
}

std::string requestKey(const http::Request& r) {
  if (std::string key = r.Query("sentry_key"); !key.empty()) return key;
  std::string key;
  const std::string auth = r.Header("X-Sentry-Auth");
  size_t start = 0;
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
    w.Header().Set("Retry-After", "60");
    http::Error(w, 429, "rate limited");
    return std::nullopt;
  }
  return project;
}

void Server::handleStore(http::ResponseWriter& w, http::Request& r) {
  std::optional<ctrl::Project> project = frontDoor(w, r);
  if (!project) return;
  base::Result<Body> body = openBody(r.Header("Content-Encoding"), r.body());
  if (!body.ok()) return http::Error(w, 400, "bad content-encoding");
  base::Result<std::string_view> text = body->ReadAll();
  SentryEvent event;
  if (!text.ok() || !base::DecodeJson(*text, &event).ok()) return http::Error(w, 400, "bad event");
  if (base::Status st = accept(r.context(), *project, event); !st.ok()) {
    return http::Error(w, 502, st.error().message());
  }
  writeJSON(w, "id", event.EventID);
}

void Server::handleEnvelope(http::ResponseWriter& w, http::Request& r) {
  std::optional<ctrl::Project> project = frontDoor(w, r);
  if (!project) return;
  base::Result<Body> body = openBody(r.Header("Content-Encoding"), r.body());
  if (!body.ok()) return http::Error(w, 400, "bad content-encoding");
  base::Result<std::string_view> text = body->ReadAll();
  if (!text.ok()) return http::Error(w, 400, "read error");
  const std::vector<std::string> lines = splitLines(*text);
  if (lines.empty()) {
    w.WriteHeader(200);
    return;
  }
  const base::Context& ctx = r.context();
  int64_t accepted = 0;
  std::optional<base::Error> notStored;
  // Line 0 is the envelope header; items follow as (header, payload) pairs.
  for (size_t i = 1; i + 1 < lines.size(); i += 2) {
    itemHeader header;
    if (!base::DecodeJsonStrict(lines[i], &header).ok()) continue;
    const std::string& payload = lines[i + 1];
    base::Result<bool> ok = false;
    if (header.Type == "event") {
      ok = acceptItem<SentryEvent>(payload, [&](const auto& e) { return accept(ctx, *project, e); });
    } else if (header.Type == "transaction") {
      ok = acceptItem<SentryTransaction>(payload, [&](const auto& t) { return acceptTransaction(ctx, *project, t); });
    } else if (header.Type == "session") {
      ok = acceptItem<SentrySession>(payload, [&](const auto& s) { return acceptSession(ctx, *project, s); });
    } else if (header.Type == "sessions") {
      ok = acceptItem<SentrySessionAgg>(payload, [&](const auto& a) { return acceptSessionAgg(ctx, *project, a); });
    }
    if (!ok.ok()) {
      if (!notStored) notStored = ok.error();
    } else if (*ok) {
      ++accepted;
    }
  }
  // A client answered 200 would not send the envelope again, so an item the
  // engine did not take fails the whole envelope, as on the store endpoint.
  if (notStored) return http::Error(w, 502, notStored->message());
  writeJSON(w, "accepted", accepted);
}

base::Status Server::accept(const base::Context& ctx, const ctrl::Project& project, const SentryEvent& event) {
  auto [fp, eventTitle] = fingerprint(event);
  const std::string level = event.Level.empty() ? "error" : event.Level;
  const int64_t at = event.time().UnixMillis();

  store::Event stored;
  stored.TS = at;
  stored.Level = level;
  stored.Message = std::move(eventTitle);
  stored.Fingerprint = fp;
  stored.Exception = base::EncodeJson(event.Exception).value_or("{\"values\":null}");
  stored.Tags = base::EncodeJson(event.Tags).value_or("null");
  stored.Release = event.Release;
  stored.Environment = event.Environment;
  stored.SDK = event.sdkName();
  stored.Crumbs = rawStr(event.Breadcrumbs);
  stored.User = rawStr(event.User);
  stored.Ctx = rawStr(event.Contexts);
  stored.Extra = rawStr(event.Extra);
  ZAVRO_RETURN_IF_ERROR(Store->InsertEvent(ctx, project.Key, stored));

  const std::string eventCulprit = culprit(event);
  std::optional<ctrl::Issue> newIssue;
  base::Result<ctrl::Store::Upserted> up =
      Ctrl->UpsertIssue(ctx, project.Name, fp, stored.Message, level, eventCulprit, event.Environment, at);
  if (!up.ok()) {
    base::Log("ingest: upsert issue: {}", up.error().message());
  } else if (up->isNew) {
    newIssue = up->issue;
  }

  publish(*Live, project.Key, "event", stored);

  if (newIssue && Alert) {
    std::thread([alert = Alert, project, issue = *newIssue] { alert(project, issue); }).detach();
  }
  return base::OkStatus();
}

base::Status Server::acceptTransaction(const base::Context& ctx, const ctrl::Project& project,
                                       const SentryTransaction& t) {
  const When start = parseWhen(t.StartTimestamp).value_or(When::Now());
  const std::optional<When> end = parseWhen(t.Timestamp);
  store::Transaction row;
  row.TS = start.UnixMillis();
  if (end) {
    // Whole milliseconds of the difference, truncated. Far-apart times
    // overflow 64-bit nanoseconds, so the difference is taken wider.
    const __int128 ns = static_cast<__int128>(end->sec - start.sec) * 1000000000 + (end->nsec - start.nsec);
    if (ns > 0) row.DurationMS = static_cast<int64_t>(std::min<__int128>(ns / 1000000, INT64_MAX));
  }
  row.Name = t.Transaction.empty() ? "(unnamed)" : t.Transaction;
  row.Op = t.Contexts.Trace.Op;
  row.Status = t.Contexts.Trace.Status;
  row.TraceID = t.Contexts.Trace.TraceID;
  row.Spans = t.Spans.empty() ? "[]" : t.Spans.text;
  row.Meas = t.Measurements.empty() ? "{}" : t.Measurements.text;
  row.Release = t.Release;
  row.Env = t.Environment;
  return Store->InsertTransaction(ctx, project.Key, row);
}

base::Status Server::acceptSession(const base::Context& ctx, const ctrl::Project& project,
                                   const SentrySession& s) {
  if (s.Status.empty() || s.Status == "ok") return base::OkStatus();
  store::Session row;
  row.Status = s.Status == "exited" && s.Errors > 0 ? "errored" : s.Status;
  row.TS = parseWhen(s.Started).value_or(When::Now()).UnixMillis();
  row.Count = 1;
  row.Release = s.Attrs.Release;
  row.Env = s.Attrs.Environment;
  return Store->InsertSession(ctx, project.Key, row);
}

base::Status Server::acceptSessionAgg(const base::Context& ctx, const ctrl::Project& project,
                                      const SentrySessionAgg& agg) {
  for (const SessionBucket& b : agg.Aggregates) {
    const int64_t ts = parseWhen(b.Started).value_or(When::Now()).UnixMillis();
    const std::pair<const char*, int64_t> counts[] = {
        {"exited", b.Exited}, {"errored", b.Errored}, {"crashed", b.Crashed}, {"abnormal", b.Abnormal}};
    for (const auto& [status, count] : counts) {
      if (count <= 0) continue;
      store::Session row{ts, status, count, agg.Attrs.Release, agg.Attrs.Environment};
      ZAVRO_RETURN_IF_ERROR(Store->InsertSession(ctx, project.Key, row));
    }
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
  std::vector<store::LogLine> lines;
  lines.reserve(batch.Lines.size());
  for (const LogBatchLine& in : batch.Lines) {
    store::LogLine& line = lines.emplace_back();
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
  size_t stored = 0;
  base::Status st = Store->InsertLogs(r.context(), project->Key, lines, &stored);
  for (size_t i = 0; i < stored; ++i) publish(*Live, project->Key, "log", lines[i]);
  if (!st.ok()) return http::Error(w, 502, st.error().message());
  writeJSON(w, "accepted", static_cast<int64_t>(batch.Lines.size()));
}

}  // namespace zavro::ingest
