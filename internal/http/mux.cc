/*
 * Routes requests to handlers by patterns of the form "[METHOD ]/path". A segment may be a
 * literal, "{name}", a final "{name...}" or "{$}", and a trailing "/" matches a whole subtree.
 * Handle parses each pattern and ends the process if it conflicts with one already registered,
 * meaning neither matches a strict subset of the other's requests; this leaves one most specific
 * match per request. ServeHTTP asks Route for a decision: redirect an unclean path or one that
 * needs a trailing slash, serve the best match after copying its wildcard values into the request,
 * or answer 405 with Allow or 404.
 */
#include "internal/http/mux.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/log.h"
#include "internal/http/url.h"

namespace zavro::http {

namespace {

// MoreSpecific relies on this numeric order: a literal ranks before a wildcard, and a wildcard
// before a subtree.
enum class Kind { kLiteral = 0, kWild = 1, kMulti = 2 };

struct Segment {
  Kind kind;
  std::string value;  // literal text, or the wildcard's name ("" for a subtree)
};

struct Pattern {
  std::string text;
  std::string method;
  // ParsePattern always leaves at least one segment: a trailing "/" adds a kMulti with an empty
  // value, and "{$}" adds an empty literal.
  std::vector<Segment> segments;
  Handler handler;
};

// How two patterns relate, by the sets of requests they match.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Folds the relation of the next part into the relation so far. Equivalent parts keep it, and a
// disjoint part makes the whole disjoint. Parts pulling in opposite directions give kOverlaps, as
// "/a/{x}" against "/{y}/b" does.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent: return r2;
    case Rel::kDisjoint: return Rel::kDisjoint;
    case Rel::kOverlaps: return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  if (s1.kind == Kind::kMulti && s2.kind == Kind::kMulti) return Rel::kEquivalent;
  if (s1.kind == Kind::kMulti) return Rel::kMoreGeneral;
  if (s2.kind == Kind::kMulti) return Rel::kMoreSpecific;
  if (s1.kind == Kind::kWild && s2.kind == Kind::kWild) return Rel::kEquivalent;
  // A wildcard never matches the empty last segment that "{$}" stands for.
  if (s1.kind == Kind::kWild) return s2.value.empty() ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (s2.kind == Kind::kWild) return s1.value.empty() ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.value == s2.value ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  const auto& a = p1.segments;
  const auto& b = p2.segments;
  bool multi1 = a.back().kind == Kind::kMulti;
  bool multi2 = b.back().kind == Kind::kMulti;
  // Without a subtree at the end, patterns of different lengths can never match the same path.
  if (a.size() != b.size() && !multi1 && !multi2) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(a[i], b[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (a.size() == b.size()) return rel;
  // A shorter pattern that reaches past its end only through its subtree is more general: "/a/"
  // against "/a/b/c" compares a with a, then subtree with b (kMoreGeneral), and stays
  // kMoreGeneral.
  if (a.size() < b.size() && multi1) return Combine(rel, Rel::kMoreGeneral);
  if (b.size() < a.size() && multi2) return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  // A pattern with no method matches every method.
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  // GET patterns also answer HEAD, so GET is the more general of the two.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

bool Conflict(const Pattern& p1, const Pattern& p2) {
  Rel m = CompareMethods(p1, p2);
  if (m == Rel::kDisjoint) return false;
  Rel r = Combine(m, ComparePaths(p1, p2));
  // Equivalent or overlapping patterns leave some request without a most specific match, so they
  // may not both be registered; "/a/{x}" and "/a/b" may, because the second is more specific.
  return r == Rel::kEquivalent || r == Rel::kOverlaps;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Letters, digits and underscore are allowed, but not a digit first.
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  base::Fatal("http: pattern \"{}\": {}", pattern, why);
}

Pattern ParsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  size_t space = rest.find_first_of(" \t");
  // The method is everything before the first blank; with no blank the pattern accepts any method.
  if (space != std::string_view::npos) {
    p.method = std::string(rest.substr(0, space));
    rest = rest.substr(space);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (char c : p.method) {
      // A method must be a token: no control bytes, blanks, non-ASCII bytes or separators.
      if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
        BadPattern(text, "bad method");
      }
    }
  }
  if (rest.empty() || rest.front() != '/') BadPattern(text, "path must start with \"/\" (host patterns are not supported)");
  rest.remove_prefix(1);
  std::set<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view seg = rest.substr(start, last ? std::string_view::npos : slash - start);
    // A slash at the end of the pattern, or the bare "/", leaves an empty last piece.
    if (last && seg.empty()) {
      // Trailing slash (or the root): the whole subtree.
      p.segments.push_back({Kind::kMulti, ""});
      break;
    }
    if (!seg.empty() && seg.front() == '{') {
      if (seg.back() != '}') BadPattern(text, "bad wildcard segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      // "{$}" becomes an empty literal, which matches only the empty segment after a trailing
      // slash: "/a/{$}" matches "/a/" but not "/a/b".
      if (name == "$") {
        if (!last) BadPattern(text, "{$} not at end");
        p.segments.push_back({Kind::kLiteral, ""});
        break;
      }
      Kind kind = Kind::kWild;
      // The name must be longer than the dots, so "{...}" alone stays a plain wildcard named "..."
      // and fails IsIdentifier.
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (!last) BadPattern(text, "{...} wildcard not at end");
        name = name.substr(0, name.size() - 3);
        kind = Kind::kMulti;
      }
      if (!IsIdentifier(name)) BadPattern(text, "bad wildcard name");
      if (!names.insert(std::string(name)).second) BadPattern(text, "duplicate wildcard name");
      p.segments.push_back({kind, std::string(name)});
    } else {
      // Braces are checked on the raw text, so a brace written as "%7B" passes and becomes part of
      // the literal after unescaping.
      if (seg.find_first_of("{}") != std::string_view::npos) BadPattern(text, "wildcard must be a whole segment");
      if (seg.empty()) BadPattern(text, "empty segment");
      auto lit = PathUnescape(seg);
      if (!lit) BadPattern(text, "bad escape");
      p.segments.push_back({Kind::kLiteral, std::move(*lit)});
    }
    if (last) break;
    start = slash + 1;
  }
  return p;
}

// The request path as segments: "/a/b" -> a, b; "/a/" -> a, ""; "/" -> "".
struct PathSegments {
  std::vector<std::string> decoded;
  std::vector<std::string_view> raw;
};

PathSegments SplitPath(std::string_view raw_path) {
  PathSegments s;
  // The leading "/" is dropped, and an empty path yields one empty segment, the same as "/".
  std::string_view rest = raw_path.empty() ? std::string_view() : raw_path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    s.raw.push_back(seg);
    auto dec = PathUnescape(seg);
    // A segment that does not unescape is compared in its raw form.
    s.decoded.push_back(dec ? *dec : std::string(seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return s;
}

struct MatchResult {
  const Pattern* pattern = nullptr;
  bool exact = true;  // false when a subtree matched a non-empty rest
  std::vector<std::pair<std::string, std::string>> values;
};

// Whether `p` matches, and with what.
bool MatchPattern(const Pattern& p, const PathSegments& path, MatchResult* out) {
  const auto& segs = path.decoded;
  std::vector<std::pair<std::string, std::string>> values;
  bool exact = true;
  size_t i = 0;
  for (; i < p.segments.size(); ++i) {
    const Segment& s = p.segments[i];
    if (s.kind == Kind::kMulti) {
      // A subtree needs at least one more segment, possibly the empty one after a trailing slash,
      // so "/a/" does not match "/a".
      if (i >= segs.size()) return false;
      // The match is exact only when the rest is the single empty segment: "/a/" on "/a/" is
      // exact, but on "/a/b" it is not.
      exact = segs.size() - i == 1 && segs[i].empty();
      if (!s.value.empty()) {
        std::string rest;
        // The rest is rejoined from raw segments and unescaped once as a whole: "/files/{p...}" on
        // "/files/x/y" gives p = "x/y".
        for (size_t k = i; k < path.raw.size(); ++k) {
          if (k > i) rest += '/';
          rest += path.raw[k];
        }
        auto dec = PathUnescape(rest);
        values.emplace_back(s.value, dec ? *dec : rest);
      }
      i = segs.size();
      break;
    }
    if (i >= segs.size()) return false;
    if (s.kind == Kind::kLiteral) {
      if (segs[i] != s.value) return false;
    } else {
      // A single wildcard never matches an empty segment, so "/{x}" rejects "/".
      if (segs[i].empty()) return false;
      values.emplace_back(s.value, segs[i]);
    }
  }
  // Path segments left over after the last pattern segment mean no match.
  if (i != segs.size()) return false;
  if (out) {
    out->pattern = &p;
    out->exact = exact;
    out->values = std::move(values);
  }
  return true;
}

// Literal before wildcard before subtree, from the left.
bool MoreSpecific(const Pattern& a, const Pattern& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  // When the kinds agree up to the shorter length, the longer pattern wins.
  return a.segments.size() > b.segments.size();
}

}  // namespace

struct Mux::Routes {
  std::vector<Pattern> patterns;

  std::optional<MatchResult> MatchMethod(std::string_view method, const PathSegments& path) const {
    std::optional<MatchResult> best;
    for (const Pattern& p : patterns) {
      if (p.method != method) continue;
      MatchResult m;
      if (!MatchPattern(p, path, &m)) continue;
      // Handle's conflict check means two matching patterns of one method are never equivalent or
      // overlapping, so this comparison picks one.
      if (!best || MoreSpecific(p, *best->pattern)) best = std::move(m);
    }
    return best;
  }

  // The exact method is tried first, then GET patterns for HEAD, then method-less patterns. A
  // method-specific match wins even when a method-less one is more specific.
  std::optional<MatchResult> Match(std::string_view method, const PathSegments& path) const {
    if (auto m = MatchMethod(method, path)) return m;
    if (method == "HEAD") {
      if (auto m = MatchMethod("GET", path)) return m;
    }
    return MatchMethod("", path);
  }

  std::vector<std::string> AllowedMethods(const PathSegments& path) const {
    std::set<std::string> methods;
    for (const Pattern& p : patterns) {
      if (!p.method.empty() && MatchPattern(p, path, nullptr)) methods.insert(p.method);
    }
    // Anything serving GET also serves HEAD, so Allow lists both; the set yields a sorted list
    // without duplicates.
    if (methods.count("GET")) methods.insert("HEAD");
    return {methods.begin(), methods.end()};
  }
};

Mux::Mux() : routes_(std::make_shared<Routes>()) {}

void Mux::Handle(std::string_view text, Handler handler) {
  if (!handler) BadPattern(text, "nil handler");
  Pattern p = ParsePattern(text);
  for (const Pattern& q : routes_->patterns) {
    // Each new pattern is checked against all earlier ones, so a conflict ends the process at
    // registration rather than surfacing during routing.
    if (Conflict(p, q)) base::Fatal("http: pattern \"{}\" conflicts with pattern \"{}\"", p.text, q.text);
  }
  p.handler = std::move(handler);
  routes_->patterns.push_back(std::move(p));
}

namespace {

std::string WithQuery(std::string location, const Request& r) {
  if (!r.raw_query().empty()) location += "?" + r.raw_query();
  return location;
}

enum class Decision { kServe, kRedirect, kNotFound, kNotAllowed };

struct Routing {
  Decision decision = Decision::kNotFound;
  std::optional<MatchResult> match;
  std::string location;
  std::vector<std::string> allow;
};

Routing Route(const Mux::Routes& routes, const Request& r) {
  Routing out;
  std::string clean = CleanPath(r.path());
  // Any path that CleanPath would change is redirected to the cleaned, escaped form with the query
  // kept; CONNECT is exempt.
  if (r.method() != "CONNECT" && clean != r.path()) {
    out.decision = Decision::kRedirect;
    out.location = WithQuery(EscapePath(clean), r);
    return out;
  }
  // Matching splits the raw path first, so an escaped slash stays inside its segment.
  PathSegments path = SplitPath(r.raw_path());
  out.match = routes.Match(r.method(), path);
  // A missing or subtree-only match on a path without a trailing slash is retried with one. With
  // "/docs/" registered, "/docs" matches nothing but "/docs/" matches exactly, so the client is
  // redirected there.
  if ((!out.match || !out.match->exact) && !r.raw_path().ends_with('/')) {
    std::string slashed_path = r.raw_path() + "/";
    PathSegments slashed = SplitPath(slashed_path);  // views into slashed_path
    auto m2 = routes.Match(r.method(), slashed);
    if (m2 && m2->exact) {
      out.decision = Decision::kRedirect;
      out.location = WithQuery(r.raw_path() + "/", r);
      return out;
    }
  }
  if (out.match) {
    out.decision = Decision::kServe;
    return out;
  }
  out.allow = routes.AllowedMethods(path);
  // When nothing matches for this method but another method's pattern matches the path, the answer
  // is 405; otherwise it is 404.
  out.decision = out.allow.empty() ? Decision::kNotFound : Decision::kNotAllowed;
  return out;
}

}  // namespace

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  Routing routing = Route(*routes_, r);
  switch (routing.decision) {
    case Decision::kServe:
      // Wildcard values move into the request before the handler runs, so the handler can read
      // them by name.
      for (auto& [name, value] : routing.match->values) r.SetPathValue(name, std::move(value));
      routing.match->pattern->handler(w, r);
      return;
    case Decision::kRedirect:
      Redirect(w, r, routing.location, 301);
      return;
    case Decision::kNotAllowed: {
      std::string allow;
      // Allow is the comma-separated sorted list, for example "GET, HEAD, POST".
      for (const auto& m : routing.allow) allow += (allow.empty() ? "" : ", ") + m;
      w.Header().Set("Allow", allow);
      Error(w, 405, "Method Not Allowed");
      return;
    }
    case Decision::kNotFound:
      Error(w, 404, "404 page not found");
      return;
  }
}

// Runs the same routing without answering, and returns the pattern text only when the request
// would be served, or "" for redirects, 404 and 405.
std::string Mux::PatternFor(const Request& r) const {
  Routing routing = Route(*routes_, r);
  return routing.decision == Decision::kServe ? routing.match->pattern->text : "";
}

}  // namespace zavro::http
