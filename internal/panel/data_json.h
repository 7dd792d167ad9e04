// The records the console's data routes answer with, and how they are
// written (output only: they have no field tables, which would also have to
// read them). Store records keep their own JSON keys (store.h); the "...Out"
// forms add the member "project_name" (or "dsn") to the same object.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/ctrl/issue.h"
#include "internal/ctrl/project.h"
#include "internal/store/store.h"

namespace zavro::panel {

// Writes the members of a record with a field table, without the braces,
// so that another record can be flattened into the same object.
template <typename R>
void writeMembers(base::JsonWriter& w, const base::JsonFields<R>& table, const R& record) {
  for (const base::JsonField<R>& f : table.fields()) {
    if ((f.options & base::kOmitEmpty) && f.is_empty(record)) continue;
    w.Key(f.key);
    f.encode(w, record);
  }
}

// JSON keys of a project ("id", "name", "key", "retention_days",
// "rate_limit", "created") and of an issue ("id", "project", ...).
const base::JsonFields<ctrl::Project>& projectFields();
const base::JsonFields<ctrl::Issue>& issueFields();

// A project as written alone.
struct projectJSON {
  ctrl::Project project;
};
void ToJson(base::JsonWriter& w, const projectJSON& p);

// A project with its DSN.
struct projOut {
  ctrl::Project project;
  std::string dsn;
};
void ToJson(base::JsonWriter& w, const projOut& p);

// An issue as written alone, and with the project list it came from.
struct issueJSON {
  ctrl::Issue issue;
};
void ToJson(base::JsonWriter& w, const issueJSON& i);
struct issueOut {
  ctrl::Issue issue;
  std::string project_name;
};
void ToJson(base::JsonWriter& w, const issueOut& i);

// Any record with a field table, followed by "project_name".
template <typename R>
struct withProject {
  R record;
  std::string project_name;
};
template <typename R>
void ToJson(base::JsonWriter& w, const withProject<R>& o) {
  w.BeginObject();
  writeMembers(w, JsonFieldsOf(&o.record), o.record);
  w.Key("project_name").String(o.project_name);
  w.EndObject();
}

using logOut = withProject<store::LogLine>;

// One page of issues across projects; next_seen/next_id are the cursor of
// the following page (left out on the last one).
struct issuesResult {
  std::vector<issueOut> rows;
  int64_t total = 0;
  int64_t next_seen = 0;
  std::string next_id;
};
void ToJson(base::JsonWriter& w, const issuesResult& v);

// One page of log lines; next_before (left out when 0) asks for older ones.
struct logsResult {
  std::vector<logOut> rows;
  int64_t next_before = 0;
};
void ToJson(base::JsonWriter& w, const logsResult& v);

struct logsBucket {
  int64_t ts = 0;                         // start of the bucket
  std::map<std::string, int64_t> levels;  // level -> lines
};
void ToJson(base::JsonWriter& w, const logsBucket& v);

struct logsOverview {
  int64_t from = 0;
  int64_t to = 0;
  int64_t interval = 0;
  int64_t total = 0;
  std::vector<logsBucket> buckets;          // oldest first, contiguous
  std::map<std::string, int64_t> levels;    // ignores the level filter
  std::map<std::string, int64_t> releases;  // ignores the release filter
};
void ToJson(base::JsonWriter& w, const logsOverview& v);

}  // namespace zavro::panel
