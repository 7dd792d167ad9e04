/*
 * Speaks the PostgreSQL frontend/backend protocol over TCP, with optional TLS, on top of the
 * engine's parser and executor. Server::Listen binds the socket; Serve accepts clients and runs
 * each one as a Connection in a detached thread, and active_ counts these threads so the
 * destructor can wait for them. A Connection first goes through Startup (SSL/GSS negotiation,
 * cancel requests, parameters, SCRAM authentication, database lookup) and then Serve, which
 * handles simple-query messages; it is also the ResultWriter the executor streams rows into.
 * Replies build up in an Out buffer and are written on Flush: at ReadyForQuery, on fatal errors
 * and each time rows reach 256 KiB. conns_ maps backend pids to live connections for cancel
 * requests and Stop.
 */
#include "engine/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/executor.h"
#include "engine/parser.h"
#include "engine/scram.h"
#include "engine/sqlstate.h"
#include "engine/stream.h"
#include "engine/utf8.h"
#include "internal/base/log.h"

namespace ferx {

using zavro::base::Context;
using zavro::base::Error;
using zavro::base::Result;
using zavro::base::Status;

namespace {

// Codes that can appear where a startup packet normally carries its version; the request codes are
// answered before any parameters are read.
constexpr int32_t kProtocol3 = 196608;
constexpr int32_t kSslRequest = 80877103;
constexpr int32_t kGssRequest = 80877104;
constexpr int32_t kCancelRequest = 80877102;
// Largest startup packet accepted, length word included; a larger one is rejected before its body
// is read.
constexpr size_t kMaxStartupPacket = 10000;
// Buffered row output is sent once it reaches 256 KiB, which bounds memory for large results.
constexpr size_t kFlushAt = 256 << 10;

// Type OIDs sent in RowDescription: integer columns as int8, all others as text.
constexpr int32_t kOidText = 25;
constexpr int32_t kOidInt8 = 20;

// Reads a big-endian 32-bit integer from possibly unaligned bytes; memcpy avoids any alignment
// assumption.
int32_t GetInt32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(ntohl(v));
}

char* PutInt32(char* p, int32_t v) {
  uint32_t n = htonl(static_cast<uint32_t>(v));
  std::memcpy(p, &n, 4);
  return p + 4;
}

// Builds protocol messages into a buffer that grows without zero-filling:
// result rows are written straight into it, so the bytes of a scan are
// copied once, from SQLite's page to the buffer.
class Out {
 public:
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Forgets the contents; gives back a buffer a huge row made large.
  void Clear() {
    size_ = 0;
    // Buffers over 4 MiB are dropped, so one huge row does not keep that memory for the rest of
    // the connection; smaller buffers are reused.
    if (cap_ > kKeep) {
      data_.reset();
      cap_ = 0;
    }
  }

  // Room for `n` more bytes at the end, which the caller fills in.
  char* Extend(size_t n) {
    // Extend may reallocate, so a pointer from an earlier Extend must not be used after a later
    // call.
    if (cap_ - size_ < n) Reserve(size_ + n);
    char* p = data_.get() + size_;
    size_ += n;
    return p;
  }

  // Writes the type byte and reserves the length word, and start_ records where it sits so End can
  // fill it in. Only one message can be open at a time.
  void Begin(char type) {
    Extend(1)[0] = type;
    start_ = size_;
    Extend(4);
  }
  void End() {
    // The length counts its own four bytes and the body but not the type byte: an 'I' message with
    // no body gets length 4.
    uint32_t len = htonl(static_cast<uint32_t>(size_ - start_));
    std::memcpy(data_.get() + start_, &len, 4);
  }
  void Int32(int32_t v) {
    uint32_t n = htonl(static_cast<uint32_t>(v));
    std::memcpy(Extend(4), &n, 4);
  }
  void Int16(int16_t v) {
    uint16_t n = htons(static_cast<uint16_t>(v));
    std::memcpy(Extend(2), &n, 2);
  }
  // Protocol strings end in NUL, so a NUL inside s would cut the string short for the reader.
  void Str(std::string_view s) {
    Bytes(s);
    Extend(1)[0] = '\0';
  }
  void Bytes(std::string_view s) {
    if (!s.empty()) std::memcpy(Extend(s.size()), s.data(), s.size());
  }

 private:
  static constexpr size_t kKeep = 4 << 20;

