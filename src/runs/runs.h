// The registry of the work under way on cards and drives: running and
// waiting backups with their live progress, starts in progress, Location
// verifications and repairs, removals and the temporary-file removals of
// checks; the card slots that limit how many cards are read at once; the
// runs' threads, cancelling, stopping a volume's backups and waiting for
// them; and the reporter that sends every running backup's figures about
// twice a second. Knows nothing of how a backup copies, what the catalogue
// holds or how the page is told. Thread-safe: one lock guards the whole
// activity, read and changed only through withActivity, so a rule that
// looks at several kinds of work sees them at one instant; observers are
// called outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/queue.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"

namespace quillstow::backup {

// Sends one named event with one payload to the page.
using Notifier = std::function<void(const std::string& name, const core::Json& payload)>;

struct LiveLocation {
  int64_t LocationID = 0;
  std::string Label;
  double Busy = 0;             // share of the last 5 s the Location was busy, 0..1
  bool NotResponding = false;  // dropped from the run: its drive stopped answering
  double MBps = 0;             // written to it, 10^6 bytes per second, over the rate window
};
void to_json(core::Json& j, const LiveLocation& l);

// One running backup as the page sees it.
struct Progress {
  int64_t IngestID = 0;
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string CardLabel;
  std::string VolumePath;  // where the card is read from
  std::string Phase;       // "starting", "waiting" or "copying"
  int Queue = 0;           // position among the waiting, 1 = first; 0 otherwise
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;      // read from the card
  int64_t BytesFinished = 0;  // sizes of the files finished
  int64_t BytesTotal = 0;
  // The start still records the card's files beside the run: the totals
  // are those it planned, and become those recorded once it is done.
  bool Counting = false;
  std::string CurrentFile;
  int64_t Failed = 0;
  double RateMBps = 0;
  double CardMBps = 0;
  // The card's own pace: bytes read per second while the reader was not held
  // back by the drives or the finishers, so a card reader slower than the
  // drives shows as such.
  double CardReadMBps = 0;
  double EtaSeconds = -1;
  std::string LimitedBy;
  std::vector<LiveLocation> Locations;  // null in JSON when empty
  // What this run's recorded outcomes added to the card, counted as they
  // were committed: its files that reached the event's minimum of verified
  // copies, and its copies recorded as verified per Location id. The page
  // adds them to the figures it read before, so the card's counts move
  // during the run without reading the catalogue again.
  int64_t FilesAtMinimum = 0;
  std::map<int64_t, int64_t> VerifiedAt;
  // Sizes of the copies it recorded (verified or failed), no longer
  // pending, per Location id.
  std::map<int64_t, int64_t> FinishedBytesAt;
};
void to_json(core::Json& j, const Progress& p);

using Clock = std::chrono::steady_clock;

// The live figures of a backup that is copying: fills p's speeds, time
// left, busy shares and what limits the speed from what the run measured,
// each call adding one sample. Called by the registry's reporter only.
class LiveFigures {
 public:
  virtual ~LiveFigures() = default;
  virtual void fill(Progress& p) = 0;
};

// One backup running or queued, keyed by ingest id in Activity::running.
struct runningIngest {
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string volumePath;
  std::vector<int64_t> locationIDs;  // where it writes
  std::function<void()> cancel;
  Progress progress;
  std::chrono::steady_clock::time_point queuedAt;
  std::shared_ptr<LiveFigures> live;  // set once copying began
};

// At most this many cards are copied at the same time.
inline constexpr int kCardSlots = 3;

// Told what changed, so the page re-reads only that. Calls come after the
// change was committed, from whichever thread made it, never under a lock
// of the back end's; the defaults do nothing.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  // The event's records changed (its cards, copies, status or Locations);
  // 0: the list of events itself (one was created, deleted or renamed).
  virtual void eventChanged(int64_t /*eventID*/) {}
  // The records of one card in the event changed (a backup of it started,
  // ended or was cancelled; its owner changed).
  virtual void cardChanged(int64_t /*eventID*/, int64_t /*cardID*/) {}
  // A Location's records changed (its status, counters or differences);
  // 0: every Location.
  virtual void locationChanged(int64_t /*locationID*/) {}
  // The live figures of every running or waiting backup: about twice a
  // second while any is registered, then once empty.
  virtual void backupsProgress(const std::vector<Progress>& /*running*/) {}
};

// A verification or repair of one Location, registered while it runs.
struct LocationJob {
  int64_t locationID = 0;
  std::string kind;  // "verify" or "repair"
  int64_t eventID = 0;
  location::Location loc;
  core::Ctx ctx;      // cancelled to stop the job
  core::Json result;  // set before the last progress event, which carries it
  // Set once the last progress event is out: the page may start the next job
  // on the drive from that moment, before this one's thread has unwound.
  std::atomic<bool> reported{false};
};

