// zavro: the node's executable.
#include "cmd/zavro/options.h"
#include "cmd/zavro/version.h"
#include "internal/base/log.h"

int main(int argc, char** argv) {
  zavro::Options options = zavro::ParseOptionsOrExit(argc, argv);
  if (options.reset_password) {
    zavro::base::Log("zavro: reset-password for {:?} is not built yet", options.reset_email);
    return 0;
  }
  zavro::base::Log("zavro: {} with config {}, ingest {}, panel {}: the node is not built yet", zavro::kVersion,
                   options.config, options.ingest, options.panel);
  return 0;
}
