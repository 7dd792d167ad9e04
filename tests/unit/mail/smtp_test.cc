/*
 * Tests SMTPSender and EnvelopeAddress against a Python SMTP test server that runs as a child
 * process. TestServer starts the script, learns its port from the first line it prints, and hands
 * back each later line; Parse reads those JSON lines into Received records, so a test can check
 * what reached the server. Input and address errors are tested against a port with nothing
 * listening. Delivery, HELO fallback, STARTTLS with AUTH and the credential rules run against the
 * real server, while raw sockets and short contexts cover refused, silent and cancelled
 * connections.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/mail/mime.h"
#include "internal/mail/smtp.h"

namespace zavro::mail {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// smtp_server.py as a child process; its stdout is read line by line.
class TestServer {
 public:
  // If pipe or fork fails, or the first line is not "PORT n", port_ stays 0, which every test
  // checks before using the server.
  explicit TestServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", std::string(MAIL_TEST_DIR) + "/smtp_server.py"});
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    // In the child, stdout is redirected into the pipe and both original ends are closed; 127 is
    // the exit status if execv fails.
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent must close its write end, or reads would never see EOF after the child exits.
    close(fds[1]);
    out_ = fds[0];
    // Waits up to 10 seconds for the announcement; for example, "PORT 40123" sets port_ to 40123.
    std::optional<std::string> first = ReadLine(seconds(10));
    if (first && first->rfind("PORT ", 0) == 0) port_ = std::stoi(first->substr(5));
  }

  ~TestServer() {
    Stop();
    if (out_ >= 0) close(out_);
  }

  int port() const { return port_; }

  // The next line the server printed, or nullopt after `timeout` or at its end.
  std::optional<std::string> ReadLine(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      // The remaining time is recomputed on each pass, so a poll that returns 0 or fails just
      // loops until the deadline, while EOF or a read error ends with nullopt.
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Stops the server and returns every line it printed that was not read yet.
  std::vector<std::string> StopAndDrain() {
    // The child is reaped first, so the drain ends at EOF instead of waiting out the 5-second
    // timeout.
    Stop();
    std::vector<std::string> lines;
    while (std::optional<std::string> line = ReadLine(seconds(5))) lines.push_back(*line);
    return lines;
  }

 private:
  void Stop() {
    // pid_ <= 0 covers both a failed fork and a repeated call; resetting it to -1 lets both
    // StopAndDrain and the destructor call Stop.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string buffered_;
};

struct Received {
  std::string event, helo, mail_from, data;
  std::vector<std::string> rcpt_tos;
  bool tls = false, authenticated = false;
};

// event and tls are read for every line, the other fields only for mail events, so auth events
// come back with those fields empty.
Received Parse(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(line);
  Received r;
  r.event = std::string(std::string_view(doc["event"]));
  r.tls = bool(doc["tls"]);
  if (r.event != "mail") return r;
  r.helo = std::string(std::string_view(doc["helo"]));
  r.mail_from = std::string(std::string_view(doc["mail_from"]));
  r.data = std::string(std::string_view(doc["data"]));
  r.authenticated = bool(doc["authenticated"]);
  for (simdjson::dom::element to : doc["rcpt_tos"].get_array()) r.rcpt_tos.push_back(std::string(std::string_view(to)));
  return r;
}

std::string TempDir() {
  // mkdtemp rewrites the XXXXXX in pattern's own buffer; on failure this returns an empty string,
  // which callers assert against.
  std::string pattern = (std::filesystem::temp_directory_path() / "mail_test.XXXXXX").string();
  return mkdtemp(pattern.data()) ? pattern : "";
}

Message TestMessage() {
  // The subject has non-ASCII bytes, so its header must be encoded; PlainDelivery checks the
  // encoded form.
  return Message{"Delivery \xC2\xB7 check", "plain body\n", "<p>html body</p>"};
}

// The 10-second deadline makes a stalled exchange fail the test instead of hanging it.
base::Context Bounded() { return base::Context::Background().WithTimeout(seconds(10)); }

TEST(EnvelopeAddress, Table) {
  struct Case {
    const char* from;
    const char* want;
  };
  // The text inside the angle brackets becomes the envelope address, a bare address passes
  // unchanged, and the third and fourth rows pin how the first "<" and extra brackets are handled.
  const Case cases[] = {
      {"noreply@x.test", "noreply@x.test"},
      {"zavro <noreply@x.test>", "noreply@x.test"},
      {"\"A <b>\" <c@d.test>", "b>\" <c@d.test"},  // the first "<" counts, as documented
      {"<<a@b.test>>", "a@b.test"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EnvelopeAddress(c.from), c.want) << c.from;
}

TEST(SMTPSender, RefusedBeforeConnecting) {
  // Nothing listens on the address: a refusal that connected would say so.
  struct Case {
    const char* name;
    SMTPSender sender;
    const char* to;
    const char* want;
  };
  // Each case fails with kInvalidArgument: CR or LF in either address, an empty recipient, no
  // port, a host containing / or ?, or a port above 65535.
  const Case cases[] = {
      {"CR in recipient", {.Addr = "127.0.0.1:9"}, "a@x.test\r\nRCPT TO:<b@x.test>", "mail: line break in a mail address"},
      {"LF in sender", {.Addr = "127.0.0.1:9", .From = "a@x.test\nBcc: b@x.test"}, "a@x.test", "mail: line break in a mail address"},
      {"no recipient", {.Addr = "127.0.0.1:9"}, "", "mail: no recipient"},
      {"no port", {.Addr = "smtp.x.test"}, "a@x.test", "mail: smtp address \"smtp.x.test\": missing port"},
      {"URL in host", {.Addr = "x.test/evil?:25"}, "a@x.test", "mail: smtp address \"x.test/evil?:25\": bad host"},
      {"bad port", {.Addr = "x.test:99999"}, "a@x.test", "mail: smtp address \"x.test:99999\": bad port"},
  };
  for (const Case& c : cases) {
    base::Status st = c.sender.Send(Bounded(), c.to, TestMessage());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_TRUE(st.error().Is(base::Code::kInvalidArgument)) << c.name;
  }
}

TEST(SMTPSender, PlainDelivery) {
  TestServer server({});
  ASSERT_GT(server.port(), 0);
  // The envelope sender must be the bare address, while the From header keeps the display name.
  SMTPSender sender{.Addr = "127.0.0.1:" + std::to_string(server.port()), .From = "zavro <noreply@x.test>"};
  Message m = TestMessage();
  base::Status st = sender.Send(Bounded(), "ada@x.test", m);
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::optional<std::string> line = server.ReadLine(seconds(10));
  ASSERT_TRUE(line);
  Received r = Parse(*line);
  EXPECT_EQ(r.event, "mail");
  EXPECT_EQ(r.helo, "localhost");
  EXPECT_FALSE(r.tls);
  EXPECT_EQ(r.mail_from, "noreply@x.test");
  EXPECT_EQ(r.rcpt_tos, std::vector<std::string>{"ada@x.test"});
  // DATA must begin with From, To and the encoded Subject, in that order and with CRLF endings;
  // spaces inside the encoded word become underscores.
  EXPECT_EQ(r.data.rfind("From: zavro <noreply@x.test>\r\nTo: ada@x.test\r\n"
                         "Subject: =?utf-8?q?Delivery_=C2=B7_check?=\r\n", 0), 0u);
  EXPECT_NE(r.data.find(encodeBody(m.Text)), std::string::npos);
  EXPECT_NE(r.data.find(encodeBody(m.HTML)), std::string::npos);
  EXPECT_NE(r.data.find("--zavro-alt-1--"), std::string::npos);
}

TEST(SMTPSender, FallsBackToHELO) {
  // The server rejects EHLO, so delivery succeeds only if the sender retries with HELO.
  TestServer server({"--refuse-ehlo"});
  ASSERT_GT(server.port(), 0);
  SMTPSender sender{.Addr = "127.0.0.1:" + std::to_string(server.port()), .From = "noreply@x.test"};
  base::Status st = sender.Send(Bounded(), "ada@x.test", TestMessage());
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::optional<std::string> line = server.ReadLine(seconds(10));
  ASSERT_TRUE(line);
  EXPECT_EQ(Parse(*line).helo, "localhost");
}

TEST(SMTPSender, StartTLSAndAuth) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  // The CA file the sender trusts is read from dir, and --auth sets the only login the server
  // accepts.
  TestServer server({"--tls-dir", dir, "--auth", "mailer:s3cret"});
  ASSERT_GT(server.port(), 0);
  const std::string addr = "localhost:" + std::to_string(server.port());
  struct Case {
    const char* name;
    SMTPSender sender;
    const char* error;  // substring of the expected error, nullptr for success
  };
  // Only the first case delivers: 535 is the SMTP reply for rejected credentials, and without
  // CAFile the server certificate is not trusted.
  const Case cases[] = {
      {"verified with the test CA",
       {.Addr = addr, .From = "noreply@x.test", .User = "mailer", .Pass = "s3cret", .CAFile = dir + "/cert.pem"},
       nullptr},
      {"wrong password",
       {.Addr = addr, .From = "noreply@x.test", .User = "mailer", .Pass = "nope", .CAFile = dir + "/cert.pem"},
       "535"},
      {"certificate not trusted", {.Addr = addr, .From = "noreply@x.test", .User = "mailer", .Pass = "s3cret"},
       "certificate"},
  };
  for (const Case& c : cases) {
    base::Status st = c.sender.Send(Bounded(), "ada@x.test", TestMessage());
    if (c.error == nullptr) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.name << ": " << st.error().message();
    }
  }
  std::vector<Received> mails;
  // After the server stops, every auth event must have happened inside TLS, and exactly one mail,
  // from the successful case, arrived over TLS and authenticated.
  for (const std::string& line : server.StopAndDrain()) {
    Received r = Parse(line);
    if (r.event == "auth") {
      EXPECT_TRUE(r.tls) << "AUTH before STARTTLS";
    }
    if (r.event == "mail") mails.push_back(r);
  }
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].tls);
  EXPECT_TRUE(mails[0].authenticated);
  std::filesystem::remove_all(dir);
}

TEST(SMTPSender, CredentialsNeverSentInClearToRemoteHost) {
  // 127.0.0.2 is loopback to the kernel but not one of the names that may
  // receive credentials without TLS, so it stands for a remote host here.
  TestServer server({"--host", "127.0.0.2", "--auth", "mailer:s3cret"});
  ASSERT_GT(server.port(), 0);
  // The server offers no TLS here, so the sender must fail before sending credentials; neither an
  // auth nor a mail event may appear.
  SMTPSender sender{.Addr = "127.0.0.2:" + std::to_string(server.port()), .From = "noreply@x.test",
                    .User = "mailer", .Pass = "s3cret"};
  base::Status st = sender.Send(Bounded(), "ada@x.test", TestMessage());
  ASSERT_FALSE(st.ok());
  for (const std::string& line : server.StopAndDrain()) {
    EXPECT_NE(Parse(line).event, "auth") << "credentials sent without TLS";
    EXPECT_NE(Parse(line).event, "mail");
  }
}

TEST(SMTPSender, AuthRequiredButNotOffered) {
  TestServer server({});
  ASSERT_GT(server.port(), 0);
  // Credentials are set but the server has no --auth, so Send fails with this exact message
  // instead of delivering without authentication.
  SMTPSender sender{.Addr = "127.0.0.1:" + std::to_string(server.port()), .From = "noreply@x.test",
                    .User = "mailer", .Pass = "s3cret"};
  base::Status st = sender.Send(Bounded(), "ada@x.test", TestMessage());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mail: smtp: the server does not offer AUTH");
  for (const std::string& line : server.StopAndDrain()) EXPECT_NE(Parse(line).event, "mail");
}

TEST(SMTPSender, UnreachableAndSilentServers) {
  // A listener that never accepts: the kernel completes the handshake, but no
  // greeting ever comes.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed sa makes the kernel choose a free port, which getsockname then reads
  // back.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string silent_addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // A port nobody listens on: bound, then closed.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  // sa still holds the silent port, so it is reset to 0 to get a second free port; closing right
  // away leaves that port refusing connections, which maps to kUnavailable.
  sa.sin_port = 0;
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  getsockname(closed, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string closed_addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  close(closed);

  {
    SMTPSender sender{.Addr = closed_addr};
    base::Status st = sender.Send(Bounded(), "ada@x.test", TestMessage());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(base::Code::kUnavailable)) << st.error().message();
  }
  {
    SMTPSender sender{.Addr = silent_addr};
    auto start = std::chrono::steady_clock::now();
    // A 300 ms deadline must end the wait for a greeting with kDeadlineExceeded, well within 3
    // seconds.
    base::Status st = sender.Send(base::Context::Background().WithTimeout(milliseconds(300)), "ada@x.test",
                                  TestMessage());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(base::Code::kDeadlineExceeded)) << st.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  }
  {
    SMTPSender sender{.Addr = silent_addr};
    base::Context ctx = base::Context::Background().WithCancel();
    // Cancel runs on the lambda's copy of ctx after 100 ms; the test expects Send, holding the
    // original, to stop with kCanceled.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(milliseconds(100));
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    base::Status st = sender.Send(ctx, "ada@x.test", TestMessage());
    // The thread is joined before the assertions, because an ASSERT returning while it is still
    // joinable would destroy it and call std::terminate.
    canceller.join();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(base::Code::kCanceled)) << st.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  }
  close(silent);
}

}  // namespace
}  // namespace zavro::mail
