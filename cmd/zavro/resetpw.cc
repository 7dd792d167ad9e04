/*
 * Resets a console password from the command line. It lower-cases and trims the address, checks
 * its syntax and opens the control store named by the bootstrap file. It then confirms the address
 * is the admin's or a user's, stores the hash of a freshly generated password and prints the plain
 * one. Nothing is written to the store before SetPassword, so every earlier failure leaves the
 * account as it was. Once the store is open, it is closed on every return.
 */
#include "cmd/zavro/resetpw.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/quote.h"
#include "internal/ctrl/store.h"
#include "internal/mail/address.h"
#include "internal/panel/password.h"
#include "internal/setup/bootstrap.h"

namespace zavro {
namespace {

// 23 lower-case letters, 23 upper-case letters and the digits 2 to 9: 54 characters, the divisor
// genPassword uses.
constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Lower-cases first, then trims. Input made only of blanks becomes empty, which runResetPassword
// reports as a usage error; " Ab\t" becomes "ab".
std::string Normalise(std::string email) {
  std::transform(email.begin(), email.end(), email.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t b = email.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = email.find_last_not_of(" \t\r\n\v\f");
  return email.substr(b, e - b + 1);
}

// The stored admin setting is not normalised here, so it is matched without regard to case.
// Strings of different length fail before any character is compared.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<std::string> genPassword() {
  base::Result<std::string> random = base::RandomBytes(16);
  if (!random.ok()) return random.error();
  std::string password;
  // Each of the 16 random bytes picks one character by its value modulo 54. A byte of 60 gives
  // index 6, the letter g. The result therefore always has exactly 16 characters.
  for (unsigned char byte : *random) password.push_back(kPasswordAlphabet[byte % kPasswordAlphabet.size()]);
  return password;
}

base::Status runResetPassword(const std::string& confPath, const std::string& rawEmail) {
  std::string email = Normalise(rawEmail);
  if (email.empty()) return base::Error("usage: zavro -config <file> reset-password <email>");
  if (!mail::ParseAddress(email).ok()) {
    return base::Error(fmt::format("{} is not a valid email address", base::Quote(email)));
  }
  std::optional<setup::Bootstrap> boot = setup::LoadBootstrap(confPath);
  if (!boot) return base::Error(fmt::format("no bootstrap at {} — the node has not been set up", confPath));

  // Every store call below shares this one 10-second deadline, counted from here.
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  const setup::FerxDB& db = boot->ferx_db;
  auto store = ctrl::Store::Open(ctx, db.addr, db.user, db.pass, db.db, db.tls);
  if (!store.ok()) return store.error();
  // Runs Close when the function returns by any path after a successful open.
  struct Closer {
    std::shared_ptr<ctrl::Store> s;
    ~Closer() { s->Close(); }
  } closer{*store};

  // A missing admin setting becomes the empty string. The empty string can never equal the
  // address, which is non-empty by this point.
  std::string admin = (*store)->GetSetting(ctx, "admin_email").value_or("");
  // The account is accepted if the address is the admin's or if a user lookup on the lower-cased
  // address succeeds. Any lookup error is reported as no such account.
  if (!EqualFold(email, admin) && !(*store)->UserByEmail(ctx, email).ok()) {
    return base::Error(fmt::format("no console account uses {}", email));
  }
  base::Result<std::string> password = genPassword();
  if (!password.ok()) return password.error();
  base::Result<std::string> hash = panel::HashPassword(*password);
  if (!hash.ok()) return hash.error();
  // Only the hash reaches the store. The plain password exists only in the text printed below.
  ZAVRO_RETURN_IF_ERROR((*store)->SetPassword(ctx, email, *hash));
  // Written to standard output and flushed before returning, so the password is shown even if the
  // process ends right after.
  std::string out = fmt::format("\nNew password for {}:\n\n  {}\n\nIt is active now; sessions already open stay open.\n",
                                email, *password);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return base::OkStatus();
}

}  // namespace zavro
