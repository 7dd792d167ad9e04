/*
 * Checks that the text is valid UTF-8, then parses exactly one RFC 5322 mailbox with a
 * recursive-descent Parser over a string_view and a cursor. Mailbox first tries a bare addr-spec.
 * If that fails, it resets the cursor and reads an optional phrase followed by an angle-addr, with
 * SkipCFWS passing over blanks and comments around each part. Each step returns a Result that
 * carries an error on failure. ParseAddress also refuses any text left after the mailbox, and
 * HasControlChar is a separate byte scan.
 */
#include "internal/mail/address.h"

#include <cstring>
#include <vector>

namespace zavro::mail {
namespace {

using base::Code;
using base::Error;
using base::Result;

Error Invalid(const char* what) { return Error(std::string("mail: ") + what, Code::kInvalidArgument); }

// Decodes each multi-byte sequence. It refuses stray continuation bytes, truncated sequences,
// overlong forms (a value below the minimum for its length), surrogates, and values above
// U+10FFFF. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so it
// passes.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// atext of RFC 5322, plus any non-ASCII byte (internationalised addresses,
// RFC 6532); the whole input has been checked to be UTF-8 beforehand.
bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool IsVchar(unsigned char c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; }
bool IsWSP(unsigned char c) { return c == ' ' || c == '\t'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Address> Mailbox() {
    if (auto st = SkipCFWS(); !st.ok()) return st.error();
    if (Empty()) return Invalid("no address");

    // A bare address is the stricter form, so it is tried first; "Name <a@b>"
    // fails it at the blank and is read again as a name-addr.
    size_t start = pos_;
    Result<std::string> bare = BareAddress();
    if (bare.ok()) {
      Address a{{}, std::move(*bare)};
      // "a@b (Ada)": the trailing comment names the mailbox.
      SkipWSP();
      if (Peek() == '(') {
        Result<std::string> comment = Comment();
        if (!comment.ok()) return comment.error();
        a.Name = std::move(*comment);
      }
      return a;
    }
    // The failed attempt may have moved the cursor, so it is restored before the name-addr is
    // read.
    pos_ = start;

    Address a;
    if (Peek() != '<') {
      Result<std::string> phrase = Phrase();
      if (!phrase.ok()) return phrase.error();
      a.Name = std::move(*phrase);
    }
    if (auto st = SkipCFWS(); !st.ok()) return st.error();
    if (!Consume('<')) return Invalid("no angle-addr");
    Result<std::string> inner = BareAddress();
    if (!inner.ok()) return inner.error();
    if (auto st = SkipCFWS(); !st.ok()) return st.error();
    if (!Consume('>')) return Invalid("unclosed angle-addr");
    a.Email = std::move(*inner);
    return a;
  }

  base::Status SkipCFWS() {
    for (;;) {
      SkipWSP();
      if (Peek() != '(') return base::OkStatus();
      Result<std::string> comment = Comment();
      if (!comment.ok()) return comment.error();
    }
  }

  bool Empty() const { return pos_ >= s_.size(); }

 private:
  unsigned char Peek() const { return Empty() ? 0 : static_cast<unsigned char>(s_[pos_]); }
  bool Consume(char c) {
    if (Peek() != static_cast<unsigned char>(c) || Empty()) return false;
    ++pos_;
    return true;
  }
  void SkipWSP() {
    while (!Empty() && IsWSP(Peek())) ++pos_;
  }

  // local-part "@" domain, blanks and comments allowed around the parts.
  Result<std::string> BareAddress() {
    if (auto st = SkipCFWS(); !st.ok()) return st.error();
    std::string local;
    if (Peek() == '"') {
      size_t start = pos_;
      Result<std::string> quoted = QuotedString();
      if (!quoted.ok()) return quoted.error();
      // An empty quoted local part is refused. Otherwise the local part is the raw quoted text as
      // written, quotes and backslashes included, not the unescaped content.
      if (quoted->empty()) return Invalid("empty quoted-string in address");
      local = std::string(s_.substr(start, pos_ - start));
    } else {
      Result<std::string> atom = DotAtom();
      if (!atom.ok()) return atom.error();
      local = std::move(*atom);
    }
    if (!Consume('@')) return Invalid("missing @ in address");
    if (auto st = SkipCFWS(); !st.ok()) return st.error();
    // Checked here so that a text ending at '@' gets a clearer message than DotAtom's "invalid
    // string".
    if (Empty()) return Invalid("no domain in address");
    std::string domain;
    if (Peek() == '[') {
      Result<std::string> literal = DomainLiteral();
      if (!literal.ok()) return literal.error();
      domain = std::move(*literal);
    } else {
      Result<std::string> atom = DotAtom();
      if (!atom.ok()) return atom.error();
      domain = std::move(*atom);
    }
    return local + "@" + domain;
  }

  // Runs of atext separated by single dots; `permissive` (display names only)
  // also takes stray dots, as many mailers write "J. Smith" unquoted.
  Result<std::string> DotAtom(bool permissive = false) {
    size_t start = pos_;
    while (!Empty() && (IsAtext(Peek()) || Peek() == '.')) ++pos_;
    std::string_view atom = s_.substr(start, pos_ - start);
    if (atom.empty()) return Invalid("invalid string");
    if (!permissive && (atom.front() == '.' || atom.back() == '.' ||
                        atom.find("..") != std::string_view::npos)) {
      return Invalid("misplaced dot in atom");
    }
    return std::string(atom);
  }

  // Returns the content without the quotes and with quoted pairs resolved.
  Result<std::string> QuotedString() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (Empty()) return Invalid("unclosed quoted-string");
      unsigned char c = Peek();
      ++pos_;
      if (c == '"') return out;
      if (c == '\\') {
        // A backslash must be followed by a visible character or a blank. That character is kept
        // without the backslash, so a backslash before a quote yields a bare quote.
        if (Empty() || !(IsVchar(Peek()) || IsWSP(Peek()))) return Invalid("bad quoted-pair in quoted-string");
        out += s_[pos_++];
      } else if (IsVchar(c) || IsWSP(c)) {
        out += static_cast<char>(c);
      } else {
        return Invalid("bad character in quoted-string");
      }
    }
  }

