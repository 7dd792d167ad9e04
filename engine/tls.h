// TLS for client connections.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "internal/base/result.h"

namespace ferx {

struct FreeSslCtx {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeSslCtx>;

// A server context from PEM certificate and key files.
zavro::base::Result<SslCtxPtr> LoadTls(const std::string& cert_file, const std::string& key_file);

// Writes a new self-signed certificate (P-256, ten years) and its key (mode
// 0600) to the given files.
zavro::base::Status GenerateCertificate(const std::string& cert_file, const std::string& key_file);

}  // namespace ferx
