// zavro -config FILE reset-password EMAIL: sets a new random password for a
// console account and prints it.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace zavro {

// Resets the password of `email` using the database named by the bootstrap
// file at `confPath`; prints the new password on standard output.
base::Status runResetPassword(const std::string& confPath, const std::string& email);

// 16 characters from an alphabet without look-alikes (no i, l, o, 0, 1).
base::Result<std::string> genPassword();

}  // namespace zavro
