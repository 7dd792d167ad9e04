/*
 * Checks openBody, which takes a Content-Encoding value and raw bytes and returns a reader whose
 * ReadAll yields the decoded text. The cases separate failures at open, such as unknown or listed
 * encodings and data that does not start in the named format, from failures while reading, such as
 * truncated or trailing data. A bomb test shows that output beyond kMaxDecodedBytes makes ReadAll
 * fail.
 */
#include "internal/ingest/body.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace zavro::ingest {
namespace {

std::string compress(std::string_view text, bool gzip) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS selects the gzip wrapper; plain MAX_WBITS gives a zlib stream.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
               Z_DEFAULT_STRATEGY);
  // The buffer is at least deflateBound in size, so one Z_FINISH call completes the stream, and
  // resize then trims it to total_out.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = text.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(OpenBody, Encodings) {
  const std::string text = "{\"a\":1}\n";
  const std::string gz = compress(text, true), zl = compress(text, false);
  const struct {
    std::string encoding, body;
    // opens is whether openBody succeeds; reads is whether ReadAll on the opened body succeeds.
    bool opens, reads;
  } cases[] = {
      {"", text, true, true},
      {"identity", text, true, true},
      {"gzip", gz, true, true},
      {"GZIP", gz, true, true},
      {"gzip", gz + gz, true, true},  // two members
      {"deflate", zl, true, true},
      {"br", text, false, false},
      {"x-gzip", gz, false, false},
      {"gzip, identity", gz, false, false},
      {"gzip", text, false, false},             // not gzip at all
      {"gzip", "", false, false},
      {"deflate", gz, false, false},            // gzip is not a zlib stream
      {"deflate", "\x78", false, false},
      {"gzip", gz.substr(0, gz.size() - 6), true, false},  // cut inside the stream
      {"gzip", gz + "junk", true, false},
      {"deflate", zl.substr(0, 2) + "\xff\xff\xff", true, false},
  };
  for (const auto& c : cases) {
    auto body = openBody(c.encoding, c.body);
    ASSERT_EQ(body.ok(), c.opens) << c.encoding << " " << c.body.size();
    if (!body.ok()) continue;
    auto read = body->ReadAll();
    EXPECT_EQ(read.ok(), c.reads) << c.encoding << " " << c.body.size();
    if (read.ok() && c.reads) {
      // The only case with "gzip", a body longer than gz and a successful read is gz + gz, which
      // decodes to the text twice; gz + "junk" fails to read, so it never reaches here.
      EXPECT_EQ(*read, c.encoding == "gzip" && c.body.size() > gz.size() ? text + text : text);
    }
  }
}

TEST(OpenBody, RefusesDecompressionBombs) {
  // One byte past the limit is enough; the compressed input itself is small.
  const std::string huge(kMaxDecodedBytes + 1, 'a');
  const std::string bomb = compress(huge, true);
  auto body = openBody("gzip", bomb);
  ASSERT_TRUE(body.ok());
  EXPECT_FALSE(body->ReadAll().ok());
}

}  // namespace
}  // namespace zavro::ingest
