/*
 * Serves in-memory file content over HTTP the way Go's file server does. FileServer turns a
 * request path into a tree name, lets an optional hook add headers and calls ServeFile. ServeFile
 * refuses unsafe names, handles index.html and folder redirects, sets the file's ETag and calls
 * ServeContent. ServeContent checks the conditional headers in a fixed order (If-Match or
 * If-Unmodified-Since, then If-None-Match or If-Modified-Since, then If-Range), picks the
 * Content-Type, applies a single byte range and writes headers and body. Headers set on the writer
 * before ServeContent, such as an ETag or Content-Type, take precedence.
 */
#include "internal/http/file_server.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/http/content_type.h"
#include "internal/http/http_date.h"
#include "internal/http/url.h"

namespace zavro::http {

namespace {

// kNone means the header is absent or does not apply, so the caller falls through to the next
// check.
enum class Cond { kNone, kTrue, kFalse };

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one entity tag from the front of `s`: "xyz" or W/"xyz". Returns the
// tag (with W/ if weak) and what follows, or nullopt when malformed.
std::optional<std::pair<std::string_view, std::string_view>> ScanETag(std::string_view s) {
  s = Trim(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // There must be an opening quote and room for a closing one after any W/ prefix.
  if (s.size() - start < 2 || s[start] != '"') return std::nullopt;
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') return std::make_pair(s.substr(0, i + 1), s.substr(i + 1));
    // Allows "!" and 0x23 to 0x7E, which is printable ASCII except the quote and space, plus bytes
    // 0x80 and above; any other byte, or no closing quote, makes the tag malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return std::nullopt;
  }
  return std::nullopt;
}

// Both tags must be identical and not weak, so W/"x" never matches strongly and an empty ETag
// never matches.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

// The W/ prefix is ignored on either side, so W/"x" matches "x".
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Whether any tag of the list `header` matches `etag`; kNone for no header.
Cond MatchList(std::string_view header, std::string_view etag, bool weak) {
  if (header.empty()) return Cond::kNone;
  for (;;) {
    header = Trim(header);
    if (header.empty()) break;
    if (header.front() == ',') {
      header.remove_prefix(1);
      continue;
    }
    // "*" matches whatever the tag is, even when the resource has no ETag.
    if (header.front() == '*') return Cond::kTrue;
    auto tag = ScanETag(header);
    // A malformed entry ends the scan, and the list then counts as not matching.
    if (!tag) break;
    if (weak ? WeakMatch(tag->first, etag) : StrongMatch(tag->first, etag)) return Cond::kTrue;
    header = tag->second;
  }
  return Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, std::time_t mod_time) {
  std::string ius = r.Header("If-Unmodified-Since");
  // A zero mod_time means the time is unknown, so the date is ignored rather than compared; an
  // unparseable date is ignored too.
  if (ius.empty() || mod_time == 0) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return mod_time <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, std::time_t mod_time) {
  if (r.method() != "GET" && r.method() != "HEAD") return Cond::kNone;
  std::string ims = r.Header("If-Modified-Since");
  if (ims.empty() || mod_time == 0) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  // kFalse means "not modified": a resource last changed at or before the client's date gets 304.
  return mod_time <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& r, std::string_view etag, std::time_t mod_time) {
  if (r.method() != "GET" && r.method() != "HEAD") return Cond::kNone;
  std::string ir = r.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  // A lone entity tag must match strongly; anything after the tag makes the value be read as a
  // date instead.
  if (auto tag = ScanETag(ir); tag && Trim(tag->second).empty()) {
    return StrongMatch(tag->first, etag) ? Cond::kTrue : Cond::kFalse;
  }
  // A date keeps the range only when it equals the modification time exactly; with no known time
  // the range is dropped.
  if (mod_time == 0) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return *t == mod_time ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // Last-Modified is removed only when an ETag remains to validate with.
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

struct ByteRange {
  size_t start;
  size_t length;
};

std::optional<uint64_t> ParseDigits(std::string_view s) {
  // At most 18 digits keeps v below 10^18, so it cannot overflow uint64_t.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Go's parseRange: "bytes=0-99,-5,200-".
RangeError ParseRanges(std::string_view s, size_t size, std::vector<ByteRange>* out) {
  // No Range header means no ranges and the whole content.
  if (s.empty()) return RangeError::kNone;
  if (!s.starts_with("bytes=")) return RangeError::kInvalid;
  s.remove_prefix(6);
  bool no_overlap = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = Trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    // Empty items such as the one in "bytes=0-1,,5-6" are skipped.
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view first = Trim(part.substr(0, dash));
    std::string_view last = Trim(part.substr(dash + 1));
    ByteRange r{};
    if (first.empty()) {
      // "-N": the last N bytes.
      if (last.empty() || last.front() == '-') return RangeError::kInvalid;
      auto n = ParseDigits(last);
      if (!n) return RangeError::kInvalid;
      // A suffix longer than the content covers all of it: "-5000" on 1000 bytes gives start 0 and
      // length 1000, while "-5" gives start 995 and length 5.
      uint64_t take = std::min<uint64_t>(*n, size);
      r.start = size - take;
      r.length = size - r.start;
    } else {
      auto a = ParseDigits(first);
      if (!a) return RangeError::kInvalid;
      if (*a >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *a;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto b = ParseDigits(last);
        if (!b || *a > *b) return RangeError::kInvalid;
        // The end is clamped to the last byte: "900-5000" on 1000 bytes gives start 900 and length
        // 100.
        uint64_t end = std::min<uint64_t>(*b, size - 1);
        r.length = end - r.start + 1;
      }
    }
    out->push_back(r);
  }
  if (no_overlap && out->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

void LocalRedirect(ResponseWriter& w, const Request& r, std::string location) {
  // The query is kept so the redirect does not lose parameters, and the Location is relative to
  // the request path.
  if (!r.raw_query().empty()) location += "?" + r.raw_query();
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

bool UnsafeName(std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // Only a whole ".." element counts: "a/../b" and ".." are refused, but "a..b" and "..." are
    // not.
    if (name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Returns the last element after trailing slashes are removed: "/docs/" gives "docs".
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::time_t mod_time,
                  std::string_view content) {
  Headers& h = w.Header();
  if (mod_time != 0) h.Set("Last-Modified", FormatHTTPDate(mod_time));
  std::string etag = h.Get("Etag");

  // If-Unmodified-Since is consulted only when there is no If-Match header, and either one failing
  // answers 412 with no body.
  Cond ch = MatchList(r.Header("If-Match"), etag, false);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, mod_time);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  // The comparison is weak here, so a weak tag sent by a client still produces 304.
  Cond none_match = MatchList(r.Header("If-None-Match"), etag, true);
  if (none_match == Cond::kTrue) {  // a tag matched: "none match" is false
    if (r.method() == "GET" || r.method() == "HEAD") {
      WriteNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return;
  }
  // If-Modified-Since counts only when If-None-Match is absent.
  if (none_match == Cond::kNone && CheckIfModifiedSince(r, mod_time) == Cond::kFalse) {
    WriteNotModified(w);
    return;
  }
  std::string range = r.Header("Range");
  // A failed If-Range serves the whole content with 200 instead of the range.
  if (!range.empty() && CheckIfRange(r, etag, mod_time) == Cond::kFalse) range.clear();

  if (!h.Has("Content-Type")) {
    std::string_view type = ContentTypeByExtension(name);
    // A type already set by the caller or a hook is kept, and the extension takes precedence over
    // sniffing.
    h.Set("Content-Type", type.empty() ? DetectContentType(content) : type);
  }

  int status = 200;
  std::string_view body = content;
  std::vector<ByteRange> ranges;
  RangeError err = ParseRanges(range, content.size(), &ranges);
  if (err != RangeError::kNone) {
    if (err == RangeError::kNoOverlap) h.Set("Content-Range", "bytes */" + std::to_string(content.size()));
    Error(w, 416, err == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
    return;
  }
  // Several ranges fall through to status 200 with the whole content.
  if (ranges.size() == 1) {
    const ByteRange& br = ranges[0];
    status = 206;
    body = content.substr(br.start, br.length);
    // The Content-Range end is inclusive: start 995 and length 5 of 1000 give "bytes
    // 995-999/1000".
    h.Set("Content-Range", "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
                               std::to_string(content.size()));
  }
  h.Set("Accept-Ranges", "bytes");
  // When the caller has set a Content-Encoding, no Content-Length is sent from the unencoded body
  // size.
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // A HEAD request gets the same headers, Content-Length included, but no body.
  if (r.method() != "HEAD") w.Write(body);
}

void ServeFile(ResponseWriter& w, const Request& r, const Tree& tree, std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  if (UnsafeName(name)) {
    Error(w, 400, "invalid URL path");
    return;
  }
  // The request path, not `name`, decides this redirect, so "/docs/index.html" is sent to "./",
  // which resolves to "/docs/".
  if (r.path().ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  std::string file(name);
  if (tree.IsDir(name)) {
    if (!r.path().ends_with('/')) {
      // The target is relative and built from the last element: a request for "/docs" is sent to
      // "docs/", which the client resolves to "/docs/".
      LocalRedirect(w, r, std::string(BaseName(r.path())) + "/");
      return;
    }
    while (!file.empty() && file.back() == '/') file.pop_back();
    // The top of the tree ("") maps to "index.html" and folder "docs/" to "docs/index.html"; a
    // folder without one ends in the 404 below.
    file = file.empty() ? "index.html" : file + "/index.html";
  }
  const EmbeddedFile* f = tree.Find(file);
  if (!f) {
    Error(w, 404, "404 page not found");
    return;
  }
  // An ETag already on the writer, set by the caller or the hook, is left in place.
  if (!f->etag.empty() && !w.Header().Has("Etag")) w.Header().Set("Etag", f->etag);
  ServeContent(w, r, f->name, tree.mod_time(), f->data);
}

std::string AppFileName(const Tree& tree, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  // Client-side routes such as "projects/x" name nothing in the tree and get "index.html"; real
  // files and folders are returned as given.
  if (path.empty() || (!tree.Find(path) && !tree.IsDir(path))) return "index.html";
  return std::string(path);
}

Handler FileServer(const Tree& tree, HeaderHook hook) {
  // The tree is captured by reference, which is why it must outlive the handler.
  return [&tree, hook = std::move(hook)](ResponseWriter& w, Request& r) {
    // The check runs on the request path before CleanPath sees it, so a ".." element there is
    // refused with 400.
    if (UnsafeName(r.path())) {
      Error(w, 400, "invalid URL path");
      return;
    }
    std::string name = CleanPath(r.path()).substr(1);
    if (hook) {
      std::string served = name;
      // The hook gets the name ServeFile would serve for a folder, so "docs" becomes
      // "docs/index.html". It runs before ServeFile decides anything, so it also runs ahead of
      // redirects and errors.
      if (tree.IsDir(name)) served = name.empty() ? "index.html" : (name.ends_with('/') ? name : name + "/") + "index.html";
      hook(served, w.Header());
    }
    ServeFile(w, r, tree, name);
  };
}

}  // namespace zavro::http
