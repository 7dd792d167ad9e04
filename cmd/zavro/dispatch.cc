#include "cmd/zavro/dispatch.h"

#include <string_view>

#include "internal/http/response.h"
#include "internal/setup/server.h"

namespace zavro {
namespace {

// The live handler of a node that says it is set up. The database may say so
// a moment before the handlers exist (between the finish step's write and
// its Activate, or when a wizard step attaches a database that was set up
// earlier): building them here closes that gap; a request never reaches a
// missing handler.
http::Handler LiveHandler(setup::App& app, bool isConsole) {
  http::Handler h = isConsole ? app.PanelHandler() : app.IngestHandler();
  if (h) return h;
  app.Activate();
  return isConsole ? app.PanelHandler() : app.IngestHandler();
}

}  // namespace

http::Handler dispatch(std::shared_ptr<setup::App> app, http::Handler setupMux, bool isConsole) {
  http::Handler gone = setup::GoneHandler();
  return [app = std::move(app), setupMux = std::move(setupMux), gone = std::move(gone),
          isConsole](http::ResponseWriter& w, http::Request& r) {
    bool complete = app->Complete(r.context());
    http::Handler live = complete ? LiveHandler(*app, isConsole) : nullptr;
    if (!isConsole) {
      if (live) {
        live(w, r);
      } else {
        http::Error(w, 503, "zavro is not set up yet");
      }
      return;
    }
    bool setupPath = std::string_view(r.path()).starts_with("/api/setup/");
    if (setupPath && complete) {
      gone(w, r);
    } else if (!setupPath && live) {
      live(w, r);
    } else {
      setupMux(w, r);
    }
  };
}

}  // namespace zavro
