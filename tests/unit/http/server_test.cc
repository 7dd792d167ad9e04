/*
 * Runs the HTTP server end to end over loopback sockets. StartServer binds an ephemeral port and
 * starts serving, and the raw Client sends exact bytes and parses the replies one at a time. The
 * tests cover body and header limits, keep-alive and pipelining, request contexts that end when
 * the client leaves or on Shutdown, and event streams fed from other threads. They also cover
 * deferred Responder answers that are finished off the worker, and listener errors. Parked gathers
 * deferred answers under a mutex, so the test thread can pick them up and finish them later.
 */
#include "internal/http/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/unit/http/test_client.h"

namespace zavro::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Fetch;
using testing::Get;

// Port 0 lets the kernel choose a free port, and address() then reports the bound one; Listen has
// to succeed before Start. EXPECT rather than ASSERT is used because this helper returns a value.
std::unique_ptr<Server> StartServer(Handler h, ServerOptions options = {}) {
  auto s = std::make_unique<Server>(std::move(h), options);
  auto st = s->Listen("127.0.0.1:0");
  EXPECT_TRUE(st.ok()) << st.error().message();
  s->Start();
  return s;
}

// Content-Length is taken from the body's size; each line in extra must end in CRLF, because only
// one blank line is added after it.
std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

TEST(ServerTest, BodyCapCutsTheBodyAndClosesTheConnection) {
  auto server = StartServer(
      [](ResponseWriter& w, Request& r) {
        w.Write(std::to_string(r.body().size()) + (r.body_truncated() ? " cut" : " whole"));
      },
      {.max_body_bytes = 1000});
  struct Case {
    std::string request;
    std::string answer;
  };
  std::string chunked_big = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk size is hex for the 600 bytes that follow, so the three chunks hold 1800 bytes,
  // past the 1000-byte cap.
  for (int i = 0; i < 3; ++i) chunked_big += "258\r\n" + std::string(600, 'c') + "\r\n";
  chunked_big += "0\r\n\r\n";
  // Exactly 1000 bytes still counts as whole; 1001 bytes and 3 MiB are both cut to 1000.
  const std::vector<Case> cases = {
      {Post("/", std::string(999, 'a')), "999 whole"},
      {Post("/", std::string(1000, 'a')), "1000 whole"},
      {Post("/", std::string(1001, 'a')), "1000 cut"},
      {Post("/", std::string(3 << 20, 'a')), "1000 cut"},
      {chunked_big, "1000 cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Client client(server->address());
    // The client may still be sending when the answer comes.
    std::thread sender([&] { client.Send(c.request); });
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.answer);
    bool cut = c.answer.ends_with("cut");
    // A cut body answers with Connection: close, and a whole one sends no Connection header at
    // all.
    EXPECT_EQ(reply->headers.Get("Connection"), cut ? "close" : "");
    if (cut) {
      EXPECT_TRUE(client.WaitClosed());
    } else {
      // Keep-alive: a second request on the same connection is answered.
      sender.join();
      ASSERT_TRUE(client.Send(Get("/again")));
      auto again = client.Read();
      ASSERT_TRUE(again);
      // The follow-up GET has no body, so it reports 0 bytes, whole.
      EXPECT_EQ(again->body, "0 whole");
    }
    // In the cut case the sender may still be blocked in send until the server closes, so it is
    // joined only after WaitClosed.
    if (sender.joinable()) sender.join();
  }
}

TEST(ServerTest, ContextIsCancelledWhenTheClientLeaves) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  auto server = StartServer([&](ResponseWriter& w, Request& r) {
    started.set_value();
    // WaitFor returns true when the context ends before the 10 s wait runs out.
    cancelled.set_value(r.context().WaitFor(10s));
    w.Write("late");
  });
  Client client(server->address());
  ASSERT_TRUE(client.Send(Get("/slow")));
  started.get_future().wait();
  client.Close();
  auto done = cancelled.get_future();
  // The 5 s bound is well under the handler's 10 s wait, so a ready future holding true means the
  // context was cancelled, not timed out.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(ServerTest, ContextStaysLiveWhileTheClientWaits) {
  auto server = StartServer([](ResponseWriter& w, Request& r) {
    // WaitFor returns false after 300 ms, because the context stays live while the client keeps
    // waiting for the answer.
    w.Write(r.context().WaitFor(300ms) ? "cancelled" : "live");
  });
  auto reply = Fetch(server->address(), Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "live");
}

