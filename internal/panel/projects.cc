// Projects and their DSNs.

#include <string>

#include "internal/base/netaddr.h"
#include "internal/panel/data_json.h"
#include "internal/panel/dsn.h"
#include "internal/panel/reply.h"
#include "internal/panel/server.h"

namespace zavro::panel {
namespace {

// The JSON key is "Name", matching the field name's capital letter.
struct createBody {
  std::string Name;
};
const base::JsonFields<createBody>& JsonFieldsOf(const createBody*) {
  static const base::JsonFields<createBody> fields{{"Name", &createBody::Name}};
  return fields;
}

// Fields missing from the body stay 0 and go to UpdateProject as they are.
struct patchBody {
  int64_t retention_days = 0;
  int64_t rate_limit = 0;
};
const base::JsonFields<patchBody>& JsonFieldsOf(const patchBody*) {
  static const base::JsonFields<patchBody> fields{
      {"retention_days", &patchBody::retention_days},
      {"rate_limit", &patchBody::rate_limit},
  };
  return fields;
}

struct createReply {
  ctrl::Project project;
  std::string dsn;
};
void ToJson(base::JsonWriter& w, const createReply& c) {
  w.BeginObject();
  w.Key("project").Value(projectJSON{c.project});
  w.Key("dsn").String(c.dsn);
  w.EndObject();
}

// The URL the DSN is built from. Without a configured public URL, the host
// the console was reached on stands in for it (over plain HTTP, as the node
// serves), since a DSN with an empty host reaches nobody.
std::string dsnBase(const std::string& panelURL, const http::Request& r) {
  if (!panelURL.empty()) return panelURL;
  std::string host = r.Header("Host");
  // Without a configured URL or a Host header the base is empty; dsn then yields an "https" DSN
  // with an empty host part.
  return host.empty() ? "" : "http://" + host;
}

}  // namespace

// Reads the lowercase hex digits of `id` as one base-16 number and skips every other character,
// uppercase letters included; for example, "a1-b" gives 0xa1b = 2587.
std::string dsnProjectID(std::string_view id) {
  constexpr uint64_t kStop = uint64_t{1} << 48;
  uint64_t n = 0;
  // Only ASCII bytes can be digits; the bytes of multi-byte UTF-8
  // characters are all above 0x7f and so are skipped with them.
  for (char c : id) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    n = n * 16 + static_cast<uint64_t>(v);
    // Stops after the first digit that takes n past 2^48, so n stays below 2^52.
    if (n > kStop) break;
  }
  // An id with no hex digits, or only zeros, gives "1".
  if (n == 0) n = 1;
  return std::to_string(n);
}

std::string dsn(std::string_view panelURL, std::string_view ingestListen, const ctrl::Project& p) {
  std::string_view host = panelURL;
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  if (host.ends_with('/')) host.remove_suffix(1);
  const char* scheme = panelURL.starts_with("http://") ? "http" : "https";
  std::string h(host);
  // Drops the base's own port when it has one; the DSN keeps only the host.
  if (auto split = base::SplitHostPort(host); split.ok()) h = split->host;
  if (auto ingest = base::SplitHostPort(ingestListen); ingest.ok() && !ingest->port.empty()) {
    // Takes the port of the ingest listener. A colon left in the host marks an IPv6 literal, which
    // needs brackets before the port is appended.
    h = h.find(':') != std::string::npos ? "[" + h + "]:" + ingest->port : h + ":" + ingest->port;
  }
  // The project key sits in the user part and the numeric form of the project's XID forms the
  // path.
  return std::string(scheme) + "://" + p.Key + "@" + h + "/" + dsnProjectID(p.XID);
}

void Server::handleProjects(http::ResponseWriter& w, http::Request& r, const identity&) {
  auto projects = Ctrl->Projects(r.context());
  if (!projects.ok()) return writeErr(w, 502, projects.error().message());
  // Computed once, so every project's DSN uses the same base.
  std::string base = dsnBase(PanelURL, r);
  std::vector<projOut> out;
  out.reserve(projects->size());
  for (ctrl::Project& p : *projects) {
    std::string d = dsn(base, IngestListen, p);
    out.push_back(projOut{std::move(p), std::move(d)});
  }
  writeJSON(w, out);
}

void Server::handleProjectCreate(http::ResponseWriter& w, http::Request& r, const identity&) {
  createBody body;
  if (!decodeJSON(w, r, &body).ok()) return;
  if (body.Name.empty()) return writeErr(w, 400, "name required");
  auto created = Ctrl->CreateProject(r.context(), body.Name);
  // Creation failures are answered as 400, unlike the 502 the other store errors give.
  if (!created.ok()) return writeErr(w, 400, created.error().message());
  std::string d = dsn(dsnBase(PanelURL, r), IngestListen, *created);
  writeJSON(w, createReply{std::move(*created), std::move(d)});
}

void Server::handleProjectPatch(http::ResponseWriter& w, http::Request& r, const identity&) {
  patchBody body;
  if (!decodeJSON(w, r, &body).ok()) return;
  base::Status st = Ctrl->UpdateProject(r.context(), r.PathValue("id"), body.retention_days, body.rate_limit);
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  writeOK(w);
}

void Server::handleProjectDelete(http::ResponseWriter& w, http::Request& r, const identity&) {
  base::Status st = Ctrl->DeleteProject(r.context(), r.PathValue("id"));
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  writeOK(w);
}

}  // namespace zavro::panel
