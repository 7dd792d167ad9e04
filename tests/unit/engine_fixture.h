// Runs a ferx-db engine for unit tests of packages that talk to it.
//
//   auto engine = zavro::testing::EngineProcess::Start();
//   ASSERT_TRUE(engine.ok()) << engine.error().message();
//   std::string conninfo = (*engine)->ConnInfo();   // libpq key=value string
//
// The executable is FERX_DB_PATH when the test target defines it (as a
// compile definition), else $ZAVRO_BUILD_DIR/cmd/ferx-db/ferx-db. The engine
// gets a fresh temporary data folder, listens on 127.0.0.1 on a port of its
// choosing (read back from its log) and is stopped, and the folder removed,
// when the EngineProcess is destroyed.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace zavro::testing {

class EngineProcess {
 public:
  static constexpr const char* kUser = "zavro";
  static constexpr const char* kPassword = "engine-test-password";

  // Starts ferx-db and waits (up to 30 s) until it accepts connections.
  static base::Result<std::unique_ptr<EngineProcess>> Start() {
    std::string binary = Binary();
    if (!std::filesystem::exists(binary)) return base::Error("ferx-db not found at " + binary);
    char tmpl[] = "/tmp/ferx-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::Error("mkdtemp failed");
    std::unique_ptr<EngineProcess> e(new EngineProcess(tmpl, binary));
    base::Status s = e->Launch();
    if (!s.ok()) return s.error();
    return e;
  }

  ~EngineProcess() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string user() const { return kUser; }
  std::string password() const { return kPassword; }
  std::string database() const { return kUser; }
  // "host:port", as the node's settings hold it.
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  const std::string& data_dir() const { return data_; }

  // A libpq connection string for the engine.
  std::string ConnInfo(const std::string& database = kUser, bool tls = false) const {
    return "host=" + host_ + " port=" + std::to_string(port_) + " user=" + kUser + " password=" + kPassword +
           " dbname=" + database + " sslmode=" + (tls ? "require" : "disable");
  }

  // Ends the engine with SIGTERM (or SIGKILL when `crash`).
  void Stop(bool crash = false) {
    if (pid_ <= 0) return;
    ::kill(pid_, crash ? SIGKILL : SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Starts the engine again on the same data folder (a new port).
  base::Status Restart() {
    Stop();
    return Launch();
  }

  // Everything the engine logged so far.
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  EngineProcess(std::string dir, std::string binary)
      : dir_(dir), data_(dir + "/data"), log_(dir + "/ferx-db.log"), binary_(std::move(binary)) {}

  static std::string Binary() {
#ifdef FERX_DB_PATH
    return FERX_DB_PATH;
#else
    const char* build = std::getenv("ZAVRO_BUILD_DIR");
    return std::string(build != nullptr ? build : "build/test") + "/cmd/ferx-db/ferx-db";
#endif
  }

  base::Status Launch() {
    size_t offset = Log().size();
    pid_t pid = ::fork();
    if (pid < 0) return base::Error("fork failed");
    if (pid == 0) {
      FILE* log = std::fopen(log_.c_str(), "a");
      if (log != nullptr) {
        ::dup2(::fileno(log), STDOUT_FILENO);
        ::dup2(::fileno(log), STDERR_FILENO);
      }
      ::setenv("FERX_DB_PASSWORD", kPassword, 1);
      ::execl(binary_.c_str(), binary_.c_str(), "-data", data_.c_str(), "-listen", "127.0.0.1:0", "-user", kUser,
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = Log();
      std::string fresh = text.size() > offset ? text.substr(offset) : "";
      if (ListeningAddress(fresh, &host_, &port_)) return {};
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return base::Error("ferx-db exited at start: " + fresh);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop(true);
    return base::Error("ferx-db did not start within 30 s: " + Log());
  }

  // Reads HOST and PORT from the engine's "ferx-db: version V listening on
  // HOST:PORT (...)" line.
  static bool ListeningAddress(const std::string& log, std::string* host, int* port) {
    const std::string kMark = " listening on ";
    size_t line = log.find("ferx-db: version ");
    if (line == std::string::npos) return false;
    size_t at = log.find(kMark, line);
    if (at == std::string::npos) return false;
    at += kMark.size();
    size_t end = log.find(' ', at);
    size_t colon = log.rfind(':', end);
    if (end == std::string::npos || colon == std::string::npos || colon < at) return false;
    *host = log.substr(at, colon - at);
    *port = std::atoi(log.substr(colon + 1, end - colon - 1).c_str());
    return *port > 0;
  }

  std::string dir_, data_, log_, binary_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
};

// The one engine of a test binary, started on first use. A binary whose
// engine cannot start has nothing left to test, so it stops there.
inline EngineProcess& SharedEngine() {
  static std::unique_ptr<EngineProcess> engine = [] {
    auto started = EngineProcess::Start();
    if (!started.ok()) {
      std::fprintf(stderr, "ferx-db for the tests: %s\n", started.error().message().c_str());
      std::abort();
    }
    return std::move(*started);
  }();
  return *engine;
}

}  // namespace zavro::testing