TEST(ServerTest, EventStreamTakesFramesFromAnyThreadAndNoticesTheClientLeaving) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Stream> stream;
  std::atomic<bool> closed_seen{false};
  // One worker: the open stream must not keep it.
  auto server = StartServer(
      [&](ResponseWriter& w, Request& r) {
        // Other paths answer at once, so a second request can show whether the single worker is
        // free.
        if (r.path() != "/tail") return w.Write("plain");
        w.Header().Set("Content-Type", "text/event-stream");
        auto s = w.StartStream();
        s->Write(": connected\n\n");
        // The timer callback captures a raw pointer rather than the shared_ptr, so the callback
        // adds no owner of the stream.
        s->Every(50ms, [raw = s.get()] { raw->Write(": ping\n\n"); });
        s->OnClose([&] { closed_seen = true; });
        std::lock_guard lock(mu);
        // The stream is published under the mutex before notifying, so the waiting test thread
        // sees it set.
        stream = s;
        cv.notify_all();
      },
      {.workers = 1});

  Client client(server->address());
  ASSERT_TRUE(client.Send(Get("/tail")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return stream != nullptr; }));
  }
  std::thread publisher([&] {
    // Frames are written from a thread that is neither the handler nor the server's own thread.
    for (int i = 0; i < 3; ++i) stream->Write("event: log\ndata: {\"n\":" + std::to_string(i) + "}\n\n");
  });
  publisher.join();
  auto contains = [](std::string_view s) {
    return [s](const std::string& buf) { return buf.find(s) != std::string::npos; };
  };
  EXPECT_TRUE(client.ReadUntil(contains("data: {\"n\":2}")));
  EXPECT_TRUE(client.ReadUntil(contains(": ping")));
  const std::string& got = client.buffered();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  // The handler's first frame must come before any frame the publisher wrote later.
  EXPECT_LT(got.find(": connected"), got.find("data: {\"n\":0}"));

  // The only worker is free while the stream is open.
  auto plain = Fetch(server->address(), Get("/other"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");

  client.Close();
  // Once the client closes, the stream's context ends, and afterwards Write refuses new frames.
  EXPECT_TRUE(stream->context().WaitFor(5s));
  // Polls for up to 100 × 10 ms = 1 s, because the OnClose callback may run a little after the
  // context ends.
  for (int i = 0; i < 100 && !closed_seen; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed_seen);
  EXPECT_TRUE(stream->closed());
  EXPECT_FALSE(stream->Write("after"));
}

TEST(ServerTest, ClosingAStreamEndsTheResponse) {
  // Bytes written before StartStream are sent first, and Close ends the chunked body, which is
  // what lets Fetch's Read return.
  auto server = StartServer([](ResponseWriter& w, Request&) {
    w.Write("early ");
    auto s = w.StartStream();
    // The detached thread's copy of the shared_ptr keeps the stream alive after the handler
    // returns.
    std::thread([s] {
      s->Write("late");
      s->Close();
    }).detach();
  });
  auto reply = Fetch(server->address(), Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "early late");
}

TEST(ServerTest, AStreamToAClientThatStopsReadingDropsFrames) {
  std::promise<std::shared_ptr<Stream>> opened;
  auto server = StartServer([&](ResponseWriter& w, Request&) { opened.set_value(w.StartStream()); });
  Client client(server->address());
  ASSERT_TRUE(client.Send(Get("/")));
  auto stream = opened.get_future().get();
  // The client never reads, so up to 256 frames of 1 MiB each would be 256 MiB queued.
  const std::string frame(1 << 20, 'x');
  int accepted = 0;
  while (accepted < 256 && stream->Write(frame)) ++accepted;
  EXPECT_LT(accepted, 256);  // the backlog is bounded, not the socket's fill level
  // A full backlog makes Write return false without closing the stream.
  EXPECT_FALSE(stream->closed());
}

TEST(ServerTest, IdleConnectionsAndPartialRequestsHoldNoWorker) {
  auto server = StartServer([](ResponseWriter& w, Request& r) { w.Write(r.path()); }, {.workers = 2});
  std::vector<std::unique_ptr<Client>> idle;
  // With 200 connections and only 2 workers, even-numbered clients sit idle after one keep-alive
  // reply. Odd-numbered ones promise 100 body bytes and send only 3.
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Client>(server->address());
    ASSERT_TRUE(c->ok());
    if (i % 2 == 0) {
      // Served once, then idle in keep-alive.
      ASSERT_TRUE(c->Send(Get("/first")));
      ASSERT_TRUE(c->Read());
    } else {
      // Headers sent, body never comes.
      ASSERT_TRUE(c->Send("POST /half HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
    }
    idle.push_back(std::move(c));
  }
  auto start = std::chrono::steady_clock::now();
  auto reply = Fetch(server->address(), Get("/fresh"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/fresh");
  // An answer within 2 s shows that none of the 200 connections was holding one of the two
  // workers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ServerTest, RefusesMalformedAndOversizedRequests) {
  auto server = StartServer([](ResponseWriter& w, Request&) { w.Write("ok"); }, {.max_header_bytes = 4096});
  struct Case {
    std::string request;
    int status;
  };
  // Requests are refused for a bad request line, an 8000-byte header over the 4096 cap (431), a
  // bad escape in the target, and a non-numeric Content-Length; each refusal also closes the
  // connection.
  const std::vector<Case> cases = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'x') + "\r\n\r\n", 431},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: nope\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 30));
    Client client(server->address());
    ASSERT_TRUE(client.Send(c.request));
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST(ServerTest, AnswersHeadWithoutBodyAndHonoursExpectContinue) {
  auto server = StartServer([](ResponseWriter& w, Request& r) { w.Write("hello " + r.body()); });
  Client client(server->address());
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head);
  // 6 is the length of "hello " with an empty body; no body bytes follow, so the next reply's
  // parse starts right after the head.
  EXPECT_EQ(head->headers.Get("Content-Length"), "6");
  // The next answer on the connection starts right where the head ended.
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // The 100 Continue reply stays in the buffer; Read then parses it as status 100 and moves on to
  // the final answer.
  ASSERT_TRUE(client.ReadUntil([](const std::string& b) { return b.find("100 Continue") != std::string::npos; }));
  ASSERT_TRUE(client.Send("me"));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello me");
  // The handler sets no Content-Type, so the server's default appears.
  EXPECT_EQ(reply->headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServerTest, ReportsBindFailuresAndBadAddresses) {
  auto first = StartServer([](ResponseWriter&, Request&) {});
  Server second([](ResponseWriter&, Request&) {});
  auto st = second.Listen(first->address());
  ASSERT_FALSE(st.ok());
  // The message has the form "listen tcp <address>: bind: <system error text>".
  EXPECT_EQ(st.error().message(), "listen tcp " + first->address() + ": bind: address already in use");
  // No port, too many colons, and an unclosed bracket must each fail Listen.
  for (const char* bad : {"nonsense", "1.2.3.4.5:80:1", "[::1:80"}) {
    Server s([](ResponseWriter&, Request&) {});
    EXPECT_FALSE(s.Listen(bad).ok()) << bad;
  }
}

TEST(ServerTest, ListensOnIPv6Loopback) {
  Server s([](ResponseWriter&, Request&) {});
  auto st = s.Listen("[::1]:0");
  // The test is skipped rather than failed on hosts without an IPv6 loopback.
  if (!st.ok()) GTEST_SKIP() << "no IPv6 loopback: " << st.error().message();
  EXPECT_TRUE(s.address().starts_with("[::1]:")) << s.address();
}

// The node replaces its process image on a listener change; no socket of the
// server may survive that.
TEST(ServerTest, SocketsAreCloseOnExec) {
  auto server = StartServer([](ResponseWriter& w, Request&) { w.Write("x"); });
  Client client(server->address());
  ASSERT_TRUE(client.Send(Get("/")));
  ASSERT_TRUE(client.Read());
  int sockets = 0;
  // Client and server share this process, so the client's socket, opened with SOCK_CLOEXEC, is
  // counted here as well.
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    struct stat st;
    // The entries "." and ".." parse to 0 and fall under fd <= 2 along with stdio; the directory's
    // own descriptor is not a socket.
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  closedir(dir);
  EXPECT_GE(sockets, 3);  // listener, accepted connection, client
}

TEST(ServerTest, ShutdownEndsServeAndRunningHandlers) {
  std::promise<void> started;
  auto server = std::make_unique<Server>([&](ResponseWriter& w, Request& r) {
    started.set_value();
    r.context().WaitFor(30s);
    w.Write("x");
  });
  ASSERT_TRUE(server->Listen("127.0.0.1:0").ok());
  // Serve runs on its own thread in place of Start, so its return status can be checked after
  // Shutdown.
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  Client client(server->address());
  ASSERT_TRUE(client.Send(Get("/")));
  started.get_future().wait();
  auto begin = std::chrono::steady_clock::now();
  server->Shutdown();
  // The handler waits up to 30 s on its context, so returning within 5 s shows that Shutdown ended
  // that context.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(serving.get().ok());
}

// Deferred answers parked by the handler, finished later by the test.
struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Responder>> replies;
  std::vector<base::Context> contexts;

  // Only "/hold" is deferred, and its Responder and context are saved; every other path is
  // answered at once with "now " and its path.
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path() != "/hold") return w.Write("now " + r.path());
      w.Header().Set("X-Set", "before");  // carries over to the deferred answer
      std::lock_guard lock(mu);
      replies.push_back(w.Defer());
      contexts.push_back(r.context());
      cv.notify_all();
    };
  }
  // Waits up to 5 s until at least n answers are parked and returns the nth, counting from 1, or
  // nullptr. Parked answers build up across one Parked's life, so n counts every hold so far.
  std::shared_ptr<Responder> Take(size_t n = 1) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return replies.size() >= n; }));
    return replies.size() >= n ? replies[n - 1] : nullptr;
  }
};

