// A client's byte stream: a TCP socket, optionally wrapped in TLS after the
// SSLRequest exchange.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ferx {

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads exactly `n` bytes; false on end of stream, error or timeout.
  bool ReadFull(char* buf, size_t n);
  // Writes all of `data`; false when the peer is gone.
  bool WriteAll(std::string_view data);

  // Runs the TLS server handshake on the socket; false (with a reason) when
  // it fails.
  bool StartTls(SSL_CTX* ctx, std::string* why);
  bool tls() const { return ssl_ != nullptr; }

  // Limits how long one read may wait (0: no limit).
  void SetReadTimeout(int seconds);
  // Stops both directions, waking a thread blocked on this stream.
  void Shutdown();
  int fd() const { return fd_; }

 private:
  // Reads at most `n` bytes from the socket or TLS; <= 0 on end or error.
  long ReadSome(char* buf, size_t n);

  static constexpr size_t kChunk = 64 << 10;

  int fd_;
  SSL* ssl_ = nullptr;
  // Bytes received but not consumed yet, in_[in_pos_, in_end_): one recv()
  // usually brings a whole message header and body.
  std::unique_ptr<char[]> in_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
};

}  // namespace ferx
