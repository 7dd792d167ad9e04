/*
 * Runs the HTTP server on Boost.Asio. Listen binds a nonblocking listening socket and gives it to
 * the acceptor. Start launches the I/O threads and the accept loop, and Serve blocks until
 * accepting fails or Shutdown marks the server done. Accepting waits for readability and then
 * drains accept4, registering each Connection in the shared core under its mutex. Shutdown stops
 * new work, aborts live connections, waits for deferred answers and stops the workers before it
 * destroys the timer, acceptor and I/O context.
 */
#include "internal/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/netaddr.h"
#include "internal/http/connection.h"

namespace zavro::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Error texts in the lower-case style of the rest of the log.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter only when the second is not also upper case, so "Connection refused"
  // becomes "connection refused" while a message starting with an acronym keeps it.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return base::JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  uint16_t port = ntohs(in6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  }
  return base::JoinHostPort(buf, std::to_string(port));
}

struct Candidate {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dual_stack = false;
};

}  // namespace

struct Server::Impl {
  Impl(Handler handler, ServerOptions options) : core(std::move(handler), options) {
    // An io_threads value below 1 still gives one, both here as the concurrency hint and in Start.
    io.emplace(std::max(1, options.io_threads));
    acceptor.emplace(*io);
  }

  void Accept();
  void AcceptReady();
  void Fail(base::Error err);

  internal::ServerCore core;
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::vector<std::thread> threads;
  std::string address;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool shut = false;
  std::optional<base::Error> failure;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { Shutdown(); }

std::string Server::address() const { return impl_->address; }

base::Status Server::Listen(std::string_view address) {
  std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) return base::Error("listen tcp: " + hp.error().message(), base::Code::kInvalidArgument);
  const std::string& host = hp->host;
  const std::string& port = hp->port;

  std::vector<Candidate> candidates;
  // With no host, a dual-stack IPv6 wildcard is tried first and the IPv4 wildcard second, so
  // ":8080" serves both families where the system allows it.
  if (host.empty()) {
    Candidate v6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    v6.len = sizeof(sockaddr_in6);
    v6.dual_stack = true;
    candidates.push_back(v6);
    Candidate v4;
    auto* in = reinterpret_cast<sockaddr_in*>(&v4.addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    v4.len = sizeof(sockaddr_in);
    candidates.push_back(v4);
    // The port goes in below, once resolved.
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty port is looked up as "0", so the kernel picks one. The lookup also runs for an empty
  // host because only it resolves the port.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Error(prefix + "lookup " + (host.empty() ? port : host) + ": " + gai_strerror(rc),
                       base::Code::kInvalidArgument);
  }
  uint16_t resolved_port = 0;
  std::vector<Candidate> v4s, v6s;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Candidate c;
    std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
    c.len = ai->ai_addrlen;
    if (ai->ai_family == AF_INET) {
      resolved_port = ntohs(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port);
      v4s.push_back(c);
    } else if (ai->ai_family == AF_INET6) {
      resolved_port = ntohs(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port);
      v6s.push_back(c);
    }
  }
  freeaddrinfo(res);
  if (host.empty()) {
    reinterpret_cast<sockaddr_in6*>(&candidates[0].addr)->sin6_port = htons(resolved_port);
    reinterpret_cast<sockaddr_in*>(&candidates[1].addr)->sin_port = htons(resolved_port);
  } else {
    // For a named host, IPv4 addresses are tried before IPv6 ones, and the first that binds and
    // listens wins.
    candidates = v4s;
    candidates.insert(candidates.end(), v6s.begin(), v6s.end());
  }

  std::string last_error = prefix + "no usable address";
  for (const Candidate& c : candidates) {
    int fd = ::socket(c.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last_error = prefix + "socket: " + ErrnoText(errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Clearing IPV6_V6ONLY lets the wildcard IPv6 socket accept IPv4 too. If it fails to bind, the
    // loop moves on to the IPv4 wildcard.
    if (c.dual_stack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&c.addr), c.len) != 0) {
      last_error = prefix + "bind: " + ErrnoText(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last_error = prefix + "listen: " + ErrnoText(errno);
      ::close(fd);
      continue;
    }
    boost::system::error_code ec;
    impl_->acceptor->assign(c.addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      last_error = prefix + ec.message();
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // Reading the bound address back reports the port the kernel chose for port 0, for example
    // "[::]:41234".
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    impl_->address = FormatSockaddr(bound);
    return base::OkStatus();
  }
  return base::Error(last_error, base::Code::kUnavailable);
}

void Server::Impl::Accept() {
  // Waiting for readability instead of accepting lets AcceptReady call accept4 with its own flags
  // and error handling. A cancelled wait ends the loop silently.
  acceptor->async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) return Fail(base::Error("accept tcp " + address + ": " + ec.message(), base::Code::kUnavailable));
    AcceptReady();
  });
}

