// Opening, probing, creating databases and the schema, against a real engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "internal/ctrl/connection.h"
#include "internal/ctrl/store.h"
#include "tests/unit/ctrl/engine_env.h"
#include "tests/unit/pg/fake_engine.h"

namespace zavro::ctrl {
namespace {

using testing::Engine;
using testing::EngineTest;

// The table names are listed sorted, to match FirstColumn's output.
const std::vector<std::string> kAllTables = {
    "zavro_events",   "zavro_issues",   "zavro_logs",          "zavro_passwords",
    "zavro_projects", "zavro_rules",    "zavro_session_health", "zavro_sessions",
    "zavro_settings", "zavro_transactions", "zavro_users"};

// Keeps each row's text before the first '|' and sorts. A row without '|' is kept whole, since
// find returns npos.
std::vector<std::string> FirstColumn(std::vector<std::string> rows) {
  for (auto& r : rows) r = r.substr(0, r.find('|'));
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(EngineTest, FreshDatabaseGetsElevenTablesAndReopens) {
  EXPECT_EQ(FirstColumn(Rows("SHOW TABLES")), kAllTables);
  // Every schema statement now meets an existing table or column.
  auto again = OpenStore();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(FirstColumn(Rows("SHOW TABLES")), kAllTables);
  // The later columns exist on a fresh database.
  Rows("SELECT envs, culprit FROM zavro_issues");
  Rows("SELECT env, rel, trace FROM zavro_logs");
  Rows("SELECT crumbs, usr, ctx, extra FROM zavro_events");
  again->Close();
}

TEST_F(EngineTest, SlowCallEndsWithItsContext) {
  using Clock = std::chrono::steady_clock;
  // Another thread cancels the context 200 ms into a 30 s sleep. The call must fail as canceled
  // well within 3 s.
  base::Context canceled = ctx_.WithCancel();
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    canceled.Cancel();
  });
  auto start = Clock::now();
  auto st = store_->Pool()->Exec(canceled, "SELECT pg_sleep(30)");
  canceler.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Code::kCanceled)) << st.error().message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  start = Clock::now();
  // A 200 ms deadline must surface as deadline exceeded, not as canceled.
  st = store_->Pool()->Exec(ctx_.WithTimeout(std::chrono::milliseconds(200)), "SELECT pg_sleep(30)");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Code::kDeadlineExceeded)) << st.error().message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // The store goes on working on fresh connections.
  EXPECT_TRUE(store_->SetSetting(ctx_, "after", "cancel").ok());
  EXPECT_EQ(store_->GetSetting(ctx_, "after"), "cancel");
}

TEST(Schema, OldDatabaseGetsMissingColumns) {
  auto& e = Engine();
  base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(10));
  ASSERT_TRUE(EnsureDatabase(ctx, e.address(), e.user(), e.password(), "oldschema", false).ok());
  auto pool = pg::Pool::Open(connURL(e.address(), e.user(), e.password(), "oldschema", false));
  ASSERT_TRUE(pool.ok());
  // These statements build the three tables in an older layout without the later columns, and add
  // one issue row, before any store opens the database.
  for (const char* sql :
       {"CREATE ROWS TABLE zavro_issues (pfp TEXT, project TEXT, fingerprint TEXT, title TEXT, "
        "level TEXT, first_seen INT, last_seen INT, hits INT, status TEXT)",
        "CREATE TABLE zavro_logs (level TEXT, message TEXT, fields TEXT, service TEXT) WITH "
        "(RETENTION 90 d)",
        "CREATE TABLE zavro_events (level TEXT, message TEXT, fingerprint TEXT, exc TEXT, tags "
        "TEXT, rel TEXT, env TEXT, sdk TEXT) WITH (RETENTION 90 d)",
        "INSERT INTO zavro_issues (pfp, project, fingerprint, title, level, first_seen, last_seen, "
        "hits, status) VALUES ('shop|fp', 'shop', 'fp', 'Boom', 'error', 10, 20, 5, 'open')"}) {
    ASSERT_TRUE((*pool)->Exec(ctx, sql).ok()) << sql;
  }
  // Opening the store must add the missing columns to the existing tables rather than fail.
  auto store = Store::Open(ctx, e.address(), e.user(), e.password(), "oldschema", false);
  ASSERT_TRUE(store.ok()) << store.error().message();
  for (const char* sql : {"SELECT envs, culprit FROM zavro_issues", "SELECT env, rel, trace FROM zavro_logs",
                          "SELECT crumbs, usr, ctx, extra FROM zavro_events"}) {
    EXPECT_TRUE((*pool)->Exec(ctx, sql).ok()) << sql;
  }
  // The old row reads its new columns as empty.
  auto issues = (*store)->Issues(ctx, "shop");
  ASSERT_TRUE(issues.ok());
  ASSERT_EQ(issues->size(), 1u);
  EXPECT_EQ((*issues)[0].Envs, "");
  EXPECT_EQ((*issues)[0].Culprit, "");
  // The hit count shows that the old row kept its values.
  EXPECT_EQ((*issues)[0].Hits, 5);
  (*store)->Close();
  (*pool)->Close();
}

