#include "internal/ctrl/store.h"

#include "internal/ctrl/connection.h"
#include "internal/ctrl/engineversion.h"

namespace zavro::ctrl {
namespace {
// Every ingest request waits for its INSERT's commit; the engine commits the
// INSERTs of all waiting connections together, so more connections mean
// larger group commits rather than more work for the engine.
constexpr int kPoolConnections = 32;
}  // namespace

base::Result<std::shared_ptr<Store>> Store::Open(const base::Context& ctx, std::string_view addr,
                                                 std::string_view user, std::string_view pass,
                                                 std::string_view db, bool tls) {
  auto pool = pg::Pool::Open(connURL(addr, user, pass, db, tls), pg::PoolOptions{.max_conns = kPoolConnections});
  if (!pool.ok()) return pool.error();
  auto store = std::make_shared<Store>(std::move(*pool));
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Store>> {
    store->Close();
    return err;
  };

  if (auto st = store->pool_->Ping(ctx); !st.ok()) {
    return fail(base::Error::Wrap("ctrl: ferx-db unreachable", st.error()));
  }
  // The version is read from a live connection; when none can be had at this
  // point the check is skipped (the next steps fail on their own anyway).
  if (auto version = store->pool_->ParameterStatus(ctx, "ferx_db_version"); version.ok()) {
    if (auto st = CheckEngineVersion(*version); !st.ok()) return fail(st.error());
  }
  if (auto st = store->ensureSchema(ctx); !st.ok()) return fail(st.error());
  if (auto st = store->Refresh(ctx); !st.ok()) return fail(st.error());
  return store;
}

void Store::Close() { pool_->Close(); }

base::Status Store::exec(const base::Context& ctx, std::string_view statement) {
  return pool_->Exec(ctx, statement);
}

}  // namespace zavro::ctrl
