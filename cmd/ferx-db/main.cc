// ferx-db: the time-series database engine behind Zavro, spoken to over the
// PostgreSQL wire protocol.
//
//   ferx-db -data DIR [-listen 127.0.0.1:5432] [-user zavro] ...
//   ferx-db adduser -data DIR NAME     (password from FERX_DB_PASSWORD or stdin)
//   ferx-db passwd -data DIR NAME
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/executor.h"
#include "engine/scram.h"
#include "engine/server.h"
#include "engine/tls.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"

namespace {

using zavro::base::Fatal;
using zavro::base::Log;

// Parses flags Go style: exits 0 on -h, 2 on a bad flag.
std::vector<std::string> ParseFlags(zavro::base::FlagSet& flags, const std::vector<std::string>& args) {
  // Parse returns the leftover positional arguments or an error; a help request arrives as an
  // error that IsFlagHelp recognises, so it exits 0 while any other flag error exits 2.
  auto rest = flags.Parse(args);
  if (!rest.ok()) {
    if (zavro::base::IsFlagHelp(rest.error())) {
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);
    }
    std::fprintf(stderr, "%s\n%s", rest.error().message().c_str(), flags.Usage().c_str());
    std::exit(2);
  }
  return *rest;
}

// Wall-clock milliseconds since the Unix epoch, the time base handed to ApplyRetention.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 24 characters from an alphabet without look-alike characters.
std::string GeneratePassword() {
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";
  std::string bytes = ferx::scram::RandomBytes(24);
  std::string out;
  // Each of the 24 random bytes picks one letter by its remainder modulo the alphabet's size, so
  // the result always has exactly 24 characters.
  for (char b : bytes) out.push_back(kAlphabet[static_cast<unsigned char>(b) % kAlphabet.size()]);
  return out;
}

