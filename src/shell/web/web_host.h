// The loopback web host: the page in any browser on this machine. Binds
// 127.0.0.1 only; every /api/ request needs the start's random token (bearer
// header, or the HttpOnly cookie that /?token=… sets); the Host header must
// name this server and an Origin must be its own, so other sites and DNS
// rebinding cannot reach the operations. Calls are POST /api/call/NAME with a
// JSON array; events are server-sent on GET /api/events to every open tab.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/page_dialogs.h"
#include "core/json.h"

namespace httplib {
class Server;
}

namespace quillstow::shell::web {

// Named events fanned out to every connected stream, each in emission order.
class EventHub {
 public:
  // A stream that falls this far behind is closed (its tab reconnects and
  // reloads) rather than holding memory without bound.
  static constexpr size_t kMaxQueued = 4096;
  struct Stream {
    std::deque<std::string> queued;  // guarded by EventHub::mu_
    bool dropped = false;            // guarded by EventHub::mu_
  };

  void publish(const std::string& name, const core::Json& payload);
  std::shared_ptr<Stream> subscribe();
  void unsubscribe(const std::shared_ptr<Stream>& s);
  // Waits up to timeout for text to send; "" when there is none yet. Sets
  // ended when the stream must close.
  std::string next(const std::shared_ptr<Stream>& s, std::chrono::milliseconds timeout,
                   bool& ended);
  void close();
  size_t streams() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Stream>> streams_;  // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
};

class WebHost {
 public:
  // Takes over the app's dialogs and event sink.
  explicit WebHost(app::App& app);
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Binds 127.0.0.1:port (0: any free port); returns the port. Throws
  // core::Error when the port cannot be bound.
  int bind(int port);
  // Serves on a thread of its own until stop.
  void start();
  // Closes the event streams, cancels the page's dialogs and stops serving;
  // waits for the requests in progress.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT/?token=TOKEN"
  std::string url() const;
  EventHub& events() { return hub_; }
  app::PageDialogs& dialogs() { return dialogs_; }

 private:
  void routes();

  app::App& app_;
  app::PageDialogs dialogs_;
  EventHub hub_;
  std::unique_ptr<httplib::Server> server_;
  std::string token_;
  int port_ = 0;
  std::thread thread_;
  std::mutex stopMu_;
  bool stopped_ = false;  // guarded by stopMu_
};

// 32 random bytes in lower-case hexadecimal.
std::string newToken();

}  // namespace quillstow::shell::web