void Server::Impl::AcceptReady() {
  // Accepts until the queue is empty (EAGAIN), so one wake-up serves a burst of connections before
  // the wait is re-armed.
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // These errors concern one connection attempt or an interrupted call, so the loop tries the
      // next one.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: wait for connections to close, as Go's server does.
        base::Log("http: accept error: {}; retrying in 100ms", ErrnoText(err));
        // The timer replaces the read wait: Accept is re-armed only from it, and a cancelled timer
        // ends the loop.
        retry.emplace(*io, std::chrono::milliseconds(100));
        retry->async_wait([this](boost::system::error_code ec) {
          if (!ec) Accept();
        });
        return;
      }
      return Fail(base::Error("accept tcp " + address + ": " + ErrnoText(err), base::Code::kUnavailable));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each connection gets its own strand, so its handlers never run at the same time even with
    // several I/O threads.
    tcp::socket socket(asio::make_strand(*io));
    boost::system::error_code ec;
    socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<internal::Connection>(core, std::move(socket), FormatSockaddr(peer));
    {
      std::lock_guard lock(core.mu);
      // Once Shutdown has set stopping, the connection is neither registered nor started, and
      // accepting ends without re-arming.
      if (core.stopping) return;
      // Entries hold weak references, so the core never keeps a connection alive; Shutdown locks
      // them to abort the live ones.
      core.conns.emplace(conn.get(), conn);
    }
    conn->Start();
  }
  Accept();
}

void Server::Impl::Fail(base::Error err) {
  std::lock_guard lock(mu);
  // Only the first failure is kept; setting done wakes Serve, which returns it.
  if (!failure) failure = std::move(err);
  done = true;
  cv.notify_all();
}

void Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  // Repeated calls and calls after Shutdown do nothing. Without a listening socket the I/O threads
  // still run, only without accepting.
  if (s.started || s.shut) return;
  s.started = true;
  if (s.acceptor->is_open()) s.Accept();
  for (int i = 0; i < std::max(1, s.core.options.io_threads); ++i) {
    s.threads.emplace_back([&s] {
      // The work guard keeps run() from returning when nothing is pending, so the threads stay up
      // until io->stop().
      auto guard = asio::make_work_guard(*s.io);
      s.io->run();
    });
  }
}

base::Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    // After Shutdown, Serve returns success at once rather than failing.
    if (impl_->shut) return base::OkStatus();
    if (!impl_->acceptor->is_open()) return base::Error("http: Serve before Listen", base::Code::kInvalidArgument);
  }
  Start();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->done; });
  if (impl_->failure) return *impl_->failure;
  return base::OkStatus();
}

// The order matters: nothing may post to the I/O context once it is being
// destroyed, and connections (which own sockets) must go before it.
void Server::Shutdown() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shut) return;
    s.shut = true;
  }
  {
    std::lock_guard lock(s.core.mu);
    s.core.stopping = true;
  }
  s.core.gate.Close();
  // Stopping the context and joining its threads means no I/O thread still runs when the
  // connections are aborted below.
  s.io->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.core.DropHandoffs();  // they hold connections, which must go before the context

  std::vector<std::shared_ptr<internal::Connection>> live;
  {
    std::lock_guard lock(s.core.mu);
    for (auto& [ptr, weak] : s.core.conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  // The connections are gathered under the lock and aborted outside it.
  for (auto& c : live) c->Abort();
  live.clear();
  {
    // Deferred answers hold their connections; their contexts are cancelled
    // now, so whoever holds them finishes (or drops) them soon.
    std::unique_lock lock(s.core.mu);
    s.core.deferred_done.wait(lock, [&] { return s.core.deferred == 0; });
  }
  // Workers stop only after every deferred answer is done, since RunBlocking may queue tasks on
  // them until then.
  s.core.workers.Stop();

  s.retry.reset();
  s.acceptor.reset();
  s.io.reset();
  {
    std::lock_guard lock(s.mu);
    // Setting done last wakes a waiting Serve, which returns OkStatus unless an accept failure was
    // recorded first.
    s.done = true;
  }
  s.cv.notify_all();
}

base::Status ListenAndServe(std::string_view address, Handler handler, ServerOptions options) {
  Server server(std::move(handler), options);
  ZAVRO_RETURN_IF_ERROR(server.Listen(address));
  return server.Serve();
}

}  // namespace zavro::http
