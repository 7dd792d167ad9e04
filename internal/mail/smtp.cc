#include "internal/mail/smtp.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/mail/mime.h"

namespace zavro::mail {
namespace {

using base::Code;
using base::Error;
using base::Status;

// Longest wait between two checks of the context; cancellation also wakes the
// loop at once, so this only bounds how late a passed deadline is noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(200);

struct HostPort {
  std::string host;
  std::string port;
  bool ipv6 = false;
};

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Splits "host:port" or "[v6]:port". The host ends up inside a URL, so only
// characters of host names and address literals are let through.
base::Result<HostPort> SplitAddr(std::string_view addr) {
  auto bad = [addr](std::string_view why) {
    return Error(fmt::format("mail: smtp address \"{}\": {}", addr, why), Code::kInvalidArgument);
  };
  HostPort hp;
  std::string_view rest;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    hp.host = std::string(addr.substr(1, close - 1));
    hp.ipv6 = true;
    rest = addr.substr(close + 1);
    if (hp.host.empty() || !std::all_of(hp.host.begin(), hp.host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return bad("bad IPv6 address");
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    hp.host = std::string(addr.substr(0, colon));
    rest = addr.substr(colon);
    if (hp.host.empty() || !std::all_of(hp.host.begin(), hp.host.end(), IsHostChar)) {
      return bad("bad host");
    }
  }
  if (rest.size() < 2 || rest.front() != ':') return bad("missing port");
  hp.port = std::string(rest.substr(1));
  if (hp.port.size() > 5 || !std::all_of(hp.port.begin(), hp.port.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return bad("bad port");
  }
  int port = std::stoi(hp.port);
  if (port < 1 || port > 65535) return bad("bad port");
  return hp;
}

bool IsLoopbackName(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one session has seen so far; filled by the libcurl callbacks.
struct Session {
  std::string_view mail;  // the mail text still to upload
  bool require_auth = false;
  bool authenticated = false;
  bool auth_offered = false;
  bool refused_for_auth = false;
  std::string last_reply;  // the server's most recent reply line
  std::vector<curl_socket_t> sockets;  // open sockets of the session
};

// The session's sockets are tracked so that an abandoned session can be shut
// down: removing an unfinished transfer makes libcurl send QUIT and wait for
// the reply, up to its two-minute response timeout.
int OnSocketOpened(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Session*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int OnSocketClose(void* user, curl_socket_t fd) {
  auto& open = static_cast<Session*>(user)->sockets;
  open.erase(std::remove(open.begin(), open.end(), fd), open.end());
  return close(fd);
}

// Server replies arrive here as header data. Only incoming data is looked at,
// so the credentials sent with AUTH are never recorded.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* s = static_cast<Session*>(user);
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() >= 3 && line.substr(0, 3) == "235") s->authenticated = true;
  if (line.size() >= 8 && (line.substr(0, 8) == "250-AUTH" || line.substr(0, 8) == "250 AUTH")) {
    s->auth_offered = true;
  }
  s->last_reply = std::string(line);
  return 0;
}

// libcurl goes on without authenticating when the server offers no AUTH. The
// mail text is only asked for after DATA, so refusing it here keeps a mail
// that should have been authenticated from being delivered.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* s = static_cast<Session*>(user);
  if (s->require_auth && !s->authenticated) {
    s->refused_for_auth = true;
    return CURL_READFUNC_ABORT;
  }
  size_t n = std::min(size * count, s->mail.size());
  std::memcpy(buffer, s->mail.data(), n);
  s->mail.remove_prefix(n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Error TransferError(CURLcode code, const char* detail, const Session& s) {
  if (s.refused_for_auth) {
    return Error(s.auth_offered ? "mail: smtp: authentication did not succeed"
                                : "mail: smtp: the server does not offer AUTH");
  }
  std::string message = fmt::format("mail: smtp: {}", detail[0] ? detail : curl_easy_strerror(code));
  // A refused command leaves its reply as the last line seen; show it so the
  // operator can tell a wrong password from a refused recipient.
  if (!s.last_reply.empty() && (s.last_reply[0] == '4' || s.last_reply[0] == '5')) {
    message += fmt::format(" (server said: {})", s.last_reply);
  }
  Code c = Code::kUnknown;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      c = Code::kUnavailable;
      break;
    default:
      break;
  }
  return Error(message, c);
}

// Runs the transfer on a multi handle so that cancelling `ctx` can wake and
// end it at once, and a deadline is noticed within kPollInterval.
Status Perform(const base::Context& ctx, CURL* easy, const char* errbuf, Session& session) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return Error("mail: smtp: out of memory");
  curl_multi_add_handle(multi.get(), easy);
  // Both guards below are declared after `multi`, so they end before it is
  // cleaned up: first the wakeup registration (no wakeup runs after it), then
  // the detach, which shuts a still open connection down so that removing an
  // unfinished transfer does not wait for the server.
  struct Detach {
    CURLM* m;
    CURL* e;
    Session& s;
    ~Detach() {
      for (curl_socket_t fd : s.sockets) shutdown(fd, SHUT_RDWR);
      curl_multi_remove_handle(m, e);
    }
  } detach{multi.get(), easy, session};
  base::Context::CallbackHandle wake = ctx.OnCancel([m = multi.get()] { curl_multi_wakeup(m); });

  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return Error(fmt::format("mail: smtp: {}", curl_multi_strerror(mc)));
    if (running == 0) break;
    if (ctx.Done()) return Error::Wrap("mail: smtp", ctx.Err().error());
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval);
    if (auto left = ctx.Remaining()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return Error(fmt::format("mail: smtp: {}", curl_multi_strerror(mc)));
  }

  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    if (msg->data.result != CURLE_OK) return TransferError(msg->data.result, errbuf, session);
    return base::OkStatus();
  }
  return Error("mail: smtp: the session ended without a result");
}

}  // namespace

