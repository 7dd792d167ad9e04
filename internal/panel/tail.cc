// The live tail: a project's new log lines and events as Server-Sent
// Events. An open stream holds no request thread: the hub's queue notifies
// on arrival and the frames are written from the publishing thread.

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/panel/reply.h"
#include "internal/panel/server.h"

namespace zavro::panel {
namespace {

constexpr auto kKeepAlive = std::chrono::seconds(25);

// What one open stream shares between the publishers' notifications and
// its close.
struct tailState {
  std::mutex mu;  // orders the frames: one drain at a time
  std::shared_ptr<live::Queue> queue;
  std::weak_ptr<http::Stream> stream;

  // Writes every waiting message as one frame. Called with `mu` held.
  void drainLocked() {
    std::shared_ptr<http::Stream> s = stream.lock();
    while (std::optional<live::Msg> m = queue->TryPop()) {
      if (s && m->JSON) s->Write(fmt::format("event: {}\ndata: {}\n\n", m->Kind, *m->JSON));
    }
  }
};

}  // namespace

void Server::handleTail(http::ResponseWriter& w, http::Request& r, const identity&) {
  std::optional<ctrl::Project> project = Ctrl->ProjectByName(r.PathValue("name"));
  if (!project) return writeErr(w, 404, "no such project");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  std::shared_ptr<http::Stream> stream = w.StartStream();
  if (!stream) return writeErr(w, 500, "streaming unsupported");

  auto st = std::make_shared<tailState>();
  st->stream = stream;
  live::Hub::Subscription sub;
  {
    // Held until ": connected" is out, so no frame can come before it.
    std::lock_guard lock(st->mu);
    sub = Live->Subscribe(project->Key);
    st->queue = sub.queue;
    st->queue->SetNotify([st] {
      std::lock_guard lock(st->mu);
      st->drainLocked();
    });
    stream->Write(": connected\n\n");
    st->drainLocked();
  }
  stream->Every(kKeepAlive, [weak = std::weak_ptr<http::Stream>(stream)] {
    if (auto s = weak.lock()) s->Write(": ping\n\n");
  });
  // The client left (or the server stopped): leave the hub and break the
  // queue -> notify -> state -> queue cycle.
  stream->OnClose([st, cancel = std::move(sub.cancel)] {
    cancel();
    st->queue->SetNotify(nullptr);
  });
}

}  // namespace zavro::panel