// Who is working on which card and drive right now. Read and changed only
// through Runs::withActivity, under the registry's lock, so that a rule
// that looks at several kinds of work (a removal refused while a backup
// writes to the drive, a backup held while a check removes temporary files)
// sees them all at one instant.
struct Activity {
  std::map<int64_t, std::shared_ptr<runningIngest>> running;  // ingest id ->
  std::set<std::string> starting;  // keys of starts in progress (a volume path, an event's card)
  std::map<int64_t, std::shared_ptr<LocationJob>> locationJobs;  // Location id ->
  std::set<int64_t> settling;           // Locations whose cut-short removals are being settled
  std::map<int64_t, int> removals;      // Location id -> removals under way
  std::map<int64_t, int> removingTemp;  // Location id -> checks removing temporary files there
};

struct RunsOptions {
  std::chrono::milliseconds liveEvery{500};  // between two live progress reports
  // The longest a backup's registration waits for a check's removal of
  // temporary files on one of its drives: the time-out of a drive's probe.
  fsprobe::Duration probeTimeout = fsprobe::kShortTimeout;
};

// The registry of running and waiting backups and of the other work on
// cards and drives: the card slots, the runs' threads, cancelling, stopping
// a volume's backups and waiting for them, and the live progress reporter.
// Knows nothing of how a backup copies or what the catalogue holds.
// Thread-safe: one lock guards the activity; the observer is called
// outside it.
class Runs {
 public:
  explicit Runs(ChangeObserver& observer, RunsOptions opts = {});
  // Cancels every registered backup, joins the runs' threads, then the
  // reporter.
  ~Runs();
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  // Runs fn(activity) under the registry's lock and returns its value; fn
  // must not call back into Runs. Whoever frees something another waits
  // for (a backup unregistered, a temporary-file removal ended) calls
  // changed() afterwards.
  template <typename F>
  auto withActivity(F&& fn) -> decltype(fn(std::declval<Activity&>())) {
    std::lock_guard l(mu_);
    return fn(activity_);
  }
  // Wakes every waitFor.
  void changed();
  // Waits, under the lock, until pred(activity) holds or ctx ends (then
  // throws its error).
  void waitFor(const core::Ctx& ctx, const std::function<bool(const Activity&)>& pred);

  // Registers a backup once no check is removing temporary files on one
  // of its Locations (waiting at most opts.probeTimeout, as a drive may
  // hang), and wakes the waiters.
  void add(int64_t ingestID, std::shared_ptr<runningIngest> ri);
  // Unregisters it and wakes the waiters; an unknown id is ignored.
  void remove(int64_t ingestID);
  std::shared_ptr<runningIngest> find(int64_t ingestID);
  // Whether a backup of that event is running or queued.
  bool isRunning(int64_t eventID);
  // Whether a backup running or queued writes to the Location.
  bool writingTo(int64_t locationID);
  // Applies update to the ingest's progress record, if still registered.
  void setProgress(int64_t ingestID, const std::function<void(Progress&)>& update);
  // Cancels a running or waiting backup; an unknown id is ignored.
  void CancelIngest(int64_t ingestID);
  // Ingest id -> card label of every backup reading from exactly that path.
  std::map<int64_t, std::string> RunningOnVolume(const std::string& volumePath);
  // Cancels the backups reading from the volume and waits until they ended.
  void StopVolume(const core::Ctx& ctx, const std::string& volumePath);
  // Waits until no backup is registered.
  void WaitIdle(const core::Ctx& ctx);
  int RunningCount();
  // At most kCardSlots cards are copied at the same time.
  core::FairSlots& cardSlots() { return cardSlots_; }

  // Keys of starts in progress, so two overlapping starts of one card
  // cannot both proceed; false when the key is taken.
  bool claimStart(const std::string& key);
  void releaseStart(const std::string& key);

  // Runs fn on a thread of its own for the ingest; the thread is joined
  // after fn returned, by a later spawn or by the destructor. Throws
  // std::system_error when no thread can be started (or the registry is
  // being destroyed); the caller then unregisters the backup.
  void spawnRun(int64_t ingestID, std::function<void()> fn);

  // Starts the live progress reporter if it is not running; kickLive makes
  // it report at once.
  void startLive();
  void kickLive();

 private:
  ChangeObserver& observer_;
  RunsOptions opts_;
  core::FairSlots cardSlots_{kCardSlots};
  std::mutex mu_;
  std::condition_variable_any changed_;  // signalled by changed()
  Activity activity_;                    // guarded by mu_
  bool liveOn_ = false;                  // guarded by mu_
  std::thread liveThread_;               // guarded by mu_
  core::BoundedQueue<core::Token> liveKick_{1};
  std::map<int64_t, std::thread> runThreads_;  // guarded by mu_
  std::vector<int64_t> finishedRuns_;          // guarded by mu_: threads to join
  bool stopping_ = false;                      // guarded by mu_: the destructor began
  void liveLoop();
};

}  // namespace quillstow::backup
