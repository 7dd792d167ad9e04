// The bootstrap file: the node's only configuration file, JSON, holding the
// two listen addresses, the public URL and the database connection.
//
//   std::optional<Bootstrap> boot = LoadBootstrap("zavro.json");
//   if (!boot) { ...first-run setup... }
//   Status s = SaveBootstrap(path, *boot);
//   Status t = UpdateBootstrapListen(path, "0.0.0.0:9070", "0.0.0.0:9071");
//
// Reading matches keys exactly or else without regard to case, ignores
// unknown keys, takes null as empty, and refuses a value of the wrong type
// (the whole file is then unusable).
//
// The file holds the database password in the clear: a file created here
// gets mode 0600; an existing file is truncated and rewritten in place and
// keeps its mode. Writes are not atomic and the directory is not created.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace zavro::setup {

// The database connection ("ferx_db"); also the body of the wizard's
// database steps.
struct FerxDB {
  std::string addr;  // host:port of the engine
  std::string user;
  std::string pass;
  std::string db;
  bool tls = false;     // TLS mode "require" when true, "disable" otherwise
  bool create = false;  // the wizard was asked to create the database; written only when true
};

struct Bootstrap {
  std::string ingest_listen;  // empty: the -ingest flag is used
  std::string panel_listen;   // empty: the -panel flag is used
  std::string public_url;     // may be empty
  FerxDB ferx_db;
};

// JSON keys "addr", "user", "pass", "db", "tls", "create" and
// "ingest_listen", "panel_listen", "public_url", "ferx_db", in this order.
const base::JsonFields<FerxDB>& JsonFieldsOf(const FerxDB*);
const base::JsonFields<Bootstrap>& JsonFieldsOf(const Bootstrap*);

// The file's record when it is usable: readable, one JSON object of this
// shape (nothing but white space after it), and a non-empty "ferx_db"
// "addr". nullopt otherwise, whatever the reason.
std::optional<Bootstrap> LoadBootstrap(const std::string& path);

// Writes the whole record, pretty-printed with two-space indentation, keys
// in the order above, no newline at the end.
base::Status SaveBootstrap(const std::string& path, const Bootstrap& record);

// The record as SaveBootstrap writes it.
std::string FormatBootstrap(const Bootstrap& record);

// Sets "ingest_listen" and "panel_listen" in the file, keeping every other
// member (also unknown ones); the file is rewritten through a generic
// object, so every object's keys come out in ascending order. Fails when the
// file cannot be read, is not a JSON object, or cannot be written.
base::Status UpdateBootstrapListen(const std::string& path, std::string_view ingest, std::string_view panel);

}  // namespace zavro::setup
