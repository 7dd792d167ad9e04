// Trees of files built into the executable (the web applications).
//
// A build folder is turned into a library with the CMake function
// zavro_embed_tree (cmake/EmbedTree.cmake):
//
//   include(${PROJECT_SOURCE_DIR}/cmake/EmbedTree.cmake)
//   zavro_embed_tree(TARGET zavro_web_dist NAME dist DIR ${dist_dir} DEPENDS ${stamp})
//
// Linking that library registers the tree under its name at start-up; code
// then asks for it by name:
//
//   const http::Tree* dist = http::FindTree("dist");  // nullptr when not linked
//   if (const http::EmbeddedFile* f = dist->Find("assets/app.js")) use(f->data);
//
// Files are named by their path inside the folder, with "/" separators and
// no leading slash. Each carries a strong ETag made from a hash of its
// content. The files have no modification time (mod_time() is 0) unless a
// tree is built with one.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace zavro::http {

struct EmbeddedFile {
  std::string_view name;  // "assets/app.js"
  std::string_view data;
  std::string_view etag;  // "\"0123456789abcdef\""
};

class Tree {
 public:
  Tree(std::string name, std::vector<EmbeddedFile> files, std::time_t mod_time = 0);

  const std::string& name() const { return name_; }
  std::time_t mod_time() const { return mod_time_; }
  const std::vector<EmbeddedFile>& files() const { return files_; }

  // The file named `name`, nullptr when there is none (folders included).
  const EmbeddedFile* Find(std::string_view name) const;
  // True when `name` is a folder of the tree: "" (the top) or a prefix of
  // some file's name ending before a "/". A trailing "/" is ignored.
  bool IsDir(std::string_view name) const;

 private:
  std::string name_;
  std::vector<EmbeddedFile> files_;  // sorted by name
  std::time_t mod_time_;
};

// Makes `tree` findable by its name; a later registration of the same name
// replaces the earlier one. The tree must live for the rest of the process.
void RegisterTree(const Tree* tree);

// The tree registered under `name`, or nullptr.
const Tree* FindTree(std::string_view name);

}  // namespace zavro::http
