// The engine's wire-protocol server fed arbitrary client bytes over a real
// loopback connection to an in-process server.
//
// Input: the first byte picks where the bytes go. Even: they are the very
// first bytes of the connection (startup packet, SSL/GSS/cancel requests,
// SASL messages). Odd: the harness logs in first (SCRAM-SHA-256 with a known
// password), then sends them as the message stream of a session. Either way
// the harness closes its sending side and reads until the server hangs up,
// so a server that neither answers nor closes shows up as a fuzzer timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.h"
#include "engine/scram.h"
#include "engine/server.h"
#include "tests/fuzz/check.h"

namespace {

constexpr char kUser[] = "fuzz";
constexpr char kPassword[] = "fuzz-password";

struct Harness {
  std::string dir;
  std::unique_ptr<ferx::Engine> engine;
  std::unique_ptr<ferx::Server> server;
  int port = 0;
  // SCRAM keys for kPassword with the server's salt (fixed per verifier).
  std::string salt;
  std::string client_key, stored_key;
};

std::string Hmac(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

Harness& Get() {
  static Harness* h = [] {
    auto* h = new Harness;
    h->dir = "/tmp/zavro-fuzz-wire-" + std::to_string(getpid());
    std::filesystem::remove_all(h->dir);
    auto engine = ferx::Engine::Open({.dir = h->dir});
    FUZZ_CHECK(engine.ok());
    h->engine = std::move(*engine);
    FUZZ_CHECK(h->engine->CreateUser(kUser, kPassword).ok());
    ferx::ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.max_message = 1 << 20;
    options.startup_timeout_seconds = 5;
    h->server = std::make_unique<ferx::Server>(*h->engine, options);
    FUZZ_CHECK(h->server->Listen().ok());
    h->port = h->server->port();
    std::thread([s = h->server.get()] { (void)s->Serve(); }).detach();
    std::atexit([] {
      // Connection threads still ending at exit hold OpenSSL's per-thread
      // random state, which the leak checker would report; ending every
      // session and giving the threads a moment to finish frees it.
      Get().server->Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::filesystem::remove_all("/tmp/zavro-fuzz-wire-" + std::to_string(getpid()));
    });
    return h;
  }();
  return *h;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal may interrupt the call; the connection then
  // completes in the background and a repeated call reports its state.
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && (errno == EINTR || errno == EALREADY)) {
    if (errno == EALREADY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EISCONN) rc = 0;
  }
  if (rc != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    FUZZ_CHECK(false);
  }
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RecvFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (got <= 0) {
      std::fprintf(stderr, "recv: %s\n", got == 0 ? "connection closed" : std::strerror(errno));
      return false;
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void PutInt32(std::string& out, int32_t v) {
  uint32_t n = htonl(static_cast<uint32_t>(v));
  out.append(reinterpret_cast<const char*>(&n), 4);
}

int32_t GetInt32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(ntohl(v));
}

std::string Message(char type, std::string_view body) {
  std::string m(1, type);
  PutInt32(m, static_cast<int32_t>(body.size() + 4));
  m.append(body);
  return m;
}

// Reads one server message; false when the connection ended.
bool ReadMessage(int fd, char* type, std::string* body) {
  char head[5];
  if (!RecvFull(fd, head, 5)) return false;
  *type = head[0];
  int32_t len = GetInt32(head + 1);
  FUZZ_CHECK(len >= 4);
  body->resize(static_cast<size_t>(len) - 4);
  return body->empty() || RecvFull(fd, body->data(), body->size());
}

// The value of "k=" in a SCRAM attribute list.
std::string Attr(std::string_view msg, char k) {
  size_t at = 0;
  while (at < msg.size()) {
    size_t end = msg.find(',', at);
    if (end == std::string_view::npos) end = msg.size();
    if (end - at >= 2 && msg[at] == k && msg[at + 1] == '=') return std::string(msg.substr(at + 2, end - at - 2));
    at = end + 1;
  }
  return {};
}

// A normal startup and SCRAM login, up to the first ReadyForQuery.
void Login(Harness& h, int fd) {
  std::string params;
  PutInt32(params, 196608);
  params.append("user\0fuzz\0database\0fuzz\0\0", 25);
  std::string startup;
  PutInt32(startup, static_cast<int32_t>(params.size() + 4));
  startup.append(params);
  FUZZ_CHECK(SendAll(fd, startup));

  const std::string client_first_bare = "n=,r=fuzzclientnonce";
  char type;
  std::string body;
  while (true) {
    FUZZ_CHECK(ReadMessage(fd, &type, &body));
    if (type == 'Z') return;
    FUZZ_CHECK(type != 'E');
    if (type != 'R') continue;
    int32_t code = GetInt32(body.data());
    if (code == 10) {
      std::string sasl("SCRAM-SHA-256\0", 14);
      const std::string first = "n,," + client_first_bare;
      PutInt32(sasl, static_cast<int32_t>(first.size()));
      sasl.append(first);
      FUZZ_CHECK(SendAll(fd, Message('p', sasl)));
    } else if (code == 11) {
      const std::string server_first = body.substr(4);
      const std::string salt = Attr(server_first, 's');
      if (salt != h.salt) {
        auto raw = ferx::scram::Base64Decode(salt);
        FUZZ_CHECK(raw.has_value());
        const int iterations = std::atoi(Attr(server_first, 'i').c_str());
        unsigned char salted[32];
        PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, reinterpret_cast<const unsigned char*>(raw->data()),
                          static_cast<int>(raw->size()), iterations, EVP_sha256(), sizeof salted, salted);
        h.client_key = Hmac(std::string_view(reinterpret_cast<char*>(salted), sizeof salted), "Client Key");
        h.stored_key = Sha256(h.client_key);
        h.salt = salt;
      }
      const std::string without_proof = "c=biws,r=" + Attr(server_first, 'r');
      const std::string auth = client_first_bare + "," + server_first + "," + without_proof;
      std::string proof = Hmac(h.stored_key, auth);
      for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ h.client_key[i]);
      FUZZ_CHECK(SendAll(fd, Message('p', without_proof + ",p=" + ferx::scram::Base64Encode(proof))));
    }
  }
}

// "SELECT pg_sleep(n)" waits on purpose; such inputs would only look like hangs.
bool AsksToSleep(std::string_view bytes) {
  std::string lower(bytes);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("sleep") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || AsksToSleep(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  Harness& h = Get();
  int fd = Connect(h.port);
  if (data[0] % 2 == 1) Login(h, fd);
  (void)SendAll(fd, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  shutdown(fd, SHUT_WR);
  // The server answers and then ends the session at the end of our stream;
  // a read that times out means it did neither.
  char buf[4096];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FUZZ_CHECK(errno == ECONNRESET);
      break;
    }
  }
  close(fd);
  return 0;
}
