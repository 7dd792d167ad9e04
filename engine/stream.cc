#include "engine/stream.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace ferx {

Stream::~Stream() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  ::close(fd_);
}

bool Stream::ReadFull(char* buf, size_t n) {
  while (n > 0) {
    ssize_t got;
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      got = r;
      if (r <= 0) {
        ERR_clear_error();
        return false;
      }
    } else {
      got = ::recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
    }
    buf += got;
    n -= static_cast<size_t>(got);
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
      sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool Stream::StartTls(SSL_CTX* ctx, std::string* why) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    *why = e != 0 ? buf : "handshake failed";
    ERR_clear_error();
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  return true;
}

void Stream::SetReadTimeout(int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Stream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace ferx
