/*
 * Builds one flag set bound to the fields of an Options struct, parses the flags, then reads the
 * optional reset-password subcommand from the arguments the flag parser left over. ParseOptions
 * hands flag errors back to the caller, ParseOptionsOrExit lets the flag set report and exit, and
 * OptionsUsage builds a throwaway set only for its text. All three go through DefineFlags, so the
 * flag names, defaults and help text are written once.
 */
#include "cmd/zavro/options.h"

#include <unistd.h>

#include <cstdlib>

#include "internal/base/flags.h"

namespace zavro {
namespace {

base::FlagSet DefineFlags(Options* options) {
  base::FlagSet flags("zavro");
  flags.SetUsageLine("Usage: zavro [-config FILE] [-ingest ADDR] [-panel ADDR] [reset-password EMAIL]");
  flags.String("config", &options->config, "zavro.json", "bootstrap config path (written by the setup wizard)");
  flags.String("ingest", &options->ingest, "127.0.0.1:9070", "ingest listen (before setup)");
  flags.String("panel", &options->panel, "127.0.0.1:9071", "console listen (before setup)");
  return flags;
}

void ApplySubcommand(const std::vector<std::string>& rest, Options* options) {
  // Only the first leftover argument is looked at: for reset-password A B the email is A and B is
  // ignored, and a bare reset-password leaves reset_email empty for the caller to reject.
  if (rest.empty() || rest[0] != "reset-password") return;
  options->reset_password = true;
  options->reset_email = rest.size() > 1 ? rest[1] : "";
}

}  // namespace

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  base::FlagSet flags = DefineFlags(&options);
  base::Result<std::vector<std::string>> rest = flags.Parse(args);
  if (!rest.ok()) return rest.error();
  ApplySubcommand(*rest, &options);
  return options;
}

std::string OptionsUsage() {
  Options unused;
  return DefineFlags(&unused).Usage();
}

Options ParseOptionsOrExit(int argc, char** argv) {
  Options options;
  base::FlagSet flags = DefineFlags(&options);
  std::vector<std::string> rest = flags.ParseOrExit(argc, argv);
  ApplySubcommand(rest, &options);
  return options;
}

}  // namespace zavro
