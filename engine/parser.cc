/*
 * Turns SQL text into Statement values in two passes: Lex scans the whole text into tokens, then
 * Parser walks them by recursive descent with the cursor pos_. One reads the leading keyword and
 * hands off to one method per statement, which consumes tokens through the Accept and Expect
 * helpers and builds the AST node. All splits the input on ";" and requires each statement to end
 * there or at the end of input. Errors carry SQLSTATE codes through SqlError, and SqlStateOf later
 * finds them again in an error chain.
 */
#include "engine/parser.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>

#include "engine/sqlstate.h"

namespace ferx {
namespace {

using zavro::base::Error;
using zavro::base::Result;

// The limit is in bytes and applies to identifiers and database names after quotes are decoded.
constexpr size_t kMaxIdentifier = 63;

// pos and end are byte offsets, with end exclusive. DatabaseName compares them to tell "my-db"
// from "my - db".
struct Token {
  enum Kind { kEnd, kWord, kQuotedName, kString, kNumber, kPunct } kind = kEnd;
  std::string text;  // words: lower case; names and strings: decoded
  size_t pos = 0;    // offset in the statement text
  size_t end = 0;
};

Error SyntaxError(std::string message) { return SqlError(sqlstate::kSyntax, std::move(message)); }

// Splits the text into tokens. Statement boundaries are ";" tokens.
Result<std::vector<Token>> Lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      int depth = 0;
      size_t start = i;
      while (i < s.size()) {
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
      // Reaching the end with depth above zero means a comment was left open. The position is
      // reported 1-based.
      if (depth != 0) {
        return SyntaxError(fmt::format("unterminated /* comment at or near position {}", start + 1));
      }
    } else if (c == '\'' || c == '"') {
      char quote = static_cast<char>(c);
      // Single quotes make a string literal and double quotes a quoted name. end is filled in once
      // the closing quote is found.
      Token t{c == '\'' ? Token::kString : Token::kQuotedName, "", i, 0};
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == quote) {
          // A doubled quote stands for one quote character: 'it''s' decodes to it's, and the scan
          // goes on.
          if (j + 1 < s.size() && s[j + 1] == quote) {
            t.text.push_back(quote);
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        t.text.push_back(s[j++]);
      }
      if (!closed) {
        return SyntaxError(c == '\'' ? "unterminated quoted string" : "unterminated quoted identifier");
      }
      // An empty string literal is allowed, but an empty quoted name is not.
      if (t.kind == Token::kQuotedName && t.text.empty()) {
        return SyntaxError("zero-length delimited identifier");
      }
      t.end = j;
      out.push_back(std::move(t));
      i = j;
    } else if (std::isalpha(c) || c == '_' || c >= 0x80) {
      // After the first character, words may also hold digits and "$". Bytes from 0x80 up count as
      // part of a word, so UTF-8 letters stay in names.
      size_t j = i;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (!(std::isalnum(d) || d == '_' || d == '$' || d >= 0x80)) break;
        ++j;
      }
      std::string word(s.substr(i, j - i));
      // Bare words are lowered here, so keywords and unquoted names match case-insensitively,
      // while quoted names keep their case.
      for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back({Token::kWord, std::move(word), i, j});
      i = j;
    } else if (std::isdigit(c)) {
      size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      // Digits glued to a letter, "." or "_" fail. For "1.5" the error shows "1.", the digits plus
      // the first offending character.
      if (j < s.size() && (std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '.' || s[j] == '_')) {
        // Decimals and exponents are not among the engine's types; names
        // starting with a digit are not names.
        return SyntaxError(fmt::format("syntax error at or near \"{}\"", s.substr(i, j - i + 1)));
      }
      out.push_back({Token::kNumber, std::string(s.substr(i, j - i)), i, j});
      i = j;
    } else {
      // Two-character operators first.
      static constexpr std::string_view kTwo[] = {"<=", ">=", "<>", "!="};
      // Two-character operators are tried before single characters, so "<=" becomes one token
      // rather than "<" then "=".
      std::string_view rest = s.substr(i);
      bool matched = false;
      for (std::string_view op : kTwo) {
        if (rest.starts_with(op)) {
          out.push_back({Token::kPunct, std::string(op), i, i + 2});
          i += 2;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      // Any character outside these and the operators above ends lexing with a syntax error, for
      // example "%" or "[".
      static constexpr std::string_view kOne = "(),;=*<>-+.";
      if (kOne.find(static_cast<char>(c)) == std::string_view::npos) {
        return SyntaxError(fmt::format("syntax error at or near \"{}\"", static_cast<char>(c)));
      }
      out.push_back({Token::kPunct, std::string(1, static_cast<char>(c)), i, i + 1});
      ++i;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  // Always returns at least one statement: "" or ";;" give a single EmptyStatement, and empty
  // statements between semicolons are skipped.
  Result<std::vector<Statement>> All() {
    std::vector<Statement> out;
    while (true) {
      while (IsPunct(";")) ++pos_;
      if (AtEnd()) break;
      auto st = One();
      if (!st.ok()) return st.error();
      out.push_back(std::move(*st));
      // After a statement only ";" or the end may follow, so "SELECT 1 2" fails at "2".
      if (!AtEnd() && !IsPunct(";")) return Unexpected();
    }
    if (out.empty()) out.push_back(EmptyStatement{});
    return out;
  }

 private:
  const Token& Peek(size_t ahead = 0) const {
    // Past the end, a default Token of kind kEnd is returned, so lookahead never reads outside
    // toks_.
    static const Token kEnd;
    return pos_ + ahead < toks_.size() ? toks_[pos_ + ahead] : kEnd;
  }
  bool AtEnd() const { return pos_ >= toks_.size(); }
  bool IsWord(std::string_view w, size_t ahead = 0) const {
    return Peek(ahead).kind == Token::kWord && Peek(ahead).text == w;
  }
  bool IsPunct(std::string_view p) const { return Peek().kind == Token::kPunct && Peek().text == p; }
  bool AcceptWord(std::string_view w) {
    if (!IsWord(w)) return false;
    ++pos_;
    return true;
  }
  bool AcceptPunct(std::string_view p) {
    if (!IsPunct(p)) return false;
    ++pos_;
    return true;
  }

  Error Unexpected() const {
    // At the end of input or at a ";", the message says end of input instead of naming a token.
    if (AtEnd() || IsPunct(";")) return SyntaxError("syntax error at end of input");
    const Token& t = Peek();
    // String tokens are shown in single quotes, as they were written. Other tokens show their
    // lowered or decoded text.
    std::string shown = t.kind == Token::kString ? "'" + t.text + "'" : t.text;
    return SyntaxError(fmt::format("syntax error at or near \"{}\"", shown));
  }

  zavro::base::Status ExpectWord(std::string_view w) {
    if (!AcceptWord(w)) return Unexpected();
    return {};
  }
  zavro::base::Status ExpectPunct(std::string_view p) {
    if (!AcceptPunct(p)) return Unexpected();
    return {};
  }

  // Words that cannot be bare names because a clause would be ambiguous.
  static bool Reserved(std::string_view w) {
    // Quoted names bypass this list, so "select" in double quotes is a usable name.
    static constexpr std::string_view kReserved[] = {
        "select", "from", "where", "and", "or", "not", "order", "by", "limit", "insert", "into",
        "values", "update", "set", "delete", "create", "table", "with", "alter", "add", "between",
        "is", "null", "asc", "desc", "drop"};
    for (std::string_view r : kReserved)
      if (r == w) return true;
    return false;
  }

  Result<std::string> Name() {
    const Token& t = Peek();
    if (t.kind == Token::kQuotedName || (t.kind == Token::kWord && !Reserved(t.text))) {
      // The limit is checked on the decoded text, so a doubled quote counts once.
      if (t.text.size() > kMaxIdentifier) {
        return SqlError(sqlstate::kInvalidName,
                        fmt::format("identifier \"{}\" is longer than {} bytes", t.text, kMaxIdentifier));
      }
      ++pos_;
      return t.text;
    }
    return Unexpected();
  }

  // A database name may hold "-" (my-db): adjacent words, numbers and dashes
  // with no blank between them make one name.
  Result<std::string> DatabaseName() {
    // Quoted database names go through Name and are taken as written, dashes included.
    if (Peek().kind == Token::kQuotedName) return Name();
    if (Peek().kind != Token::kWord) return Unexpected();
    std::string name = Peek().text;
    size_t end = Peek().end;
    ++pos_;
    // A dash joins only when it starts exactly where the previous token ended and the next word or
    // number starts right after it. So "db-2" gives db-2, while "db - 2" stops at db and leaves
    // "-" for the caller.
    while (IsPunct("-") && Peek().pos == end &&
           (Peek(1).kind == Token::kWord || Peek(1).kind == Token::kNumber) && Peek(1).pos == end + 1) {
      name += "-" + Peek(1).text;
      end = Peek(1).end;
      pos_ += 2;
    }
    // The limit applies to the joined name and is checked once at the end.
    if (name.size() > kMaxIdentifier) {
      return SqlError(sqlstate::kInvalidName,
                      fmt::format("identifier \"{}\" is longer than {} bytes", name, kMaxIdentifier));
    }
    return name;
  }

  Result<int64_t> Integer() {
    // The sign is a separate token, so "- 5" with a blank is still read as -5.
    bool negative = AcceptPunct("-");
    if (!negative) AcceptPunct("+");
    if (Peek().kind != Token::kNumber) return Unexpected();
    const std::string& digits = Peek().text;
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // only after "-". from_chars rejects values too large for uint64_t by itself.
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ec != std::errc() || p != digits.data() + digits.size() || magnitude > limit) {
      return SqlError(sqlstate::kNumericRange, fmt::format("value \"{}{}\" is out of range for type bigint",
                                                           negative ? "-" : "", digits));
    }
    ++pos_;
    // The magnitude 2^63 cannot be negated as an int64_t, so it maps straight to the minimum.
    if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                          : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
  }

  Result<Literal> Value() {
    const Token& t = Peek();
    if (t.kind == Token::kString) {
      ++pos_;
      return Literal::Text(t.text);
    }
    if (t.kind == Token::kWord && t.text == "null") {
      ++pos_;
      return Literal::Null();
    }
    // Literals are strings, NULL, or integers with an optional sign.
    if (t.kind == Token::kNumber || (t.kind == Token::kPunct && (t.text == "-" || t.text == "+"))) {
      auto n = Integer();
      if (!n.ok()) return n.error();
      return Literal::Int(*n);
    }
    return Unexpected();
  }

  Result<ColumnType> Type() {
    if (Peek().kind != Token::kWord) return Unexpected();
    std::string t = Peek().text;
    // The type word is consumed even when it is unknown, so the error can name it.
    ++pos_;
    if (t == "text" || t == "varchar") return ColumnType::kText;
    if (t == "int" || t == "integer" || t == "bigint" || t == "int8") return ColumnType::kInt;
    return SqlError(sqlstate::kUndefinedObject,
                    fmt::format("type \"{}\" does not exist (the engine has TEXT and INT)", t));
  }

  Result<ColumnDef> Column() {
    auto name = Name();
    if (!name.ok()) return name.error();
    auto type = Type();
    if (!type.ok()) return type.error();
    return ColumnDef{*name, *type};
  }

  Result<int64_t> RetentionDays() {
    ZAVRO_RETURN_IF_ERROR(ExpectWord("retention"));
    auto n = Integer();
    if (!n.ok()) return n.error();
    // The unit word is required: "retention 30 days", "30 day" and "30 d" are all accepted.
    if (!(AcceptWord("d") || AcceptWord("day") || AcceptWord("days"))) return Unexpected();
    // Zero is allowed. The range 0 to 1000000 is checked after the unit, so a bad unit reports a
    // syntax error first.
    if (*n < 0 || *n > 1000000) {
      return SqlError(sqlstate::kInvalidParameter, fmt::format("retention of {} days is out of range", *n));
    }
    return *n;
  }

  Result<Statement> One() {
    if (AcceptWord("create")) return Create();
    if (AcceptWord("drop")) return Drop();
    if (AcceptWord("alter")) return Alter();
    if (AcceptWord("show")) return Show();
    if (AcceptWord("insert")) return InsertStatement();
    if (AcceptWord("select")) return SelectStatement();
    if (AcceptWord("update")) return UpdateStatement();
    if (AcceptWord("delete")) return DeleteStatement();
    if (AcceptWord("begin") || AcceptWord("start")) {
      // The accepted word is read back from the previous token. START must be followed by
      // TRANSACTION, while BEGIN may stand alone.
      if (toks_[pos_ - 1].text == "start") ZAVRO_RETURN_IF_ERROR(ExpectWord("transaction"));
      // Isolation levels and other modes after BEGIN are skipped up to ";" and have no effect.
      SkipTransactionModes();
      return Statement(Transaction{Transaction::kBegin});
    }
    if (AcceptWord("commit") || AcceptWord("end")) {
      AcceptWord("work") || AcceptWord("transaction");
      return Statement(Transaction{Transaction::kCommit});
    }
    if (AcceptWord("rollback") || AcceptWord("abort")) {
      AcceptWord("work") || AcceptWord("transaction");
      return Statement(Transaction{Transaction::kRollback});
    }
    if (AcceptWord("set") || AcceptWord("reset")) {
      // Session settings that clients send at start are accepted and ignored.
      while (!AtEnd() && !IsPunct(";")) ++pos_;
      // Every token up to ";" is dropped, so any SET or RESET parses, and the result carries no
      // name or value.
      return Statement(SetParameter{});
    }
    return Unexpected();
  }

  void SkipTransactionModes() {
    while (!AtEnd() && !IsPunct(";")) ++pos_;
  }

  Result<Statement> Create() {
    if (AcceptWord("database")) {
      auto name = DatabaseName();
      if (!name.ok()) return name.error();
      return Statement(CreateDatabase{*name});
    }
    CreateTable ct;
    // CREATE ROWS TABLE sets rows. Without ROWS the table is a time series, the two kinds SHOW
    // TABLES reports.
    if (AcceptWord("rows")) ct.rows = true;
    ZAVRO_RETURN_IF_ERROR(ExpectWord("table"));
    // IF NOT EXISTS is matched with three words of lookahead before any of them is consumed.
    if (IsWord("if") && IsWord("not", 1) && IsWord("exists", 2)) {
      pos_ += 3;
      ct.if_not_exists = true;
    }
    auto name = Name();
    if (!name.ok()) return name.error();
    ct.name = *name;
    ZAVRO_RETURN_IF_ERROR(ExpectPunct("("));
    do {
      auto col = Column();
      if (!col.ok()) return col.error();
      ct.columns.push_back(std::move(*col));
    } while (AcceptPunct(","));
    ZAVRO_RETURN_IF_ERROR(ExpectPunct(")"));
    // WITH (RETENTION n DAYS) is read only for time series tables. After a rows table, WITH is
    // left in place and All reports it as unexpected.
    if (!ct.rows && AcceptWord("with")) {
      ZAVRO_RETURN_IF_ERROR(ExpectPunct("("));
      auto days = RetentionDays();
      if (!days.ok()) return days.error();
      ct.retention_days = *days;
      ZAVRO_RETURN_IF_ERROR(ExpectPunct(")"));
    }
    return Statement(std::move(ct));
  }

  Result<Statement> Drop() {
    ZAVRO_RETURN_IF_ERROR(ExpectWord("table"));
    DropTable d;
    if (IsWord("if") && IsWord("exists", 1)) {
      pos_ += 2;
      d.if_exists = true;
    }
    auto name = Name();
    if (!name.ok()) return name.error();
    d.name = *name;
    return Statement(std::move(d));
  }

  Result<Statement> Alter() {
    ZAVRO_RETURN_IF_ERROR(ExpectWord("table"));
    auto table = Name();
    if (!table.ok()) return table.error();
    if (AcceptWord("add")) {
      // COLUMN is optional: ALTER TABLE t ADD x INT and ALTER TABLE t ADD COLUMN x INT parse the
      // same.
      AcceptWord("column");
      auto col = Column();
      if (!col.ok()) return col.error();
      return Statement(AddColumn{*table, std::move(*col)});
    }
    if (AcceptWord("set")) {
      auto days = RetentionDays();
      if (!days.ok()) return days.error();
      return Statement(SetRetention{*table, *days});
    }
    return Unexpected();
  }

  Result<Statement> Show() {
    if (AcceptWord("tables")) return Statement(ShowTables{});
    // A quoted name keeps its case here, while bare words are already lower case.
    if (Peek().kind != Token::kWord && Peek().kind != Token::kQuotedName) return Unexpected();
    std::string name = Peek().text;
    ++pos_;
    // "SHOW TRANSACTION ISOLATION LEVEL" and similar multi-word names.
    while (Peek().kind == Token::kWord) name += " " + toks_[pos_++].text;
    // Every following bare word is joined with a single space, so SHOW TRANSACTION ISOLATION LEVEL
    // gives "transaction isolation level".
    return Statement(ShowParameter{name});
  }

  Result<std::vector<std::string>> NameList() {
    std::vector<std::string> names;
    ZAVRO_RETURN_IF_ERROR(ExpectPunct("("));
    do {
      auto n = Name();
      if (!n.ok()) return n.error();
      names.push_back(std::move(*n));
    } while (AcceptPunct(","));
    ZAVRO_RETURN_IF_ERROR(ExpectPunct(")"));
    return names;
  }

  Result<Statement> InsertStatement() {
    ZAVRO_RETURN_IF_ERROR(ExpectWord("into"));
    Insert ins;
    auto table = Name();
    if (!table.ok()) return table.error();
    ins.table = *table;
    // The column list is optional; without it ins.columns stays empty.
    if (IsPunct("(")) {
      auto cols = NameList();
      if (!cols.ok()) return cols.error();
      ins.columns = std::move(*cols);
    }
    ZAVRO_RETURN_IF_ERROR(ExpectWord("values"));
    // Several parenthesised rows may follow VALUES, separated by commas. Row lengths are not
    // compared here.
    do {
      ZAVRO_RETURN_IF_ERROR(ExpectPunct("("));
      std::vector<Literal> row;
      do {
        auto v = Value();
        if (!v.ok()) return v.error();
        row.push_back(std::move(*v));
      } while (AcceptPunct(","));
      ZAVRO_RETURN_IF_ERROR(ExpectPunct(")"));
      ins.rows.push_back(std::move(row));
    } while (AcceptPunct(","));
    return Statement(std::move(ins));
  }

  Result<std::vector<Condition>> Where() {
    std::vector<Condition> conds;
    // No WHERE gives an empty list. Conditions can only be joined by AND.
    if (!AcceptWord("where")) return conds;
    do {
      Condition c;
      auto col = Name();
      if (!col.ok()) return col.error();
      c.column = *col;
      if (AcceptWord("between")) {
        c.op = CompareOp::kBetween;
        auto lo = Value();
        if (!lo.ok()) return lo.error();
        // The AND inside BETWEEN is consumed here, so "x BETWEEN 1 AND 5 AND y = 2" yields two
        // conditions, not three.
        ZAVRO_RETURN_IF_ERROR(ExpectWord("and"));
        auto hi = Value();
        if (!hi.ok()) return hi.error();
        c.value = std::move(*lo);
        c.high = std::move(*hi);
      } else if (AcceptWord("is")) {
        // IS NULL and IS NOT NULL take no value, so c.value stays at its default.
        c.op = AcceptWord("not") ? CompareOp::kIsNotNull : CompareOp::kIsNull;
        ZAVRO_RETURN_IF_ERROR(ExpectWord("null"));
      } else {
        // Matching is on whole token text, so the lexer's two-character tokens match without any
        // ordering in this table.
        static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
            {"=", CompareOp::kEq}, {"<>", CompareOp::kNe}, {"!=", CompareOp::kNe}, {"<", CompareOp::kLt},
            {"<=", CompareOp::kLe}, {">", CompareOp::kGt},  {">=", CompareOp::kGe}};
        bool found = false;
        for (auto [text, op] : kOps) {
          if (AcceptPunct(text)) {
            c.op = op;
            found = true;
            break;
          }
        }
        if (!found) return Unexpected();
        auto v = Value();
        if (!v.ok()) return v.error();
        c.value = std::move(*v);
      }
      conds.push_back(std::move(c));
    } while (AcceptWord("and"));
    return conds;
  }

  Result<Statement> SelectStatement() {
    std::vector<std::string> columns;
    // pg_sleep(n) is recognised before any column list. The argument is whole seconds, so
    // pg_sleep(2) becomes 2000 milliseconds.
    if (IsWord("pg_sleep") && Peek(1).kind == Token::kPunct && Peek(1).text == "(") {
      pos_ += 2;
      auto n = Integer();
      if (!n.ok()) return n.error();
      ZAVRO_RETURN_IF_ERROR(ExpectPunct(")"));
      // Capping at one day also keeps n * 1000 well inside int64_t.
      if (*n < 0 || *n > 86400) return SqlError(sqlstate::kInvalidParameter, "pg_sleep takes 0 to 86400 seconds");
      return Statement(SleepStatement{*n * 1000});
    }
    // SELECT * leaves columns empty; a named list fills it.
    if (!AcceptPunct("*")) {
      // SELECT of literals only ("SELECT 1") is answered without a table.
      if (Peek().kind == Token::kNumber || Peek().kind == Token::kString || IsPunct("-") || IsWord("null")) {
        // A leading number, string, "-" or NULL selects the literal form. It needs no FROM and
        // returns right after the values.
        SelectValues sv;
        do {
          auto v = Value();
          if (!v.ok()) return v.error();
          sv.values.push_back(std::move(*v));
        } while (AcceptPunct(","));
        return Statement(std::move(sv));
      }
      do {
        auto n = Name();
        if (!n.ok()) return n.error();
        columns.push_back(std::move(*n));
      } while (AcceptPunct(","));
    }
    ZAVRO_RETURN_IF_ERROR(ExpectWord("from"));
    Select sel;
    sel.columns = std::move(columns);
    auto table = Name();
    if (!table.ok()) return table.error();
    sel.table = *table;
    auto where = Where();
    if (!where.ok()) return where.error();
    sel.where = std::move(*where);
    if (AcceptWord("order")) {
      ZAVRO_RETURN_IF_ERROR(ExpectWord("by"));
      auto col = Name();
      if (!col.ok()) return col.error();
      sel.order_by = *col;
      if (AcceptWord("desc")) {
        sel.descending = true;
      } else {
        AcceptWord("asc");
      }
    }
    if (AcceptWord("limit")) {
      // LIMIT ALL leaves sel.limit unset. Nothing can follow LIMIT, so returning here skips
      // nothing.
      if (AcceptWord("all")) return Statement(std::move(sel));
      auto n = Integer();
      if (!n.ok()) return n.error();
      // Zero is accepted; only negative counts fail, with SQLSTATE 2201W.
      if (*n < 0) return SqlError("2201W", "LIMIT must not be negative");
      sel.limit = *n;
    }
    return Statement(std::move(sel));
  }

  Result<Statement> UpdateStatement() {
    Update up;
    auto table = Name();
    if (!table.ok()) return table.error();
    up.table = *table;
    ZAVRO_RETURN_IF_ERROR(ExpectWord("set"));
    do {
      auto col = Name();
      if (!col.ok()) return col.error();
      ZAVRO_RETURN_IF_ERROR(ExpectPunct("="));
      auto v = Value();
      if (!v.ok()) return v.error();
      // Assignments keep their written order, and a column named twice is kept twice.
      up.set.emplace_back(std::move(*col), std::move(*v));
    } while (AcceptPunct(","));
    auto where = Where();
    if (!where.ok()) return where.error();
    up.where = std::move(*where);
    return Statement(std::move(up));
  }

  Result<Statement> DeleteStatement() {
    ZAVRO_RETURN_IF_ERROR(ExpectWord("from"));
    Delete del;
    auto table = Name();
    if (!table.ok()) return table.error();
    del.table = *table;
    auto where = Where();
    if (!where.ok()) return where.error();
    del.where = std::move(*where);
    return Statement(std::move(del));
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
};

}  // namespace

// Any type other than kText is named bigint.
const char* ColumnTypeName(ColumnType t) { return t == ColumnType::kText ? "text" : "bigint"; }

Result<std::vector<Statement>> Parse(std::string_view sql) {
  // The whole text is lexed first, so a lexing error anywhere fails the call and no statement is
  // returned.
  auto tokens = Lex(sql);
  if (!tokens.ok()) return tokens.error();
  return Parser(std::move(*tokens)).All();
}

std::string SqlStateOf(const zavro::base::Error& err) {
  // Walks the error and its causes, outermost first, and returns the first engine error's
  // 5-character detail as the SQLSTATE.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == zavro::base::Code::kEngine && e->detail().size() == 5) return e->detail();
  }
  // Without such a detail, a canceled error maps to kCanceled and everything else to kInternal.
  if (err.Is(zavro::base::Code::kCanceled)) return std::string(sqlstate::kCanceled);
  return std::string(sqlstate::kInternal);
}

}  // namespace ferx
