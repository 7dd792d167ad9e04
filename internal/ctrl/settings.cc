// Node-wide settings (table zavro_settings) and the retention of the
// time-series tables.

#include <fmt/format.h>

#include <charconv>

#include "internal/ctrl/lit.h"
#include "internal/ctrl/store.h"

namespace zavro::ctrl {
namespace {

constexpr std::string_view kRetentionKey = "retention_days";

// An optional sign, then decimal digits, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Needed because from_chars accepts a leading minus: without it "--7" would parse as 7.
  // Examples: "+7" gives 7, while "7x", "" and values beyond int64 give nothing.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

std::optional<std::string> Store::GetSetting(const base::Context& ctx, std::string_view key) {
  auto rows = pool_->Query(ctx, "SELECT sval FROM zavro_settings WHERE skey = " + Lit(key));
  // A failed query, a missing key and a NULL value all read as no setting; with several rows for
  // one key the first returned is used.
  if (!rows.ok() || !rows->Next() || rows->IsNull(0)) return std::nullopt;
  return std::string(rows->Text(0));
}

// Replaces rather than updates: every row of the key is deleted, by ids gathered first, then one
// new row is inserted, which also clears duplicates; with no existing row it only inserts.
base::Status Store::SetSetting(const base::Context& ctx, std::string_view key,
                               std::string_view val) {
  std::vector<std::string> xids;
  {
    auto rows = pool_->Query(ctx, "SELECT xid FROM zavro_settings WHERE skey = " + Lit(key));
    if (!rows.ok()) return rows.error();
    while (rows->Next()) {
      if (!rows->IsNull(0)) xids.emplace_back(rows->Text(0));
    }
    ZAVRO_RETURN_IF_ERROR(rows->Close());
  }
  for (const std::string& xid : xids) {
    ZAVRO_RETURN_IF_ERROR(exec(ctx, "DELETE FROM zavro_settings WHERE xid = " + Lit(xid)));
  }
  return exec(ctx, fmt::format("INSERT INTO zavro_settings (skey, sval) VALUES ({}, {})", Lit(key),
                               Lit(val)));
}

base::Result<std::map<std::string, std::string>> Store::AllSettings(const base::Context& ctx) {
  auto rows = pool_->Query(ctx, "SELECT skey, sval FROM zavro_settings");
  if (!rows.ok()) return rows.error();
  std::map<std::string, std::string> out;
  while (rows->Next()) {
    // The map keeps keys ordered; if a key has several rows, the last one read wins.
    if (rows->IsNull(0) || rows->IsNull(1)) continue;
    out[std::string(rows->Text(0))] = std::string(rows->Text(1));
  }
  return out;
}

bool Store::SetupComplete(const base::Context& ctx) {
  auto v = GetSetting(ctx, "setup_complete");
  // Only the exact value "1" counts; any other value or no row means setup is not complete.
  return v && *v == "1";
}

int64_t Store::RetentionDays(const base::Context& ctx) {
  if (auto v = GetSetting(ctx, kRetentionKey)) {
    // Only a whole positive number is used: "0", "-3" or "30d" fall back to the default, which is
    // then written back.
    if (auto days = ParseDecimal(*v); days && *days > 0) return *days;
  }
  // Repairs a missing or unusable value; a failed write changes nothing here.
  (void)SetSetting(ctx, kRetentionKey, std::to_string(kDefaultRetentionDays));
  return kDefaultRetentionDays;
}

base::Status Store::ApplyRetention(const base::Context& ctx) {
  // Stops at the first table that fails; tables before it keep the new retention.
  int64_t days = RetentionDays(ctx);
  for (std::string_view table : kTimeSeriesTables) {
    auto st = exec(ctx, fmt::format("ALTER TABLE {} SET RETENTION {} d", table, days));
    if (!st.ok()) return base::Error::Wrap(fmt::format("ctrl: retention on {}", table), st.error());
  }
  return base::OkStatus();
}

}  // namespace zavro::ctrl
