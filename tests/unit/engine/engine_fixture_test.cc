// The engine fixture other packages use: starts the real executable.
#include "tests/unit/engine_fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace {

TEST(EngineFixtureTest, StartsAnEngineThatAcceptsLogins) {
  auto engine = zavro::testing::EngineProcess::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  for (bool tls : {false, true}) {
    PGconn* conn = PQconnectdb((*engine)->ConnInfo("zavro", tls).c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    EXPECT_EQ(PQsslInUse(conn), tls ? 1 : 0);
    EXPECT_STREQ(PQparameterStatus(conn, "ferx_db_version"), "0.1.34");
    PGresult* res = PQexec(conn, "-- ping");
    EXPECT_EQ(PQresultStatus(res), PGRES_EMPTY_QUERY);
    PQclear(res);
    PQfinish(conn);
  }
  // A restart keeps the data folder and its password.
  ASSERT_TRUE((*engine)->Restart().ok());
  PGconn* conn = PQconnectdb((*engine)->ConnInfo().c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PQfinish(conn);
}

}  // namespace
