// The application object: start-up in its fixed order, the page's operations
// (bound on its Bridge), the volume watcher that tells cards from drives,
// ejecting cards, and the update gate. A host builds one App, gives it its
// dialogs, calls startup, moves the bridge's bytes and calls shutdown at the
// end. Thread-safe: mu_ guards cards_, drives_ and volumes_, busyOps_ is atomic, every
// other field is set by startup before any operation runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/bridge.h"
#include "app/dialogs.h"
#include "app/notices.h"
#include "app/page_events.h"
#include "app/update.h"
#include "app/window.h"
#include "card/detect.h"
#include "core/context.h"
#include "core/json.h"
#include "drives/drives.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "platform/notify.h"
#include "platform/package.h"
#include "platform/platform.h"
#include "service/service.h"

namespace quillstow::app {

struct AppInfo {
  std::string Version;
  std::string LogPath;
  std::string DataDir;
  int Build = 0;
  bool Updates = false;
};
void to_json(core::Json& j, const AppInfo& a);

// A row of the drive list: the volume's facts, then its space and whether it
// already holds a Location of this catalogue.
struct ExternalDrive {
  platform::Volume Volume;
  int64_t Free = 0;
  int64_t Total = 0;
  bool InUse = false;
};
void to_json(core::Json& j, const ExternalDrive& d);

// The paper of the user's locale (LC_PAPER): "letter" or "a4".
std::string paperOfLocale();
// The file names of an event's ASC MHL manifests in one folder, one per
// Location in order: prefix, "_" and the label's slug, with the Location's
// id added where two labels would give one name (also when only their
// letter case differs).
std::vector<std::string> hashListNames(const std::string& prefix,
                                       const std::vector<location::Location>& locs);

// What differs between the real program and a test; the defaults are the
// program's.
struct AppOptions {
  // Shows a start-up failure; the default writes title and message to
  // standard error (the web host has nothing else before the page connects).
  std::function<void(const std::string& title, const std::string& message)> showFatal;
  // Ends the process after a start-up failure; must not return.
  std::function<void(int status)> exit;
  card::InfoFunc volumeInfo = platform::volumeInfo;
  std::function<platform::EjectResult(const std::string& path)> eject = platform::ejectVolume;
  std::chrono::milliseconds detectInterval{1000};
  bool watchVolumes = true;  // start the detector and the watcher
  fsprobe::Duration probeTimeout = fsprobe::kShortTimeout;
  // Unmounting a card flushes it and waits for its device; one that stops
  // answering is given up on after this.
  fsprobe::Duration ejectTimeout = fsprobe::kLongTimeout;
  std::chrono::milliseconds stopDeadline{120'000};
  // Restart into the installed update; asks the host to quit and re-execute.
  std::function<void()> relaunch;
  std::chrono::milliseconds updatePoll{5000};
  std::chrono::milliseconds exeCheckEvery{10'000};
  std::string executable;  // the file whose replacement means an update; "" = self
  // The folder of the report's drawing module; "" = beside the program, else
  // its installed library folder.
  std::string moduleDir;
  bool plainFolderVolumes = platform::plainFoldersAreVolumes();
  // Desktop notices over the session bus and sounds when a backup ends (each
  // also subject to the user's setting).
  bool desktopNotices = true;
  bool sounds = true;
  // Brings the host's window to the front (a notice was clicked); the page
  // is told which screen to show.
  std::function<void()> raise;
  // Asks the package system for a newer version of the installed package.
  std::function<platform::PackageCheck()> packageCheck = [] {
    return platform::checkPackageUpdate("quillstow", executablePath());
  };
};

// The application's id: its desktop entry, icon and notices.
inline constexpr const char* kAppId = "org.quillstow.Quillstow";
// The user's settings, as catalogue meta keys whose value "off" turns the
// feature off.
inline constexpr const char* kSettingNotifications = "setting.notifications";
inline constexpr const char* kSettingSounds = "setting.sounds";
// The desktop window's size when it was last closed, "WIDTHxHEIGHT".
inline constexpr const char* kSettingWindowSize = "window.size";

inline constexpr const char* kDataFolderName = "Quillstow";

class App {
 public:
  explicit App(AppOptions opts = {});
  // Cancels the application context and waits for the detector, the watcher
  // and the application's own tasks; the Service then stops its backups.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Bridge& bridge() { return bridge_; }
  // Set by the host before startup.
  void setDialogs(Dialogs* dialogs) { dialogs_ = dialogs; }

  // ---- lifecycle ----

  // The start-up steps; a failing step calls fatal.
  void startup(const core::Ctx& shellCtx);
  // The same steps, throwing the error that would be fatal.
  void start(const core::Ctx& shellCtx);
  [[noreturn]] void fatal(const core::Error& err);
  // True keeps the application running (asks first while backups run).
  bool beforeClose(const core::Ctx& shellCtx);
  void shutdown(const core::Ctx& shellCtx);
  // Quitting: cancels every backup and waits at most timeout until all have
  // ended (results recorded, temporary files removed). False when some did
  // not end in time.
  bool stopBackups(std::chrono::milliseconds timeout);

  // ---- operations of the page ----

  AppInfo Info() const;
  void ShowLog();
  // How the card went: udisks, or a plain unmount and why.
  struct Ejected {
    std::string method;  // "udisks" or "umount"
    std::string why;     // empty for udisks
  };
  Ejected EjectCard(const std::string& path);
  // An event's report without asking where (the web host offers it as a
  // download): the proposed file name, "csv", "json" or "pdf", and the bytes.
  // paper: "a4" or "letter" for the PDF; "" = the user's locale's.
  struct ReportFile {
    std::string name;
    std::string format;
    std::string bytes;
  };
  ReportFile BuildReport(int64_t eventID, const std::string& format, const std::string& paper = "");
  void CheckForUpdates();
  // The small preview JPEG kept for a file of the catalogue; empty when none.
  std::string Preview(int64_t fileID);

  // ---- volumes ----

  void handleVolume(const card::VolumeEvent& ev);

  // ---- busy operations and updates ----

  // Counts one operation in busyOps until the returned guard goes away.
  class Tracked {
   public:
    explicit Tracked(std::atomic<int32_t>& n) : n_(&n) { n_->fetch_add(1); }
    ~Tracked() { n_->fetch_sub(1); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    std::atomic<int32_t>* n_;
  };
  [[nodiscard]] Tracked track() { return Tracked(busyOps_); }
  int32_t busyOps() const { return busyOps_.load(); }
  // 1 while a tracked operation runs or a backup is running or queued.
  int updaterBusy();
  UpdateGate& updates() { return *gate_; }

  // ---- the desktop window ----

  // The size the window had when it was last closed; nothing when none was
  // kept or the catalogue cannot say.
  std::optional<WindowSize> keptWindowSize();
  // Keeps the window's size for the next start; a failure is only logged.
  void keepWindowSize(WindowSize size);

  // ---- notices ----

  backup::Service* service() const { return svc_.get(); }
  const std::string& actor() const { return actor_; }
  const std::string& dataDir() const { return dataDir_; }
  const core::Ctx& ctx() const { return ctx_; }
  // Task threads started and not yet joined.
  size_t keptTasks();

 private:
  // ---- the page's operations, volumes and notices (bound in ops.cc) ----
  std::vector<platform::Volume> MountedCards();
  std::vector<ExternalDrive> ExternalDrives();
  location::Location UseDrive(const std::string& volumePath, const std::string& label);
  location::Location AddDriveLocation(const std::string& label, const std::string& folder,
                                      bool checksOff);
  std::string ChooseFolder();
  // Rewrites the marker of a Location whose folder is there but whose marker
  // is missing or damaged, after asking the user; then announces it as
  // connected. False when the user said no.
  bool RepairMarker(int64_t locationID);
  std::string ExportReport(int64_t eventID, const std::string& format,
                           const std::string& paper = "");
  // Asks once for a folder and writes each Location's flattened ASC MHL
  // manifest of the event into it; the paths written ([] when cancelled).
  core::Json ExportHashLists(int64_t eventID);
  // The chain's own verification and its comparison with every anchor that
  // can be read (connected drives, the log and its older generation):
  // {message, anchors}. message is empty when all is intact, else the first
  // break in words.
  core::Json VerifyAuditAnchors();
  bool isCameraCard(const std::string& path);
  // Reports Locations found on the volume mounted at mount: remembers them
  // (replacing what was recorded for the volume, or adding to it), emits
  // "location:connected" and starts their automatic checks.
  void announceConnected(const std::string& mount, const std::vector<backup::Connected>& found,
                         bool replace);
  // The volume holding folder: its mount point and facts (facts left empty
  // when they cannot be read; nothing at all without a mount point).
  platform::Volume volumeAt(const std::string& folder);
  // Every card inserted now.
  std::vector<platform::Volume> insertedCards();
  // The card's Volume, or "card at %s is no longer inserted".
  platform::Volume mountedCard(const std::string& path);
  // The update was postponed: log it and tell the user.
  void updatePostponed();
  // The user's settings: {notifications, sounds}.
  core::Json Settings();
  void SetSetting(const std::string& name, bool on);
  // The words and the card's state of a backup that ended (the
  // "ingest:finished" payload); eventId 0 when the ingest is unknown.
  BackupEnd backupEnd(const core::Json& finished);
  // Shows a notice (and plays its sound when withSound), as the settings
  // allow. Nothing without a title.
  void tell(const Notice& n, bool withSound);
  // A notice was clicked: the page shows its screen, the host its window.
  void noticeClicked(const std::string& tag);

  void bindOperations();
  void bindEventOps(Bridge& b);
  void bindDriveOps(Bridge& b);
  void bindCardOps(Bridge& b);
  void bindAppOps(Bridge& b);
  void notify(const std::string& name, const core::Json& payload);
  // "location:changed": the Location's records or status changed (0: every
  // Location, and the list of drives one can be made on).
  void locationChanged(int64_t locationID);
  backup::Service& svc();
  std::string ask(const DialogRequest& req);
  // Asks where to save a file: the save dialog, titled title, starts in the
  // user's documents folder and proposes defaultName. The chosen path, made
  // absolute (a relative answer is inside the documents folder); "" when
  // the user cancelled.
  std::string askSavePath(const std::string& title, const std::string& defaultName);
  // Asks for a folder to save files into, starting in the documents folder;
  // absolute as askSavePath's; "" when cancelled.
  std::string askFolderPath(const std::string& title);
  // The report's PDF, drawn by the module loaded on first use; paper "a4"
  // or "letter".
  std::string drawHandoverPdf(const backup::Handover& h, const std::string& paper);
  // Runs fn on a task the destructor waits for.
  void spawn(std::function<void()> fn);
  void watchExecutable();

  AppOptions opts_;
  Bridge bridge_;
  Dialogs* dialogs_ = nullptr;

  core::Ctx ctx_;
  // The Service tells the page through pageEvents_, which it must not
  // outlive (a Service still stopping after quit holds it too).
  std::shared_ptr<PageEvents> pageEvents_;
  std::unique_ptr<backup::Service> svc_;
  std::string actor_ = "user";
  std::string dataDir_;
  int lockFd_ = -1;

  std::mutex mu_;
  std::map<std::string, platform::Volume> cards_;                 // guarded by mu_
  std::map<std::string, std::vector<backup::Connected>> drives_;  // guarded by mu_
  // Every volume the watcher was told of and not yet told is gone, by path.
  std::map<std::string, platform::Volume> volumes_;  // guarded by mu_
  // Cards being ejected, by path: true once the watcher saw it go.
  std::map<std::string, bool> ejecting_;  // guarded by mu_
  std::atomic<int32_t> busyOps_{0};

  std::unique_ptr<card::EventQueue> queue_;
  std::thread detector_;
  std::thread watcher_;
  std::thread exeWatcher_;
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last step
  };
  std::mutex tasksMu_;
  std::list<task> tasks_;     // guarded by tasksMu_
  bool tasksClosed_ = false;  // guarded by tasksMu_
  // Joins every task; no new one starts afterwards.
  void endTasks();
  std::unique_ptr<ExecutableWatch> exe_;
  std::unique_ptr<platform::DesktopNotifier> notifier_;
  std::mutex hungMu_;
  std::set<std::pair<int64_t, int64_t>> hungTold_;  // guarded by hungMu_: (ingest, Location)
  // Ingest -> the label of a drive disconnected while it ran.
  std::map<int64_t, std::string> pulledDuring_;  // guarded by hungMu_
  // Tells that the drive went while backups wrote to it.
  void tellPulled(const backup::Connected& drive);
  std::unique_ptr<platform::Sounds> sounds_;
  std::unique_ptr<UpdateGate> gate_;
};

// The App that the update gate's callbacks consult; null until startup
// published it.
App* currentApp();

}  // namespace quillstow::app
