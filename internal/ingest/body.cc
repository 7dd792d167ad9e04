#include "internal/ingest/body.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zavro::ingest {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The fixed part of a gzip member header (RFC 1952): magic, method 8, no
// reserved flag bits; the optional fields after it are checked by
// inflateGetHeader while decompressing.
bool gzipHeaderOK(std::string_view raw) {
  if (raw.size() < 10) return false;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  return b(0) == 0x1f && b(1) == 0x8b && b(2) == 8 && (b(3) & 0xe0) == 0;
}

// RFC 1950: deflate method, window of at most 32 KiB, check bits, and no
// preset dictionary (the node has none to offer).
bool zlibHeaderOK(std::string_view raw) {
  if (raw.size() < 2) return false;
  const unsigned cmf = static_cast<unsigned char>(raw[0]);
  const unsigned flg = static_cast<unsigned char>(raw[1]);
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

base::Error readError(std::string message) { return base::Error("ingest: " + message); }

// Inflates `in` into `out`; gzip members follow one another until the input
// ends.
base::Status inflateAll(std::string_view in, bool gzip, std::string* out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return readError("inflate init");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  base::Status status;
  char buf[64 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, sizeof buf - zs.avail_out);
    if (out->size() > kMaxDecodedBytes) {
      status = readError("decoded body too large");
      break;
    }
    if (rc == Z_STREAM_END) {
      if (gzip && zs.avail_in > 0) {
        // Another member follows; its header must be valid too.
        std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
        if (!gzipHeaderOK(rest)) {
          status = readError("gzip: invalid header");
          break;
        }
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      status = readError("unexpected end of compressed body");
      break;
    }
    status = readError(zs.msg != nullptr ? zs.msg : "corrupt compressed body");
    break;
  }
  inflateEnd(&zs);
  return status;
}

}  // namespace

base::Result<Body> openBody(std::string_view contentEncoding, std::string_view raw) {
  const std::string enc = lower(contentEncoding);
  if (enc == "gzip") {
    if (!gzipHeaderOK(raw)) return base::Error("ingest: bad gzip header");
    return Body(Body::Kind::kGzip, raw);
  }
  if (enc == "deflate") {
    if (!zlibHeaderOK(raw)) return base::Error("ingest: bad zlib header");
    return Body(Body::Kind::kZlib, raw);
  }
  if (enc == "identity" || enc.empty()) return Body(Body::Kind::kIdentity, raw);
  return base::Error("unsupported content-encoding");
}

base::Result<std::string_view> Body::ReadAll() {
  if (kind_ == Kind::kIdentity) return raw_;
  decoded_.clear();
  ZAVRO_RETURN_IF_ERROR(inflateAll(raw_, kind_ == Kind::kGzip, &decoded_));
  return std::string_view(decoded_);
}

}  // namespace zavro::ingest
