/*
 * Writes the console's output records as JSON. Two field tables, built once and shared by every
 * call, list the keys of a project and of an issue. Each ToJson overload opens an object and lets
 * writeMembers emit that table's members, then adds its own extra keys and closes the object. The
 * page and overview records write their rows and maps under fixed keys and leave out cursor keys
 * that hold no value.
 */
#include "internal/panel/data_json.h"

namespace zavro::panel {

const base::JsonFields<ctrl::Project>& projectFields() {
  // A function-local static is built on the first call, and C++ makes that initialisation
  // thread-safe; every later call returns a reference to the same table for the life of the
  // program.
  static const base::JsonFields<ctrl::Project> fields{
      {"id", &ctrl::Project::XID},
      {"name", &ctrl::Project::Name},
      {"key", &ctrl::Project::Key},
      {"retention_days", &ctrl::Project::Retention},
      {"rate_limit", &ctrl::Project::RateLimit},
      {"created", &ctrl::Project::Created},
  };
  return fields;
}

const base::JsonFields<ctrl::Issue>& issueFields() {
  static const base::JsonFields<ctrl::Issue> fields{
      {"id", &ctrl::Issue::XID},
      {"project", &ctrl::Issue::Project},
      {"fingerprint", &ctrl::Issue::Fingerprint},
      {"title", &ctrl::Issue::Title},
      {"level", &ctrl::Issue::Level},
      {"culprit", &ctrl::Issue::Culprit},
      {"first_seen", &ctrl::Issue::FirstSeen},
      {"last_seen", &ctrl::Issue::LastSeen},
      {"hits", &ctrl::Issue::Hits},
      {"status", &ctrl::Issue::Status},
      {"envs", &ctrl::Issue::Envs},
  };
  return fields;
}

void ToJson(base::JsonWriter& w, const projectJSON& p) {
  w.BeginObject();
  writeMembers(w, projectFields(), p.project);
  w.EndObject();
}

void ToJson(base::JsonWriter& w, const projOut& p) {
  w.BeginObject();
  // "dsn" goes into the same object after the project's members, so the client sees one flat
  // project record with one extra key.
  writeMembers(w, projectFields(), p.project);
  w.Key("dsn").String(p.dsn);
  w.EndObject();
}

void ToJson(base::JsonWriter& w, const issueJSON& i) {
  w.BeginObject();
  writeMembers(w, issueFields(), i.issue);
  w.EndObject();
}

void ToJson(base::JsonWriter& w, const issueOut& i) {
  w.BeginObject();
  writeMembers(w, issueFields(), i.issue);
  w.Key("project_name").String(i.project_name);
  w.EndObject();
}

void ToJson(base::JsonWriter& w, const issuesResult& v) {
  w.BeginObject();
  w.Key("rows").Value(v.rows);
  w.Key("total").Int(v.total);
  // A next_seen of 0 or an empty next_id marks the last page, so the key is left out rather than
  // written as 0 or "".
  if (v.next_seen != 0) w.Key("next_seen").Int(v.next_seen);
  if (!v.next_id.empty()) w.Key("next_id").String(v.next_id);
  w.EndObject();
}

void ToJson(base::JsonWriter& w, const logsResult& v) {
  w.BeginObject();
  w.Key("rows").Value(v.rows);
  // As with issues, a 0 cursor means there are no older lines, and the key is omitted.
  if (v.next_before != 0) w.Key("next_before").Int(v.next_before);
  w.EndObject();
}

void ToJson(base::JsonWriter& w, const logsBucket& v) {
  w.BeginObject();
  w.Key("ts").Int(v.ts);
  w.Key("levels").Value(v.levels);
  w.EndObject();
}

void ToJson(base::JsonWriter& w, const logsOverview& v) {
  w.BeginObject();
  w.Key("from").Int(v.from);
  w.Key("to").Int(v.to);
  w.Key("interval").Int(v.interval);
  w.Key("total").Int(v.total);
  w.Key("buckets").Value(v.buckets);
  w.Key("levels").Value(v.levels);
  w.Key("releases").Value(v.releases);
  w.EndObject();
}

}  // namespace zavro::panel
