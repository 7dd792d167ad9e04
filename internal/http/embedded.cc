/*
 * Holds built-in file trees as name-sorted vectors so that lookups are binary searches, and keeps
 * a process-wide registry from tree names to trees. Trees are registered at start-up and looked up
 * later by name, and both calls take the registry's mutex.
 */
#include "internal/http/embedded.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace zavro::http {

Tree::Tree(std::string name, std::vector<EmbeddedFile> files, std::time_t mod_time)
    : name_(std::move(name)), files_(std::move(files)), mod_time_(mod_time) {
  // Find and IsDir depend on this ordering for std::lower_bound.
  std::sort(files_.begin(), files_.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; });
}

const EmbeddedFile* Tree::Find(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == files_.end() || it->name != name) return nullptr;
  return &*it;
}

bool Tree::IsDir(std::string_view name) const {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return true;
  std::string prefix = std::string(name) + "/";
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  // After sorting, names sharing the prefix sit together and lower_bound lands on the first of
  // them: with "a.js" and "assets/app.js", IsDir("assets/") searches for "assets/" and finds
  // "assets/app.js".
  return it != files_.end() && it->name.starts_with(prefix);
}

namespace {
struct Registry {
  std::mutex mu;
  // std::less<> lets find() take the string_view without building a std::string.
  std::map<std::string, const Tree*, std::less<>> trees;
};
Registry& GetRegistry() {
  static Registry* registry = new Registry();  // never destroyed: used from static initialisers
  return *registry;
}
}  // namespace

void RegisterTree(const Tree* tree) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  // operator[] overwrites, so the last registration of a name wins.
  r.trees[tree->name()] = tree;
}

const Tree* FindTree(std::string_view name) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.trees.find(name);
  return it == r.trees.end() ? nullptr : it->second;
}

}  // namespace zavro::http