TEST(Open, EngineVersionIsChecked) {
  struct Case {
    const char* version;
    const char* error;  // empty: accepted
  } cases[] = {
      {"0.1.33", "this ferx-db engine is 0.1.33; zavro needs 0.1.34 or newer — upgrade ferx-db"},
      {"abc", "this ferx-db engine is abc; zavro needs 0.1.34 or newer — upgrade ferx-db"},
      {"", "this ferx-db engine is too old: it does not report a version (pre-0.1.34) — upgrade "
           "ferx-db to 0.1.34 or newer"},
      {"0.2", ""},
      {"1", ""},
  };
  for (const auto& c : cases) {
    // Versions below 0.1.34, non-numeric versions and a missing version are refused with the
    // messages in the table. 0.2 and 1 count as newer.
    pg::testing::FakeEngine fake(c.version);
    auto store = Store::Open(base::Context().WithTimeout(std::chrono::seconds(5)),
                             "127.0.0.1:" + std::to_string(fake.port()), "u", "p", "d", false);
    // A first character of NUL means the expected error is empty, that is, the version is
    // accepted.
    if (*c.error == '\0') {
      // The stand-in answers every schema statement; only the empty project
      // list differs from a real engine.
      EXPECT_TRUE(store.ok()) << c.version << ": " << store.error().message();
    } else {
      ASSERT_FALSE(store.ok()) << c.version;
      EXPECT_EQ(store.error().message(), c.error);
    }
  }
}

TEST(Open, UnreachableEngineIsWrapped) {
  // Port 1 on the loopback refuses connections.
  auto store = Store::Open(base::Context().WithTimeout(std::chrono::seconds(5)),
                           "127.0.0.1:1", "u", "p", "d", false);
  ASSERT_FALSE(store.ok());
  // The wrapping prefix comes first, and the original connection error stays as the cause,
  // carrying the unavailable code.
  EXPECT_EQ(store.error().message().rfind("ctrl: ferx-db unreachable: ", 0), 0u)
      << store.error().message();
  ASSERT_NE(store.error().cause(), nullptr);
  EXPECT_TRUE(store.error().Is(base::Code::kUnavailable));
}

