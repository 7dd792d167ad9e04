// The ingest server: the Sentry store and envelope endpoints and the log
// batch endpoint, on the ingest listener.
//
//   auto srv = ingest::Server::New(ctrl, telemetry, hub);
//   srv->Alert = [&](const ctrl::Project& p, const ctrl::Issue& i) { ... };
//   http::Mux mux;
//   srv->Routes(mux);   // the server must outlive the mux
//
// Every request passes the front door first: the DSN key (query
// "sentry_key", "X-Sentry-Auth" or "Authorization: DSN <key>") must name a
// cached project (401), the project's rate limit must allow it (429 with
// "Retry-After: 60", before the body is read), and the body must open with
// its "Content-Encoding" (400). Errors are answered in plain text. Every
// store and control call is made with the request's context, so a client
// that leaves cancels its outstanding statements. Thread-safe.
//
// The handlers decode on the worker thread and then defer their answer
// (http::Responder): the inserts wait for the engine in the telemetry
// store's group sender without holding a thread, and the answer is sent
// when the engine has committed them. What follows an event's insert runs
// on the thread that learned the outcome when the event's issue is already
// in the issue tracker (memory only), and on the server's worker threads
// otherwise, since a first sight inserts the issue row.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/ctrl/store.h"
#include "internal/http/mux.h"
#include "internal/ingest/event.h"
#include "internal/ingest/ratelimit.h"
#include "internal/live/hub.h"
#include "internal/store/store.h"

namespace zavro::ingest {

class Server {
 public:
  using AlertFn = std::function<void(const ctrl::Project&, const ctrl::Issue&)>;

  static std::shared_ptr<Server> New(std::shared_ptr<ctrl::Store> c, std::shared_ptr<store::Store> st,
                                     std::shared_ptr<live::Hub> hub);

  std::shared_ptr<ctrl::Store> Ctrl;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<live::Hub> Live;
  // Called, on a detached thread of its own, for every new issue; may be
  // empty.
  AlertFn Alert;

  // "POST /api/{id}/envelope/", "POST /api/{id}/store/", "POST /ingest/logs".
  void Routes(http::Mux& mux);

  void handleStore(http::ResponseWriter& w, http::Request& r);
  void handleEnvelope(http::ResponseWriter& w, http::Request& r);
  void handleLogs(http::ResponseWriter& w, http::Request& r);

  // Stores one error event, records it in the issue tracker, publishes it on
  // the hub and, for a new issue, starts the alert. Only a failed insert is
  // an error.
  base::Status accept(const base::Context& ctx, const ctrl::Project& project, const SentryEvent& event);
  base::Status acceptTransaction(const base::Context& ctx, const ctrl::Project& project,
                                 const SentryTransaction& t);
  base::Status acceptSession(const base::Context& ctx, const ctrl::Project& project,
                             const SentrySession& s);
  base::Status acceptSessionAgg(const base::Context& ctx, const ctrl::Project& project,
                                const SentrySessionAgg& agg);

  // The front door, exposed for tests.
  std::optional<ctrl::Project> authKey(const http::Request& r) const;
  bool allow(const ctrl::Project& project);

 private:
  struct Intake;

  // Runs the front door; on refusal answers and returns nullopt.
  std::optional<ctrl::Project> frontDoor(http::ResponseWriter& w, http::Request& r);

  // The parts of accept before and after the insert.
  store::Event storedEvent(const SentryEvent& event) const;
  void afterInsert(const base::Context& ctx, const ctrl::Project& project, const SentryEvent& event,
                   const store::Event& stored);

  keyLimiter limiter_;
};

// The DSN key a request carries, "" when none (first non-empty source wins).
std::string requestKey(const http::Request& r);

}  // namespace zavro::ingest