// The password for a user command: FERX_DB_PASSWORD, or the first line of
// standard input.
std::string PasswordFromEnvOrStdin() {
  // An empty FERX_DB_PASSWORD counts as unset and falls through to standard input.
  if (const char* env = std::getenv("FERX_DB_PASSWORD"); env != nullptr && *env != '\0') return env;
  // The prompt is shown only on a terminal, so piped input produces no stray output.
  if (isatty(STDIN_FILENO)) std::fprintf(stderr, "password: ");
  std::string line;
  std::getline(std::cin, line);
  // A line ended by CRLF yields the same password as one ended by LF; at end of input the line
  // stays empty and the caller rejects it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Runs adduser or passwd against a data folder directly, without a server; it needs -data and
// exactly one NAME, or it prints usage and returns 2.
int UserCommand(const std::string& command, const std::vector<std::string>& args) {
  zavro::base::FlagSet flags("ferx-db " + command);
  std::string data;
  flags.String("data", &data, "", "data folder of the engine (required)");
  auto rest = ParseFlags(flags, args);
  if (data.empty() || rest.size() != 1) {
    std::fprintf(stderr, "usage: ferx-db %s -data DIR NAME (password from FERX_DB_PASSWORD or standard input)\n",
                 command.c_str());
    return 2;
  }
  // A folder without system.sqlite is refused, so a mistyped path is reported instead of being
  // opened as a data folder.
  if (!std::filesystem::exists(std::filesystem::path(data) / "system.sqlite")) {
    Fatal("ferx-db: {} is not an initialised data folder", data);
  }
  auto engine = ferx::Engine::Open({data, false});
  if (!engine.ok()) Fatal("ferx-db: {}", engine.error().message());
  std::string password = PasswordFromEnvOrStdin();
  if (password.empty()) Fatal("ferx-db: the password must not be empty");
  // Here CreateUser gets no admin argument, unlike the administrator made by Initialise.
  zavro::base::Status s = command == "adduser" ? (*engine)->CreateUser(rest[0], password)
                                               : (*engine)->SetPassword(rest[0], password);
  if (!s.ok()) Fatal("ferx-db: {}", s.error().message());
  Log("ferx-db: {} for user \"{}\"; restart a running server to serve a new user's database",
      command == "adduser" ? "created" : "password changed", rest[0]);
  return 0;
}

// Creates the administrator, its database and a TLS certificate in a fresh
// data folder.
void Initialise(ferx::Engine& engine, const std::string& dir, const std::string& user, bool make_cert) {
  // The password from FERX_DB_PASSWORD is used as given; otherwise one is generated, then logged
  // and saved so the first login is possible.
  std::string password;
  bool generated = false;
  if (const char* env = std::getenv("FERX_DB_PASSWORD"); env != nullptr && *env != '\0') {
    password = env;
  } else {
    password = GeneratePassword();
    generated = true;
  }
  if (auto s = engine.CreateUser(user, password, /*admin=*/true); !s.ok()) Fatal("ferx-db: init: {}", s.error().message());
  if (generated) {
    std::string path = (std::filesystem::path(dir) / "initial-password").string();
    // O_TRUNC replaces any earlier file; open's 0600 applies only when the file is created, so
    // fchmod below also narrows the mode of a file that already existed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string line = password + "\n";
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      Fatal("ferx-db: init: cannot write {}", path);
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    Log("ferx-db: initialised {}: user \"{}\", password {} (kept in {})", dir, user, password, path);
  } else {
    Log("ferx-db: initialised {}: user \"{}\" with the password from FERX_DB_PASSWORD", dir, user);
  }
  // Serve passes make_cert only when no -tls-cert was given, so a user-supplied certificate is
  // never shadowed by a generated one.
  if (make_cert) {
    auto dirp = std::filesystem::path(dir);
    if (auto s = ferx::GenerateCertificate((dirp / "server.crt").string(), (dirp / "server.key").string()); !s.ok()) {
      Fatal("ferx-db: init: {}", s.error().message());
    }
  }
}

int Serve(const std::vector<std::string>& args) {
  zavro::base::FlagSet flags("ferx-db");
  std::string dir, listen, user, cert, key, sync, max_message_text, max_connections_text;
  flags.String("data", &dir, "", "data folder (created and initialised on first start)");
  flags.String("listen", &listen, "127.0.0.1:5432", "address to listen on");
  flags.String("user", &user, "zavro", "administrator created on first start");
  flags.String("tls-cert", &cert, "", "TLS certificate (PEM); default: server.crt in the data folder when present");
  flags.String("tls-key", &key, "", "TLS private key (PEM); default: server.key in the data folder when present");
  flags.String("sync", &sync, "normal",
               "commit durability: normal (survives a crash of ferx-db) or full (survives power loss)");
  flags.String("max-message", &max_message_text, "67108864", "largest client message in bytes");
  flags.String("max-connections", &max_connections_text, "500", "most simultaneous client connections");
  auto rest = ParseFlags(flags, args);
  if (!rest.empty()) {
    std::fprintf(stderr, "ferx-db: unexpected argument %s\n%s", rest[0].c_str(), flags.Usage().c_str());
    return 2;
  }
  if (dir.empty()) {
    std::fprintf(stderr, "ferx-db: -data is required\n%s", flags.Usage().c_str());
    return 2;
  }
  // Only these two spellings are accepted; "full" becomes the engine's durability flag when it is
  // opened below.
  if (sync != "normal" && sync != "full") Fatal("ferx-db: -sync must be normal or full");
  size_t max_message = 0;
  int max_connections = 0;
  // stoull and stoi throw on text that is not a number or is out of range, and the catch turns
  // either case into one fatal message.
  try {
    max_message = std::stoull(max_message_text);
    max_connections = std::stoi(max_connections_text);
  } catch (const std::exception&) {
    Fatal("ferx-db: -max-message and -max-connections take numbers");
  }
  if (max_message < 1024) Fatal("ferx-db: -max-message must be at least 1024");

  auto engine = ferx::Engine::Open({dir, sync == "full"});
  if (!engine.ok()) Fatal("ferx-db: {}", engine.error().message());
  // A folder with no users is fresh; initialising it before the TLS lookup below lets a
  // certificate generated here be picked up on this same start.
  if (!(*engine)->HasUsers()) Initialise(**engine, dir, user, cert.empty());

  // Certificate and key must be given together or not at all.
  if (cert.empty() != key.empty()) Fatal("ferx-db: -tls-cert and -tls-key go together");
  // The data folder's pair is used only when server.crt exists there; server.key is assumed to sit
  // beside it.
  if (cert.empty() && std::filesystem::exists(std::filesystem::path(dir) / "server.crt")) {
    cert = (std::filesystem::path(dir) / "server.crt").string();
    key = (std::filesystem::path(dir) / "server.key").string();
  }
  ferx::SslCtxPtr tls;
  if (!cert.empty()) {
    auto loaded = ferx::LoadTls(cert, key);
    if (!loaded.ok()) Fatal("ferx-db: {}", loaded.error().message());
    tls = std::move(*loaded);
  }

  (*engine)->ApplyRetention(NowMillis());
  // Retention is applied once at start and then every ten minutes for the life of the process.
  std::thread([e = engine->get()] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::minutes(10));
      e->ApplyRetention(NowMillis());
    }
  }).detach();

  ferx::ServerOptions options;
  options.listen = listen;
  // The server gets a raw pointer; tls keeps ownership in this scope, which lasts until Serve
  // returns.
  options.tls = tls.get();
  options.max_message = max_message;
  options.max_connections = max_connections;
  ferx::Server server(**engine, options);
  if (auto s = server.Listen(); !s.ok()) Fatal("ferx-db: {}", s.error().message());
  // The bound port is logged, so "-listen 127.0.0.1:0" can be used by tests.
  std::string shown = options.listen.substr(0, options.listen.rfind(':') + 1) + std::to_string(server.port());
  Log("ferx-db: version {} listening on {} (data {}, tls {}, sync {})", ferx::kVersion, shown, dir,
      tls ? "on" : "off", sync);
  if (auto s = server.Serve(); !s.ok()) Fatal("ferx-db: {}", s.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only a first argument of adduser or passwd selects a user command; any other arguments,
  // including none, are server flags.
  if (!args.empty() && (args[0] == "adduser" || args[0] == "passwd")) {
    std::string command = args[0];
    return UserCommand(command, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return Serve(args);
}
