// The PostgreSQL wire protocol (v3) server: one thread per client.
//
// Speaks SSLRequest/GSSENCRequest, startup, SCRAM-SHA-256 authentication,
// the simple query protocol and CancelRequest. Extended-protocol messages are
// answered with an error (and skipped up to the next Sync) rather than left
// hanging.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/tls.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace ferx {

struct ServerOptions {
  std::string listen = "127.0.0.1:5432";
  SSL_CTX* tls = nullptr;                 // no TLS when null
  size_t max_message = 64 << 20;          // largest accepted client message
  int max_connections = 500;
  int startup_timeout_seconds = 60;       // to finish startup and login
};

class Server {
 public:
  Server(Engine& engine, ServerOptions options);
  ~Server();

  // Binds the listening socket.
  zavro::base::Status Listen();
  // The bound port (after Listen).
  int port() const { return port_; }
  // Accepts clients until Stop(); returns an error when accept fails hard.
  zavro::base::Status Serve();
  void Stop();

 private:
  class Connection;
  friend class Connection;

  // Cancels the running statement of the connection with this key, if any.
  void Cancel(int32_t pid, int32_t secret);

  Engine& engine_;
  const ServerOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};

  std::mutex conns_mu_;
  std::map<int32_t, Connection*> conns_;
  int32_t next_pid_ = 0;
};

}  // namespace ferx
