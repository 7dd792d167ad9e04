// The two listen addresses: shown to every signed-in user, changed by an
// admin. A change is written to the bootstrap file and the node restarts in
// place (same process id, arguments and environment) to listen on them.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/netaddr.h"
#include "internal/base/quote.h"
#include "internal/panel/reply.h"
#include "internal/panel/server.h"
#include "internal/panel/text.h"
#include "internal/setup/bootstrap.h"

extern char** environ;

namespace zavro::panel {
namespace {

// Long enough for the reply to reach the client before the sockets close.
constexpr std::chrono::milliseconds kRestartDelay{400};

struct Listener {
  std::string Name;
  std::string Addr;
  std::string Fixed;
};
const base::JsonFields<Listener>& JsonFieldsOf(const Listener*) {
  static const base::JsonFields<Listener> fields{
      {"name", &Listener::Name},
      {"addr", &Listener::Addr},
      {"fixed", &Listener::Fixed, base::kOmitEmpty},
  };
  return fields;
}

struct listenersBody {
  std::string Ingest;
  std::string Panel;
};
const base::JsonFields<listenersBody>& JsonFieldsOf(const listenersBody*) {
  static const base::JsonFields<listenersBody> fields{
      {"Ingest", &listenersBody::Ingest},
      {"Panel", &listenersBody::Panel},
  };
  return fields;
}

// The arguments this process was started with, from /proc/self/cmdline.
base::Result<std::vector<std::string>> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return base::Error("cannot read /proc/self/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return base::Error("empty /proc/self/cmdline");
  return args;
}

// Replaces the process image with a fresh start of the same executable.
// Returns only on failure. Sockets are close-on-exec, so the new image can
// bind the addresses again.
base::Status ExecSelf() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return base::Error(std::string("executable path: ") + std::strerror(errno));
  base::Result<std::vector<std::string>> args = OwnArguments();
  if (!args.ok()) return args.error();
  std::vector<char*> argv;
  for (std::string& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // /proc/self/exe still names the image when its file was replaced on disk.
  ::execve("/proc/self/exe", argv.data(), environ);
  return base::Error(std::string("exec ") + std::string(path, static_cast<size_t>(n)) + ": " +
                     std::strerror(errno));
}

}  // namespace

base::Status checkAddr(std::string_view name, std::string_view addr) {
  if (addr.empty()) return base::Error(std::string(name) + " cannot be empty");
  base::Result<base::HostPort> hp = base::SplitHostPort(addr);
  if (!hp.ok() || hp->port.empty()) {
    return base::Error(std::string(name) + ": " + base::Quote(addr) + " is not host:port");
  }
  if (hp->host.empty() || base::ParseIp(hp->host)) return base::OkStatus();
  return base::Error(std::string(name) + ": " + base::Quote(addr) +
                     " is not a bindable address — use an IP or leave the host empty");
}

void Server::handleListeners(http::ResponseWriter& w, http::Request&, const identity&) {
  std::vector<Listener> rows{
      {"ingest", IngestListen, "the DSN door — zavro without ingest is a console over nothing"},
      {"panel", PanelListen, "this console — the only way to manage the node"},
  };
  writeJSON(w, rows);
}

void Server::handleListenersPut(http::ResponseWriter& w, http::Request& r, const identity& id) {
  if (id.Role != "admin") return writeErr(w, 403, "admin only");
  listenersBody body;
  if (!decodeJSON(w, r, &body).ok()) return;
  std::string ingest(trimSpace(body.Ingest));
  std::string panel(trimSpace(body.Panel));
  for (auto [name, addr] : {std::pair<std::string_view, std::string_view>{"ingest", ingest}, {"panel", panel}}) {
    base::Status st = checkAddr(name, addr);
    if (!st.ok()) return writeErr(w, 400, st.error().message());
  }
  if (ingest == panel) return writeErr(w, 400, "ingest and the console cannot share an address");
  if (BootstrapPath.empty()) return writeErr(w, 400, "this node runs without a bootstrap file — edit it by hand");
  base::Status st = setup::UpdateBootstrapListen(BootstrapPath, ingest, panel);
  if (!st.ok()) return writeErr(w, 500, st.error().message());
  base::Log("panel: listeners changed by {} — restarting into ingest {}, panel {}", id.Email, ingest, panel);
  base::JsonValue reply = base::JsonValue::Object();
  reply.Set("ok", base::JsonValue::Bool(true));
  reply.Set("restarting", base::JsonValue::Bool(true));
  writeJSON(w, reply);
  startRestart();
}

void Server::startRestart() {
  if (Restart) return Restart();
  std::thread([] {
    std::this_thread::sleep_for(kRestartDelay);
    base::Status st = ExecSelf();
    base::Log("panel: restart: {}", st.ok() ? "exec returned" : st.error().message());
  }).detach();
}

}  // namespace zavro::panel
