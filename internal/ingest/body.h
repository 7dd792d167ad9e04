// Opening a request body by its "Content-Encoding".
//
//   auto body = openBody(req.Header("Content-Encoding"), req.body);
//   if (!body.ok()) -> 400 "bad content-encoding"   (unknown encoding, bad header)
//   auto text = body->ReadAll();
//   if (!text.ok()) -> 400 for a corrupt stream after its header
//
// "gzip" (concatenated members included) and "deflate" (a zlib stream with
// its two-byte header) are decompressed; "identity" or no header passes the
// body through. The header value is lower-cased, never trimmed or split.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::ingest {

// Decompressed bodies beyond this size are refused as a read error, so a
// small compressed body cannot exhaust the node's memory.
inline constexpr size_t kMaxDecodedBytes = 64 * 1024 * 1024;

class Body {
 public:
  enum class Kind { kIdentity, kGzip, kZlib };
  Body(Kind kind, std::string_view raw) : kind_(kind), raw_(raw) {}

  // The whole decoded body. Views point into the request's body or into this
  // object, whichever holds the text.
  base::Result<std::string_view> ReadAll();

 private:
  Kind kind_;
  std::string_view raw_;
  std::string decoded_;
};

// Checks the encoding and, for compressed bodies, their header.
base::Result<Body> openBody(std::string_view contentEncoding, std::string_view raw);

}  // namespace zavro::ingest
