#include "app/app.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "app/applog.h"
#include "core/helpers.h"
#include "core/log.h"
#include "store/store.h"

namespace quillstow::app {

namespace fs = std::filesystem;
using core::Error;
using core::Json;

namespace {

std::atomic<App*> published{nullptr};

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// $XDG_DATA_HOME, else ~/.local/share.
std::string userDataFolder() {
  if (const char* xdg = envOrNull("XDG_DATA_HOME")) return xdg;
  if (const char* home = envOrNull("HOME")) return (fs::path(home) / ".local" / "share").string();
  throw Error("cannot find the user data folder: neither $XDG_DATA_HOME nor $HOME is set");
}

void makeFolders(const fs::path& dir) {
  fs::path sofar;
  for (const fs::path& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
      throw Error::format("mkdir {}: {}", sofar.string(), std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Error::format("mkdir {}: not a folder", dir.string());
  }
}

}  // namespace

App* currentApp() {
  return published.load();
}

void to_json(Json& j, const AppInfo& a) {
  j = Json{{"version", a.Version},
           {"logPath", a.LogPath},
           {"dataDir", a.DataDir},
           {"build", a.Build},
           {"updates", a.Updates}};
}

void to_json(Json& j, const ExternalDrive& d) {
  j = d.Volume;
  j["free"] = d.Free;
  j["total"] = d.Total;
  j["inUse"] = d.InUse;
}

App::App(AppOptions opts) : opts_(std::move(opts)) {
  if (!opts_.showFatal) {
    opts_.showFatal = [](const std::string& title, const std::string& message) {
      std::fprintf(stderr, "%s\n%s\n", title.c_str(), message.c_str());
    };
  }
  if (!opts_.exit) {
    opts_.exit = [](int status) {
      std::fflush(nullptr);
      // Threads of the half-started application may still run; no static
      // destructor must race them.
      std::_Exit(status);
    };
  }
  gate_ = std::make_unique<UpdateGate>(
      UpdateGate::Hooks{[this] { return updaterBusy() != 0; }, [this] { updatePostponed(); },
                        [this] {
                          core::logf("update: restarting into the new version");
                          if (opts_.relaunch) opts_.relaunch();
                        }},
      opts_.updatePoll);
  bindOperations();
}

App::~App() {
  App* self = this;
  published.compare_exchange_strong(self, nullptr);
  if (ctx_) ctx_->cancel();
  gate_.reset();
  for (std::thread* t : {&detector_, &watcher_, &exeWatcher_}) {
    if (t->joinable()) t->join();
  }
  endTasks();
  // No task shows a notice any more; no click reaches the App from here on.
  notifier_.reset();
  svc_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void App::spawn(std::function<void()> fn) {
  std::lock_guard l(tasksMu_);
  if (tasksClosed_) return;
  // Tasks that ended are joined now: each drive connection starts one, and
  // a finished thread kept until exit holds its stack.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([fn = std::move(fn), done] {
      try {
        fn();
      } catch (const std::exception& e) {
        core::logf("task: {}", e.what());
      }
      done->store(true, std::memory_order_release);
    });
    tasks_.push_back({std::move(t), std::move(done)});
  } catch (const std::system_error& e) {
    core::logf("task: cannot start a thread: {}", e.what());
  }
}

size_t App::keptTasks() {
  std::lock_guard l(tasksMu_);
  return tasks_.size();
}