  void Reserve(size_t need) {
    // Capacity doubles from at least 64 KiB: needing 200 KiB from empty goes 64, 128, 256 KiB.
    size_t cap = std::max<size_t>(cap_ * 2, 64 << 10);
    while (cap < need) cap *= 2;
    // The new bytes are left uninitialised; only the used prefix is copied over.
    auto next = std::make_unique_for_overwrite<char[]>(cap);
    if (size_ > 0) std::memcpy(next.get(), data_.get(), size_);
    data_ = std::move(next);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t start_ = 0;
};

}  // namespace

// One client connection, on its own thread.
class Server::Connection : public ResultWriter {
 public:
  Connection(Server& server, int fd, std::string peer) : server_(server), stream_(fd), peer_(std::move(peer)) {}

  void Run() {
    // Startup runs under the configured read timeout so a silent client cannot hold a thread
    // during login; the timeout is set to 0 for the query phase.
    stream_.SetReadTimeout(server_.options_.startup_timeout_seconds);
    if (!Startup()) return;
    stream_.SetReadTimeout(0);
    Serve();
  }

  // Runs on another connection's thread through Server::Cancel. running_ is set only while a
  // statement runs, so a late cancel or a wrong secret does nothing.
  void Cancel(int32_t secret) {
    std::lock_guard lock(cancel_mu_);
    if (secret != secret_ || !running_) return;
    running_->Cancel();
  }

  void Shutdown() { stream_.Shutdown(); }
  int32_t pid() const { return pid_; }

  // ResultWriter
  void Columns(const std::vector<OutColumn>& columns) override {
    // RowDescription gives each column its name, table OID and attribute number 0, type OID, type
    // size (8 for int8, -1 for variable-length text), type modifier -1 and format code 0 (text).
    out_.Begin('T');
    out_.Int16(static_cast<int16_t>(columns.size()));
    for (const OutColumn& c : columns) {
      out_.Str(c.name);
      out_.Int32(0);
      out_.Int16(0);
      out_.Int32(c.type == ColumnType::kInt ? kOidInt8 : kOidText);
      out_.Int16(c.type == ColumnType::kInt ? 8 : -1);
      out_.Int32(-1);
      out_.Int16(0);
    }
    out_.End();
  }

  Status Row(const Cell* cells, size_t count) override {
    // One size check and straight copies: this runs once per result row.
    size_t body = 4 + 2;
    for (size_t i = 0; i < count; ++i) body += 4 + (cells[i].null ? 0 : cells[i].size);
    char* p = out_.Extend(1 + body);
    *p++ = 'D';
    p = PutInt32(p, static_cast<int32_t>(body));
    uint16_t n = htons(static_cast<uint16_t>(count));
    std::memcpy(p, &n, 2);
    p += 2;
    for (size_t i = 0; i < count; ++i) {
      if (cells[i].null) {
        p = PutInt32(p, -1);
      } else {
        p = PutInt32(p, static_cast<int32_t>(cells[i].size));
        if (cells[i].size > 0) std::memcpy(p, cells[i].data, cells[i].size);
        p += cells[i].size;
      }
    }
    // Flushing in the middle of a result lets a large scan stream out. A write failure returns an
    // error that stops the executor instead of letting output pile up.
    if (out_.size() >= kFlushAt && !Flush()) {
      return Error("client connection lost", zavro::base::Code::kUnavailable);
    }
    return {};
  }

  void Complete(std::string_view tag) override {
    out_.Begin('C');
    out_.Str(tag);
    out_.End();
  }

  void EmptyQuery() override {
    out_.Begin('I');
    out_.End();
  }

 private:
  // Empties the buffer even when the write fails, so a dead connection does not keep gathering
  // output.
  bool Flush() {
    if (out_.empty()) return true;
    bool ok = stream_.WriteAll(out_.view());
    out_.Clear();
    return ok;
  }

  // ErrorResponse fields are severity twice (localized and non-localized), SQLSTATE, then message.
  // A non-fatal error stays buffered until the next flush, usually ReadyForQuery; a fatal one is
  // sent at once because the caller then ends the connection.
  void SendError(bool fatal, std::string_view code, std::string_view message) {
    out_.Begin('E');
    out_.Bytes("S");
    out_.Str(fatal ? "FATAL" : "ERROR");
    out_.Bytes("V");
    out_.Str(fatal ? "FATAL" : "ERROR");
    out_.Bytes("C");
    out_.Str(code);
    out_.Bytes("M");
    // The message goes to the client as UTF-8 text.
    out_.Str(ValidUtf8(message) ? std::string(message) : "invalid message text");
    // A zero byte where a field type would go ends the field list.
    out_.Bytes(std::string_view("\0", 1));
    out_.End();
    if (fatal) Flush();
  }

