// A scripted stand-in that speaks just enough of the PostgreSQL wire protocol
// for the client's own tests: start-up without a password, parameter statuses
// and a few canned answers chosen by the statement text:
//
//   "-- ping"      empty statement
//   "rows N"       N rows of two columns (text "row<i>", int <i>)
//   "rows N fail"  the same N rows, then the error of "fail"
//   "rows N drop"  the same N rows, then the connection is closed
//   "fail"         an engine error "no good" with SQLSTATE 42000
//   "hang"         no answer at all (until the client goes away)
//   "drop"         the connection is closed without an answer
//   anything else  "OK" with no rows
//
// Cancel requests are counted. Listens on a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zavro::pg::testing {

class FakeEngine {
 public:
  explicit FakeEngine(std::string version = "0.1.34") : version_(std::move(version)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeEngine() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
    close(listen_fd_);
  }

  int port() const { return port_; }
  int cancels() const { return cancels_.load(); }
  int connections() const { return connections_.load(); }

  // Closes every open session, as an engine restart would.
  void DropAll() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      if (stop_) {
        close(fd);
        return;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      sessions_.emplace_back([this, fd] { Session(fd); });
    }
  }

  static bool ReadFull(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  static void Msg(std::string& out, char type, const std::string& body) {
    out.push_back(type);
    uint32_t len = htonl(static_cast<uint32_t>(body.size() + 4));
    out.append(reinterpret_cast<const char*>(&len), 4);
    out += body;
  }
  static std::string Int32(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<const char*>(&v), 4);
  }
  static std::string Int16(uint16_t v) {
    v = htons(v);
    return std::string(reinterpret_cast<const char*>(&v), 2);
  }
  static std::string Cstr(const std::string& s) { return s + '\0'; }

  static void Send(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

  void Session(int fd) {
    uint32_t len;
    if (!ReadFull(fd, &len, 4)) return Close(fd);
    len = ntohl(len);
    std::string body(len - 4, '\0');
    if (!ReadFull(fd, body.data(), body.size())) return Close(fd);
    uint32_t code;
    std::memcpy(&code, body.data(), 4);
    if (ntohl(code) == 80877102) {  // cancel request
      ++cancels_;
      return Close(fd);
    }
    ++connections_;
    std::string out;
    Msg(out, 'R', Int32(0));
    Msg(out, 'S', Cstr("ferx_db_version") + Cstr(version_));
    Msg(out, 'K', Int32(42) + Int32(7));
    Msg(out, 'Z', "I");
    Send(fd, out);
    for (;;) {
      char type;
      if (!ReadFull(fd, &type, 1) || !ReadFull(fd, &len, 4)) return Close(fd);
      std::string q(ntohl(len) - 4, '\0');
      if (!ReadFull(fd, q.data(), q.size())) return Close(fd);
      if (type == 'X') return Close(fd);
      if (!q.empty() && q.back() == '\0') q.pop_back();
      out.clear();
      if (q == "hang") {
        char c;
        while (read(fd, &c, 1) > 0) {
        }
        return Close(fd);
      }
      if (q == "drop") return Close(fd);
      if (q == "-- ping") {
        Msg(out, 'I', "");
      } else if (q == "fail") {
        Msg(out, 'E', "SERROR" + Cstr("") + "C42000" + Cstr("") + "Mno good" + Cstr("") + Cstr(""));
      } else if (q.rfind("rows ", 0) == 0) {
        int n = std::stoi(q.substr(5));
        const bool failAfter = q.ends_with(" fail"), dropAfter = q.ends_with(" drop");
        Msg(out, 'T', Int16(2) + Cstr("name") + Int32(0) + Int16(0) + Int32(25) + Int16(-1) +
                          Int32(0xffffffff) + Int16(0) + Cstr("n") + Int32(0) + Int16(0) +
                          Int32(20) + Int16(8) + Int32(0xffffffff) + Int16(0));
        for (int i = 0; i < n; ++i) {
          std::string a = "row" + std::to_string(i), b = std::to_string(i);
          Msg(out, 'D', Int16(2) + Int32(a.size()) + a + Int32(b.size()) + b);
        }
        if (dropAfter) {
          Send(fd, out);
          return Close(fd);
        }
        if (failAfter) {
          Msg(out, 'E', "SERROR" + Cstr("") + "C42000" + Cstr("") + "Mno good" + Cstr("") + Cstr(""));
        } else {
          Msg(out, 'C', Cstr("SELECT " + std::to_string(n)));
        }
      } else {
        Msg(out, 'C', Cstr("OK"));
      }
      Msg(out, 'Z', "I");
      Send(fd, out);
    }
  }

  void Close(int fd) {
    std::lock_guard lock(mu_);
    for (auto& f : fds_) {
      if (f == fd) f = -1;
    }
    close(fd);
  }

  std::string version_;
  int listen_fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cancels_{0}, connections_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

}  // namespace zavro::pg::testing
