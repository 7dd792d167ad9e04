// Alert rules (table zavro_rules), keyed by project name.

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/ctrl/lit.h"
#include "internal/ctrl/store.h"

namespace zavro::ctrl {

// Binds each JSON key to its Rule member; built once on the first call and shared afterwards.
const base::JsonFields<Rule>& JsonFieldsOf(const Rule*) {
  static const base::JsonFields<Rule> fields{
      {"id", &Rule::XID},
      {"project", &Rule::Project},
      {"kind", &Rule::Kind},
      {"threshold", &Rule::Threshold},
      {"window_min", &Rule::WindowMin},
      {"filter", &Rule::Filter},
      {"created", &Rule::Created},
  };
  return fields;
}

base::Result<std::vector<Rule>> Store::Rules(const base::Context& ctx, std::string_view project) {
  std::string statement =
      "SELECT xid, project, kind, threshold, window_min, filter, created FROM zavro_rules";
  // An empty project lists the rules of every project.
  if (!project.empty()) statement += " WHERE project = " + Lit(project);
  auto rows = pool_->Query(ctx, statement);
  if (!rows.ok()) return rows.error();
  std::vector<Rule> rules;
  while (rows->Next()) {
    bool nulls = false;
    for (int i = 0; i < 7; i++) nulls = nulls || rows->IsNull(i);
    auto threshold = rows->Int(3);
    auto window = rows->Int(4);
    auto created = rows->Int(6);
    // A row with a NULL in any column, or a threshold, window or creation time that doesn't read
    // as an integer, is skipped rather than failing the list.
    if (nulls || !threshold || !window || !created) continue;
    rules.push_back(Rule{std::string(rows->Text(0)), std::string(rows->Text(1)),
                         std::string(rows->Text(2)), *threshold, *window,
                         std::string(rows->Text(5)), *created});
  }
  // A failure on closing returns the error and drops the rules already read.
  ZAVRO_RETURN_IF_ERROR(rows->Close());
  return rules;
}

// The creation time is the node's clock at insert; rule.Created and rule.XID are not written, the
// row id being set by the engine.
base::Status Store::CreateRule(const base::Context& ctx, const Rule& rule) {
  return exec(ctx, fmt::format("INSERT INTO zavro_rules (project, kind, threshold, window_min, "
                               "filter, created) VALUES ({}, {}, {}, {}, {}, {})",
                               Lit(rule.Project), Lit(rule.Kind), rule.Threshold, rule.WindowMin,
                               Lit(rule.Filter), base::NowMillis()));
}

base::Status Store::DeleteRule(const base::Context& ctx, std::string_view xid) {
  return exec(ctx, "DELETE FROM zavro_rules WHERE xid = " + Lit(xid));
}

}  // namespace zavro::ctrl