void App::endTasks() {
  std::list<task> tasks;
  {
    std::lock_guard l(tasksMu_);
    tasksClosed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    t.thread.join();
}

backup::Service& App::svc() {
  if (!svc_) throw Error("the application has not started");
  return *svc_;
}

void App::startup(const core::Ctx& shellCtx) {
  try {
    start(shellCtx);
  } catch (const Error& e) {
    fatal(e);
  } catch (const std::exception& e) {
    fatal(Error(e.what()));
  }
}

void App::start(const core::Ctx& shellCtx) {
  // 1. The application context.
  ctx_ = core::Context::withCancel(shellCtx ? shellCtx : core::Context::background());

  // 2. The actor of the user's audit entries.
  actor_ = "user";
  if (struct passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    if (*pw->pw_name != '\0') actor_ = pw->pw_name;
  }

  // 3. The log.
  setupLog();

  // 4 and 5. The data folder.
  dataDir_ = (fs::path(userDataFolder()) / kDataFolderName).string();
  makeFolders(dataDir_);

  // One process per catalogue: two writers would interleave the audit chain
  // and each would take the other's running backups for interrupted ones.
  std::string lockPath = (fs::path(dataDir_) / "quillstow.lock").string();
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) throw Error::format("open {}: {}", lockPath, std::strerror(errno));
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw Error("Quillstow is already running");
    throw Error::format("lock {}: {}", lockPath, std::strerror(errno));
  }

  // 6. The catalogue.
  std::shared_ptr<store::DB> db;
  try {
    db = store::Open((fs::path(dataDir_) / "quillstow.db").string());
  } catch (const Error& e) {
    if (core::is(e, store::kNewerVersion)) throw;
    throw Error::wrap("cannot open the database", e);
  } catch (const std::exception& e) {
    throw Error::wrap("cannot open the database", e);
  }

  // 7. The Service, telling the page through its events.
  pageEvents_ = std::make_shared<PageEvents>(
      [this](const std::string& name, const Json& payload) { notify(name, payload); });
  svc_ = backup::New(db, pageEvents_.get());

  if (opts_.desktopNotices) {
    notifier_ = std::make_unique<platform::DesktopNotifier>(
        kAppId, [this](const std::string& tag) { noticeClicked(tag); });
  }
  if (opts_.sounds) sounds_ = std::make_unique<platform::Sounds>(kAppId);

  // 8 and 9. Interrupted work and the example events.
  try {
    svc_->Recover(ctx_);
  } catch (const std::exception& e) {
    core::logf("recover: {}", e.what());
  }
  // Owner changes and removals cut short are settled in the background: a
  // drive's check waits for its owner changes, and until then removed
  // copies count as gone (proving kept ones again reads whole files). Then
  // the histories of backups cut short, which read the drives too.
  spawn([this] {
    try {
      svc_->drives().RecoverOwnerMoves(ctx_);
    } catch (const std::exception& e) {
      core::logf("owner change repair: {}", e.what());
    }
    svc_->upkeep().RecoverRemovals(ctx_);
    svc_->histories().CompleteHistories(ctx_);
  });
  try {
    svc_->events().SeedExamples(ctx_);
  } catch (const std::exception& e) {
    core::logf("examples: {}", e.what());
  }

  // 10. The card detector and the volume watcher, joined by a queue.
  if (opts_.watchVolumes) {
    queue_ = std::make_unique<card::EventQueue>(card::kEventQueueSize);
    // A card or drive that stops answering would hold every later pass, and
    // with it every other card's arrival, so its facts are read under the
    // probe's time-out (and it is tried again once it answers).
    card::InfoFunc info = [info = opts_.volumeInfo,
                           timeout = opts_.probeTimeout](const std::string& path) {
      return fsprobe::DoTimeout(path, timeout, [info, path] { return info(path); });
    };
    card::PollDetector det{platform::volumesDir(), opts_.detectInterval, std::move(info),
                           opts_.plainFolderVolumes};
    detector_ = std::thread([this, det] {
      try {
        det.Run(ctx_, *queue_);
      } catch (const std::exception& e) {
        core::logf("card detector: {}", e.what());
      }
    });
    watcher_ = std::thread([this] {
      while (auto ev = queue_->take(*ctx_)) {
        try {
          handleVolume(*ev);
        } catch (const std::exception& e) {
          core::logf("volume {}: {}", ev->Volume.Path, e.what());
        }
      }
    });
  }

  // 11 and 12. Publish the application and start watching for updates.
  published.store(this);
  exe_ = std::make_unique<ExecutableWatch>(opts_.executable);
  exeWatcher_ = std::thread([this] { watchExecutable(); });
}

void App::fatal(const Error& err) {
  core::logf("fatal: {}", err.message());
  opts_.showFatal("Quillstow can't start",
                  fmt::format("{}\n\nDetails are in {}", err.message(), logPath()));
  opts_.exit(1);
  std::abort();  // exit must not return
}

void App::notify(const std::string& name, const Json& payload) {
  // Not logged: the live figures and what changed, sent many times a minute.
  if (name != "ingests:progress" && name != "event:changed" && name != "card:changed" &&
      name != "location:changed") {
    core::logf("{} {}", name, core::encodeJson(payload));
  }
  if (name == "ingests:progress") {
    // A drive that stops answering mid-backup is told at once, once.
    for (HungDrive& h : hungDrives(payload)) {
      {
        std::lock_guard l(hungMu_);
        if (!hungTold_.insert({h.ingestId, h.locationId}).second) continue;
      }
      spawn([this, n = std::move(h.notice)] { tell(n, false); });
    }
  }
  if (name == "location:progress") {
    Notice n = verifyNotice(payload);
    if (!n.title.empty()) spawn([this, n] { tell(n, false); });
  }
  if (name == "ingest:finished" && svc_) {
    // The page and the notice are told whether the card may now be formatted.
    Json told = payload;
    try {
      BackupEnd end = backupEnd(payload);
      {
        std::lock_guard l(hungMu_);
        auto it = pulledDuring_.find(payload.value("ingestId", int64_t{0}));
        if (it != pulledDuring_.end()) {
          end.disconnected = it->second;
          pulledDuring_.erase(it);
        }
      }
      told["card"] = end.card;
      told["safeToFormat"] = end.safeToFormat;
      told["filesBelowMinimum"] = end.filesBelowMinimum;
      bridge_.emit(name, told);
      spawn([this, end] { tell(backupEndedNotice(end), true); });
    } catch (const std::exception& e) {
      core::logf("ingest:finished: {}", e.what());
      bridge_.emit(name, payload);
    }
    return;
  }
  bridge_.emit(name, payload);
}

