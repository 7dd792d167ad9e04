// SCRAM-SHA-256 (RFC 5802, RFC 7677) as a PostgreSQL server speaks it.
//
// Passwords are stored only as verifiers in PostgreSQL's text form,
// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (base64 parts).
// Channel binding is not offered, so clients send the gs2 header "n,," or
// "y,,".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace ferx::scram {

// A new verifier for `password` with a random salt and 4096 iterations.
std::string MakeVerifier(std::string_view password);

// A deterministic, unusable verifier for a user that does not exist, so the
// exchange looks the same and fails the same way.
std::string MockVerifier(std::string_view user);

// True when `password` matches `verifier`.
bool CheckPassword(std::string_view verifier, std::string_view password);

// The server side of one exchange.
class ServerExchange {
 public:
  explicit ServerExchange(std::string verifier) : verifier_(std::move(verifier)) {}

  // Takes the client-first-message; returns the server-first-message.
  zavro::base::Result<std::string> First(std::string_view client_first);
  // Takes the client-final-message; returns the server-final-message when
  // the proof is right, an error otherwise.
  zavro::base::Result<std::string> Final(std::string_view client_final);

 private:
  std::string verifier_;
  std::string salt_b64_;
  int iterations_ = 0;
  std::string stored_key_, server_key_;
  std::string client_first_bare_, server_first_, nonce_, gs2_header_;
};

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
std::string RandomBytes(size_t n);

}  // namespace ferx::scram
