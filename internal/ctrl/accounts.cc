// Console accounts and their passwords (tables zavro_users, zavro_passwords).

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/clock.h"
#include "internal/ctrl/lit.h"
#include "internal/ctrl/store.h"

namespace zavro::ctrl {
namespace {

constexpr std::string_view kUserColumns = "SELECT xid, email, name, role, disabled, created FROM zavro_users";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The current row as a User; nullopt when a column is NULL or not a number
// where one is expected.
std::optional<User> ReadUser(const pg::Rows& rows) {
  for (int i = 0; i < 6; i++) {
    if (rows.IsNull(i)) return std::nullopt;
  }
  auto disabled = rows.Int(4);
  auto created = rows.Int(5);
  if (!disabled || !created) return std::nullopt;
  return User{std::string(rows.Text(0)), std::string(rows.Text(1)), std::string(rows.Text(2)),
              std::string(rows.Text(3)), *disabled != 0, *created};
}

}  // namespace

base::Error ErrNotFound() { return base::NotFound(std::string(kNotFoundMessage)); }
base::Error ErrReplay() { return base::Error(std::string(kReplayMessage)); }

bool IsReplay(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == kReplayMessage) return true;
  }
  return false;
}

const base::JsonFields<User>& JsonFieldsOf(const User*) {
  static const base::JsonFields<User> fields{
      {"id", &User::XID},     {"email", &User::Email},       {"name", &User::Name},
      {"role", &User::Role},  {"disabled", &User::Disabled}, {"created", &User::Created},
  };
  return fields;
}

base::Result<std::vector<User>> Store::Users(const base::Context& ctx) {
  auto rows = pool_->Query(ctx, kUserColumns);
  if (!rows.ok()) return rows.error();
  std::vector<User> users;
  while (rows->Next()) {
    if (auto user = ReadUser(*rows)) users.push_back(std::move(*user));
  }
  ZAVRO_RETURN_IF_ERROR(rows->Close());
  return users;
}

namespace {
base::Result<User> FirstUser(pg::Pool& pool, const base::Context& ctx, std::string statement) {
  auto rows = pool.Query(ctx, statement);
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    ZAVRO_RETURN_IF_ERROR(rows->Close());
    return ErrNotFound();
  }
  std::optional<User> user = ReadUser(*rows);
  (void)rows->Close();
  if (!user) return ErrNotFound();
  return std::move(*user);
}
}  // namespace

base::Result<User> Store::UserByEmail(const base::Context& ctx, std::string_view email) {
  return FirstUser(*pool_, ctx, fmt::format("{} WHERE email = {}", kUserColumns, Lit(email)));
}

base::Result<User> Store::UserByXID(const base::Context& ctx, std::string_view xid) {
  return FirstUser(*pool_, ctx, fmt::format("{} WHERE xid = {}", kUserColumns, Lit(xid)));
}

base::Status Store::CreateUser(const base::Context& ctx, std::string_view email,
                               std::string_view name, std::string_view role) {
  if (UserByEmail(ctx, email).ok()) return base::Error(fmt::format("ctrl: user {} exists", email));
  return exec(ctx, fmt::format("INSERT INTO zavro_users (email, name, role, disabled, created) "
                               "VALUES ({}, {}, {}, 0, {})",
                               Lit(email), Lit(name), Lit(role), base::NowMillis()));
}

base::Status Store::UpdateUser(const base::Context& ctx, std::string_view xid,
                               std::string_view name, std::string_view role) {
  return exec(ctx, fmt::format("UPDATE zavro_users SET name = {}, role = {} WHERE xid = {}",
                               Lit(name), Lit(role), Lit(xid)));
}

base::Status Store::SetUserDisabled(const base::Context& ctx, std::string_view xid,
                                    bool disabled) {
  return exec(ctx, fmt::format("UPDATE zavro_users SET disabled = {} WHERE xid = {}",
                               disabled ? 1 : 0, Lit(xid)));
}

base::Status Store::DeleteUser(const base::Context& ctx, std::string_view xid) {
  return exec(ctx, "DELETE FROM zavro_users WHERE xid = " + Lit(xid));
}

base::Status Store::SetPassword(const base::Context& ctx, std::string_view email,
                                std::string_view hash) {
  std::string lower = Lower(email);
  std::vector<std::string> xids;
  {
    auto rows = pool_->Query(ctx, "SELECT xid FROM zavro_passwords WHERE email = " + Lit(lower));
    if (!rows.ok()) return rows.error();
    while (rows->Next()) {
      if (!rows->IsNull(0)) xids.emplace_back(rows->Text(0));
    }
    ZAVRO_RETURN_IF_ERROR(rows->Close());
  }
  for (const std::string& xid : xids) {
    ZAVRO_RETURN_IF_ERROR(exec(ctx, "DELETE FROM zavro_passwords WHERE xid = " + Lit(xid)));
  }
  return exec(ctx, fmt::format("INSERT INTO zavro_passwords (email, hash) VALUES ({}, {})",
                               Lit(lower), Lit(hash)));
}

std::optional<std::string> Store::PasswordHash(const base::Context& ctx, std::string_view email) {
  auto rows = pool_->Query(ctx, "SELECT hash FROM zavro_passwords WHERE email = " + Lit(Lower(email)));
  if (!rows.ok() || !rows->Next() || rows->IsNull(0) || rows->Text(0).empty()) return std::nullopt;
  return std::string(rows->Text(0));
}

}  // namespace zavro::ctrl
