// Console accounts: list, create, change and delete (admin only).

#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/mail/address.h"
#include "internal/panel/password.h"
#include "internal/panel/reply.h"
#include "internal/panel/server.h"
#include "internal/panel/text.h"

namespace zavro::panel {
namespace {

// The JSON body of a create request; its member keys are capitalized, unlike the lowercase keys of
// the patch body below.
struct userCreateBody {
  std::string Email, Name, Role, Password;
};
// The static table maps each JSON key to its member and is built once, on first use.
const base::JsonFields<userCreateBody>& JsonFieldsOf(const userCreateBody*) {
  static const base::JsonFields<userCreateBody> fields{
      {"Email", &userCreateBody::Email},
      {"Name", &userCreateBody::Name},
      {"Role", &userCreateBody::Role},
      {"Password", &userCreateBody::Password},
  };
  return fields;
}

// Missing and null members are both absent.
struct userPatchBody {
  std::optional<bool> disabled;
  std::optional<std::string> name;
  std::optional<std::string> role;
  // A plain string, so an absent password and an empty one are the same, and both mean the
  // password stays as it is.
  std::string password;
};
const base::JsonFields<userPatchBody>& JsonFieldsOf(const userPatchBody*) {
  static const base::JsonFields<userPatchBody> fields{
      {"disabled", &userPatchBody::disabled},
      {"name", &userPatchBody::name},
      {"role", &userPatchBody::role},
      {"password", &userPatchBody::password},
  };
  return fields;
}

// Emails are stored lowercased at creation, so any case difference between the stored account and
// the caller's identity still counts as the same person.
bool SameEmail(std::string_view a, std::string_view b) { return lowerASCII(a) == lowerASCII(b); }

}  // namespace

void Server::handleUsersList(http::ResponseWriter& w, http::Request& r, const identity&) {
  base::Result<std::vector<ctrl::User>> users = Ctrl->Users(r.context());
  if (!users.ok()) return writeErr(w, 502, users.error().message());
  writeJSON(w, orEmpty(*users));
}

void Server::handleUserCreate(http::ResponseWriter& w, http::Request& r, const identity&) {
  userCreateBody body;
  if (!decodeJSON(w, r, &body).ok()) return;
  if (body.Email.empty()) return writeErr(w, 400, "email required");
  if (mail::HasControlChar(body.Email)) return writeErr(w, 400, "invalid email");
  // Only the exact string "admin" grants admin; anything else, such as "Admin" or an empty role,
  // creates a member.
  std::string role = body.Role == "admin" ? "admin" : "member";
  base::Result<std::string> hash = HashPassword(body.Password);
  if (!hash.ok()) return writeErr(w, 400, hash.error().message());
  // SetPassword below uses this same lowercased email, so it finds the account that CreateUser
  // just stored.
  std::string email = lowerASCII(body.Email);
  base::Status created = Ctrl->CreateUser(r.context(), email, body.Name, role);
  if (!created.ok()) return writeErr(w, 400, created.error().message());
  // The account already exists at this point, so a failure here answers 502 after the create
  // succeeded.
  base::Status st = Ctrl->SetPassword(r.context(), email, *hash);
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  writeOK(w);
}

void Server::handleUserPatch(http::ResponseWriter& w, http::Request& r, const identity& id) {
  userPatchBody body;
  if (!decodeJSON(w, r, &body).ok()) return;
  // At least one change is required; an empty password alone counts as no change.
  if (!body.disabled && !body.name && !body.role && body.password.empty()) {
    return writeErr(w, 400, "nothing to change");
  }
  const base::Context& ctx = r.context();
  base::Result<ctrl::User> target = Ctrl->UserByXID(ctx, r.PathValue("id"));
  if (!target.ok()) return writeErr(w, 404, "no such user");
  // Self-protection rules below depend on this; a lookup failure has already answered 404.
  bool self = SameEmail(target->Email, id.Email);

  // Only disabling oneself is refused; sending disabled:false for one's own account passes.
  if (body.disabled.value_or(false) && self) return writeErr(w, 400, "you cannot disable your own account");
  if (body.role) {
    if (*body.role != "admin" && *body.role != "member") return writeErr(w, 400, "role must be admin or member");
    // Sending one's own current role is allowed, since it changes nothing.
    if (self && *body.role != target->Role) return writeErr(w, 400, "you cannot change your own role");
  }
  if (body.name || body.role) {
    // UpdateUser always takes both fields, so whichever one was not sent keeps the stored value; a
    // name is trimmed only when it is supplied.
    std::string name = body.name ? std::string(trimSpace(*body.name)) : target->Name;
    std::string role = body.role ? *body.role : target->Role;
    base::Status st = Ctrl->UpdateUser(ctx, target->XID, name, role);
    if (!st.ok()) return writeErr(w, 502, st.error().message());
  }
  // Changes are applied one at a time, so a failure in a later step leaves earlier changes in
  // place.
  if (body.disabled) {
    base::Status st = Ctrl->SetUserDisabled(ctx, target->XID, *body.disabled);
    if (!st.ok()) return writeErr(w, 502, st.error().message());
  }
  if (!body.password.empty()) {
    base::Result<std::string> hash = HashPassword(body.password);
    if (!hash.ok()) return writeErr(w, 400, hash.error().message());
    base::Status st = Ctrl->SetPassword(ctx, target->Email, *hash);
    if (!st.ok()) return writeErr(w, 502, st.error().message());
  }
  writeOK(w);
}

void Server::handleUserDelete(http::ResponseWriter& w, http::Request& r, const identity& id) {
  std::string xid = r.PathValue("id");
  base::Result<ctrl::User> target = Ctrl->UserByXID(r.context(), xid);
  // If the lookup fails, the self check is skipped and DeleteUser alone decides the reply.
  if (target.ok() && SameEmail(target->Email, id.Email)) {
    return writeErr(w, 400, "you cannot delete your own account");
  }
  base::Status st = Ctrl->DeleteUser(r.context(), xid);
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  writeOK(w);
}

}  // namespace zavro::panel