std::string App::ask(const DialogRequest& req) {
  if (dialogs_ == nullptr) throw Error("no dialogs in this host");
  return dialogs_->show(ctx_ ? ctx_ : core::Context::background(), req);
}

bool App::beforeClose(const core::Ctx&) {
  if (!svc_ || svc_->runs().RunningCount() == 0) return false;
  DialogRequest q;
  q.kind = "question";
  q.title = "Backups are still running";
  q.message =
      "Quitting stops them. Finished files stay backed up; the rest resume when you insert the "
      "card again. Quit anyway?";
  q.buttons = {"Keep running", "Quit"};
  q.defaultButton = "Keep running";
  q.cancelButton = "Keep running";
  try {
    return ask(q) != "Quit";
  } catch (const std::exception& e) {
    core::logf("close dialog: {}", e.what());
    return true;
  }
}

void App::shutdown(const core::Ctx&) {
  if (ctx_) ctx_->cancel();
}

bool App::stopBackups(std::chrono::milliseconds timeout) {
  shutdown(nullptr);
  for (std::thread* t : {&detector_, &watcher_}) {
    if (t->joinable()) t->join();
  }
  if (!svc_) return true;
  // The Service's destructor cancels every backup and waits for each to
  // record its end; it runs on a task of its own so that quitting is bounded.
  endTasks();
  auto svc = std::shared_ptr<backup::Service>(std::move(svc_));
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([svc = std::move(svc), events = pageEvents_, done]() mutable {
    svc.reset();
    events.reset();
    done->set_value();
  }).detach();
  if (ended.wait_for(timeout) == std::future_status::ready) return true;
  core::logf("quit: backups did not stop within {} s", timeout.count() / 1000);
  return false;
}

AppInfo App::Info() const {
  return AppInfo{kVersion, logPath(), dataDir_, kBuild, true};
}

void App::ShowLog() {
  platform::showInFileManager(logPath());
}

int App::updaterBusy() {
  if (busyOps_.load() > 0) return 1;
  if (svc_ && svc_->runs().RunningCount() > 0) return 1;
  if (svc_ && svc_->upkeep().LocationJobsRunning() > 0) return 1;
  return 0;
}

void App::updatePostponed() {
  core::logf("update ready: waiting for backups to finish before restarting");
  DialogRequest d;
  d.kind = "info";
  d.title = "The update will install when backups finish";
  d.message =
      "Quillstow restarts with the new version as soon as the running backups and checks are "
      "done. Nothing is interrupted.";
  d.buttons = {"OK"};
  d.defaultButton = "OK";
  d.cancelButton = "OK";
  try {
    ask(d);
  } catch (const std::exception& e) {
    core::logf("update dialog: {}", e.what());
  }
}

void App::watchExecutable() {
  while (!ctx_->waitFor(opts_.exeCheckEvery)) {
    if (exe_->replaced()) {
      core::logf("update installed: {}", exe_->path());
      gate_->ready();
      return;
    }
  }
}

void App::CheckForUpdates() {
  spawn([this] {
    DialogRequest d;
    d.kind = "info";
    d.buttons = {"OK"};
    d.defaultButton = "OK";
    d.cancelButton = "OK";
    if (exe_ && exe_->replaced()) {
      // Not yet noticed: restarts now when idle, or tells the user and waits.
      if (!gate_->pending()) {
        gate_->ready();
        return;
      }
      d.title = "An update is installed";
      d.message = "Quillstow restarts with the new version when no backup or check is running.";
      ask(d);
      return;
    }
    platform::PackageCheck pkg =
        opts_.packageCheck ? opts_.packageCheck() : platform::PackageCheck{};
    if (pkg.Packaged && !pkg.Candidate.empty()) {
      core::logf("update: quillstow {} is available (installed: {})", pkg.Candidate, pkg.Installed);
      d.title = fmt::format("Quillstow {} is available", pkg.Candidate);
      d.message = fmt::format(
          "You have {}. Install the update with your software updater, or in a terminal with "
          "\"sudo apt-get install --only-upgrade quillstow\". Quillstow restarts with the new "
          "version by itself once no backup or check is running.",
          pkg.Installed);
      ask(d);
      return;
    }
    d.title = "Quillstow is up to date";
    if (pkg.Packaged && !pkg.Error.empty()) {
      core::logf("update check: {}", pkg.Error);
      d.title = "Quillstow could not check for updates";
      d.message = fmt::format("The package system answered: {}", pkg.Error);
    } else if (pkg.Packaged) {
      d.message = fmt::format(
          "Version {} (build {}) is installed, and the package system offers no newer version "
          "({}).",
          kVersion, kBuild, pkg.Installed);
    } else {
      d.message = fmt::format(
          "Version {} (build {}) is the newest installed version. Updates arrive through the "
          "system's package manager.",
          kVersion, kBuild);
    }
    ask(d);
  });
}

}  // namespace quillstow::app
