// A raw-socket HTTP/1.1 client for the server tests: it sends exactly the
// bytes given and parses one response at a time, so tests can send
// malformed, partial or pipelined requests and watch the connection close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/netaddr.h"
#include "internal/http/headers.h"

namespace zavro::http::testing {

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  explicit Client(const std::string& address) {
    auto hp = base::SplitHostPort(address);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
    inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `pred(buffer)` holds, EOF, or the timeout. Returns whether
  // `pred` held.
  template <typename Pred>
  bool ReadUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(buf_)) {
      if (!Fill(deadline)) return pred(buf_);
    }
    return true;
  }

  // Reads one response; nullopt on timeout or a connection closed early.
  // `head` is true for the answer to a HEAD request (no body follows).
  std::optional<Reply> Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    Reply r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      size_t next = head_text.find("\r\n", line_end + 2);
      std::string line = head_text.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.Add(line.substr(0, colon), value);
      line_end = next;
    }
    if (r.status == 100) return Read(head, timeout);
    if (head || r.status == 204 || r.status == 304) return r;
    if (r.headers.Has("Content-Length")) {
      size_t n = std::stoul(r.headers.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!Fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (r.headers.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t crlf;
        while ((crlf = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill(deadline)) return std::nullopt;
        }
        size_t n = std::stoul(buf_.substr(0, crlf), nullptr, 16);
        while (buf_.size() < crlf + 2 + n + 2) {
          if (!Fill(deadline)) return std::nullopt;
        }
        r.body += buf_.substr(crlf + 2, n);
        buf_.erase(0, crlf + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      while (Fill(deadline)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server closes the connection within the timeout (bytes
  // still arriving are discarded).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) buf_.clear();
    return eof_;
  }

  const std::string& buffered() const { return buf_; }

 private:
  // Reads what arrives before the deadline; false on EOF, error or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<Reply> Fetch(const std::string& address, std::string_view request, bool head = false) {
  Client c(address);
  if (!c.ok() || !c.Send(request)) return std::nullopt;
  return c.Read(head);
}

inline std::string Get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) + "\r\n";
}

}  // namespace zavro::http::testing