TEST(ServerTest, DeferredAnswerIsFinishedFromAnotherThreadWithoutHoldingAWorker) {
  Parked parked;
  auto server = StartServer(parked.handler(), {.workers = 1});
  // Alone, and pipelined behind another request: the answer goes straight
  // to an idle socket in the first case and through the I/O thread in the
  // second.
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "alone");
    Client client(server->address());
    // When pipelined, both requests go out in one write, so "/after" is already queued behind the
    // held answer.
    ASSERT_TRUE(client.Send(pipelined ? Get("/hold") + Get("/after") : Get("/hold")));
    // The second loop round's hold is the second answer parked, because both rounds share one
    // Parked.
    auto reply = parked.Take(pipelined ? 2 : 1);
    ASSERT_TRUE(reply);
    // The only worker is free while the answer waits.
    auto other = Fetch(server->address(), Get("/other"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, "now /other");
    std::thread([reply] {
      reply->writer().WriteHeader(202);
      reply->writer().Write("late");
      reply->Finish();
      reply->Finish();  // once only
    }).join();
    auto first = client.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 202);
    EXPECT_EQ(first->body, "late");
    EXPECT_EQ(first->headers.Get("X-Set"), "before");
    // No Connection header means the connection stays open for keep-alive.
    EXPECT_EQ(first->headers.Get("Connection"), "");
    // Keep-alive goes on after it.
    if (!pipelined) {
      ASSERT_TRUE(client.Send(Get("/after")));
    }
    // When pipelined, "/after" is answered only after the deferred answer is finished, so
    // responses keep the order of the requests.
    auto next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "now /after");
  }
}

