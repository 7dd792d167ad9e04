// ingest-harness: the ingest server alone, wired as the node wires it
// (control store, telemetry store, live hub, issue flush and project reload
// loops), without the console. Used by the ingest system tests and the
// ingest benchmark.
//
//   ingest-harness -engine 127.0.0.1:5432 -user zavro -password pw -db bench
//                  -listen 127.0.0.1:0 -project shop -rate 0 [-conns 64]
//
// Prints "listening on ADDR key KEY" on standard output once serving, and a
// line "alert PROJECT TITLE" for every new issue.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/ctrl/connection.h"
#include "internal/ctrl/store.h"
#include "internal/http/mux.h"
#include "internal/http/server.h"
#include "internal/ingest/server.h"
#include "internal/live/hub.h"
#include "internal/pg/rows.h"
#include "internal/store/store.h"

using namespace zavro;

int main(int argc, char** argv) {
  base::FlagSet flags("ingest-harness");
  std::string engine, user, password, db, listen, projectName, rate, workers;
  flags.String("engine", &engine, "127.0.0.1:5432", "ferx-db address");
  flags.String("user", &user, "zavro", "engine user");
  flags.String("password", &password, "", "engine password");
  flags.String("db", &db, "zavro", "database (created when missing)");
  flags.String("listen", &listen, "127.0.0.1:0", "ingest listen address");
  flags.String("project", &projectName, "shop", "project (created when missing)");
  flags.String("rate", &rate, "0", "the project's rate limit");
  flags.String("workers", &workers, "64", "HTTP worker threads");
  std::string conns;
  flags.String("conns", &conns, "", "engine connections (default: the control store's own pool)");
  flags.ParseOrExit(argc, argv);
  pg::TuneAllocatorForRows();  // as the node does

  base::Context open = base::Context().WithTimeout(std::chrono::seconds(30));
  if (auto st = ctrl::EnsureDatabase(open, engine, user, password, db, false); !st.ok()) {
    base::Fatal("harness: {}", st.error().message());
  }
  auto opened = ctrl::Store::Open(open, engine, user, password, db, false);
  if (!opened.ok()) base::Fatal("harness: {}", opened.error().message());
  std::shared_ptr<ctrl::Store> c = *opened;
  if (!conns.empty()) {
    // The same store over a larger pool, to measure how the engine scales.
    auto pool = pg::Pool::Open(ctrl::connURL(engine, user, password, db, false),
                               pg::PoolOptions{.max_conns = std::atoi(conns.c_str())});
    if (!pool.ok()) base::Fatal("harness: {}", pool.error().message());
    c->Close();
    c = std::make_shared<ctrl::Store>(*pool);
    if (auto st = c->Refresh(open); !st.ok()) base::Fatal("harness: {}", st.error().message());
  }
  std::optional<ctrl::Project> project = c->ProjectByName(projectName);
  if (!project) {
    auto created = c->CreateProject(open, projectName);
    if (!created.ok()) base::Fatal("harness: {}", created.error().message());
    project = *created;
  }
  if (auto st = c->UpdateProject(open, project->XID, project->Retention, std::atoll(rate.c_str())); !st.ok()) {
    base::Fatal("harness: {}", st.error().message());
  }

  std::thread([c] { c->IssueFlushLoop(base::Context(), std::chrono::seconds(2)); }).detach();
  std::thread([c] { c->RefreshLoop(base::Context(), std::chrono::seconds(60)); }).detach();

  auto hub = std::make_shared<live::Hub>();
  auto srv = ingest::Server::New(c, std::make_shared<store::Store>(c->Pool()), hub);
  srv->Alert = [](const ctrl::Project& p, const ctrl::Issue& i) {
    std::printf("alert %s %s\n", p.Name.c_str(), i.Title.c_str());
    std::fflush(stdout);
  };
  http::Mux mux;
  srv->Routes(mux);
  // The ingest listener's options of cmd/zavro/main.cc.
  http::Server server(mux, http::ServerOptions{.workers = std::atoi(workers.c_str()), .max_body_bytes = 5 << 20, .handoff_batch = 8});
  if (auto st = server.Listen(listen); !st.ok()) base::Fatal("harness: {}", st.error().message());
  server.Start();
  std::printf("listening on %s key %s\n", server.address().c_str(), project->Key.c_str());
  std::fflush(stdout);
  base::Status st = server.Serve();
  base::Fatal("harness: {}", st.ok() ? "stopped" : st.error().message());
}