TEST(Probe, MissingDatabaseAndForeignTables) {
  auto& e = Engine();
  base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(10));
  // Probing a database that was never created succeeds with Exists false and still reports the
  // engine version.
  auto missing = ProbeDatabase(ctx, e.address(), e.user(), e.password(), "never-made", false);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->Exists);
  EXPECT_TRUE(missing->Foreign.empty());
  EXPECT_EQ(missing->EngineVersion, "0.1.34");

  ASSERT_TRUE(EnsureDatabase(ctx, e.address(), e.user(), e.password(), "probed", false).ok());
  auto store = Store::Open(ctx, e.address(), e.user(), e.password(), "probed", false);
  ASSERT_TRUE(store.ok());
  auto own = ProbeDatabase(ctx, e.address(), e.user(), e.password(), "probed", false);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own->Exists);
  EXPECT_TRUE(own->Foreign.empty());
  EXPECT_EQ(own->EngineVersion, "0.1.34");

  ASSERT_TRUE(EnsureDatabase(ctx, e.address(), e.user(), e.password(), "mixed", false).ok());
  auto pool = pg::Pool::Open(connURL(e.address(), e.user(), e.password(), "mixed", false));
  // Only orders is listed as foreign. A table named like one of the store's own is not, even with
  // a different layout.
  ASSERT_TRUE((*pool)->Exec(ctx, "CREATE ROWS TABLE orders (item TEXT)").ok());
  ASSERT_TRUE((*pool)->Exec(ctx, "CREATE ROWS TABLE zavro_users (email TEXT)").ok());
  auto mixed = ProbeDatabase(ctx, e.address(), e.user(), e.password(), "mixed", false);
  ASSERT_TRUE(mixed.ok());
  EXPECT_TRUE(mixed->Exists);
  EXPECT_EQ(mixed->Foreign, std::vector<std::string>{"orders"});

  // A wrong password makes the probe fail instead of reporting a missing database.
  auto wrong = ProbeDatabase(ctx, e.address(), e.user(), "wrong password", "probed", false);
  EXPECT_FALSE(wrong.ok());
  (*store)->Close();
  (*pool)->Close();
}

TEST(Probe, OverTLS) {
  auto& e = Engine();
  // The final true asks for TLS, and the fixture's own database is probed.
  auto probe = ProbeDatabase(base::Context().WithTimeout(std::chrono::seconds(10)), e.address(),
                             e.user(), e.password(), e.database(), true);
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  EXPECT_TRUE(probe->Exists);
  EXPECT_EQ(probe->EngineVersion, "0.1.34");
}

TEST(EnsureDatabase, NameRuleAndExistingDatabase) {
  auto& e = Engine();
  base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(10));
  // Refused before connecting: the address leads nowhere.
  for (const char* bad : {"Shop", "9lives"}) {
    auto st = EnsureDatabase(ctx, "127.0.0.1:1", "u", "p", bad, false);
    ASSERT_FALSE(st.ok());
    // Upper-case letters and a leading digit are both refused by the name rule.
    EXPECT_EQ(st.error().message(), std::string("ctrl: \"") + bad +
                                        "\" is not a usable database name (lowercase letters, "
                                        "digits, _ and -)");
  }
  EXPECT_TRUE(EnsureDatabase(ctx, e.address(), e.user(), e.password(), "twice", false).ok());
  // Ensuring a database that already exists succeeds again.
  EXPECT_TRUE(EnsureDatabase(ctx, e.address(), e.user(), e.password(), "twice", false).ok());
  auto probe = ProbeDatabase(ctx, e.address(), e.user(), e.password(), "twice", false);
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(probe->Exists);
}

TEST(Open, PasswordWithURLCharactersConnects) {
  auto& e = Engine();
  // The password holds characters with meaning in a URL, so connecting shows they survive the
  // connection address built from it.
  const std::string password = "p@ss/w:rd?#%";
  // The user is added with the engine's command-line tool, with the password passed in the
  // environment. Single quotes keep the shell from reading its special characters.
  std::string cmd = "FERX_DB_PASSWORD='" + password + "' " FERX_DB_PATH " adduser -data " +
                    e.data_dir() + " oddpass >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(10));
  // A running engine serves a new user's own database after a restart.
  ASSERT_TRUE(e.Restart().ok());
  auto store = Store::Open(ctx, e.address(), "oddpass", password, "oddpass", false);
  ASSERT_TRUE(store.ok()) << store.error().message();
  (*store)->Close();
}

}  // namespace
}  // namespace zavro::ctrl
