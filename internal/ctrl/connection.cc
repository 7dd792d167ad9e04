#include "internal/ctrl/connection.h"

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/ctrl/lit.h"
#include "internal/pg/conn.h"
#include "internal/pg/url.h"

namespace zavro::ctrl {
namespace {

constexpr std::string_view kVersionParameter = "ferx_db_version";

base::Result<std::unique_ptr<pg::Conn>> ConnectTo(const base::Context& ctx, std::string_view addr,
                                                  std::string_view user, std::string_view pass,
                                                  std::string_view db, bool tls) {
  auto params = pg::ParseURL(connURL(addr, user, pass, db, tls));
  if (!params.ok()) return params.error();
  return pg::Conn::Connect(ctx, *params);
}

}  // namespace

std::string connURL(std::string_view addr, std::string_view user, std::string_view pass,
                    std::string_view db, bool tls) {
  return fmt::format(
      "postgres://{}:{}@{}/{}?sslmode={}&default_query_exec_mode=simple_protocol",
      pg::EscapeURLComponent(user), pg::EscapeURLComponent(pass), addr,
      pg::EscapeURLComponent(db), tls ? "require" : "disable");
}

bool UsableDatabaseName(std::string_view db) {
  if (db.empty() || db[0] < 'a' || db[0] > 'z') return false;
  for (char c : db) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<Probe> ProbeDatabase(const base::Context& ctx, std::string_view addr,
                                  std::string_view user, std::string_view pass,
                                  std::string_view db, bool tls) {
  auto conn = ConnectTo(ctx, addr, user, pass, db, tls);
  if (!conn.ok()) {
    if (conn.error().message().find("no such database") == std::string::npos) return conn.error();
    auto own = ConnectTo(ctx, addr, user, pass, user, tls);
    if (!own.ok()) return own.error();
    return Probe{.Exists = false, .Foreign = {}, .EngineVersion = (*own)->ParameterStatus(kVersionParameter)};
  }
  Probe probe{.Exists = true, .Foreign = {}, .EngineVersion = {}};
  auto rows = (*conn)->Query(ctx, "SHOW TABLES");
  if (!rows.ok()) return rows.error();
  while (rows->Next()) {
    if (!rows->IsTextColumn(0) || rows->IsNull(0)) continue;
    std::string_view name = rows->Text(0);
    if (name.empty() || name.starts_with("zavro_")) continue;
    probe.Foreign.emplace_back(name);
  }
  ZAVRO_RETURN_IF_ERROR(rows->Close());
  probe.EngineVersion = (*conn)->ParameterStatus(kVersionParameter);
  return probe;
}

base::Status EnsureDatabase(const base::Context& ctx, std::string_view addr,
                            std::string_view user, std::string_view pass, std::string_view db,
                            bool tls) {
  if (!UsableDatabaseName(db)) {
    return base::Error(fmt::format(
                           "ctrl: {} is not a usable database name (lowercase letters, digits, _ and -)",
                           base::Quote(db)),
                       base::Code::kInvalidArgument);
  }
  auto conn = ConnectTo(ctx, addr, user, pass, user, tls);
  if (!conn.ok()) return conn.error();
  auto st = (*conn)->Exec(ctx, fmt::format("CREATE DATABASE {}", db));
  if (st.ok()) return st;
  std::string lower = st.error().message();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("exist") != std::string::npos) return base::OkStatus();
  return st;
}

}  // namespace zavro::ctrl
