/*
 * Maps a file name to a MIME type by its last extension, and guesses a type for a body from its
 * first bytes. A body is HTML when it opens with one of a few tags. It is binary when any of its
 * first 512 bytes is a control byte other than tab, line feed, form feed, carriage return or
 * escape. Otherwise it is plain text.
 */
#include "internal/http/content_type.h"

#include <array>
#include <utility>

#include "internal/http/headers.h"

namespace zavro::http {

std::string_view ContentTypeByExtension(std::string_view name) {
  // Each extension appears once and the search is linear with EqualFold, so the order of entries
  // does not change the result.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  }};
  size_t slash = name.rfind('/');
  // Only the last path element is searched for a dot, so "v1.2/readme" has no extension and yields
  // "".
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  // The extension keeps its dot and runs from the last dot: "app.min.JS" gives ".JS", which
  // EqualFold matches to ".js"; "a.tar.gz" gives ".gz", which is not listed, so the result is "".
  std::string_view ext = base.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (EqualFold(e, ext)) return type;
  }
  return "";
}

std::string_view DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined, and leading blanks are skipped before looking for a
  // tag.
  data = data.substr(0, 512);
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r' || data[i] == '\f')) ++i;
  std::string_view rest = data.substr(i);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE", "<DIV", "<P", "<A", "<!--"}) {
    // The byte after the tag must exist and, except after a comment opener, be a space or ">", so
    // "<PRE>" does not count as "<P" while "<a>" counts as "<A".
    if (rest.size() > tag.size() && EqualFold(rest.substr(0, tag.size()), tag)) {
      char next = rest[tag.size()];
      if (tag == "<!--" || next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  // All of the examined bytes are checked, the skipped blanks included; empty data falls through
  // to plain text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zavro::http
