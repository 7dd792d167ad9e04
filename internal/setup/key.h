// The setup key: guards the wizard for anyone not on the node's own machine.
//
// Ten characters of Crockford-like base32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ")
// written "XXX-XXX-XXXX" (50 random bits), kept in the file "setup-token"
// beside the bootstrap file. People type it, so comparison ignores case,
// dashes and blanks, and reads I and L as 1 and O as 0.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::setup {

// The key file's path: "setup-token" in the bootstrap file's directory.
std::string TokenPathFor(std::string_view bootstrapPath);

// A new key in its written form.
base::Result<std::string> GenerateKey();

// Upper-cases, drops blanks, tabs and dashes, maps I and L to 1 and O to 0,
// and drops anything else that is not a digit or a letter A to Z.
std::string normalizeKey(std::string_view text);

// Whether `provided` is `token` once both are normalised; an empty `token`
// matches everything. The comparison takes the same time wherever the texts
// differ.
bool KeyMatches(std::string_view token, std::string_view provided);

struct EnsuredKey {
  std::string key;
  bool generated = false;
};

// The key stored in `path` (surrounding white space removed), or a new one
// written there (mode 0600, directory created with 0750 if missing). A key
// that cannot be written lives on in memory only.
base::Result<EnsuredKey> EnsureKeyFile(const std::string& path);

}  // namespace zavro::setup
