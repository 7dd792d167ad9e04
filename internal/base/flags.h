// Command-line flags in the style of Go's flag package.
//
//   FlagSet flags("zavro");
//   std::string config;
//   flags.String("config", &config, "zavro.json", "bootstrap config path");
//   bool verbose;
//   flags.Bool("v", &verbose, false, "log more");
//   std::vector<std::string> rest = flags.ParseOrExit(argc, argv);
//
// Syntax: "-name value", "-name=value", and the same with "--". A bool flag
// takes no separate value ("-v", or "-v=false"). Parsing stops at the first
// argument that is not a flag ("-" alone counts as a non-flag) and after
// "--"; the remaining arguments are returned. "-h" and "-help" ask for the
// usage text unless such a flag is defined.
//
// Errors: "flag provided but not defined: -x", "flag needs an argument: -x",
// "bad flag syntax: ---x", "invalid boolean value \"x\" for -v: parse error".
//
// Usage() lists the flags sorted by name, Go style:
//   Usage of zavro:
//     -config string
//       	bootstrap config path (default "zavro.json")
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zavro::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // Defines a flag; `*target` receives the default now and the value given
  // on the command line during Parse.
  void String(std::string name, std::string* target, std::string default_value, std::string help);
  void Bool(std::string name, bool* target, bool default_value, std::string help);

  // Replaces the first line of the usage text ("Usage of <program>:").
  void SetUsageLine(std::string line) { usage_line_ = std::move(line); }

  // Parses the arguments (without the program name) and returns those left
  // after the flags. -h/-help gives an error for which IsFlagHelp is true.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // The usage text, ending with a newline.
  std::string Usage() const;

  // Parses argv[1..]; on -h/-help writes the usage text to standard error
  // and exits with status 0, on an error writes the error, a newline and the
  // usage text to standard error and exits with status 2.
  std::vector<std::string> ParseOrExit(int argc, char** argv);

 private:
  struct Flag {
    std::string help;
    std::string default_text;
    bool is_bool = false;
    std::string* string_target = nullptr;
    bool* bool_target = nullptr;
  };
  std::string program_;
  std::string usage_line_;
  std::map<std::string, Flag> flags_;
};

// True for the error Parse returns for -h or -help.
bool IsFlagHelp(const Error& error);

}  // namespace zavro::base
