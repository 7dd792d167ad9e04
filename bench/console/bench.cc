// Times the console's heaviest data routes over a large data set: log lines
// of one project spread over 14 days, and many issues. The data is written
// through an in-process ferx-db engine (bypassing the wire protocol, for
// speed), which then serves the node's stores over loopback as usual.
//
//   console-bench [log lines, default 10000000] [issues, default 100000]
//
// Prints the load rate, the time of each route (best of a few runs) and the
// peak resident memory of the process (engine and console together).

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/parser.h"
#include "engine/server.h"
#include "internal/ctrl/store.h"
#include "internal/panel/server.h"
#include "internal/pg/rows.h"
#include "internal/pg/stream_reader.h"
#include "internal/store/store.h"

namespace {

using namespace zavro;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "zavro";
constexpr const char* kPassword = "bench-password";
constexpr int64_t kDay = 86400000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "console-bench: %s\n", what.c_str());
  std::exit(1);
}


double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Writes `count` rows from many threads, so the engine's group commit
// batches them: `prefix` is the INSERT up to VALUES, `row(i)` one row's
// parenthesised values; rows go in multi-row statements of kRowsPerInsert.
void Load(ferx::Database& db, int64_t count, const std::string& prefix,
          const std::function<std::string(int64_t)>& row) {
  constexpr int kThreads = 16;
  constexpr int64_t kRowsPerInsert = 500;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  base::Context ctx;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int64_t first = next.fetch_add(kRowsPerInsert); first < count && !failed;
           first = next.fetch_add(kRowsPerInsert)) {
        std::string sql = prefix;
        for (int64_t i = first; i < std::min(count, first + kRowsPerInsert); ++i) {
          if (i > first) sql += ", ";
          sql += row(i);
        }
        auto parsed = ferx::Parse(sql);
        if (!parsed.ok() || parsed->size() != 1) {
          failed = true;
          return;
        }
        if (!db.Write((*parsed)[0], ctx).ok()) failed = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failed) Die("loading failed");
}

// CPU seconds of the calling thread, and of the whole process.
double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One timed run: wall time, CPU of the calling (node) thread, and CPU of
// every other thread, which is the engine serving the node's statements.
struct Timing {
  double wall = 0, node = 0, engine = 0;
};
Timing Measure(const std::function<void()>& run) {
  const double thread0 = ThreadCPU(), process0 = ProcessCPU();
  const auto start = Clock::now();
  run();
  Timing t;
  t.wall = Seconds(start);
  t.node = ThreadCPU() - thread0;
  t.engine = ProcessCPU() - process0 - t.node;
  return t;
}

void Print(const char* label, const Timing& best, const std::string& note) {
  std::printf("%-36s %8.1f ms  node CPU %7.1f ms  engine CPU %7.1f ms  %s\n", label, best.wall * 1000,
              best.node * 1000, best.engine * 1000, note.c_str());
}

// Runs `run` `runs` times and prints the fastest run.
void Best(const char* label, int runs, const std::function<std::string()>& run) {
  Timing best{1e9, 0, 0};
  std::string note;
  for (int i = 0; i < runs; ++i) {
    Timing t = Measure([&] { note = run(); });
    if (t.wall < best.wall) best = t;
  }
  Print(label, best, note);
}

// Times a console route, best of `runs`.
void Time(panel::Server& srv, const char* label,
          void (panel::Server::*h)(http::ResponseWriter&, http::Request&, const panel::identity&),
          const std::string& target, const std::string& name = "", int runs = 3) {
  Best(label, runs, [&] {
    auto req = http::Request::Parse("GET", target);
    if (!req.ok()) Die("bad target " + target);
    if (!name.empty()) req->SetPathValue("name", name);
    http::ResponseWriter w;
    (srv.*h)(w, *req, panel::identity{"bench@example.com", "admin"});
    if (w.status() != 200) Die(fmt::format("{} answered {}: {}", target, w.status(), w.body().substr(0, 200)));
    return fmt::format("({} bytes)", w.body().size());
  });
}

}  // namespace

