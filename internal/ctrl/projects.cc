// Projects and their DSN keys, cached in memory for the ingest path.

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/clock.h"
#include "internal/ctrl/lit.h"
#include "internal/ctrl/store.h"
#include "internal/ctrl/token.h"

namespace zavro::ctrl {
base::Status Store::Refresh(const base::Context& ctx) {
  auto rows = pool_->Query(ctx, "SELECT xid, name, pkey, retention, rate_limit, created FROM zavro_projects");
  if (!rows.ok()) return rows.error();
  std::unordered_map<std::string, Project> byKey, byName;
  while (rows->Next()) {
    auto retention = rows->Int(3), rateLimit = rows->Int(4), created = rows->Int(5);
    if (rows->IsNull(0) || rows->IsNull(1) || rows->IsNull(2) || !retention || !rateLimit ||
        !created) {
      continue;  // unreadable rows are left out of the cache
    }
    Project p{.XID = std::string(rows->Text(0)),
              .Name = std::string(rows->Text(1)),
              .Key = std::string(rows->Text(2)),
              .Retention = *retention,
              .RateLimit = *rateLimit,
              .Created = *created};
    byKey[p.Key] = p;
    byName[p.Name] = std::move(p);
  }
  // A stream cut short still replaces the cache with the rows read so far.
  (void)rows->Close();
  std::unique_lock lock(mu_);
  projects_.swap(byKey);
  byName_.swap(byName);
  return base::OkStatus();
}

void Store::RefreshLoop(const base::Context& ctx, std::chrono::milliseconds every) {
  while (!ctx.WaitFor(every)) (void)Refresh(ctx);
}

std::optional<Project> Store::ProjectByKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = projects_.find(std::string(key));
  if (it == projects_.end()) return std::nullopt;
  return it->second;
}

std::optional<Project> Store::ProjectByName(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = byName_.find(std::string(name));
  if (it == byName_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::vector<Project>> Store::Projects(const base::Context&) const {
  std::vector<Project> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(byName_.size());
    for (const auto& [name, p] : byName_) out.push_back(p);
  }
  std::sort(out.begin(), out.end(),
            [](const Project& a, const Project& b) { return a.Name < b.Name; });
  return out;
}

base::Result<Project> Store::CreateProject(const base::Context& ctx, std::string_view name) {
  // Two creations of one name at the same moment would both pass the check.
  std::lock_guard creating(createMu_);
  if (ProjectByName(name)) return base::Error(fmt::format("ctrl: project {} exists", name));
  auto key = NewDSNKey();
  if (!key.ok()) return key.error();
  ZAVRO_RETURN_IF_ERROR(exec(
      ctx, fmt::format("INSERT INTO zavro_projects (name, pkey, retention, rate_limit, created) "
                       "VALUES ({}, {}, 30, 0, {})",
                       Lit(name), Lit(*key), base::NowMillis())));
  ZAVRO_RETURN_IF_ERROR(Refresh(ctx));
  // Found by its key: a row of the same name added meanwhile by other means
  // could shadow it in the name index.
  if (auto p = ProjectByKey(*key)) return *p;
  return base::Error(fmt::format("ctrl: project {} was stored but cannot be read back", name));
}

base::Status Store::UpdateProject(const base::Context& ctx, std::string_view xid,
                                  int64_t retention, int64_t rateLimit) {
  ZAVRO_RETURN_IF_ERROR(exec(
      ctx, fmt::format("UPDATE zavro_projects SET retention = {} WHERE xid = {}", retention, Lit(xid))));
  ZAVRO_RETURN_IF_ERROR(exec(ctx, fmt::format("UPDATE zavro_projects SET rate_limit = {} WHERE xid = {}",
                                              rateLimit, Lit(xid))));
  return Refresh(ctx);
}

base::Status Store::DeleteProject(const base::Context& ctx, std::string_view xid) {
  ZAVRO_RETURN_IF_ERROR(exec(ctx, "DELETE FROM zavro_projects WHERE xid = " + Lit(xid)));
  return Refresh(ctx);
}

}  // namespace zavro::ctrl
