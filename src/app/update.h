// The update gate: an installed update may restart the application only when
// nothing is in progress that a restart would break (backups, final checks,
// ejects). On Linux the package manager installs updates; the application
// notices that its own executable was replaced and restarts into it when idle.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillstow::app {

class UpdateGate {
 public:
  struct Hooks {
    std::function<bool()> busy;       // something runs that must not be interrupted
    std::function<void()> postponed;  // tells the user; called on a thread of its own
    // Restarts into the new version. It only asks the host to quit and
    // restart: it must not wait for, or destroy, the gate.
    std::function<void()> relaunch;
  };
  // poll: how often a postponed restart asks whether the application is idle.
  explicit UpdateGate(Hooks hooks, std::chrono::milliseconds poll = std::chrono::seconds(5));
  // Stops the idle poll; a postponed restart then does not happen.
  ~UpdateGate();
  UpdateGate(const UpdateGate&) = delete;
  UpdateGate& operator=(const UpdateGate&) = delete;

  // An update is installed and wants to restart the application: at once
  // when idle, otherwise postponed (the user told once) until a poll finds
  // the application idle. Returns true when postponed. A second call while
  // postponed changes nothing.
  bool ready();
  bool pending() const;

 private:
  void pollLoop();

  Hooks hooks_;
  std::chrono::milliseconds poll_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;           // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  std::thread poller_;             // guarded by mu_
  std::thread teller_;             // guarded by mu_
  std::vector<std::thread> told_;  // guarded by mu_: earlier messages
};

// The path of the program's file as it was when the process started, read
// once: after a package upgrade /proc/self/exe names the old, deleted file,
// and the restart must run the new one at the same path. The first call
// fixes it; main calls it before anything else.
const std::string& executablePath();

// Identity of the running program's file, to notice a package upgrade that
// replaced it while it runs.
class ExecutableWatch {
 public:
  // Records the file at executablePath() (or path when given).
  explicit ExecutableWatch(std::string path = {});
  // The file at the recorded path is now another file (or another version
  // of it); false when it cannot be read (for example mid-upgrade).
  bool replaced() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  uint64_t dev_ = 0, ino_ = 0;
  int64_t size_ = 0, mtimeNs_ = 0;
  bool known_ = false;
};

}  // namespace quillstow::app
