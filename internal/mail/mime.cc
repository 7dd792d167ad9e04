/*
 * Turns a rendered mail into CR LF text for an SMTP server. Build writes the headers, passing the
 * subject through EncodeSubject and the date through FormatDate. It then writes one base64 part,
 * or two parts under kBoundary, each produced by encodeBody. EncodeSubject packs the Q form of
 * whole UTF-8 sequences into encoded words and starts a new word before one would pass kMaxWord.
 * The helpers keep no state between calls.
 */
#include "internal/mail/mime.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace zavro::mail {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr size_t kBase64Line = 76;

// RFC 2047: an encoded word is at most 75 characters including its delimiters.
constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
constexpr size_t kMaxWord = 75;

bool NeedsEncoding(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Tab is let through unencoded. DEL (0x7F) and every byte of 0x80 or above force the whole
    // subject into encoded words.
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

// The Q form of one byte: a blank is "_"; printable ASCII other than "=", "?"
// and "_" stands for itself; anything else is "=XX".
std::string QByte(unsigned char c) {
  if (c == ' ') return "_";
  if (c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_') return std::string(1, static_cast<char>(c));
  return fmt::format("={:02X}", c);
}

// Length of the UTF-8 sequence starting with `lead`; a stray byte counts as one
// so malformed input is still encoded byte by byte.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  // Leads 0xF8 to 0xFF come here and count as one byte. Continuation bytes 0x80 to 0xBF fall
  // through to the last return.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

void AppendLine(std::string& out, std::string_view a, std::string_view b = {}) {
  out += a;
  out += b;
  out += kCRLF;
}

}  // namespace

std::string EncodeSubject(std::string_view subject) {
  if (!NeedsEncoding(subject)) return std::string(subject);
  // 75 - 10 - 2 leaves 63 characters of Q text per word.
  const size_t max_payload = kMaxWord - kWordStart.size() - kWordEnd.size();
  std::string out;
  std::string word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += kWordStart;
    out += word;
    out += kWordEnd;
    word.clear();
  };
  for (size_t i = 0; i < subject.size();) {
    // The min clips a sequence cut short by the end of the subject. A lone trailing 0xE2 gives n =
    // 1, not 3.
    size_t n = std::min(SequenceLength(static_cast<unsigned char>(subject[i])), subject.size() - i);
    std::string encoded;
    for (size_t k = 0; k < n; ++k) encoded += QByte(static_cast<unsigned char>(subject[i + k]));
    // A sequence moves whole to the next word and is never split. An empty word takes it anyway,
    // so the loop always advances. Example: "é" (C3 A9) becomes "=C3=A9", 6 characters; a word
    // already holding 60 characters is flushed first, because 66 > 63.
    if (!word.empty() && word.size() + encoded.size() > max_payload) flush();
    word += encoded;
    i += n;
  }
  // NeedsEncoding returned true, so the subject is non-empty and the last word holds at least one
  // character.
  flush();
  return out;
}

std::string FormatDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&when, &tm);
  // tm_gmtoff is in seconds east of UTC. -25200 gives -420 minutes, printed as "-0700".
  long offset_minutes = tm.tm_gmtoff / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, offset_minutes / 60, offset_minutes % 60);
}

std::string encodeBody(std::string_view s) {
  // The buffer holds 4 characters for every 3 input bytes, rounded up, plus the NUL that
  // EVP_EncodeBlock writes. For 5 bytes that is 4 * 2 + 1 = 9. The returned n leaves the NUL out.
  std::string encoded(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  encoded.resize(static_cast<size_t>(n));
  std::string out;
  out.reserve(encoded.size() + encoded.size() / kBase64Line * 2 + 2);
  size_t pos = 0;
  // The do-while emits at least one line, so an empty body still yields one bare CR LF.
  do {
    AppendLine(out, std::string_view(encoded).substr(pos, kBase64Line));
    pos += kBase64Line;
  } while (pos < encoded.size());
  return out;
}

std::string Build(std::string_view from, std::string_view to, std::string_view subject,
                  std::string_view text, std::string_view html) {
  return Build(from, to, subject, text, html, std::time(nullptr));
}

std::string Build(std::string_view from, std::string_view to, std::string_view subject,
                  std::string_view text, std::string_view html, std::time_t when) {
  std::string out;
  AppendLine(out, "From: ", from);
  AppendLine(out, "To: ", to);
  AppendLine(out, "Subject: ", EncodeSubject(subject));
  AppendLine(out, "Date: ", FormatDate(when));
  AppendLine(out, "MIME-Version: 1.0");
  AppendLine(out, "X-Auto-Response-Suppress: All");
  AppendLine(out, "Auto-Submitted: auto-generated");
  const std::string boundary_line = fmt::format("--{}", kBoundary);
  auto part = [&out](std::string_view type, std::string_view body) {
    AppendLine(out, "Content-Type: ", type);
    AppendLine(out, "Content-Transfer-Encoding: base64");
    AppendLine(out, "");
    out += encodeBody(body);
  };
  // Without HTML, the only part's Content-Type lands among the top headers, and no boundary is
  // written.
  if (html.empty()) {
    part("text/plain; charset=UTF-8", text);
    return out;
  }
  // The text part goes first and the HTML part last, the alternative that readers able to show it
  // prefer.
  AppendLine(out, fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"", kBoundary));
  AppendLine(out, "");
  AppendLine(out, boundary_line);
  part("text/plain; charset=UTF-8", text);
  AppendLine(out, "");
  AppendLine(out, boundary_line);
  part("text/html; charset=UTF-8", html);
  AppendLine(out, "");
  // The closing delimiter is the boundary line with "--" appended.
  AppendLine(out, boundary_line, "--");
  return out;
}

}  // namespace zavro::mail