  // Reports the transaction state ('T' inside a block, 'I' idle) and flushes, because the client
  // waits for this before sending more.
  void ReadyForQuery() {
    out_.Begin('Z');
    out_.Bytes(session_.in_transaction ? "T" : "I");
    out_.End();
    Flush();
  }

  void ParameterStatus(std::string_view name, std::string_view value) {
    out_.Begin('S');
    out_.Str(name);
    out_.Str(value);
    out_.End();
  }

  // Reads one typed message; false when the connection is to end.
  bool ReadMessage(char& type, std::string& body) {
    char head[5];
    if (!stream_.ReadFull(head, 5)) return false;
    type = head[0];
    int32_t len = GetInt32(head + 1);
    // The length includes its own four bytes, so a value under 4 is malformed; the body size is
    // checked against max_message before any allocation.
    if (len < 4) {
      SendError(true, sqlstate::kProtocol, "invalid message length");
      return false;
    }
    size_t size = static_cast<size_t>(len) - 4;
    if (size > server_.options_.max_message) {
      SendError(true, sqlstate::kTooLong,
                fmt::format("message of {} bytes exceeds the limit of {} bytes", size, server_.options_.max_message));
      return false;
    }
    body.resize(size);
    return size == 0 || stream_.ReadFull(body.data(), size);
  }

