/*
 * Build assembles a live node from an opened control store and the bootstrap record, and MakeBuild
 * wraps it in the holder's BuildFunc with the hub and config path captured, so the caller supplies
 * only the store and the bootstrap. Build starts the project refresh and issue flush loops, opens
 * a telemetry store on the control store's pool, reads the settings once, applies retention and
 * makes sure an admin row exists. It then fills in the console and the ingest server, which share
 * the hub and the telemetry store. New issues seen by ingest reach the console through the Alert
 * callback.
 */
#include "cmd/zavro/assemble.h"

#include <chrono>
#include <map>
#include <thread>

#include "cmd/zavro/version.h"
#include "internal/base/log.h"
#include "internal/ctrl/store.h"
#include "internal/http/mux.h"
#include "internal/ingest/server.h"
#include "internal/panel/alert.h"
#include "internal/panel/server.h"
#include "internal/store/store.h"

namespace zavro {
namespace {

constexpr auto kProjectRefresh = std::chrono::seconds(60);
constexpr auto kIssueFlush = std::chrono::seconds(2);

// A missing key yields an empty string, which every caller treats as unset.
std::string Setting(const std::map<std::string, std::string>& settings, const std::string& key) {
  auto it = settings.find(key);
  return it == settings.end() ? "" : it->second;
}

setup::LiveHandlers Build(const std::shared_ptr<live::Hub>& hub, const std::string& configPath,
                          std::shared_ptr<ctrl::Store> store, setup::Bootstrap boot) {
  // Both loops run for the life of the process.
  std::thread([store] { store->RefreshLoop(base::Context::Background(), kProjectRefresh); }).detach();
  std::thread([store] { store->IssueFlushLoop(base::Context::Background(), kIssueFlush); }).detach();

  auto telemetry = std::make_shared<store::Store>(store->Pool());
  base::Context ctx = base::Context::Background();

  // If the settings cannot be read, an empty map is used: no admin row is ensured, no mailer is
  // made and secure cookies stay on.
  std::map<std::string, std::string> settings = store->AllSettings(ctx).value_or({});
  // A failure is only logged, so a node whose engine rejects retention still comes up.
  if (base::Status st = store->ApplyRetention(ctx); !st.ok()) {
    base::Log("zavro: retention not applied (engine without SET RETENTION?): {}", st.error().message());
  }
  std::string adminEmail = Setting(settings, "admin_email");
  // Any failed lookup, not only a missing user, leads to CreateUser with an empty password and the
  // admin role; its failure is logged, not fatal.
  if (!adminEmail.empty() && !store->UserByEmail(ctx, adminEmail).ok()) {
    if (base::Status st = store->CreateUser(ctx, adminEmail, "", "admin"); !st.ok()) {
      base::Log("zavro: ensure admin row: {}", st.error().message());
    }
  }
  std::string publicURL = boot.public_url;
  // Only one trailing slash is removed, so a URL ending in "//" keeps one.
  if (!publicURL.empty() && publicURL.back() == '/') publicURL.pop_back();

  auto console = std::make_shared<panel::Server>();
  console->Ctrl = store;
  console->Store = telemetry;
  console->Live = hub;
  console->PanelURL = publicURL;
  console->Version = std::string(kVersion);
  console->IngestListen = boot.ingest_listen;
  console->PanelListen = boot.panel_listen;
  console->BootstrapPath = configPath;
  // Only the exact value "1" turns insecure cookies on.
  console->InsecureCookies = Setting(settings, "insecure_cookies") == "1";
  console->AdminEmail = adminEmail;
  // The mailer exists only when smtp_addr is set; sender, user and password may still be empty.
  if (std::string smtpAddr = Setting(settings, "smtp_addr"); !smtpAddr.empty()) {
    console->Mail = std::make_shared<panel::SMTPMailer>(smtpAddr, Setting(settings, "smtp_from"),
                                                        Setting(settings, "smtp_user"),
                                                        Setting(settings, "smtp_pass"));
  }

  auto ingestServer = ingest::Server::New(store, telemetry, hub);
  // The lambda holds a shared_ptr to the console, which keeps it alive for as long as the ingest
  // server keeps its Alert.
  ingestServer->Alert = [console](const ctrl::Project& p, const ctrl::Issue& i) { console->NewIssueAlert(p, i); };
  http::Mux ingestMux;
  ingestServer->Routes(ingestMux);
  // The mux's handlers point into the server, which must live as long.
  http::Handler ingestHandler = [ingestServer, ingestMux](http::ResponseWriter& w, http::Request& r) {
    ingestMux.ServeHTTP(w, r);
  };

  base::Log("zavro: setup complete — console + ingest live");
  return setup::LiveHandlers{console->Handler(), std::move(ingestHandler)};
}

}  // namespace

setup::App::BuildFunc MakeBuild(std::shared_ptr<live::Hub> hub, std::string configPath) {
  // The captured hub and path are copied into every Build call, while the store and bootstrap come
  // from the holder each time.
  return [hub = std::move(hub), configPath = std::move(configPath)](std::shared_ptr<ctrl::Store> store,
                                                                   setup::Bootstrap boot) {
    return Build(hub, configPath, std::move(store), std::move(boot));
  };
}

}  // namespace zavro
