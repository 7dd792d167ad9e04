#include "internal/setup/key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/crypto.h"

namespace zavro::setup {

namespace {
constexpr std::string_view kKeyAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

void WriteKeyFile(const std::string& path, const std::string& key) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // Like `mkdir -p`: every missing level gets mode 0750 (less the umask).
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    ::mkdir(partial.c_str(), 0750);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string content = key + "\n";
  ssize_t n = ::write(fd, content.data(), content.size());
  (void)n;
  ::close(fd);
}
}  // namespace

std::string TokenPathFor(std::string_view bootstrapPath) {
  std::filesystem::path dir = std::filesystem::path(bootstrapPath).parent_path();
  return (dir / "setup-token").string();
}

base::Result<std::string> GenerateKey() {
  base::Result<std::string> random = base::RandomBytes(10);
  if (!random.ok()) return random.error();
  std::string key;
  for (size_t i = 0; i < random->size(); i++) {
    if (i == 3 || i == 6) key.push_back('-');
    key.push_back(kKeyAlphabet[static_cast<unsigned char>((*random)[i]) & 31]);
  }
  return key;
}

std::string normalizeKey(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    switch (c) {
      case 'I':
      case 'L':
        out.push_back('1');
        continue;
      case 'O':
        out.push_back('0');
        continue;
      default:
        break;
    }
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out;
}

bool KeyMatches(std::string_view token, std::string_view provided) {
  if (token.empty()) return true;
  std::string want = normalizeKey(token);
  std::string got = normalizeKey(provided);
  if (got.empty() || got.size() != want.size()) return false;
  return base::ConstantTimeEqual(want, got);
}

base::Result<EnsuredKey> EnsureKeyFile(const std::string& path) {
  std::ifstream in(path);
  if (in) {
    std::stringstream content;
    content << in.rdbuf();
    std::string key = Trim(content.str());
    if (!key.empty()) return EnsuredKey{key, false};
  }
  base::Result<std::string> key = GenerateKey();
  if (!key.ok()) return key.error();
  WriteKeyFile(path, *key);
  return EnsuredKey{*key, true};
}

}  // namespace zavro::setup
