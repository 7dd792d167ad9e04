// Per-request dispatch on the two listeners: the wizard before setup, the
// live handlers after.
#pragma once

#include <memory>

#include "internal/http/handler.h"
#include "internal/setup/app.h"

namespace zavro {

// The handler of one listener. The console listener passes its setup router
// (setup API plus installer files); the ingest listener passes none.
//
// Console: "/api/setup/..." answers 410 once the node is set up and reaches
// the setup router before; every other path reaches the console once set
// up and the setup router before. Ingest: the ingest router once set up,
// 503 "zavro is not set up yet" before.
http::Handler dispatch(std::shared_ptr<setup::App> app, http::Handler setupMux, bool isConsole);

}  // namespace zavro
