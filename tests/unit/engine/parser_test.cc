/*
 * Checks that Parse turns SQL text into a list of Statement variants. Accepted forms are checked
 * by which variant each one yields, and refusals by the SQLSTATE that SqlStateOf reads from the
 * error. Two further tests look inside the parsed Insert, CreateTable and Select values to check
 * literal decoding, statement splitting and clause fields.
 */
#include "engine/parser.h"

#include <gtest/gtest.h>

#include "engine/sqlstate.h"

namespace ferx {
namespace {

// Statements the node and common clients send, with what they parse into.
TEST(ParserTest, AcceptsEveryStatementForm) {
  // The expected alternative is taken from a default-built Statement of that type, not written as
  // a number, so reordering the variant's alternatives does not break the table.
  struct Case {
    const char* sql;
    size_t index;  // expected variant alternative
  };
  const Case cases[] = {
      {"-- ping", Statement(EmptyStatement{}).index()},
      {"  /* nested /* comment */ */ ;; ", Statement(EmptyStatement{}).index()},
      {"CREATE DATABASE zavro", Statement(CreateDatabase{}).index()},
      {"create database my-db_2", Statement(CreateDatabase{}).index()},
      {"CREATE ROWS TABLE zavro_projects (name TEXT, pkey TEXT, retention INT, rate_limit INT, created INT)",
       Statement(CreateTable{}).index()},
      {"CREATE TABLE zavro_logs (level TEXT, message TEXT) WITH (RETENTION 90 d)", Statement(CreateTable{}).index()},
      {"ALTER TABLE zavro_issues ADD COLUMN envs TEXT", Statement(AddColumn{}).index()},
      {"ALTER TABLE zavro_events SET RETENTION 30 d", Statement(SetRetention{}).index()},
      {"SHOW TABLES", Statement(ShowTables{}).index()},
      {"show transaction isolation level", Statement(ShowParameter{}).index()},
      {"SET DATESTYLE TO 'ISO'", Statement(SetParameter{}).index()},
      {"BEGIN", Statement(Transaction{}).index()},
      {"start transaction isolation level read committed", Statement(Transaction{}).index()},
      {"commit", Statement(Transaction{}).index()},
      {"ROLLBACK", Statement(Transaction{}).index()},
      {"INSERT INTO zavro_settings (skey, sval) VALUES ('a', 'b')", Statement(Insert{}).index()},
      {"SELECT sval FROM zavro_settings WHERE skey = 'x'", Statement(Select{}).index()},
      {"SELECT ts, level FROM zavro_logs WHERE entity = 'k' AND ts BETWEEN 1 AND 2 AND level = 'e' ORDER BY ts ASC "
       "LIMIT 100",
       Statement(Select{}).index()},
      {"select * from t order by ts desc limit 0", Statement(Select{}).index()},
      {"SELECT 1", Statement(SelectValues{}).index()},
      {"SELECT pg_sleep(1)", Statement(SleepStatement{}).index()},
      {"UPDATE zavro_issues SET hits = 3, status = 'open' WHERE xid = '1f'", Statement(Update{}).index()},
      {"DELETE FROM zavro_rules WHERE xid = 'a'", Statement(Delete{}).index()},
      {"DROP TABLE IF EXISTS t", Statement(DropTable{}).index()},
  };
  // Every accepted input must give exactly one statement, so a comment-only input or one made of
  // bare semicolons still yields one EmptyStatement rather than an empty list.
  for (const Case& c : cases) {
    auto r = Parse(c.sql);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u) << c.sql;
    EXPECT_EQ(r->front().index(), c.index) << c.sql;
  }
}

// A single bad statement fails the whole input, even after a valid one ("SELECT a FROM t; SELEC").
// OR, an empty quoted identifier, a unit-less retention and fractional numbers are syntax errors.
// An over-long integer, an unknown column type and a negative retention each get their own state.
TEST(ParserTest, RefusesMalformedStatements) {
  struct Case {
    const char* sql;
    std::string_view state;
  };
  const Case cases[] = {
      {"SELEC 1", sqlstate::kSyntax},
      {"SELECT a FROM", sqlstate::kSyntax},
      {"SELECT a FROM t WHERE a = 'open", sqlstate::kSyntax},
      {"SELECT a FROM t WHERE a == 1", sqlstate::kSyntax},
      {"SELECT a FROM t LIMIT -1", "2201W"},
      {"INSERT INTO t (a) VALUES (99999999999999999999)", sqlstate::kNumericRange},
      {"INSERT INTO t (a) VALUES (1.5)", sqlstate::kSyntax},
      {"CREATE TABLE t (a FLOAT)", sqlstate::kUndefinedObject},
      {"CREATE TABLE t (a TEXT) WITH (RETENTION 5)", sqlstate::kSyntax},
      {"CREATE TABLE t (a TEXT) WITH (RETENTION -5 d)", sqlstate::kInvalidParameter},
      {"ALTER TABLE t DROP COLUMN a", sqlstate::kSyntax},
      {"/* unterminated", sqlstate::kSyntax},
      {"SELECT a FROM t; SELEC", sqlstate::kSyntax},
      {"SELECT a FROM t WHERE a = 1 OR b = 2", sqlstate::kSyntax},
      {"SELECT \"\" FROM t", sqlstate::kSyntax},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.sql);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(SqlStateOf(r.error()), c.state) << c.sql << ": " << r.error().message();
  }
}

