/*
 * Tests the mail builder. encodeBody base64-encodes a body in CR LF lines, and EncodeSubject
 * leaves plain ASCII subjects alone and writes any other subject as UTF-8 Q encoded words.
 * FormatDate prints a header date in the local zone, and Build assembles the headers and parts.
 * WithTZ switches the process time zone around a test body so dates are predictable, and SplitCRLF
 * lets line lengths be checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "internal/mail/mime.h"

namespace zavro::mail {
namespace {

// Splits at each CR LF. Text left without a final CR LF is kept with a <no CRLF> marker, so a
// missing terminator shows up as a wrong length.
std::vector<std::string> SplitCRLF(const std::string& s) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(s.substr(pos) + "<no CRLF>");
      break;
    }
    lines.push_back(s.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// Runs the body with TZ set to `tz`, restoring the previous zone afterwards.
template <typename F>
void WithTZ(const char* tz, F body) {
  const char* old = std::getenv("TZ");
  // The old value is copied first because setenv may replace the string getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // tzset makes the C library reread TZ before the body formats a date.
  tzset();
  body();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(EncodeBody, LineLengths) {
  struct Case {
    size_t bytes;
    std::vector<size_t> lines;
  };
  const Case cases[] = {
      {0, {0}},          // an empty body is a single CR LF
      {1, {4}},
      {57, {76}},        // exactly one full line
      {114, {76, 76}},   // 152 characters: two full lines, no empty third
      {115, {76, 76, 4}},
  };
  for (const Case& c : cases) {
    // Base64 turns 3 bytes into 4 characters with lines of 76 characters, which is 57 input bytes.
    // 1 byte pads to 4 characters, and 114 bytes give 152 characters, exactly two lines. 115 bytes
    // give 39 groups, 156 characters, split as 76, 76 and 4.
    std::string encoded = encodeBody(std::string(c.bytes, 'x'));
    ASSERT_GE(encoded.size(), 2u);
    // Every output, the empty one included, ends in CR LF.
    EXPECT_EQ(encoded.substr(encoded.size() - 2), "\r\n") << c.bytes;
    std::vector<size_t> lengths;
    for (const std::string& line : SplitCRLF(encoded)) lengths.push_back(line.size());
    EXPECT_EQ(lengths, c.lines) << c.bytes;
  }
  EXPECT_EQ(encodeBody("\xC2\xB7 ok?>"), "wrcgb2s/Pg==\r\n");  // standard alphabet, padded
}

TEST(EncodeSubject, Table) {
  struct Case {
    std::string subject;
    std::string want;
  };
  const Case cases[] = {
      {"New issue in web", "New issue in web"},
      {"tab\tkept = ?_", "tab\tkept = ?_"},
      {"zavro \xC2\xB7 test", "=?utf-8?q?zavro_=C2=B7_test?="},
      {"a \xE2\x80\x94 b", "=?utf-8?q?a_=E2=80=94_b?="},
      {"=?_ \xC3\xA9", "=?utf-8?q?=3D=3F=5F_=C3=A9?="},
      // A line break cannot start a new header: it is encoded like any control.
      {"hi\r\nBcc: x@y", "=?utf-8?q?hi=0D=0ABcc:_x@y?="},
  };
  // Printable ASCII and tabs pass through unchanged, even =?_. Any other byte turns the whole
  // subject into one utf-8 q encoded word, where spaces become _, and =, ?, _ and every non-ASCII
  // or control byte become =XX.
  for (const Case& c : cases) EXPECT_EQ(EncodeSubject(c.subject), c.want) << c.subject;
}

TEST(EncodeSubject, LongSubjectSplitsBetweenCharacters) {
  std::string subject;
  // With each é taking six payload characters, the 40 of them need 240 in all.
  for (int i = 0; i < 40; ++i) subject += "\xC3\xA9";  // é, "=C3=A9" once encoded
  std::string encoded = EncodeSubject(subject);
  size_t words = 0;
  std::string payloads;
  size_t pos = 0;
  for (;;) {
    size_t end = encoded.find(' ', pos);
    std::string word = encoded.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    ++words;
    // An encoded word may be at most 75 characters. Its 12 wrapper characters leave 63 for
    // payload, room for ten é, so this subject needs several words.
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_EQ(word.rfind("=?utf-8?q?", 0), 0u) << word;
    ASSERT_EQ(word.substr(word.size() - 2), "?=");
    std::string payload = word.substr(10, word.size() - 12);
    // A payload length that is a multiple of 6 means no é was split between two words.
    EXPECT_EQ(payload.size() % 6, 0u) << "character split in " << word;
    payloads += payload;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  EXPECT_GT(words, 1u);
  // Joined together, the payloads give back all 40 characters.
  EXPECT_EQ(payloads.size(), 40u * 6);
}

TEST(FormatDate, ZoneOffsets) {
  struct Case {
    const char* tz;
    std::time_t when;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"XYZ-2", 1700000000, "Wed, 15 Nov 2023 00:13:20 +0200"},
      {"ABC+3:30", 1700000000, "Tue, 14 Nov 2023 18:43:20 -0330"},
  };
  for (const Case& c : cases) {
    WithTZ(c.tz, [&] { EXPECT_EQ(FormatDate(c.when), c.want) << c.tz; });
  }
}

TEST(Build, MultipartLayout) {
  WithTZ("UTC0", [] {
    // With both text and html, the mail is multipart/alternative with the text part first, and
    // running under UTC0 fixes the Date header.
    std::string mail = Build("zavro <noreply@x.test>", "ada@x.test", "Hi", "text", "<p>html</p>", 0);
    EXPECT_EQ(mail,
              "From: zavro <noreply@x.test>\r\n"
              "To: ada@x.test\r\n"
              "Subject: Hi\r\n"
              "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
              "MIME-Version: 1.0\r\n"
              "X-Auto-Response-Suppress: All\r\n"
              "Auto-Submitted: auto-generated\r\n"
              "Content-Type: multipart/alternative; boundary=\"zavro-alt-1\"\r\n"
              "\r\n"
              "--zavro-alt-1\r\n"
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "\r\n" +
                  encodeBody("text") +
                  "\r\n"
                  "--zavro-alt-1\r\n"
                  "Content-Type: text/html; charset=UTF-8\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  "\r\n" +
                  encodeBody("<p>html</p>") +
                  "\r\n"
                  "--zavro-alt-1--\r\n");
  });
}

// No zone is set here, since neither the Date line nor anything checked below depends on it.
TEST(Build, TextOnly) {
  std::string mail = Build("a@x.test", "b@x.test", "Caf\xC3\xA9", "", "", 0);
  // With no html, the mail has a single text/plain part, and the UTF-8 subject is Q encoded.
  EXPECT_NE(mail.find("Subject: =?utf-8?q?Caf=C3=A9?=\r\n"), std::string::npos);
  EXPECT_EQ(mail.find("multipart"), std::string::npos);
  const std::string tail =
      "Auto-Submitted: auto-generated\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "\r\n";  // the empty text's single CR LF, and nothing after it
  ASSERT_GE(mail.size(), tail.size());
  EXPECT_EQ(mail.substr(mail.size() - tail.size()), tail);
}

}  // namespace
}  // namespace zavro::mail
