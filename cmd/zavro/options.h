// The node's command line:
//
//   zavro [-config FILE] [-ingest ADDR] [-panel ADDR] [reset-password EMAIL]
//
// Flags stand before the subcommand; parsing stops at the first argument
// that is not a flag. A first remaining argument other than
// "reset-password" is ignored and the node starts.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace zavro {

struct Options {
  std::string config = "zavro.json";      // bootstrap file path, as given
  std::string ingest = "127.0.0.1:9070";  // fallback when the file names none
  std::string panel = "127.0.0.1:9071";   // fallback when the file names none
  bool reset_password = false;            // subcommand "reset-password"
  std::string reset_email;                // its argument; empty when missing
};

// Parses the arguments after the program name. -h and -help fail with an
// error for which base::IsFlagHelp is true.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

// The usage text printed for -h and after a flag error.
std::string OptionsUsage();

// Parses argv; -h/-help print the usage text to standard error and exit 0,
// a flag error prints the error and the usage text there and exits 2.
Options ParseOptionsOrExit(int argc, char** argv);

}  // namespace zavro
