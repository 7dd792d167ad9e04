// Digests, message authentication, secure randomness and constant-time
// comparison (OpenSSL 3 and the kernel's random source).
//
//   std::string digest = Sha256(text);                 // 32 raw bytes
//   std::string hex = HexEncode(Sha256(text));         // see encoding.h
//   std::string mac = HmacSha256(key, body);           // 32 raw bytes
//   Result<std::string> key = RandomBytes(32);
//   if (ConstantTimeEqual(mac, presented)) ...
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::base {

std::string Sha1(std::string_view data);    // 20 bytes
std::string Sha256(std::string_view data);  // 32 bytes
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 bytes

// `n` bytes from the operating system's secure random source (getrandom).
Result<std::string> RandomBytes(size_t n);

// False when the lengths differ; otherwise compares every byte, taking the
// same time wherever the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zavro::base
