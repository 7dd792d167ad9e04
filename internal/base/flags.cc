/*
 * Parses Go-style command-line flags into targets registered beforehand, and renders the usage
 * text from the same table. String and Bool store the default into the target at once and record a
 * Flag entry keyed by name, so a later definition of the same name replaces the earlier one. Parse
 * then writes through the stored target pointers, and ParseOrExit turns its errors into usage
 * output and an exit status.
 */
#include "internal/base/flags.h"

#include <unistd.h>

#include <cstdlib>

#include "internal/base/quote.h"

namespace zavro::base {
namespace {

// IsFlagHelp recognises the help case by this exact message, so it must stay distinct from every
// other flag error.
constexpr std::string_view kHelpRequested = "flag: help requested";

Error FlagError(std::string message) { return Error(std::move(message), Code::kInvalidArgument); }

// Accepts exactly the listed spellings; anything else, such as "yes", is a parse error.
bool ParseBool(std::string_view text, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return *out = false, true;
  }
  return false;
}

// Loops because write may accept only part of the text; it gives up silently on an error or a
// zero-length write.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {
  usage_line_ = "Usage of " + program_ + ":";
}

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string help) {
  *target = default_value;
  flags_[std::move(name)] = Flag{std::move(help), std::move(default_value), false, target, nullptr};
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string help) {
  *target = default_value;
  flags_[std::move(name)] = Flag{std::move(help), default_value ? "true" : "false", true, nullptr, target};
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Arguments shorter than two characters, including "-" alone, and any not starting with "-"
    // end the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    // A third dash, as in "---x", or an empty name, as in "-=x", is refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') return FlagError("bad flag syntax: " + arg);
    i++;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is only requested when no flag of that name was defined, so a defined -h takes
      // precedence.
      if (name == "help" || name == "h") return Error(std::string(kHelpRequested), Code::kInvalidArgument);
      return FlagError("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A bool flag never consumes the next argument, so "-v false" sets true and leaves "false" as
    // a positional argument.
    if (flag.is_bool) {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return FlagError("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *flag.bool_target = b;
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return FlagError("flag needs an argument: -" + name);
      // The next argument is taken as the value even when it starts with a dash, e.g. "-config -v"
      // sets config to "-v".
      value = args[i++];
    }
    *flag.string_target = value;
  }
  return std::vector<std::string>(args.begin() + std::ptrdiff_t(i), args.end());
}

std::string FlagSet::Usage() const {
  std::string out = usage_line_ + "\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.is_bool) line += " string";
    // One-letter bool flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (flag.is_bool) {
      // Defaults of false or an empty string are left out of the listing.
      if (flag.default_text != "false") line += " (default " + flag.default_text + ")";
    } else if (!flag.default_text.empty()) {
      line += " (default " + Quote(flag.default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  Result<std::vector<std::string>> rest = Parse(args);
  if (rest.ok()) return std::move(rest).value();
  if (IsFlagHelp(rest.error())) {
    WriteAll(STDERR_FILENO, Usage());
    std::exit(0);
  }
  WriteAll(STDERR_FILENO, rest.error().message() + "\n" + Usage());
  std::exit(2);
}

bool IsFlagHelp(const Error& error) { return error.message() == kHelpRequested; }

}  // namespace zavro::base