  // Loops because an SSL or GSS request is answered and then followed by another startup packet on
  // the same socket, after a TLS handshake when 'S' was sent.
  bool Startup() {
    std::string packet;
    while (true) {
      char head[4];
      if (!stream_.ReadFull(head, 4)) return false;
      int32_t len = GetInt32(head);
      // Eight bytes is the smallest packet: the length word plus the 4-byte code.
      if (len < 8 || static_cast<size_t>(len) > kMaxStartupPacket) {
        SendError(true, sqlstate::kProtocol, "invalid length of startup packet");
        return false;
      }
      packet.resize(static_cast<size_t>(len) - 4);
      if (!stream_.ReadFull(packet.data(), packet.size())) return false;
      int32_t code = GetInt32(packet.data());
      if (code == kSslRequest) {
        // A second SSL request over an existing TLS session ends the connection.
        if (stream_.tls()) return false;
        if (server_.options_.tls == nullptr) {
          if (!stream_.WriteAll("N")) return false;
          continue;
        }
        if (!stream_.WriteAll("S")) return false;
        std::string why;
        if (!stream_.StartTls(server_.options_.tls, &why)) {
          zavro::base::Log("ferx-db: TLS handshake with {} failed: {}", peer_, why);
          return false;
        }
        continue;
      }
      if (code == kGssRequest) {
        if (!stream_.WriteAll("N")) return false;
        continue;
      }
      if (code == kCancelRequest) {
        // A cancel request arrives on its own connection carrying a pid and secret; it gets no
        // reply, and the connection closes either way.
        if (packet.size() == 12) server_.Cancel(GetInt32(packet.data() + 4), GetInt32(packet.data() + 8));
        return false;
      }
      if (code != kProtocol3) {
        SendError(true, sqlstate::kNotSupported,
                  fmt::format("unsupported frontend protocol {}.{}: server supports 3.0", code >> 16, code & 0xffff));
        return false;
      }
      break;
    }
    // Parameters: name\0value\0 ... \0
    std::map<std::string, std::string> params;
    // Parameters start after the 4-byte code, and an empty name ends the list. A repeated name
    // replaces the earlier value in the map.
    size_t i = 4;
    while (i < packet.size() && packet[i] != '\0') {
      size_t name_end = packet.find('\0', i);
      // A name with no terminator ends parsing quietly, while a name with no value is a fatal
      // error.
      if (name_end == std::string::npos) break;
      size_t value_end = packet.find('\0', name_end + 1);
      if (value_end == std::string::npos) {
        SendError(true, sqlstate::kProtocol, "invalid startup packet layout");
        return false;
      }
      params[packet.substr(i, name_end - i)] = packet.substr(name_end + 1, value_end - name_end - 1);
      i = value_end + 1;
    }
    for (const auto& [k, v] : params) {
      if (!ValidUtf8(k) || !ValidUtf8(v)) {
        SendError(true, sqlstate::kBadEncoding, "invalid byte sequence for encoding \"UTF8\" in startup packet");
        return false;
      }
    }
    std::string user = params["user"];
    if (user.empty()) {
      SendError(true, sqlstate::kInvalidAuthorization, "no PostgreSQL user name specified in startup packet");
      return false;
    }
    if (params.contains("replication") && params["replication"] != "false" && params["replication"] != "0") {
      SendError(true, sqlstate::kNotSupported, "replication connections are not supported");
      return false;
    }
    // A missing or empty database name defaults to the user name.
    std::string database = params.contains("database") && !params["database"].empty() ? params["database"] : user;

    // The connection limit is checked before authentication, so extra clients are refused without
    // any SCRAM work.
    if (server_.active_.load() > server_.options_.max_connections) {
      SendError(true, sqlstate::kTooManyConnections, "sorry, too many clients already");
      return false;
    }
    if (!Authenticate(user)) return false;

    // The database is looked up only after authentication succeeds, and the engine's error is
    // mapped to a SQLSTATE for the client.
    auto db = server_.engine_.GetFor(user, database);
    if (!db.ok()) {
      SendError(true, SqlStateOf(db.error()), db.error().message());
      return false;
    }
    session_.user = user;
    session_.database = *db;

    // AuthenticationOk, then the parameters clients expect after login. Values are looked up by
    // the lower-cased name, while the name reported keeps its case.
    out_.Begin('R');
    out_.Int32(0);
    out_.End();
    for (const char* name : {"server_version", "server_encoding", "client_encoding", "DateStyle", "TimeZone",
                             "IntervalStyle", "integer_datetimes", "standard_conforming_strings", "is_superuser",
                             "session_authorization", "ferx_db_version"}) {
      std::string lower(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ParameterStatus(name, ParameterValue(session_, lower).value_or(""));
    }
    ParameterStatus("application_name", params["application_name"]);
    {
      // The pid is registered only after login, so cancel requests and Stop reach only
      // authenticated connections; the destructor removes it again.
      std::lock_guard lock(server_.conns_mu_);
      pid_ = ++server_.next_pid_;
      server_.conns_[pid_] = this;
    }
    // The cancel secret is 4 random bytes read as an integer; BackendKeyData gives pid and secret
    // to the client for later cancel requests.
    std::string secret = scram::RandomBytes(4);
    secret_ = GetInt32(secret.data());
    out_.Begin('K');
    out_.Int32(pid_);
    out_.Int32(secret_);
    out_.End();
    ReadyForQuery();
    return true;
  }

  bool Authenticate(const std::string& user) {
    std::optional<std::string> verifier = server_.engine_.Verifier(user);
    // Unknown users still go through the whole exchange with a mock verifier, so their attempts
    // see the same messages and fail at the same step.
    scram::ServerExchange exchange(verifier.value_or(scram::MockVerifier(user)));
    // Asks for SASL, listing the single mechanism followed by the empty string that ends the list.
    out_.Begin('R');
    out_.Int32(10);
    out_.Str("SCRAM-SHA-256");
    out_.Bytes(std::string_view("\0", 1));
    out_.End();
    if (!Flush()) return false;

    char type;
    std::string body;
    if (!ReadMessage(type, body)) return false;
    if (type != 'p') {
      SendError(true, sqlstate::kProtocol, "expected SASL response");
      return false;
    }
    size_t mech_end = body.find('\0');
    // The initial response is the mechanism name, NUL, a 4-byte length and the client-first data;
    // the 5 covers the NUL and the length word.
    if (mech_end == std::string::npos || body.size() < mech_end + 5) {
      SendError(true, sqlstate::kProtocol, "malformed SASL initial response");
      return false;
    }
    if (body.substr(0, mech_end) != "SCRAM-SHA-256") {
      SendError(true, sqlstate::kInvalidAuthorization, "client selected an invalid SASL authentication mechanism");
      return false;
    }
    int32_t data_len = GetInt32(body.data() + mech_end + 1);
    std::string_view data(body.data() + mech_end + 5, body.size() - mech_end - 5);
    // The length must match the remaining bytes exactly, so a negative length (no initial data) is
    // refused.
    if (data_len < 0 || static_cast<size_t>(data_len) != data.size()) {
      SendError(true, sqlstate::kProtocol, "malformed SASL initial response");
      return false;
    }
    auto first = exchange.First(data);
    if (!first.ok()) {
      SendError(true, sqlstate::kProtocol, first.error().message());
      return false;
    }
    // SASL continue message carrying the server-first-message.
    out_.Begin('R');
    out_.Int32(11);
    out_.Bytes(*first);
    out_.End();
    if (!Flush()) return false;
    if (!ReadMessage(type, body)) return false;
    if (type != 'p') {
      SendError(true, sqlstate::kProtocol, "expected SASL response");
      return false;
    }
    // The second 'p' body is the client-final-message itself, with no mechanism name or length
    // before it.
    auto final_msg = exchange.Final(body);
    // A wrong proof and an unknown user get the same message and SQLSTATE; checking !verifier
    // fails unknown users whatever proof they send. The log records the user and the peer.
    if (!final_msg.ok() || !verifier) {
      zavro::base::Log("ferx-db: password authentication failed for user \"{}\" from {}", user, peer_);
      SendError(true, sqlstate::kAuthFailed, fmt::format("password authentication failed for user \"{}\"", user));
      return false;
    }
    // SASL final with the server signature; it stays buffered and goes out in the same flush as
    // AuthenticationOk.
    out_.Begin('R');
    out_.Int32(12);
    out_.Bytes(*final_msg);
    out_.End();
    return true;
  }

  void Serve() {
    char type;
    std::string body;
    bool skipping = false;  // after an extended-protocol message, until Sync
    // Reads one message per pass; a read failure or a fatal protocol error ends the connection,
    // and 'X' ends it cleanly.
    while (ReadMessage(type, body)) {
      switch (type) {
        case 'Q':
          skipping = false;
          Query(body);
          ReadyForQuery();
          break;
        case 'X':
          return;
        case 'S':
          skipping = false;
          ReadyForQuery();
          break;
        case 'H':
          // Flush ('H') only pushes out buffered output; no ReadyForQuery follows.
          Flush();
          break;
        case 'P': case 'B': case 'D': case 'E': case 'C':
          // Only the first extended-protocol message gets an error. The rest are dropped until
          // Sync, which then answers with ReadyForQuery.
          if (!skipping) {
            SendError(false, sqlstate::kNotSupported,
                      "the extended query protocol is not supported; send statements with the simple query protocol");
            Flush();
            skipping = true;
          }
          break;
        case 'F':
          SendError(false, sqlstate::kNotSupported, "function calls are not supported");
          ReadyForQuery();
          break;
        case 'd': case 'c': case 'f':
          break;  // copy messages outside a copy are ignored
        default:
          SendError(true, sqlstate::kProtocol, fmt::format("invalid frontend message type {}", static_cast<int>(type)));
          return;
      }
    }
  }

  // A Query body is one NUL-terminated string, and bytes after the terminator are ignored. Errors
  // here are not fatal, so Serve still sends ReadyForQuery.
  void Query(std::string_view body) {
    size_t nul = body.find('\0');
    if (nul == std::string_view::npos) {
      SendError(false, sqlstate::kProtocol, "invalid query message: missing terminator");
      return;
    }
    std::string_view sql = body.substr(0, nul);
    if (!ValidUtf8(sql)) {
      SendError(false, sqlstate::kBadEncoding, "invalid byte sequence for encoding \"UTF8\"");
      return;
    }
    auto statements = Parse(sql);
    if (!statements.ok()) {
      SendError(false, SqlStateOf(statements.error()), statements.error().message());
      return;
    }
    const std::vector<Statement>& all = *statements;
    for (size_t i = 0; i < all.size();) {
      // Each step gets its own cancellable context, published in running_ under cancel_mu_ so
      // Cancel from another thread can reach it while it runs.
      Context ctx = Context().WithCancel();
      {
        std::lock_guard lock(cancel_mu_);
        running_ = ctx;
      }
      // A run of several writes (a client sending many INSERTs in one
      // message) is queued as one chain sharing a commit instead of waiting
      // for one commit per statement; it still runs in order and stops at
      // the first failure.
      size_t run = 0;
      while (i + run < all.size() && IsWrite(all[i + run])) ++run;
      Status s;
      if (run > 1) {
        std::vector<const Statement*> writes;
        for (size_t k = 0; k < run; ++k) writes.push_back(&all[i + k]);
        auto results = session_.database->WriteAll(writes, ctx);
        // Results are answered in statement order and stop at the first failure; the later results
        // of the run are not reported.
        for (size_t k = 0; k < run && s.ok(); ++k) s = AnswerWrite(all[i + k], results[k], *this);
        i += run;
      } else {
        // A single write or any other statement goes through the general executor, which receives
        // the session whose in_transaction flag ReadyForQuery later reports.
        s = Execute(server_.engine_, session_, all[i], *this, ctx);
        ++i;
      }
      {
        std::lock_guard lock(cancel_mu_);
        // Cleared before any error is reported, so a cancel arriving from now on does nothing.
        running_.reset();
      }
      // The first error ends the whole Query message, and any remaining statements are skipped.
      if (!s.ok()) {
        if (s.error().Is(zavro::base::Code::kCanceled)) {
          SendError(false, sqlstate::kCanceled, "canceling statement due to user request");
        } else {
          SendError(false, SqlStateOf(s.error()), s.error().message());
        }
        return;
      }
    }
  }

 public:
  ~Connection() override {
    // Unregisters under conns_mu_ before the object is destroyed; Stop and Server::Cancel use
    // connections only while holding that lock, so they never reach a destroyed one.
    if (pid_ != 0) {
      std::lock_guard lock(server_.conns_mu_);
      server_.conns_.erase(pid_);
    }
  }

 private:
  Server& server_;
  Stream stream_;
  std::string peer_;
  Out out_;
  Session session_;
  // Stays 0 until the connection is registered; the destructor uses it to decide whether to
  // unregister.
  int32_t pid_ = 0;
  int32_t secret_ = 0;
  std::mutex cancel_mu_;
  // Holds a value only while a statement runs; guarded by cancel_mu_.
  std::optional<Context> running_;
};

Server::Server(Engine& engine, ServerOptions options) : engine_(engine), options_(std::move(options)) {}

Server::~Server() {
  // Stops accepting and shuts down live connections, then polls until every connection thread has
  // decremented active_, because each one holds a reference to this Server.
  Stop();
  while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

Status Server::Listen() {
  // listen is split at the last colon, so "[::1]:6000" gives port 6000 and host "::1" once the
  // brackets are stripped. Without a colon the port is 5432, and an empty host with AI_PASSIVE
  // binds all addresses.
  std::string host = options_.listen, port = "5432";
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error(fmt::format("listen {}: {}", options_.listen, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // Only the first address returned by getaddrinfo is used.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("listen {}: {}", options_.listen, std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return Error(fmt::format("listen {}: {}", options_.listen, std::strerror(err)));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // Reads the bound port back, so listening on port 0 reports the port the system chose.
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  return {};
}

Status Server::Serve() {
  while (!stopping_.load()) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // SOCK_CLOEXEC keeps client sockets from being inherited by child processes.
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Stop shuts down the listening socket, which makes accept fail; stopping_ tells that apart
      // from a real error.
      if (stopping_.load()) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Running out of descriptors or memory is logged and retried after a pause instead of ending
      // the server.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        zavro::base::Log("ferx-db: accept: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return Error(fmt::format("accept: {}", std::strerror(errno)));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (peer.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    }
    // Counted before the thread starts so the destructor waits for it; if the thread cannot be
    // created, the count and the socket are undone below.
    active_.fetch_add(1);
    try {
      std::thread([this, fd, peer_name = fmt::format("{}:{}", host, port)]() mutable {
        {
          Connection conn(*this, fd, std::move(peer_name));
          conn.Run();
        }
        active_.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      active_.fetch_sub(1);
      ::close(fd);
      zavro::base::Log("ferx-db: cannot start a connection thread: {}", e.what());
    }
  }
  return {};
}

void Server::Stop() {
  // exchange makes Stop run only once; the destructor calls it again.
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  std::lock_guard lock(conns_mu_);
  // Shutting the sockets down wakes threads blocked in reads, so they finish and release their
  // count in active_.
  for (auto& [pid, conn] : conns_) conn->Shutdown();
}

void Server::Cancel(int32_t pid, int32_t secret) {
  // Looks the pid up under conns_mu_, and the Connection checks the secret, so an unknown pid or a
  // wrong secret does nothing.
  std::lock_guard lock(conns_mu_);
  auto it = conns_.find(pid);
  if (it != conns_.end()) it->second->Cancel(secret);
}

}  // namespace ferx
