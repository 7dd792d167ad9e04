// The bootstrap file reader on arbitrary file contents: a usable file loads,
// saves, and loads again to the same record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/setup/bootstrap.h"
#include "tests/fuzz/check.h"

namespace {

using zavro::setup::Bootstrap;

// Compares every field of the record by value, including each member of ferx_db; any field added
// to Bootstrap must be added here, or the round trip would stop checking it.
bool Same(const Bootstrap& a, const Bootstrap& b) {
  return a.ingest_listen == b.ingest_listen && a.panel_listen == b.panel_listen && a.public_url == b.public_url &&
         a.ferx_db.addr == b.ferx_db.addr && a.ferx_db.user == b.ferx_db.user && a.ferx_db.pass == b.ferx_db.pass &&
         a.ferx_db.db == b.ferx_db.db && a.ferx_db.tls == b.ferx_db.tls && a.ferx_db.create == b.ferx_db.create;
}

const std::string& Path() {
  // The process id keeps fuzzing processes that run side by side off each other's file; the static
  // builds the path once per process.
  static const std::string path = "/tmp/zavro-fuzz-bootstrap-" + std::to_string(getpid()) + ".json";
  return path;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  // An empty input leaves an empty file, which LoadBootstrap still gets to read.
  if (size > 0) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = Path();
  WriteFile(path, data, size);
  std::optional<Bootstrap> boot = zavro::setup::LoadBootstrap(path);
  if (boot) {
    // Any file that loads must name a database address.
    FUZZ_CHECK(!boot->ferx_db.addr.empty());
    FUZZ_CHECK(zavro::setup::SaveBootstrap(path, *boot).ok());
    std::optional<Bootstrap> again = zavro::setup::LoadBootstrap(path);
    FUZZ_CHECK(again && Same(*boot, *again));
    // Changing the listen addresses must keep the rest of the record, checked here through the
    // password.
    FUZZ_CHECK(zavro::setup::UpdateBootstrapListen(path, "127.0.0.1:1", "127.0.0.1:2").ok());
    again = zavro::setup::LoadBootstrap(path);
    FUZZ_CHECK(again && again->ingest_listen == "127.0.0.1:1" && again->ferx_db.pass == boot->ferx_db.pass);
  }
  // Removes the file after each input; the next input opens it with "wb", which starts it over
  // anyway.
  unlink(path.c_str());
  return 0;
}
