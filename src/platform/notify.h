// Desktop notices and sounds: notifications through the freedesktop
// notification service on the user's session bus, and event sounds from the
// desktop's sound theme through libcanberra. Without a session bus (or a
// sound device) they do nothing and say so once in the log. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quillstow::platform {

class DesktopNotifier {
 public:
  // Called on the notifier's own thread with the tag of a notice the user
  // clicked.
  using Clicked = std::function<void(const std::string& tag)>;

  // appId names the desktop entry and the icon. Connects to the session bus
  // ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus); never starts one.
  DesktopNotifier(std::string appId, Clicked clicked);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  bool connected() const;
  // Shows a notice; one with the tag of an earlier notice replaces it. False
  // when it could not be shown (no bus, no notification service).
  bool show(const std::string& tag, const std::string& title, const std::string& body, bool urgent);

 private:
  struct Bus;
  void listen();

  std::string appId_;
  Clicked clicked_;
  std::unique_ptr<Bus> bus_;  // null without a session bus
  std::thread loop_;
  std::mutex mu_;
  std::map<unsigned, std::string> tags_;  // guarded by mu_: notice id -> tag
  bool warned_ = false;                   // guarded by mu_
};

// Plays one event sound of the desktop's sound theme ("complete",
// "dialog-warning") without waiting for it to end.
class Sounds {
 public:
  explicit Sounds(std::string appId);
  ~Sounds();
  Sounds(const Sounds&) = delete;
  Sounds& operator=(const Sounds&) = delete;

  // False when nothing could be played (no sound device, no such sound).
  bool play(const std::string& eventId, const std::string& description);

 private:
  std::string appId_;
  std::mutex mu_;
  void* ctx_ = nullptr;  // guarded by mu_: the canberra context, made on first use
  bool failed_ = false;  // guarded by mu_
};

}  // namespace quillstow::platform