int main(int argc, char** argv) {
  pg::TuneAllocatorForRows();  // as the node does
  const int64_t lines = argc > 1 ? std::stoll(argv[1]) : 10'000'000;
  const int64_t issues = argc > 2 ? std::stoll(argv[2]) : 100'000;
  char tmpl[] = "/tmp/console-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  const std::string dir = tmpl;

  auto engine = ferx::Engine::Open({dir, false});
  if (!engine.ok()) Die(engine.error().message());
  if (auto s = (*engine)->CreateUser(kUser, kPassword, true); !s.ok()) Die(s.error().message());
  ferx::ServerOptions options;
  options.listen = "127.0.0.1:0";
  ferx::Server server(**engine, options);
  if (auto s = server.Listen(); !s.ok()) Die(s.error().message());
  std::thread serving([&] { (void)server.Serve(); });

  base::Context ctx;
  const std::string addr = fmt::format("127.0.0.1:{}", server.port());
  auto ctrl = ctrl::Store::Open(ctx.WithTimeout(std::chrono::seconds(30)), addr, kUser, kPassword, kUser, false);
  if (!ctrl.ok()) Die(ctrl.error().message());
  auto web = (*ctrl)->CreateProject(ctx, "web");
  if (!web.ok()) Die(web.error().message());
  auto db = (*engine)->Get(kUser);
  if (!db.ok()) Die(db.error().message());

  const int64_t now = store::NowMillis();
  const int64_t span = 14 * kDay;
  static const char* kLevels[] = {"info", "info", "info", "debug", "warn", "error"};
  static const char* kServices[] = {"api", "auth", "billing", "worker"};
  auto start = Clock::now();
  Load(**db, lines, "INSERT INTO zavro_logs (entity, ts, level, message, fields, service, env, rel, trace) VALUES ",
       [&](int64_t i) {
    // Evenly spread over the window, newest last.
    const int64_t ts = now - span + (span * i) / std::max<int64_t>(lines, 1);
    return fmt::format(
        "('{}', {}, '{}', 'request {} handled in {} ms', '{{\"n\":{}}}', '{}', '{}', '{}', '')",
        web->Key, ts, kLevels[i % 6], i, i % 997, i, kServices[i % 4], i % 3 == 0 ? "staging" : "prod",
        i % 5 == 0 ? "1.1.0" : "1.2.0");
  });
  double loadS = Seconds(start);
  std::printf("loaded %lld log lines in %.1f s (%.0f lines/s)\n", static_cast<long long>(lines), loadS,
              static_cast<double>(lines) / loadS);

  start = Clock::now();
  Load(**db, issues,
       "INSERT INTO zavro_issues (pfp, project, fingerprint, title, level, first_seen, last_seen, hits, status, "
       "envs, culprit) VALUES ",
       [&](int64_t i) {
    const int64_t seen = now - (i * 7919) % span;
    return fmt::format(
        "('web|{0:016x}', 'web', '{0:016x}', 'TypeError: thing {0} is undefined', 'error', "
        "{1}, {2}, {3}, 'open', 'prod', 'app.js in handler')",
        i, seen - kDay, seen, 1 + i % 50);
  });
  std::printf("loaded %lld issues in %.1f s\n", static_cast<long long>(issues), Seconds(start));

  panel::Server srv;
  srv.Ctrl = *ctrl;
  srv.Store = std::make_shared<store::Store>((*ctrl)->Pool());
  srv.Live = std::make_shared<live::Hub>();
  Time(srv, "GET /api/logs (first page)", &panel::Server::handleLogsMulti, "/api/logs");
  Time(srv, "GET /api/logs?q=(rare text)", &panel::Server::handleLogsMulti, "/api/logs?q=handled%20in%2042%20ms");
  Time(srv, "GET /api/logs/overview (14 d)", &panel::Server::handleLogsOverview, "/api/logs/overview", "", 2);
  // The parts of the overview: the store's survey of the window with no
  // handler work (two halves at once), and the whole window's rows read in
  // one statement without decoding, by the store's wire reader and by libpq.
  const std::string survey = fmt::format(
      "SELECT ts, level, service, env, rel FROM zavro_logs WHERE entity = '{}' AND ts BETWEEN {} AND {}", web->Key,
      now - span - 1, now + 1);
  Best("  store survey of the window alone", 2, [&] {
    int64_t rows = 0;
    auto st = srv.Store->SurveyLogs(ctx, web->Key, now - span - 1, now + 1, false,
                                    [&](const store::LogPoint&) { ++rows; });
    if (!st.ok()) Die(st.error().message());
    return fmt::format("({} rows)", rows);
  });
  Best("  one statement, rows not decoded", 2, [&] {
    int64_t rows = 0;
    auto r = pg::StreamReader::Start(ctx, *srv.Store->Pool, survey);
    if (!r.ok()) Die(r.error().message());
    while (r->Next()) ++rows;
    if (auto st = r->Close(); !st.ok()) Die(st.error().message());
    return fmt::format("({} rows)", rows);
  });
  Best("  the same through libpq's row mode", 2, [&] {
    int64_t rows = 0;
    auto r = srv.Store->Pool->Query(ctx, survey);
    if (!r.ok()) Die(r.error().message());
    while (r->Next()) ++rows;
    if (auto st = r->Close(); !st.ok()) Die(st.error().message());
    return fmt::format("({} rows)", rows);
  });
  Time(srv, "GET /api/issues", &panel::Server::handleIssuesMulti, "/api/issues");
  Best("  control store's issue read alone", 3, [&] {
    auto list = (*ctrl)->Issues(ctx, "web");
    if (!list.ok()) Die(list.error().message());
    return fmt::format("({} issues)", list->size());
  });
  Time(srv, "GET /api/projects/web/issues", &panel::Server::handleIssues, "/x", "web");
  std::printf("peak resident memory: %ld MiB\n", PeakRSSMiB());

  server.Stop();
  serving.join();
  (*ctrl)->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
