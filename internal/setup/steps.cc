// The wizard's steps: database test and save, settings, mail test, finish.

#include <chrono>
#include <cstdio>
#include <map>

#include "internal/ctrl/connection.h"
#include "internal/ctrl/engineversion.h"
#include "internal/ctrl/store.h"
#include "internal/http/json_reply.h"
#include "internal/mail/address.h"
#include "internal/mail/message.h"
#include "internal/mail/smtp.h"
#include "internal/setup/server.h"

namespace zavro::setup {
namespace {

// Every step's body is decoded under this limit; any body that DecodeJSONBody refuses is answered
// 400 "bad request" by readJSON.
constexpr size_t kBodyLimit = 16384;
// Only dbTest bounds its probe with this; dbSave checks under the request's own context.
constexpr auto kDbTestDeadline = std::chrono::seconds(8);

// The database step's body: the connection and the public URL side by side.
struct DbSaveBody {
  std::string addr, user, pass, db;
  bool tls = false;
  bool create = false;
  std::string public_url;

  // Aggregate initialisation fills FerxDB's members in declaration order, so this order must
  // follow FerxDB's.
  FerxDB target() const { return FerxDB{addr, user, pass, db, tls, create}; }
};

const base::JsonFields<DbSaveBody>& JsonFieldsOf(const DbSaveBody*) {
  static const base::JsonFields<DbSaveBody> fields{
      {"addr", &DbSaveBody::addr}, {"user", &DbSaveBody::user},     {"pass", &DbSaveBody::pass},
      {"db", &DbSaveBody::db},     {"tls", &DbSaveBody::tls},       {"create", &DbSaveBody::create},
      {"public_url", &DbSaveBody::public_url},
  };
  return fields;
}

struct SmtpTestBody {
  std::string addr, from, user, pass, to;
};

const base::JsonFields<SmtpTestBody>& JsonFieldsOf(const SmtpTestBody*) {
  static const base::JsonFields<SmtpTestBody> fields{
      {"addr", &SmtpTestBody::addr}, {"from", &SmtpTestBody::from}, {"user", &SmtpTestBody::user},
      {"pass", &SmtpTestBody::pass}, {"to", &SmtpTestBody::to},
  };
  return fields;
}

// Reads the body into `*out`; answers 400 "bad request" itself on failure.
template <typename T>
bool readJSON(http::ResponseWriter& w, const http::Request& r, T* out) {
  if (http::DecodeJSONBody(r, kBodyLimit, out).ok()) return true;
  http::WriteJSONError(w, 400, "bad request");
  return false;
}

void writeOK(http::ResponseWriter& w) { http::WriteJSONLine(w, R"({"ok":true})"); }

}  // namespace

// The checks run in order and the first failure wins, always with status 400: the probe, the
// engine version, a missing database without "create", then any foreign tables. On success
// willCreate is true only when the database is missing and "create" was ticked, since every other
// missing case has already failed.
Server::TargetCheck Server::checkTarget(const base::Context& ctx, const FerxDB& db) {
  TargetCheck out;
  // Returns a copy of `out` with status and message set; ok stays false.
  auto fail = [&](std::string message) {
    out.status = 400;
    out.message = std::move(message);
    return out;
  };
  base::Result<ctrl::Probe> probe = ctrl::ProbeDatabase(ctx, db.addr, db.user, db.pass, db.db, db.tls);
  if (!probe.ok()) return fail(probe.error().message());
  if (base::Status st = ctrl::CheckEngineVersion(probe->EngineVersion); !st.ok()) {
    return fail(st.error().message());
  }
  if (!probe->Exists && !db.create) {
    return fail("database \"" + db.db +
                "\" does not exist — tick \"Create database\" or create it on the ferx-db node first");
  }
  // Any table found there refuses the target; ForeignTableList shortens the list to three names.
  if (!probe->Foreign.empty()) {
    return fail("database \"" + db.db + "\" is not empty (holds " + ForeignTableList(probe->Foreign) +
                ") — zavro wants its own database, or an empty one");
  }
  out.ok = true;
  out.willCreate = !probe->Exists;
  out.engineVersion = probe->EngineVersion;
  return out;
}

void Server::dbTest(http::ResponseWriter& w, http::Request& r) {
  FerxDB db;
  // The test body is decoded straight into FerxDB, so it carries no public_url.
  if (!readJSON(w, r, &db)) return;
  TargetCheck check = checkTarget(r.context().WithTimeout(kDbTestDeadline), db);
  if (!check.ok) {
    http::WriteJSONError(w, check.status, check.message);
    return;
  }
  base::JsonValue reply = base::JsonValue::Object();
  reply.Set("engine_version", base::JsonValue::String(check.engineVersion));
  reply.Set("ok", base::JsonValue::Bool(true));
  reply.Set("will_create", base::JsonValue::Bool(check.willCreate));
  http::WriteJSON(w, reply);
}

void Server::dbSave(http::ResponseWriter& w, http::Request& r) {
  DbSaveBody body;
  if (!readJSON(w, r, &body)) return;
  FerxDB db = body.target();
  const base::Context& ctx = r.context();
  // The target is checked again here rather than relying on an earlier db/test reply.
  TargetCheck check = checkTarget(ctx, db);
  if (!check.ok) {
    http::WriteJSONError(w, check.status, check.message);
    return;
  }
  // The database is created only after every check has passed.
  if (check.willCreate) {
    if (base::Status st = ctrl::EnsureDatabase(ctx, db.addr, db.user, db.pass, db.db, db.tls); !st.ok()) {
      http::WriteJSONError(w, 400, st.error().message());
      return;
    }
  }
  // The store is opened before the bootstrap file is written, so the file only ever names a target
  // that accepted a connection.
  auto store = ctrl::Store::Open(ctx, db.addr, db.user, db.pass, db.db, db.tls);
  if (!store.ok()) {
    http::WriteJSONError(w, 400, store.error().message());
    return;
  }
  setup::Bootstrap boot = App->Bootstrap();
  boot.ferx_db = db;
  // An empty public_url keeps the one already in the bootstrap.
  if (!body.public_url.empty()) boot.public_url = body.public_url;
  // If the file cannot be saved, the opened store is closed, nothing is attached, and the reply is
  // 500.
  if (base::Status st = SaveBootstrap(App->BootstrapPath, boot); !st.ok()) {
    (*store)->Close();
    http::WriteJSONError(w, 500, st.error().message());
    return;
  }
  App->AttachBoot(*store, boot);
  writeOK(w);
}

void Server::saveSettings(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<ctrl::Store> store = App->Store();
  if (!store) {
    http::WriteJSONError(w, 400, "configure the database first");
    return;
  }
  // A flat map of strings: every key except admin_password and public_url becomes a stored
  // setting.
  std::map<std::string, std::string> body;
  if (!readJSON(w, r, &body)) return;
  const base::Context& ctx = r.context();
  // Checked before anything is stored, so a refused body changes nothing.
  for (const char* key : {"admin_email", "smtp_from"}) {
    if (auto it = body.find(key); it != body.end() && mail::HasControlChar(it->second)) {
      http::WriteJSONError(w, 400, "invalid email");
      return;
    }
  }

  if (auto pw = body.find("admin_password"); pw != body.end() && !pw->second.empty()) {
    std::string email = body["admin_email"];
    // With no email in the body, the email already stored as a setting is used.
    if (email.empty()) email = store->GetSetting(ctx, "admin_email").value_or("");
    if (email.empty()) {
      http::WriteJSONError(w, 400, "an admin email is required before a password");
      return;
    }
    // A refused password comes back with the hasher's own message for the user, answered 400.
    base::Result<std::string> hash = hashPassword_(body["admin_password"]);
    if (!hash.ok()) {
      http::WriteJSONError(w, 400, hash.error().message());
      return;
    }
    if (base::Status st = store->SetPassword(ctx, email, *hash); !st.ok()) {
      http::WriteJSONError(w, 502, st.error().message());
      return;
    }
  }
  // The password is never kept as a setting, used or not.
  body.erase("admin_password");

  // Settings are written one at a time in the map's key order; a failed write answers 502 and
  // leaves the earlier keys, and any password set above, stored.
  for (const auto& [key, value] : body) {
    // public_url is kept in the bootstrap file, not as a setting, and the store is attached again
    // with the changed bootstrap.
    if (key == "public_url") {
      setup::Bootstrap boot = App->Bootstrap();
      boot.public_url = value;
      (void)SaveBootstrap(App->BootstrapPath, boot);
      App->AttachBoot(store, boot);
      continue;
    }
    if (base::Status st = store->SetSetting(ctx, key, value); !st.ok()) {
      http::WriteJSONError(w, 502, st.error().message());
      return;
    }
  }
  writeOK(w);
}

void Server::smtpTest(http::ResponseWriter& w, http::Request& r) {
  SmtpTestBody body;
  if (!readJSON(w, r, &body)) return;
  if (body.to.empty()) {
    http::WriteJSONError(w, 400, "a recipient is required");
    return;
  }
  // The sender is built from the body, not from stored settings, so mail can be tested before
  // anything is saved.
  mail::SMTPSender sender{.Addr = body.addr, .From = body.from, .User = body.user, .Pass = body.pass};
  mail::Message message{
      .Subject = "zavro test email",
      .Text = "This is a zavro SMTP test. If you can read it, delivery works.",
      .HTML = "<p>This is a <b>zavro</b> SMTP test. If you can read it, delivery works.</p>",
  };
  if (base::Status st = sender.Send(r.context(), body.to, message); !st.ok()) {
    http::WriteJSONError(w, 502, st.error().message());
    return;
  }
  writeOK(w);
}

// Going live needs an attached store, a stored admin_email setting and a password hash for that
// email. Only then is setup_complete written and the app activated, and the setup key is dropped
// from both disk and memory.
void Server::finish(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<ctrl::Store> store = App->Store();
  if (!store) {
    http::WriteJSONError(w, 400, "configure the database first");
    return;
  }
  const base::Context& ctx = r.context();
  auto settings = store->AllSettings(ctx);
  std::string email;
  // If the settings cannot be read, this counts as having no email and is answered 400.
  if (settings.ok()) {
    if (auto it = settings->find("admin_email"); it != settings->end()) email = it->second;
  }
  if (email.empty()) {
    http::WriteJSONError(w, 400, "an admin email is required");
    return;
  }
  if (!store->PasswordHash(ctx, email)) {
    http::WriteJSONError(w, 400, "set the admin password first — it is how you will sign in");
    return;
  }
  if (base::Status st = store->SetSetting(ctx, "setup_complete", "1"); !st.ok()) {
    http::WriteJSONError(w, 502, st.error().message());
    return;
  }
  App->Activate();
  // The result of removing the key file is not checked. Afterwards Token() is empty, which by its
  // own rule means no key is required.
  std::remove(tokenPath().c_str());
  SetToken("");
  writeOK(w);
}

}  // namespace zavro::setup
