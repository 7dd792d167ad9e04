#include "internal/setup/app.h"

#include <mutex>

#include "internal/ctrl/store.h"

namespace zavro::setup {

std::shared_ptr<ctrl::Store> App::Store() const {
  std::shared_lock lock(mu_);
  return store_;
}

void App::AttachBoot(std::shared_ptr<ctrl::Store> store, setup::Bootstrap bootstrap) {
  attach(std::move(store), std::move(bootstrap));
}

void App::attach(std::shared_ptr<ctrl::Store> store, setup::Bootstrap bootstrap) {
  std::unique_lock lock(mu_);
  store_ = std::move(store);
  bootstrap_ = std::move(bootstrap);
}

Bootstrap App::Bootstrap() const {
  std::shared_lock lock(mu_);
  return bootstrap_;
}

void App::Activate() {
  std::unique_lock lock(mu_);
  if (panelHandler_ || !store_ || !Build) return;
  LiveHandlers handlers = Build(store_, bootstrap_);
  panelHandler_ = std::move(handlers.panel);
  ingestHandler_ = std::move(handlers.ingest);
}

bool App::Complete(const base::Context& ctx) const {
  std::shared_ptr<ctrl::Store> store;
  {
    std::shared_lock lock(mu_);
    if (panelHandler_) return true;
    store = store_;
  }
  if (!store) return false;
  return store->SetupComplete(ctx);
}

http::Handler App::PanelHandler() const {
  std::shared_lock lock(mu_);
  return panelHandler_;
}

http::Handler App::IngestHandler() const {
  std::shared_lock lock(mu_);
  return ingestHandler_;
}

}  // namespace zavro::setup
