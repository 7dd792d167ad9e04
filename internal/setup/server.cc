#include "internal/setup/server.h"

#include <map>

#include "internal/base/netaddr.h"
#include "internal/ctrl/store.h"
#include "internal/http/embedded.h"
#include "internal/http/file_server.h"
#include "internal/http/json_reply.h"

namespace zavro::setup {

std::string Server::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Server::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::string Server::tokenPath() const { return TokenPathFor(App->BootstrapPath); }

EnsuredKey Server::EnsureToken() {
  base::Result<EnsuredKey> key = EnsureKeyFile(tokenPath());
  // Only the random source can fail here; a node that cannot make a key
  // still serves loopback visitors.
  EnsuredKey out = key.ok() ? *key : EnsuredKey{};
  SetToken(out.key);
  return out;
}

bool Server::matches(std::string_view provided) const { return KeyMatches(Token(), provided); }

bool Server::authorized(const http::Request& r) const {
  if (Token().empty()) return true;
  std::string host = r.remote_addr();
  if (auto hp = base::SplitHostPort(host); hp.ok()) host = hp->host;
  if (auto ip = base::ParseIp(host); ip && ip->IsLoopback() && r.Header("X-Forwarded-For").empty()) {
    return true;
  }
  std::string key = r.Query("key");
  if (key.empty()) key = r.Header("X-Setup-Key");
  return matches(key);
}

http::Handler Server::gated(void (Server::*handler)(http::ResponseWriter&, http::Request&)) {
  return [this, handler](http::ResponseWriter& w, http::Request& r) {
    if (!authorized(r)) {
      http::WriteJSONError(w, 403, "setup key required");
      return;
    }
    (this->*handler)(w, r);
  };
}

void Server::Routes(http::Mux& mux) {
  mux.Handle("GET /api/setup/version", [this](http::ResponseWriter& w, http::Request&) {
    http::WriteJSON(w, std::map<std::string, std::string>{{"version", Version}});
  });
  mux.Handle("GET /api/setup/status", gated(&Server::status));
  mux.Handle("POST /api/setup/db/test", gated(&Server::dbTest));
  mux.Handle("POST /api/setup/db", gated(&Server::dbSave));
  mux.Handle("POST /api/setup/settings", gated(&Server::saveSettings));
  mux.Handle("POST /api/setup/smtp/test", gated(&Server::smtpTest));
  mux.Handle("POST /api/setup/finish", gated(&Server::finish));
}

void Server::status(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<ctrl::Store> store = App->Store();
  base::JsonValue reply = base::JsonValue::Object();
  if (!store) {
    reply.Set("filled", base::JsonValue::Object());
    reply.Set("mode", base::JsonValue::String("db"));
  } else if (App->Complete(r.context())) {
    reply.Set("mode", base::JsonValue::String("console"));
  } else {
    auto setting = [&](std::string_view key) {
      return base::JsonValue::String(store->GetSetting(r.context(), key).value_or(""));
    };
    base::JsonValue filled = base::JsonValue::Object();
    filled.Set("admin_email", setting("admin_email"));
    filled.Set("db", base::JsonValue::Bool(true));
    filled.Set("public_url", base::JsonValue::String(App->Bootstrap().public_url));
    filled.Set("smtp_addr", setting("smtp_addr"));
    filled.Set("smtp_from", setting("smtp_from"));
    reply.Set("filled", std::move(filled));
    reply.Set("mode", base::JsonValue::String("settings"));
  }
  http::WriteJSON(w, reply);
}

void Server::ServeUI(http::ResponseWriter& w, http::Request& r) const {
  const http::Tree* tree = http::FindTree("webui");
  if (tree == nullptr) {
    http::Error(w, 500, "installer UI is not built into this binary");
    return;
  }
  std::string name = r.path();
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";
  if (tree->Find(name) == nullptr && !tree->IsDir(name)) name = "index.html";
  if (name == "index.html") w.Header().Set("Cache-Control", "no-cache");
  http::ServeFile(w, r, *tree, name);
}

http::Handler GoneHandler() {
  return [](http::ResponseWriter& w, http::Request&) {
    http::WriteJSONError(w, 410, "setup is complete; the installer is disabled");
  };
}

std::string ForeignTableList(const std::vector<std::string>& tables) {
  std::string out;
  size_t shown = tables.size() <= 3 ? tables.size() : 3;
  for (size_t i = 0; i < shown; i++) {
    if (i > 0) out += ", ";
    out += tables[i];
  }
  if (tables.size() > 3) out += ", …";
  return out;
}

}  // namespace zavro::setup