  // "[" dtext "]", kept with its brackets: an address literal such as [192.0.2.1].
  Result<std::string> DomainLiteral() {
    size_t start = pos_++;
    for (;;) {
      if (Empty()) return Invalid("unclosed domain-literal");
      unsigned char c = Peek();
      ++pos_;
      if (c == ']') break;
      if (c == '[' || c == '\\' || !IsVchar(c)) return Invalid("bad character in domain-literal");
    }
    // Only the two brackets were read, that is, the text was "[]".
    if (pos_ - start == 2) return Invalid("empty domain-literal");
    return std::string(s_.substr(start, pos_ - start));
  }

  // Text of a comment, which may nest; quoted pairs are resolved.
  Result<std::string> Comment() {
    ++pos_;  // opening parenthesis
    std::string out;
    int depth = 1;
    for (;;) {
      if (Empty()) return Invalid("unclosed comment");
      unsigned char c = Peek();
      ++pos_;
      // Nested parentheses are counted and kept in the text, so "(a (b))" yields "a (b)". Only the
      // outermost ')' ends the comment.
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return out;
      } else if (c == '\\') {
        if (Empty() || !(IsVchar(Peek()) || IsWSP(Peek()))) return Invalid("bad quoted-pair in comment");
        c = Peek();
        ++pos_;
      } else if (!IsVchar(c) && !IsWSP(c)) {
        return Invalid("bad character in comment");
      }
      out += static_cast<char>(c);
    }
  }

  // Words (atoms or quoted strings) up to the angle-addr, joined by one blank.
  Result<std::string> Phrase() {
    std::vector<std::string> words;
    for (;;) {
      if (auto st = SkipCFWS(); !st.ok()) return st.error();
      if (Empty()) break;
      // Display-name atoms use the permissive form, so "J. Smith" is read as the words "J." and
      // "Smith" and joined back as "J. Smith".
      Result<std::string> word = Peek() == '"' ? QuotedString() : DotAtom(/*permissive=*/true);
      if (!word.ok()) {
        // If a word fails after at least one word was read, the phrase simply ends there, as when
        // '<' starts the angle-addr. A failure on the first word is wrapped and returned.
        if (words.empty()) return Error::Wrap("mail: missing word in phrase", word.error());
        break;
      }
      words.push_back(std::move(*word));
    }
    if (words.empty()) return Invalid("missing word in phrase");
    std::string out;
    for (const std::string& w : words) {
      if (!out.empty()) out += ' ';
      out += w;
    }
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  // UTF-8 is checked up front so that the parser can accept every byte from 0x80 as atext or
  // vchar.
  if (!ValidUTF8(text)) return Invalid("invalid UTF-8 in address");
  Parser p(text);
  Result<Address> a = p.Mailbox();
  if (!a.ok()) return a.error();
  if (auto st = p.SkipCFWS(); !st.ok()) return st.error();
  // Anything left after the mailbox and its trailing comments is refused, such as a second address
  // after a comma.
  if (!p.Empty()) return Invalid("expected single address");
  return a;
}

bool HasControlChar(std::string_view text) {
  for (unsigned char c : text) {
    // A tab counts as a control character here, although the parser accepts tabs as blanks.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace zavro::mail