// Unquoted identifiers fold to lower case ("T" to "t", A to "a") while the quoted "B" keeps its
// case. A doubled quote gives one quote, a backslash stays literal ("\n" stays two characters),
// and "--" inside a string is text. The smallest int64 must parse as one negative literal without
// overflowing.
TEST(ParserTest, ReadsLiteralsTheStandardWay) {
  auto r = Parse(R"(INSERT INTO T (A, "B") VALUES ('it''s \n', -9223372036854775808, NULL, '--not a comment'))");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& ins = std::get<Insert>(r->front());
  EXPECT_EQ(ins.table, "t");
  EXPECT_EQ(ins.columns, (std::vector<std::string>{"a", "B"}));
  ASSERT_EQ(ins.rows.size(), 1u);
  EXPECT_EQ(ins.rows[0][0], Literal::Text("it's \\n"));
  EXPECT_EQ(ins.rows[0][1], Literal::Int(INT64_MIN));
  EXPECT_EQ(ins.rows[0][2], Literal::Null());
  EXPECT_EQ(ins.rows[0][3], Literal::Text("--not a comment"));
}

// Statements split on ';', a trailing "--" comment is dropped, and the long unit "days" is
// accepted. where[1] is the BETWEEN because conditions keep their order and entity = 'k' comes
// first. Database names may contain hyphens.
TEST(ParserTest, SplitsStatementsAndReadsClauses) {
  auto r = Parse(
      "create table x (a text) with (retention 7 days); "
      "SELECT ts, a FROM x WHERE entity = 'k' AND ts BETWEEN 5 AND 9 ORDER BY ts DESC LIMIT 3 -- trailing");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(std::get<CreateTable>((*r)[0]).retention_days, 7);
  const auto& sel = std::get<Select>((*r)[1]);
  EXPECT_EQ(sel.columns, (std::vector<std::string>{"ts", "a"}));
  ASSERT_EQ(sel.where.size(), 2u);
  EXPECT_EQ(sel.where[1].op, CompareOp::kBetween);
  EXPECT_EQ(sel.where[1].value, Literal::Int(5));
  EXPECT_EQ(sel.where[1].high, Literal::Int(9));
  EXPECT_TRUE(sel.descending);
  EXPECT_EQ(sel.limit, 3);
  EXPECT_EQ(std::get<CreateDatabase>(Parse("CREATE DATABASE a-b-1")->front()).name, "a-b-1");
}

}  // namespace
}  // namespace ferx
