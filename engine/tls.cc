/*
 * Provides the server side of TLS. LoadTls builds an OpenSSL server context from PEM files,
 * refusing anything older than TLS 1.2 and any key that does not match the certificate.
 * GenerateCertificate creates a self-signed P-256 certificate and writes it along with its key.
 * OpensslError turns the first queued OpenSSL error into text and empties the queue, so the next
 * call starts clean.
 */
#include "engine/tls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace ferx {

using zavro::base::Error;
using zavro::base::Result;
using zavro::base::Status;

namespace {

std::string OpensslError() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  // The queue may be empty (e is 0), and then there is no reason to report.
  return e != 0 ? buf : "unknown error";
}

// Opens a file for writing with the given mode bits, replacing it.
FILE* CreateFile(const std::string& path, mode_t mode) {
  // The mode given to open is reduced by the umask and is ignored when the file already exists.
  // The fchmod that follows sets it exactly, so a replaced key file still ends up 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  ::fchmod(fd, mode);
  return ::fdopen(fd, "w");
}

}  // namespace

Result<SslCtxPtr> LoadTls(const std::string& cert_file, const std::string& key_file) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error("tls: " + OpensslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return Error(fmt::format("tls: certificate {}: {}", cert_file, OpensslError()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error(fmt::format("tls: key {}: {}", key_file, OpensslError()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return Error("tls: key does not match certificate");
  return ctx;
}

Status GenerateCertificate(const std::string& cert_file, const std::string& key_file) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Error("tls: key generation: " + OpensslError());
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Version numbers are zero-based, so 2 marks an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  // The serial is the current Unix time in seconds, so certificates generated in different seconds
  // get different serials.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::time(nullptr)));
  // Backdated one hour, so a client whose clock runs slightly behind still sees the certificate as
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 10 × 365 days in seconds, about ten years, with leap days not counted.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ferx-db"), -1, -1, 0);
  // Setting the issuer equal to the subject, and signing with the certificate's own key below,
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error("tls: sign: " + OpensslError());

  // The key is written first, with mode 0600, before the certificate, which is written with 0644.
  FILE* kf = CreateFile(key_file, 0600);
  if (kf == nullptr) return Error(fmt::format("tls: write {}", key_file));
  bool ok = PEM_write_PrivateKey(kf, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose flushes any buffered PEM data, so a failure there also counts as a failed write.
  ok = (std::fclose(kf) == 0) && ok;
  if (!ok) return Error(fmt::format("tls: write {}", key_file));
  FILE* cf = CreateFile(cert_file, 0644);
  if (cf == nullptr) return Error(fmt::format("tls: write {}", cert_file));
  ok = PEM_write_X509(cf, cert.get()) == 1;
  ok = (std::fclose(cf) == 0) && ok;
  if (!ok) return Error(fmt::format("tls: write {}", cert_file));
  return {};
}

}  // namespace ferx
