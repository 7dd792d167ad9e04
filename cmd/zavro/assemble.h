// Build: the assembly of a live node from a control store and the bootstrap
// record; runs once, under the application holder's write lock.
#pragma once

#include <memory>
#include <string>

#include "internal/live/hub.h"
#include "internal/setup/app.h"

namespace zavro {

// The holder's Build step: captures the hub and the config path.
setup::App::BuildFunc MakeBuild(std::shared_ptr<live::Hub> hub, std::string configPath);

}  // namespace zavro
