/*
 * Implements the server half of SCRAM-SHA-256 with OpenSSL. A password becomes a verifier by
 * running PBKDF2 over a random salt; the verifier is kept as base64 text of the iteration count,
 * salt, StoredKey and ServerKey. ParseVerifier turns that text back into bytes for CheckPassword
 * and ServerExchange. A ServerExchange takes First before Final: First records the gs2 header, the
 * bare client-first message and the combined nonce, and Final rebuilds the auth message from them
 * to check the client's proof and sign the reply. When the stored verifier does not parse, First
 * uses a mock one instead of failing early.
 */
#include "engine/scram.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace ferx::scram {

using zavro::base::Error;
using zavro::base::Result;

namespace {

// Work factor for new and mock verifiers; a parsed verifier keeps its own count, so changing this
// affects only verifiers made afterwards.
constexpr int kIterations = 4096;

// HMAC-SHA-256 of data under key, returned as the raw digest bytes; used both to derive keys and
// to sign the auth message.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// PBKDF2-HMAC-SHA-256 producing 32 bytes, which is SCRAM's SaltedPassword; this is the slow step
// that the iteration count controls.
std::string SaltedPassword(std::string_view password, std::string_view salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof out, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// StoredKey is SHA-256 of HMAC(salted, "Client Key") and ServerKey is HMAC(salted, "Server Key");
// only these and the salt are kept, never the password.
std::string Verifier(std::string_view password, std::string_view salt, int iterations) {
  std::string salted = SaltedPassword(password, salt, iterations);
  std::string stored = Sha256(Hmac(salted, "Client Key"));
  std::string server = Hmac(salted, "Server Key");
  return fmt::format("SCRAM-SHA-256${}:{}${}:{}", iterations, Base64Encode(salt), Base64Encode(stored),
                     Base64Encode(server));
}

struct Parsed {
  int iterations = 0;
  std::string salt, stored, server;
};

// Any missing separator, a non-positive count or one with trailing characters, bad base64, or a
// key that is not exactly 32 bytes gives nullopt, so callers can read exactly 32 bytes of each
// key.
std::optional<Parsed> ParseVerifier(std::string_view v) {
  constexpr std::string_view kPrefix = "SCRAM-SHA-256$";
  if (!v.starts_with(kPrefix)) return std::nullopt;
  v.remove_prefix(kPrefix.size());
  // The first ':' must come before the first '$' after the prefix; for "4096:c2FsdA==$..." colon
  // is 4 and the count is the text before it.
  size_t colon = v.find(':'), dollar = v.find('$');
  if (colon == std::string_view::npos || dollar == std::string_view::npos || colon > dollar) return std::nullopt;
  Parsed p;
  // from_chars must consume everything up to the colon, so an empty count or "40x96" is rejected.
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + colon, p.iterations);
  if (ec != std::errc() || ptr != v.data() + colon || p.iterations <= 0) return std::nullopt;
  auto salt = Base64Decode(v.substr(colon + 1, dollar - colon - 1));
  std::string_view keys = v.substr(dollar + 1);
  // Base64 never contains ':', so the first colon in the key part separates StoredKey from
  // ServerKey.
  size_t c2 = keys.find(':');
  if (!salt || c2 == std::string_view::npos) return std::nullopt;
  auto stored = Base64Decode(keys.substr(0, c2));
  auto server = Base64Decode(keys.substr(c2 + 1));
  if (!stored || !server || stored->size() != 32 || server->size() != 32) return std::nullopt;
  p.salt = *salt;
  p.stored = *stored;
  p.server = *server;
  return p;
}

// The value of attribute `name` ("r", "c", "p", ...) in a comma-separated
// SCRAM message.
std::optional<std::string_view> Attr(std::string_view msg, char name) {
  size_t i = 0;
  // The <= also examines an empty last part after a trailing comma. The first match wins, so for
  // "n=u,r=abc" and 'r' the result is "abc".
  while (i <= msg.size()) {
    size_t end = msg.find(',', i);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view part = msg.substr(i, end - i);
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return part.substr(2);
    i = end + 1;
  }
  return std::nullopt;
}

// Every SCRAM failure is an invalid-argument error; the connection code picks the SQLSTATE sent to
// the client.
Error Fail(std::string message) { return Error(std::move(message), zavro::base::Code::kInvalidArgument); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started 3-byte group, plus one for the NUL that EVP_EncodeBlock
  // writes. For example, 16 bytes need 4*6+1 = 25, and the string is then trimmed to the 24
  // characters returned.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Only whole 4-character groups from the base64 alphabet and '=' are accepted; anything else is
  // rejected before OpenSSL sees the text.
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' removes one byte: "YWI="
  // decodes to 3 bytes and is trimmed to 2.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Aborts instead of returning bytes that may not be random, because salts, nonces and cancel
  // secrets are built from them.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

// A fresh 16-byte salt, so two users with the same password get different verifiers.
std::string MakeVerifier(std::string_view password) { return Verifier(password, RandomBytes(16), kIterations); }

std::string MockVerifier(std::string_view user) {
  // Salt derived from the name so repeated attempts see the same salt; the
  // keys are random, so no password matches.
  std::string salt = Sha256(std::string("ferx-db mock salt:") + std::string(user)).substr(0, 16);
  return fmt::format("SCRAM-SHA-256${}:{}${}:{}", kIterations, Base64Encode(salt), Base64Encode(RandomBytes(32)),
                     Base64Encode(RandomBytes(32)));
}

// Recomputes StoredKey from the password with the verifier's own salt and count, then compares in
// constant time. A verifier that does not parse matches no password.
bool CheckPassword(std::string_view verifier, std::string_view password) {
  auto p = ParseVerifier(verifier);
  if (!p) return false;
  std::string salted = SaltedPassword(password, p->salt, p->iterations);
  std::string stored = Sha256(Hmac(salted, "Client Key"));
  return CRYPTO_memcmp(stored.data(), p->stored.data(), 32) == 0;
}

Result<std::string> ServerExchange::First(std::string_view client_first) {
  // gs2-header: "n,," or "y,," (no channel binding), optionally "n,a=authzid,".
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') || client_first[1] != ',') {
    return Fail("malformed SCRAM message (channel binding is not supported)");
  }
  // The header ends at the second comma, after the optional authzid field: "n,,n=,r=xyz" gives
  // header "n,," and bare message "n=,r=xyz".
  size_t second = client_first.find(',', 2);
  if (second == std::string_view::npos) return Fail("malformed SCRAM message");
  gs2_header_ = std::string(client_first.substr(0, second + 1));
  client_first_bare_ = std::string(client_first.substr(second + 1));
  auto nonce = Attr(client_first_bare_, 'r');
  if (!nonce || nonce->empty()) return Fail("malformed SCRAM message (no nonce)");
  auto p = ParseVerifier(verifier_);
  // A stored verifier that does not parse is replaced by a mock one, so the client still receives
  // a salt and count instead of an early error.
  if (!p) p = ParseVerifier(MockVerifier(""));
  iterations_ = p->iterations;
  salt_b64_ = Base64Encode(p->salt);
  stored_key_ = p->stored;
  server_key_ = p->server;
  // The server nonce is the client's nonce plus 18 random bytes as 24 base64 characters; Final
  // requires the client to echo it whole.
  nonce_ = std::string(*nonce) + Base64Encode(RandomBytes(18));
  server_first_ = fmt::format("r={},s={},i={}", nonce_, salt_b64_, iterations_);
  return server_first_;
}

Result<std::string> ServerExchange::Final(std::string_view client_final) {
  // The proof is the last attribute, so rfind splits it off; the text before it is the
  // client-final-message-without-proof that goes into the auth message.
  size_t proof_at = client_final.rfind(",p=");
  if (proof_at == std::string_view::npos) return Fail("malformed SCRAM message (no proof)");
  std::string_view without_proof = client_final.substr(0, proof_at);
  auto binding = Attr(without_proof, 'c');
  auto nonce = Attr(without_proof, 'r');
  auto proof = Base64Decode(client_final.substr(proof_at + 3));
  if (!binding || !nonce || !proof || proof->size() != 32) return Fail("malformed SCRAM message");
  // Without channel binding, c= must be the base64 of the gs2 header saved by First: "biws" for
  // "n,,".
  if (*binding != Base64Encode(gs2_header_)) return Fail("SCRAM channel binding check failed");
  if (*nonce != nonce_) return Fail("SCRAM nonce mismatch");
  // The auth message is client-first-bare, server-first and client-final-without-proof joined by
  // commas, the same string the client signed.
  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + std::string(without_proof);
  std::string signature = Hmac(stored_key_, auth_message);
  std::string client_key(32, '\0');
  // ClientProof is ClientKey XOR HMAC(StoredKey, AuthMessage), so XOR with the same signature
  // recovers ClientKey; its SHA-256 must then equal StoredKey.
  for (size_t i = 0; i < 32; ++i) client_key[i] = static_cast<char>((*proof)[i] ^ signature[i]);
  std::string computed = Sha256(client_key);
  if (CRYPTO_memcmp(computed.data(), stored_key_.data(), 32) != 0) return Fail("wrong password");
  // ServerSignature, HMAC(ServerKey, AuthMessage), lets the client check that the server also
  // holds the verifier.
  return "v=" + Base64Encode(Hmac(server_key_, auth_message));
}

}  // namespace ferx::scram
