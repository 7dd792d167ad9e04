// zavro: the node's executable.
//
// Startup reads the flags and the bootstrap file, opens the database named
// there (10-second deadline, fatal on failure), goes live at once when the
// database says setup is complete and serves the wizard otherwise, then
// serves the console listener on a background thread and the ingest
// listener on the main thread. A listener that stops ends the process.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cmd/zavro/assemble.h"
#include "cmd/zavro/dispatch.h"
#include "cmd/zavro/options.h"
#include "cmd/zavro/resetpw.h"
#include "cmd/zavro/version.h"
#include "internal/base/log.h"
#include "internal/ctrl/store.h"
#include "internal/http/mux.h"
#include "internal/http/server.h"
#include "internal/live/hub.h"
#include "internal/pg/rows.h"
#include "internal/panel/password.h"
#include "internal/setup/app.h"
#include "internal/setup/bootstrap.h"
#include "internal/setup/server.h"

namespace zavro {
namespace {

constexpr auto kOpenDeadline = std::chrono::seconds(10);
// Ingest handlers only decode and queue their writes, so one worker woken
// for several requests read together saves most of the wake-ups.
constexpr size_t kIngestHandoffBatch = 8;

// Binds `addr` and serves `handler` until the listener fails; never returns.
[[noreturn]] void Serve(const std::string& addr, http::Handler handler, http::ServerOptions options,
                        std::string_view line) {
  http::Server server(std::move(handler), options);
  base::Log("{}", line);
  base::Status st = server.Listen(addr);
  if (st.ok()) st = server.Serve();
  base::Fatal("{}", st.ok() ? "listener stopped" : st.error().message());
}

int Run(const Options& options) {
  if (options.reset_password) {
    base::Status st = runResetPassword(options.config, options.reset_email);
    if (!st.ok()) base::Fatal("zavro: reset-password: {}", st.error().message());
    return 0;
  }

  auto hub = std::make_shared<live::Hub>();
  auto app = std::make_shared<setup::App>(options.config, MakeBuild(hub, options.config));

  bool needsSetup = true;
  if (std::optional<setup::Bootstrap> boot = setup::LoadBootstrap(options.config)) {
    if (boot->ingest_listen.empty()) boot->ingest_listen = options.ingest;
    if (boot->panel_listen.empty()) boot->panel_listen = options.panel;
    const setup::FerxDB& db = boot->ferx_db;
    auto store = [&] {
      base::Context ctx = base::Context::Background().WithTimeout(kOpenDeadline);
      return ctrl::Store::Open(ctx, db.addr, db.user, db.pass, db.db, db.tls);
    }();
    if (!store.ok()) base::Fatal("zavro: ferx-db from {}: {}", options.config, store.error().message());
    app->AttachBoot(*store, *boot);
    if ((*store)->SetupComplete(base::Context::Background())) {
      app->Activate();
      needsSetup = false;
    } else {
      base::Log("zavro: setup incomplete — serving the wizard");
    }
  } else {
    setup::Bootstrap flagsOnly;
    flagsOnly.ingest_listen = options.ingest;
    flagsOnly.panel_listen = options.panel;
    app->AttachBoot(nullptr, flagsOnly);
    base::Log("zavro: no config — first-run setup at http://{}", options.panel);
  }

  auto wizard = std::make_shared<setup::Server>(app, std::string(kVersion), panel::HashPassword);
  if (needsSetup) {
    setup::EnsuredKey key = wizard->EnsureToken();
    if (key.generated) base::Log("zavro: setup key {} (also beside the config as setup-token)", key.key);
    base::Log("zavro: from the network, open the wizard with ?key={} — loopback needs no key", key.key);
  }

  http::Mux setupMux;
  wizard->Routes(setupMux);
  setupMux.Handle("/", [wizard](http::ResponseWriter& w, http::Request& r) { wizard->ServeUI(w, r); });

  setup::Bootstrap listen = app->Bootstrap();
  std::thread console([app, setupMux, addr = listen.panel_listen] {
    Serve(addr, dispatch(app, setupMux, true), http::ServerOptions{.workers = 64, .max_body_bytes = 1 << 20},
          "zavro: console on " + addr);
  });
  console.detach();
  Serve(listen.ingest_listen, dispatch(app, nullptr, false),
        http::ServerOptions{.workers = 64, .max_body_bytes = 5 << 20, .handoff_batch = kIngestHandoffBatch},
        "zavro: ingest on " + listen.ingest_listen);
}

}  // namespace
}  // namespace zavro

int main(int argc, char** argv) {
  zavro::pg::TuneAllocatorForRows();
  return zavro::Run(zavro::ParseOptionsOrExit(argc, argv));
}
