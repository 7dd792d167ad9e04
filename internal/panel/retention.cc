// The node-wide retention period of the telemetry tables.

#include <string>

#include "internal/base/json.h"
#include "internal/panel/reply.h"
#include "internal/panel/server.h"

namespace zavro::panel {
namespace {

// Inclusive bounds of the accepted period in days; the error text in handleRetentionPut repeats
// them, so change both together.
constexpr int64_t kMinDays = 1;
constexpr int64_t kMaxDays = 3650;

struct retentionBody {
  // Stays 0 when the body has no "days", which is below kMinDays and so gets the range error.
  int64_t days = 0;
};
const base::JsonFields<retentionBody>& JsonFieldsOf(const retentionBody*) {
  static const base::JsonFields<retentionBody> fields{{"days", &retentionBody::days}};
  return fields;
}

}  // namespace

void Server::handleRetentionGet(http::ResponseWriter& w, http::Request& r, const identity&) {
  base::JsonValue reply = base::JsonValue::Object();
  reply.Set("days", base::JsonValue::Int(Ctrl->RetentionDays(r.context())));
  writeJSON(w, reply);
}

void Server::handleRetentionPut(http::ResponseWriter& w, http::Request& r, const identity&) {
  // Any unreadable body is answered like a value out of range.
  retentionBody body;
  if (!base::DecodeJson(r.body(), &body).ok() || body.days < kMinDays || body.days > kMaxDays) {
    return writeErr(w, 400, "days must be between 1 and 3650");
  }
  // The setting is stored before the engine is told, so a refusal from ApplyRetention leaves the
  // new value saved even though the reply is 502.
  base::Status st = Ctrl->SetSetting(r.context(), "retention_days", std::to_string(body.days));
  if (!st.ok()) return writeErr(w, 502, st.error().message());
  st = Ctrl->ApplyRetention(r.context());
  if (!st.ok()) return writeErr(w, 502, "saved, but the engine refused it: " + st.error().message());
  // Answers with the accepted days and ok true, rather than the plain reply of writeOK.
  base::JsonValue reply = base::JsonValue::Object();
  reply.Set("days", base::JsonValue::Int(body.days));
  reply.Set("ok", base::JsonValue::Bool(true));
  writeJSON(w, reply);
}

}  // namespace zavro::panel
