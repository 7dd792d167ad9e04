/*
 * Hashes and checks console passwords with bcrypt through the reentrant crypt_rn and
 * crypt_gensalt_rn. HashPassword checks the length and NUL bytes, builds a "$2b$" salt at cost 10
 * from 16 random bytes, and returns the crypt string. CheckPassword runs crypt_rn again with the
 * stored hash as the setting, then compares the result in constant time. Each call gets its own
 * crypt_data on the heap, so calls share no state.
 */
#include "internal/panel/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>

#include "internal/base/crypto.h"

namespace zavro::panel {
namespace {
constexpr int kCost = 10;
constexpr size_t kMinBytes = 8;
constexpr size_t kMaxBytes = 72;  // bcrypt reads no further
}  // namespace

base::Result<std::string> HashPassword(std::string_view plain) {
  if (plain.size() < kMinBytes) return base::Error("the password must be at least 8 characters");
  if (plain.size() > kMaxBytes) return base::Error("bcrypt: password length exceeds 72 bytes");
  // A NUL would end the C string given to crypt_rn, so only the bytes before it would be hashed.
  if (plain.find('\0') != std::string_view::npos) return base::Error("bcrypt: password holds a NUL byte");
  base::Result<std::string> random = base::RandomBytes(16);
  if (!random.ok()) return random.error();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, random->data(), static_cast<int>(random->size()), salt,
                       sizeof salt) == nullptr) {
    return base::Error("bcrypt: cannot make a salt");
  }
  auto data = std::make_unique<crypt_data>();
  std::string password(plain);
  const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
  // crypt_rn reports failure either as null or as a string starting with '*'.
  if (hash == nullptr || hash[0] == '*') return base::Error("bcrypt: hashing failed");
  return std::string(hash);
}

bool CheckPassword(std::string_view hash, std::string_view plain) {
  // "$2b$10$" alone is 7 characters, so anything shorter cannot carry a bcrypt setting.
  if (hash.size() < 7 || hash[0] != '$' || plain.find('\0') != std::string_view::npos) return false;
  // bcrypt only reads the first 72 bytes; longer input is compared as such.
  std::string password(plain.substr(0, kMaxBytes));
  std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* got = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (got == nullptr || got[0] == '*') return false;
  // The stored hash carries the salt and cost, so rehashing yields the same string only for the
  // right password.
  return base::ConstantTimeEqual(got, setting);
}

}  // namespace zavro::panel
