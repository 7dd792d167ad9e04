/*
 * Moves bytes between the server and one client socket, going through TLS once StartTls succeeds.
 * ReadFull serves small requests from a 64 KiB buffer that ReadSome refills, and reads large
 * requests straight into the caller's memory. WriteAll loops until everything is sent. StartTls
 * must run while the buffer is empty, and the destructor shuts TLS down before closing the socket.
 */
#include "engine/stream.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferx {

Stream::~Stream() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  ::close(fd_);
}

long Stream::ReadSome(char* buf, size_t n) {
  while (true) {
    if (ssl_ != nullptr) {
      // SSL_read takes an int length, so each request is capped at 1 GiB. The error queue is
      // cleared so that this failure is not reported by a later OpenSSL call on the same thread.
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r <= 0) ERR_clear_error();
      return r;
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool Stream::ReadFull(char* buf, size_t n) {
  while (n > 0) {
    if (in_pos_ < in_end_) {
      size_t take = std::min(n, in_end_ - in_pos_);
      std::memcpy(buf, in_.get() + in_pos_, take);
      in_pos_ += take;
      buf += take;
      n -= take;
      continue;
    }
    // Only reached with the buffer empty. A 100000-byte body skips the buffer, while a 5-byte
    // header pulls in up to 64 KiB and leaves the rest buffered for the body.
    if (n >= kChunk) {
      // Large bodies go straight to their destination.
      long got = ReadSome(buf, n);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    // Allocated once and never cleared: each message would otherwise pay
    // for zeroing the whole chunk.
    if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kChunk);
    in_pos_ = in_end_ = 0;
    long got = ReadSome(in_.get(), kChunk);
    // A receive timeout from SetReadTimeout makes recv fail here, and the caller sees that as
    // false.
    if (got <= 0) return false;
    in_end_ = static_cast<size_t>(got);
  }
  return true;
}

bool Stream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t sent;
    if (ssl_ != nullptr) {
      int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (r <= 0) {
        ERR_clear_error();
        return false;
      }
      sent = r;
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
      sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool Stream::StartTls(SSL_CTX* ctx, std::string* why) {
  // Nothing may be buffered: the handshake reads from the socket itself.
  if (in_pos_ < in_end_) {
    *why = "data sent before the TLS handshake";
    return false;
  }
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    *why = e != 0 ? buf : "handshake failed";
    ERR_clear_error();
    // ssl_ is reset so that tls() reports false and the destructor does not try to shut down a
    // session that never started.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  return true;
}

// A value of 0 gives a zero timeval, which SO_RCVTIMEO treats as no limit.
void Stream::SetReadTimeout(int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The descriptor stays open until the destructor closes it.
void Stream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace ferx
