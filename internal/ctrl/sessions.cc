// Refresh sessions (table zavro_sessions): one row per refresh token ever
// issued; only the token's SHA-256 is stored.

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/ctrl/lit.h"
#include "internal/ctrl/store.h"
#include "internal/ctrl/token.h"

namespace zavro::ctrl {
namespace {

// Only the token's hash reaches the table; a new row starts neither used nor revoked.
std::string InsertSession(std::string_view family, std::string_view token, std::string_view email,
                          int64_t issued, int64_t expires) {
  return fmt::format(
      "INSERT INTO zavro_sessions (family, token_hash, email, issued, expires, used, revoked) "
      "VALUES ({}, {}, {}, {}, {}, 0, 0)",
      Lit(family), Lit(HashKey(token)), Lit(email), issued, expires);
}

}  // namespace

// The token and its family id are both fresh random tokens; the family ties together every token
// rotated from this one. Example: issued 1000 and ttl 3600000 ms give expires 3601000. The plain
// token is returned to the caller and never stored.
base::Result<IssuedRefresh> Store::CreateRefresh(const base::Context& ctx, std::string_view email,
                                                 std::chrono::milliseconds ttl) {
  base::Result<std::string> token = NewToken();
  if (!token.ok()) return token.error();
  base::Result<std::string> family = NewToken();
  if (!family.ok()) return family.error();
  int64_t issued = base::NowMillis();
  int64_t expires = issued + ttl.count();
  ZAVRO_RETURN_IF_ERROR(exec(ctx, InsertSession(*family, *token, email, issued, expires)));
  return IssuedRefresh{*token, *family, expires};
}

// Looks the token up by its hash. Revoked or expired reads as not found before the used flag is
// checked, so a spent token that has also expired is not reported as a replay.
base::Result<RefreshSession> Store::RefreshByToken(const base::Context& ctx,
                                                   std::string_view token,
                                                   RefreshSession* replayed) {
  auto rows = pool_->Query(
      ctx, "SELECT xid, family, email, expires, used, revoked FROM zavro_sessions WHERE token_hash = " +
               Lit(HashKey(token)));
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    ZAVRO_RETURN_IF_ERROR(rows->Close());
    return ErrNotFound();
  }
  auto expires = rows->Int(3);
  auto used = rows->Int(4);
  auto revoked = rows->Int(5);
  if (rows->IsNull(0) || !expires || !used || !revoked) {
    (void)rows->Close();
    return base::Error("ctrl: unreadable session row");
  }
  RefreshSession session{std::string(rows->Text(0)), std::string(rows->Text(1)),
                         std::string(rows->Text(2)), *expires};
  (void)rows->Close();
  // Strictly greater: a token is still good in its expiry millisecond.
  if (*revoked != 0 || base::NowMillis() > session.Expires) return ErrNotFound();
  if (*used != 0) {
    // On replay the session is handed back through replayed, when given, so the caller can act on
    // its family.
    if (replayed) *replayed = session;
    return ErrReplay();
  }
  return session;
}

base::Result<std::string> Store::RotateRefresh(const base::Context& ctx,
                                               const RefreshSession& old) {
  base::Result<std::string> successor = NewToken();
  if (!successor.ok()) return successor.error();
  // The old row is marked used before the successor exists; the successor inherits family and
  // expiry, so rotating never lengthens a session.
  ZAVRO_RETURN_IF_ERROR(exec(ctx, "UPDATE zavro_sessions SET used = 1 WHERE xid = " + Lit(old.XID)));
  ZAVRO_RETURN_IF_ERROR(
      exec(ctx, InsertSession(old.Family, *successor, old.Email, base::NowMillis(), old.Expires)));
  return *successor;
}

base::Status Store::RevokeFamily(const base::Context& ctx, std::string_view family) {
  // Ids are gathered and the read closed first, so each revocation runs after the read is done.
  std::vector<std::string> xids;
  {
    auto rows = pool_->Query(ctx, "SELECT xid FROM zavro_sessions WHERE family = " + Lit(family));
    if (!rows.ok()) return rows.error();
    while (rows->Next()) {
      if (!rows->IsNull(0)) xids.emplace_back(rows->Text(0));
    }
    (void)rows->Close();
  }
  // Stops at the first failure; rows revoked before it stay revoked.
  for (const std::string& xid : xids) ZAVRO_RETURN_IF_ERROR(RevokeRefresh(ctx, xid));
  return base::OkStatus();
}

base::Status Store::RevokeRefresh(const base::Context& ctx, std::string_view xid) {
  return exec(ctx, "UPDATE zavro_sessions SET revoked = 1 WHERE xid = " + Lit(xid));
}

}  // namespace zavro::ctrl
