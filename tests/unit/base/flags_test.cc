/*
 * Tests the command-line flag parser against a table of argument lists, comparing the values it
 * fills, the leftover arguments and any error text. ParseArgs is the shared driver. It binds two
 * string flags and one bool to a fresh Parsed, parses, and turns a help request into the marker
 * "HELP". A second test pins the exact usage text, including sort order and how defaults are
 * shown.
 */
#include <gtest/gtest.h>

#include "internal/base/flags.h"

namespace zavro::base {
namespace {

struct Parsed {
  std::string config, ingest;
  bool verbose = false;
  std::vector<std::string> rest;
  std::string error;  // empty on success
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("prog");
  flags.String("config", &p.config, "zavro.json", "config path");
  flags.String("ingest", &p.ingest, "127.0.0.1:9070", "ingest listen");
  flags.Bool("v", &p.verbose, false, "verbose");
  Result<std::vector<std::string>> r = flags.Parse(args);
  if (r.ok()) {
    p.rest = *r;
  } else {
    // Help requests map to a fixed marker, so the table does not depend on the help error's
    // wording.
    p.error = IsFlagHelp(r.error()) ? "HELP" : r.error().message();
  }
  return p;
}

// The rows show several rules. Parsing stops at the first non-flag word, at a lone "-", or after
// "--", and leaves the rest untouched. A later repeat of a flag wins. A bool takes a value only in
// -v=x form. A string flag takes the next word even if it starts with a dash. -h or --help wins
// even when an undefined flag follows.
TEST(Flags, ParseCases) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string config, ingest;
    bool verbose;
    V rest;
    std::string error;
  } cases[] = {
      {{}, "zavro.json", "127.0.0.1:9070", false, {}, ""},
      {{"-config", "a.json"}, "a.json", "127.0.0.1:9070", false, {}, ""},
      {{"--config=b.json", "-ingest=:1"}, "b.json", ":1", false, {}, ""},
      {{"-config", "-v"}, "-v", "127.0.0.1:9070", false, {}, ""},  // a value may start with a dash
      {{"-config="}, "", "127.0.0.1:9070", false, {}, ""},
      {{"-v", "reset-password", "a@b.c", "-config", "x"}, "zavro.json", "127.0.0.1:9070", true,
       {"reset-password", "a@b.c", "-config", "x"}, ""},
      {{"-v=false", "-", "-config", "x"}, "zavro.json", "127.0.0.1:9070", false, {"-", "-config", "x"}, ""},
      {{"--", "-config", "x"}, "zavro.json", "127.0.0.1:9070", false, {"-config", "x"}, ""},
      {{"-config", "a", "-config", "b"}, "b", "127.0.0.1:9070", false, {}, ""},
      {{"-x"}, "", "", false, {}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "", "", false, {}, "flag provided but not defined: -nope"},
      {{"-config"}, "", "", false, {}, "flag needs an argument: -config"},
      {{"-v=maybe"}, "", "", false, {}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---config"}, "", "", false, {}, "bad flag syntax: ---config"},
      {{"-=x"}, "", "", false, {}, "bad flag syntax: -=x"},
      {{"-h"}, "", "", false, {}, "HELP"},
      {{"--help", "-x"}, "", "", false, {}, "HELP"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    // The first argument labels failures, and "(none)" marks the empty list.
    std::string where = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.error, c.error) << where;
    // Error rows leave the value columns empty, so their fields are not compared.
    if (!c.error.empty()) continue;
    EXPECT_EQ(p.config, c.config) << where;
    EXPECT_EQ(p.ingest, c.ingest) << where;
    EXPECT_EQ(p.verbose, c.verbose) << where;
    EXPECT_EQ(p.rest, c.rest) << where;
  }
}

TEST(Flags, UsageListsFlagsSortedWithDefaults) {
  FlagSet flags("prog");
  std::string s, empty;
  bool b, on;
  flags.String("panel", &s, "127.0.0.1:9071", "console listen (before setup)");
  flags.String("name", &empty, "", "no default shown");
  flags.Bool("v", &b, false, "verbose");
  flags.Bool("color", &on, true, "two\nlines");
  // Flags are listed by name. A string flag shows its type, and an empty default is left out. A
  // bool shows a default only when it is true. Multi-line help is indented line by line, and a
  // one-letter bool keeps its help on the flag's line after a tab.
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -color\n    \ttwo\n    \tlines (default true)\n"
            "  -name string\n    \tno default shown\n"
            "  -panel string\n    \tconsole listen (before setup) (default \"127.0.0.1:9071\")\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace zavro::base