TEST(ServerTest, DeferredAnswerSeesTheClientLeaveAndADroppedOneAnswers500) {
  Parked parked;
  auto server = StartServer(parked.handler());
  {
    Client client(server->address());
    ASSERT_TRUE(client.Send(Get("/hold")));
    auto reply = parked.Take(1);
    ASSERT_TRUE(reply);
    // The context is copied under the mutex that the handler uses when it pushes.
    base::Context ctx = [&] {
      std::lock_guard lock(parked.mu);
      return parked.contexts[0];
    }();
    EXPECT_FALSE(ctx.Done());
    client.Close();
    EXPECT_TRUE(ctx.WaitFor(5s));
    reply->writer().Write("nobody reads this");
    reply->Finish();  // harmless
  }
  {
    Client client(server->address());
    ASSERT_TRUE(client.Send(Get("/hold")));
    ASSERT_TRUE(parked.Take(2));
    {
      std::lock_guard lock(parked.mu);
      // Clearing the list drops the last owner of the second, unfinished answer, so the server
      // answers 500 on its own and closes the connection.
      parked.replies.clear();  // dropped unfinished
    }
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->headers.Get("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST(ServerTest, ShutdownWaitsForDeferredAnswersToEnd) {
  Parked parked;
  auto server = StartServer(parked.handler());
  Client client(server->address());
  ASSERT_TRUE(client.Send(Get("/hold")));
  auto reply = parked.Take(1);
  ASSERT_TRUE(reply);
  base::Context ctx = parked.contexts[0];
  // Whoever holds the answer finishes it when its context ends.
  std::thread holder([reply, ctx] {
    ctx.WaitFor(30s);
    reply->Finish();
  });
  // After these resets only the holder thread owns the answer, so Shutdown can finish within 5 s
  // only by ending its context.
  reply.reset();
  {
    std::lock_guard lock(parked.mu);
    parked.replies.clear();
  }
  auto begin = std::chrono::steady_clock::now();
  server->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  holder.join();
  server.reset();
}

TEST(ServerTest, RecorderWaitsForADeferredAnswer) {
  ResponseWriter w;
  w.Header().Set("X-Set", "before");
  // The writer here is not attached to a server; a second Defer returns the same Responder, and
  // Wait blocks until Finish is called.
  auto reply = w.Defer();
  EXPECT_EQ(w.Defer(), reply);
  std::thread finisher([reply] {
    std::this_thread::sleep_for(20ms);
    Error(reply->writer(), 502, "engine said no");
    reply->Finish();
  });
  reply.reset();
  w.Wait();
  finisher.join();
  EXPECT_EQ(w.status(), 502);
  // Error writes the given status and its message followed by a newline.
  EXPECT_EQ(w.body(), "engine said no\n");
  EXPECT_EQ(w.sent_headers().Get("X-Set"), "before");
}

TEST(ServerTest, BatchedHandoffAnswersEveryRequestOfABurst) {
  // Half of the answers deferred to another thread, half written at once.
  auto server = StartServer(
      [](ResponseWriter& w, Request& r) {
        if (r.Query("defer") != "1") return w.Write(r.path());
        auto reply = w.Defer();
        std::thread([reply, path = r.path()] {
          reply->writer().Write(path);
          reply->Finish();
        }).detach();
      },
      {.workers = 2, .handoff_batch = 8});
  // 24 clients × 5 rounds = 120 requests; the odd rounds are deferred to detached threads.
  constexpr int kClients = 24, kRounds = 5;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server->address());
      for (int i = 0; i < kRounds; ++i) {
        const std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
        // The "?defer=1" query is not part of r.path(), so a deferred answer's body still equals
        // the path without it.
        if (!client.Send(Get(path + (i % 2 ? "?defer=1" : "")))) return;
        auto reply = client.Read();
        if (reply && reply->body == path) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Counts only replies whose body matched their own path, so a mixed-up or lost answer lowers the
  // total.
  EXPECT_EQ(answered.load(), kClients * kRounds);
}

}  // namespace
}  // namespace zavro::http
