// An App started on a temporary home folder and volumes folder, with dialogs
// answered by the test and every emitted event recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/dialogs.h"
#include "card/detect.h"
#include "testutil.h"

namespace quillstow::app {

// Events in emission order; waiting for one with a time-out.
class EventLog {
 public:
  void add(const std::string& name, const core::Json& payload) {
    {
      std::lock_guard l(mu_);
      events_.emplace_back(name, payload);
    }
    cv_.notify_all();
  }
  std::vector<std::string> names() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& [n, p] : events_)
      out.push_back(n);
    return out;
  }
  std::vector<core::Json> payloads(const std::string& name) {
    std::lock_guard l(mu_);
    std::vector<core::Json> out;
    for (auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  // Waits until count events of that name arrived; false after the time-out.
  bool waitFor(const std::string& name, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      size_t n = 0;
      for (auto& [en, p] : events_)
        if (en == name) ++n;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, core::Json>> events_;
};

// Answers dialogs from a list (then ""), recording each request. With hold
// set, show waits until release() so a test can look at the App meanwhile.
class ScriptedDialogs : public Dialogs {
 public:
  std::string show(const core::Ctx&, const DialogRequest& req) override {
    std::unique_lock l(mu_);
    shown_.push_back(req);
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold_; });
    if (answers_.empty()) return "";
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void answer(std::string a) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(a));
  }
  void hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  bool waitShown(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return shown_.size() >= n; });
  }
  std::vector<DialogRequest> shown() {
    std::lock_guard l(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> answers_;
  std::vector<DialogRequest> shown_;
  bool hold_ = false;
};

// What fatal shows; thrown by the test's exit so fatal never returns.
struct FatalExit {
  int status;
  std::string title;
  std::string message;
};

class AppFixture {
 public:
  AppFixture() { std::filesystem::create_directories(volumes); }
  // Builds and starts the App; change opts first.
  App& start() {
    auto last = std::make_shared<std::pair<std::string, std::string>>();
    opts.showFatal = [last](const std::string& t, const std::string& m) { *last = {t, m}; };
    opts.exit = [last](int status) { throw FatalExit{status, last->first, last->second}; };
    if (fakeEject) {
      opts.eject = [this](const std::string& path) {
        if (ejectWait) ejectWait();
        std::lock_guard l(ejectMu);
        ejected.push_back(path);
        return ejectResult;
      };
    }
    app = std::make_unique<App>(opts);
    app->setDialogs(&dialogs);
    app->bridge().setSink([this](const std::string& n, const core::Json& p) { events.add(n, p); });
    app->startup(core::Context::background());
    return *app;
  }
  core::Json call(const std::string& name, core::Json args = core::Json::array()) {
    return app->bridge().call(name, args);
  }
  // A folder in the volumes folder standing in for a mounted volume.
  std::string volume(const std::string& name) {
    std::filesystem::path p = volumes / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
  card::VolumeEvent mounted(const std::string& name, bool isMounted = true) {
    return card::VolumeEvent{isMounted, platform::volumeInfo(volume(name)), {}};
  }

  testutil::TempDir dir;
  std::filesystem::path volumes = dir.path() / "volumes";
  testutil::ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  testutil::ScopedEnv data{"XDG_DATA_HOME", nullptr};
  testutil::ScopedEnv state{"XDG_STATE_HOME", nullptr};
  testutil::ScopedEnv vols{"QUILLSTOW_VOLUMES", (dir.path() / "volumes").c_str()};
  AppOptions opts = [] {
    AppOptions o;
    o.watchVolumes = false;
    o.moduleDir = QS_TEST_MODULE_DIR;  // the build's report drawing module
    // No notice or sound reaches a desktop the tests happen to run on.
    o.desktopNotices = false;
    o.sounds = false;
    return o;
  }();
  EventLog events;
  ScriptedDialogs dialogs;
  // Off: opts.eject is used as set.
  bool fakeEject = true;
  std::mutex ejectMu;
  std::vector<std::string> ejected;  // guarded by ejectMu
  platform::EjectResult ejectResult{{0, ""}, "udisks", ""};
  std::function<void()> ejectWait;  // called first by the fake eject, when set
  std::unique_ptr<App> app;
};

}  // namespace quillstow::app
