// The console server: the JSON API under "/api/" and the console web
// application for every other path, on the console listener.
//
//   auto srv = std::make_shared<panel::Server>();
//   srv->Ctrl = ctrl; srv->Store = telemetry; srv->Live = hub;
//   srv->PanelURL = "https://errors.example.com"; srv->Version = kVersion;
//   ...
//   http::Handler console = srv->Handler();   // the server must outlive it
//   ingestServer->Alert = [srv](auto& p, auto& i) { srv->NewIssueAlert(p, i); };
//
// Fill the fields once, before Handler(); afterwards they are only read, from
// any number of request threads. Protected routes are entered with an access
// token (token.h) in "Authorization: Bearer <token>" (or the whole header
// value, or the query parameter "access_token" when there is no header);
// admin routes further require the role "admin". Every API error is answered
// with a JSON body {"error": message} (reply.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/ctrl/store.h"
#include "internal/http/handler.h"
#include "internal/live/hub.h"
#include "internal/panel/alert.h"
#include "internal/panel/ratelimit.h"
#include "internal/store/store.h"

namespace zavro::panel {

// The signed-in caller, as carried by the access token.
struct identity {
  std::string Email;
  std::string Role;  // "admin" or "member"
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<ctrl::Store> Ctrl;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<live::Hub> Live;
  std::string PanelURL;      // public URL without a trailing "/"; may be empty
  std::string Version;       // program version
  std::string IngestListen;  // host:port the node listens on for ingest
  std::string PanelListen;   // host:port of this console
  std::string BootstrapPath; // empty: listener changes are refused
  std::string AdminEmail;    // configured administrator; may be empty
  bool InsecureCookies = false;  // refresh cookie without "Secure"
  std::shared_ptr<Mailer> Mail;  // null: no mail is ever sent

  // Wall clock for tokens and the sign-in limiter; tests move it.
  std::function<std::chrono::system_clock::time_point()> Now = [] {
    return std::chrono::system_clock::now();
  };
  // Called after a listener change has been saved and answered. Null means
  // the real restart: replace the process image with a fresh start of the
  // same executable 400 ms later. Tests set it.
  std::function<void()> Restart;

  // The console router (the whole route table; unmatched paths and methods
  // get the web application). Captures `this`.
  http::Handler Handler();

  // Mails the project's new-issue alert to the enabled admins and to
  // AdminEmail, when mail is configured and the project has a "new_issue"
  // rule. Blocks while sending; the caller runs it on a thread of its own.
  void NewIssueAlert(const ctrl::Project& project, const ctrl::Issue& issue);

  // The web application: "dist" files, index.html for unknown paths.
  static void ServeSPA(http::ResponseWriter& w, http::Request& r);

  // --- Handlers (public ones take no identity) ---

  using Protected = std::function<void(http::ResponseWriter&, http::Request&, const identity&)>;

  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleRefresh(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handleMe(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleVersion(http::ResponseWriter& w, http::Request& r);
  void handleListeners(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleListenersPut(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleRetentionGet(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleRetentionPut(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleProjects(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleProjectCreate(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleProjectPatch(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleProjectDelete(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleEnvironments(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleIssuesMulti(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleLogsMulti(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleLogsOverview(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleTransactionsMulti(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleTransactionRunsMulti(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleReleasesMulti(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleIssues(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleIssueEvents(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleIssuePatch(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleLogs(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleReleases(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleTransactions(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleTransactionRuns(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleTail(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleRules(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleRuleCreate(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleRuleDelete(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleUsersList(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleUserCreate(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleUserPatch(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleUserDelete(http::ResponseWriter& w, http::Request& r, const identity& id);
  void handleUI(http::ResponseWriter& w, http::Request& r);

  // --- Access wrappers ---

  // Checks the access token; 401 "login required" on any failure.
  http::Handler auth(Protected h);
  // auth, then the role "admin"; 403 "admin only" for anyone else.
  http::Handler admin(Protected h);

  // --- Sign-in helpers ---

  // The e-mail to carry and the role of a sign-in or refresh: AdminEmail (as
  // configured) with "admin" when `email` equals it without regard to case,
  // else the user row's; "login disabled" for a disabled account.
  base::Result<identity> identityForEmail(const http::Request& r, std::string_view email);
  // Opens a refresh family for `email` and sets its cookie.
  base::Status startSession(http::ResponseWriter& w, const http::Request& r, std::string_view email,
                            std::string_view role);
  // The sign-in and refresh limiter, made on first use.
  Limiter& limit();

 private:
  void writeLoginResult(http::ResponseWriter& w, const identity& id);
  void setRefreshCookie(http::ResponseWriter& w, std::string_view token, int64_t expiresMillis) const;
  void clearRefreshCookie(http::ResponseWriter& w) const;
  // Serialises refreshes of one session family (see auth.cc).
  std::shared_ptr<std::mutex> familyLock(const std::string& family);
  void startRestart();

  std::once_flag limOnce;
  std::unique_ptr<Limiter> loginLimit;
  std::mutex familiesMu;
  std::map<std::string, std::weak_ptr<std::mutex>> families;
};

// The host part of the peer address ("[::1]:5000" gives "::1"), or the whole
// address when it does not split. Forwarding headers are not consulted.
std::string clientIP(const http::Request& r);

// The refresh cookie's Set-Cookie values, exposed for tests.
std::string refreshCookie(std::string_view token, int64_t expiresMillis, bool secure);
std::string clearedRefreshCookie(bool secure);

// Checks a listen address given in the console: "host:port" with an empty
// host or an IP address. `name` ("ingest", "panel") names it in the errors.
base::Status checkAddr(std::string_view name, std::string_view addr);

}  // namespace zavro::panel
