// App: the application holder shared by both listeners.
//
// A node serves the same two listeners before and after first-run setup; the
// holder decides per request which side answers. It keeps the control store,
// the bootstrap record and, once the node is live, the two live handlers,
// behind one reader/writer lock.
//
//   no database      store empty, no handlers   Complete(): false at once
//   setup open       store set,   no handlers   Complete(): asks the database
//   live             store set,   handlers set  Complete(): true at once
//
// Live is final: handlers are built once, by Activate(), and never replaced.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/http/handler.h"
#include "internal/setup/bootstrap.h"

namespace zavro::ctrl {
class Store;
}

namespace zavro::setup {

// The two live handlers: console first, ingest second.
struct LiveHandlers {
  http::Handler panel;
  http::Handler ingest;
};

class App {
 public:
  // Assembles a live node over a store and a copy of the bootstrap record.
  using BuildFunc = std::function<LiveHandlers(std::shared_ptr<ctrl::Store>, Bootstrap)>;

  App(std::string bootstrapPath, BuildFunc build)
      : BootstrapPath(std::move(bootstrapPath)), Build(std::move(build)) {}

  const std::string BootstrapPath;
  const BuildFunc Build;

  // The attached control store, or null.
  std::shared_ptr<ctrl::Store> Store() const;

  // Replaces the store and the bootstrap record together.
  void AttachBoot(std::shared_ptr<ctrl::Store> store, Bootstrap bootstrap);

  // A copy of the current bootstrap record.
  setup::Bootstrap Bootstrap() const;

  // Builds the live handlers once, under the write lock, when a store is
  // attached; requests asking Complete() meanwhile wait for the live node.
  void Activate();

  // Whether the node is set up: true once live; false without a store;
  // otherwise the database's "setup_complete", asked on every call.
  bool Complete(const base::Context& ctx) const;

  // The live handlers; empty until Activate() has built them.
  http::Handler PanelHandler() const;
  http::Handler IngestHandler() const;

 private:
  void attach(std::shared_ptr<ctrl::Store> store, setup::Bootstrap bootstrap);

  mutable std::shared_mutex mu_;
  std::shared_ptr<ctrl::Store> store_;
  setup::Bootstrap bootstrap_;
  http::Handler panelHandler_;
  http::Handler ingestHandler_;
};

}  // namespace zavro::setup
