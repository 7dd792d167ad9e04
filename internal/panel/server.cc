/*
 * Builds the console's router and the token checks that guard it. Handler turns each member
 * handler into a route: pub calls it as it is, auth first verifies the access token and passes the
 * caller's identity on, and admin runs auth and then requires the admin role. The last route, "/",
 * takes every path and method that no API pattern matches and serves the web application from the
 * embedded "dist" tree, so an unknown API path gets the application rather than a JSON error.
 */
#include "internal/panel/server.h"

#include <map>
#include <string>

#include "internal/http/embedded.h"
#include "internal/http/file_server.h"
#include "internal/http/mux.h"
#include "internal/panel/reply.h"
#include "internal/panel/token.h"

namespace zavro::panel {

http::Handler Server::Handler() {
  http::Mux mux;
  // Each adapter captures this, so the Server must outlive the router it returns.
  auto pub = [this](void (Server::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  using Member = void (Server::*)(http::ResponseWriter&, http::Request&, const identity&);
  // These local lambdas hide the auth and admin members, so this->auth is needed inside to reach
  // the wrapper that checks the token.
  auto auth = [this](Member h) {
    return this->auth([this, h](http::ResponseWriter& w, http::Request& r, const identity& id) {
      (this->*h)(w, r, id);
    });
  };
  auto admin = [this](Member h) {
    return this->admin([this, h](http::ResponseWriter& w, http::Request& r, const identity& id) {
      (this->*h)(w, r, id);
    });
  };
  // Sign-in, refresh, logout, version and the application are public; the other routes go through
  // auth, and those wrapped in admin also need the admin role.
  mux.Handle("POST /api/login", pub(&Server::handleLogin));
  mux.Handle("POST /api/auth/refresh", pub(&Server::handleRefresh));
  mux.Handle("POST /api/auth/logout", pub(&Server::handleLogout));
  mux.Handle("GET /api/me", auth(&Server::handleMe));
  mux.Handle("GET /api/version", pub(&Server::handleVersion));
  mux.Handle("GET /api/listeners", auth(&Server::handleListeners));
  mux.Handle("PUT /api/listeners", auth(&Server::handleListenersPut));
  mux.Handle("GET /api/retention", auth(&Server::handleRetentionGet));
  mux.Handle("PUT /api/retention", admin(&Server::handleRetentionPut));
  mux.Handle("GET /api/projects", auth(&Server::handleProjects));
  mux.Handle("POST /api/projects", admin(&Server::handleProjectCreate));
  mux.Handle("PATCH /api/projects/{id}", admin(&Server::handleProjectPatch));
  mux.Handle("DELETE /api/projects/{id}", admin(&Server::handleProjectDelete));
  mux.Handle("GET /api/environments", auth(&Server::handleEnvironments));
  mux.Handle("GET /api/issues", auth(&Server::handleIssuesMulti));
  mux.Handle("GET /api/logs", auth(&Server::handleLogsMulti));
  mux.Handle("GET /api/logs/overview", auth(&Server::handleLogsOverview));
  mux.Handle("GET /api/transactions", auth(&Server::handleTransactionsMulti));
  mux.Handle("GET /api/transaction-runs", auth(&Server::handleTransactionRunsMulti));
  mux.Handle("GET /api/releases", auth(&Server::handleReleasesMulti));
  mux.Handle("GET /api/projects/{name}/issues", auth(&Server::handleIssues));
  mux.Handle("GET /api/projects/{name}/issues/{fp}/events", auth(&Server::handleIssueEvents));
  mux.Handle("PATCH /api/issues/{id}", auth(&Server::handleIssuePatch));
  mux.Handle("GET /api/projects/{name}/logs", auth(&Server::handleLogs));
  mux.Handle("GET /api/projects/{name}/releases", auth(&Server::handleReleases));
  mux.Handle("GET /api/projects/{name}/transactions", auth(&Server::handleTransactions));
  mux.Handle("GET /api/projects/{name}/transaction-runs", auth(&Server::handleTransactionRuns));
  mux.Handle("GET /api/projects/{name}/tail", auth(&Server::handleTail));
  mux.Handle("GET /api/projects/{name}/rules", auth(&Server::handleRules));
  mux.Handle("POST /api/projects/{name}/rules", admin(&Server::handleRuleCreate));
  mux.Handle("DELETE /api/rules/{id}", admin(&Server::handleRuleDelete));
  mux.Handle("GET /api/users", admin(&Server::handleUsersList));
  mux.Handle("POST /api/users", admin(&Server::handleUserCreate));
  mux.Handle("PATCH /api/users/{id}", admin(&Server::handleUserPatch));
  mux.Handle("DELETE /api/users/{id}", admin(&Server::handleUserDelete));
  mux.Handle("/", pub(&Server::handleUI));
  return mux;
}

http::Handler Server::auth(Protected h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    // The prefix is removed only when present, so both "Bearer <token>" and a bare token in the
    // header are checked as the token.
    std::string token = r.Header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (token.starts_with(kBearer)) token.erase(0, kBearer.size());
    // The live tail's event stream cannot send headers.
    if (token.empty()) token = r.Query("access_token");
    // An empty token fails checkToken like any other bad token, so every failed check gives the
    // same 401.
    base::Result<TokenClaims> claims = checkToken(token, Now());
    if (!claims.ok()) return writeErr(w, 401, "login required");
    // The identity comes straight from the token's claims and no user row is read, so a role
    // change takes effect only when a new token is issued.
    h(w, r, identity{claims->Email, claims->Role});
  };
}

http::Handler Server::admin(Protected h) {
  // admin is built on auth, so a caller without a valid token gets 401, and only a valid token
  // without the admin role reaches the 403.
  return auth([h = std::move(h)](http::ResponseWriter& w, http::Request& r, const identity& id) {
    if (id.Role != "admin") return writeErr(w, 403, "admin only");
    h(w, r, id);
  });
}

void Server::handleMe(http::ResponseWriter& w, http::Request&, const identity& id) {
  // std::map writes its keys in ascending order, giving "email" before "role".
  writeJSON(w, std::map<std::string, std::string>{{"email", id.Email}, {"role", id.Role}});
}

void Server::handleVersion(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, std::map<std::string, std::string>{{"version", Version}});
}

void Server::handleUI(http::ResponseWriter& w, http::Request& r) { ServeSPA(w, r); }

// Static, so the application can be served without a Server; a build without an embedded "dist"
// tree answers 404 for every page.
void Server::ServeSPA(http::ResponseWriter& w, http::Request& r) {
  const http::Tree* dist = http::FindTree("dist");
  if (dist == nullptr) return http::Error(w, 404, "404 page not found");
  std::string name = http::AppFileName(*dist, r.path());
  // Asset names carry a content hash, so they never change under one name.
  if (name.starts_with("assets/")) {
    w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
  }
  http::ServeFile(w, r, *dist, name);
}

}  // namespace zavro::panel
