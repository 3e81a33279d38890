// Named events fanned out to every open event stream of the web host, each in
// emission order. The server's loop takes the queued text without waiting;
// publish wakes it. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/json.h"

namespace quillstow::shell::web {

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
  // The text queued for s, taken at once ("" when there is none). Sets ended
  // when the stream must close.
  std::string take(const std::shared_ptr<Stream>& s, bool& ended);
  // Ends every stream, now and later.
  void close();
  size_t streams() const;
  // Called (quickly, never blocking) after every publish and close; empty to
  // stop.
  void setWake(std::function<void()> wake);

 private:
  void wake();

  mutable std::mutex mu_;
  std::set<std::shared_ptr<Stream>> streams_;  // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  std::function<void()> wake_;                 // guarded by mu_
};

}  // namespace quillstow::shell::web
