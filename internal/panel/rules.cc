// Alert rules of a project: list (signed in), add and delete (admin).

#include <string>

#include "internal/base/json.h"
#include "internal/panel/reply.h"
#include "internal/panel/server.h"

namespace zavro::panel {
namespace {

// Body of a new rule; numbers left out of the body stay 0 and strings stay empty.
struct ruleBody {
  std::string kind;
  int64_t threshold = 0;
  int64_t window_min = 0;
  std::string filter;
};
const base::JsonFields<ruleBody>& JsonFieldsOf(const ruleBody*) {
  static const base::JsonFields<ruleBody> fields{
      {"kind", &ruleBody::kind},
      {"threshold", &ruleBody::threshold},
      {"window_min", &ruleBody::window_min},
      {"filter", &ruleBody::filter},
  };
  return fields;
}

}  // namespace

void Server::handleRules(http::ResponseWriter& w, http::Request& r, const identity&) {
  // The project name is passed to the store as it appears in the path; a store failure becomes 502
  // with the store's message.
  base::Result<std::vector<ctrl::Rule>> rules = Ctrl->Rules(r.context(), r.PathValue("name"));
  if (!rules.ok()) return writeErr(w, 502, rules.error().message());
  writeJSON(w, orEmpty(*rules));
}

void Server::handleRuleCreate(http::ResponseWriter& w, http::Request& r, const identity&) {
  ruleBody body;
  if (!decodeJSON(w, r, &body).ok()) return;
  ctrl::Rule rule;
  // The project comes from the path and never from the body, so a rule is filed under the project
  // in the URL.
  rule.Project = r.PathValue("name");
  // The console application sends only the kind, and only this one.
  rule.Kind = body.kind.empty() ? "new_issue" : body.kind;
  rule.Threshold = body.threshold;
  rule.WindowMin = body.window_min;
  rule.Filter = body.filter;
  // Threshold, window and filter are not checked here and reach the store exactly as sent.
  base::Status st = Ctrl->CreateRule(r.context(), rule);
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  writeOK(w);
}

void Server::handleRuleDelete(http::ResponseWriter& w, http::Request& r, const identity&) {
  // The rule is chosen by the id in the path alone; no project name takes part in this route.
  base::Status st = Ctrl->DeleteRule(r.context(), r.PathValue("id"));
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  writeOK(w);
}

}  // namespace zavro::panel