std::string EnvelopeAddress(std::string_view from) {
  size_t lt = from.find('<');
  if (lt == std::string_view::npos) return std::string(from);
  std::string_view s = from.substr(lt);
  size_t first = s.find_first_not_of("<>");
  if (first == std::string_view::npos) return "";
  size_t last = s.find_last_not_of("<>");
  return std::string(s.substr(first, last - first + 1));
}

Status SMTPSender::Send(const base::Context& ctx, std::string_view to, const Message& message) const {
  if (HasLineBreak(From) || HasLineBreak(to)) {
    return Error("mail: line break in a mail address", Code::kInvalidArgument);
  }
  if (to.empty()) return Error("mail: no recipient", Code::kInvalidArgument);
  base::Result<HostPort> hp = SplitAddr(Addr);
  if (!hp.ok()) return hp.error();
  if (ctx.Done()) return Error::Wrap("mail: smtp", ctx.Err().error());

  const std::string mail = Build(From, to, message.Subject, message.Text, message.HTML);
  Session session;
  session.mail = mail;
  session.require_auth = !User.empty();

  // The path of an smtp URL is the name sent with EHLO.
  const std::string url = fmt::format("smtp://{}:{}/localhost",
                                      hp->ipv6 ? "[" + hp->host + "]" : hp->host, hp->port);
  const std::string envelope_from = EnvelopeAddress(From);
  std::unique_ptr<curl_slist, ListDeleter> rcpt(curl_slist_append(nullptr, EnvelopeAddress(to).c_str()));
  if (!rcpt) return Error("mail: smtp: out of memory");
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Declared after everything the callbacks and options point at, so the
  // handle is cleaned up first.
  InitCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error("mail: smtp: out of memory");
  CURL* c = easy.get();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);  // one session per mail, closed with QUIT
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &session);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.size()));
  // The debug hook only runs in verbose mode; it prints nothing.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &session);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &session);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, OnSocketClose);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &session);

  // STARTTLS whenever offered. Credentials for a remote host demand it, so a
  // server (or a man in the middle) that hides STARTTLS fails the session
  // before AUTH instead of receiving the password in clear.
  const bool must_tls = !User.empty() && !IsLoopbackName(hp->host);
  curl_easy_setopt(c, CURLOPT_USE_SSL, must_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, CAFile.c_str());
  if (!User.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, User.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, Pass.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }

  return Perform(ctx, c, errbuf, session);
}

}  // namespace zavro::mail
