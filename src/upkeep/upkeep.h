// The upkeep of the drives: checking one against the catalogue (with the
// removal of interrupted copies' temporary files and the settling of what
// was cut short there), re-reading all its copies on demand, repairing its
// damaged copies from a good one, freeing space (the plan, the removal, and
// the settling of removals cut short), and the progress of a final check.
// Knows nothing of how a backup copies a card or of the rules of closing an
// event. Thread-safe: work on a Location is claimed in the registry's
// activity; jobMu_ guards the job threads and the jobs' last progress; the
// observers are called outside every lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "card/detect.h"
#include "catalog/catalog.h"
#include "copier/copier.h"
#include "core/error.h"
#include "core/helpers.h"
#include "core/json.h"
#include "drives/drives.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "runs/runs.h"

namespace quillstow::backup {

using core::counted;

// One copy as a verification read it back.
struct VerifiedCopy {
  int64_t CopyID = 0;  // the file id
  std::string File;    // the file's path on its card
  std::string Path;    // the copy on the drive
  int64_t Size = 0;    // as recorded
  int64_t MTime = 0;   // as recorded, Unix nanoseconds
  std::string Hash;    // what was read back; empty when nothing could be read
  std::string ReadAt;  // when its read ended
  bool Matched = false;
  std::string Problem;  // "changed", "missing" or "unreadable"; empty when matched
};

// The copies of one card folder (an event's card on the drive) that one
// verification found at fault, in path order; the matched ones are only
// counted, so a result stays small however many copies were read.
struct CardFolderCopies {
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string Folder;  // absolute
  std::vector<VerifiedCopy> Copies;
};

struct VerifyResult {
  int64_t LocationID = 0;
  std::string Label;
  int64_t EventID = 0;  // 0: every event's copies
  int Copies = 0;       // verified copies there were to read
  int64_t Bytes = 0;    // their recorded sizes
  int Read = 0;         // copies read back (matched, changed or unreadable) or found missing
  int Matched = 0;
  int Changed = 0;
  int Missing = 0;
  int Unreadable = 0;
  bool Cancelled = false;
  std::string Stopped;  // why the reading stopped early (a drive that stopped answering)
  std::string StartedAt;
  std::string FinishedAt;
  std::string Duration;
  std::vector<CardFolderCopies> Folders;  // not in JSON
};
void to_json(core::Json& j, const VerifyResult& r);

// One copy a repair looked at.
struct RepairItem {
  int64_t CopyID = 0;
  std::string File;
  std::string Path;
  bool Repaired = false;
  std::string Source;  // the Location's label, or "card LABEL"; empty when none
  std::string Reason;  // why it was not repaired
};
void to_json(core::Json& j, const RepairItem& i);

struct RepairResult {
  int64_t LocationID = 0;
  std::string Label;
  int Repaired = 0;
  bool Cancelled = false;
  std::vector<RepairItem> Items;  // every copy looked at, repaired or not
};
void to_json(core::Json& j, const RepairResult& r);

// What a repair of a Location could do now, without reading anything:
// for each failed copy a source that looks good, or why there is none.
struct RepairPlan {
  int64_t LocationID = 0;
  std::vector<RepairItem> Can;     // Source set
  std::vector<RepairItem> Cannot;  // Reason set
};
void to_json(core::Json& j, const RepairPlan& p);

// The verified copies a verification of a Location would read.
struct VerifyScope {
  int64_t LocationID = 0;
  int64_t EventID = 0;
  int Copies = 0;
  int64_t Bytes = 0;
};
void to_json(core::Json& j, const VerifyScope& s);

// "some files have no verified copy on any other location"
extern const core::ErrorId kLastCopies;
// "some files would keep fewer verified copies than their event requires"
extern const core::ErrorId kBelowMinimum;

struct SpaceCandidate {
  int64_t BackupID = 0;
  int64_t IngestID = 0;
  int64_t EventID = 0;
  std::string EventName;
  std::string EventDate;
  std::string ClosedAt;
  std::string CardLabel;
  std::string StartedAt;
  int Files = 0;
  int64_t Bytes = 0;
  int LastCopyFiles = 0;
  std::vector<std::string> OtherLocations;  // [] when none
  bool Suggested = false;
  std::string EventStatus;  // "open", "closing" or "closed"
  int MinCopies = 0;        // the event's minimum of verified copies
  // Of the files, how many would keep fewer verified copies than that
  // (last copies included), and how many keep how many: copies left ->
  // files, fewest first.
  int BelowMinimumFiles = 0;
  std::vector<std::pair<int, int>> BelowMinimum;
};
void to_json(core::Json& j, const SpaceCandidate& c);

struct SpacePlan {
  int64_t LocationID = 0;
  std::string LocationLabel;
  location::Status Status;
  std::vector<SpaceCandidate> Candidates;  // [] when none
  int64_t SuggestedBytes = 0;
  int64_t OpenEventBytes = 0;  // of events not closed, and not offered
  // A backup writes to this Location now: events not closed keep theirs.
  bool Writing = false;
};
void to_json(core::Json& j, const SpacePlan& p);

struct RemoveResult {
  int Backups = 0;
  int Files = 0;
  int64_t Bytes = 0;
  int LastCopyFiles = 0;
  int BelowMinimumFiles = 0;
  std::vector<std::string> Errors;  // [] when none
};
void to_json(core::Json& j, const RemoveResult& r);

// A copy of a backup that may still be on the drive.
struct presentCopy {
  int64_t FileID = 0;
  std::string DestPath;
  int64_t Size = 0;
};

// How far a final check has got, as the page is told of it.
struct CheckProgress {
  int64_t EventID = 0;
  int CopiesDone = 0;
  int CopiesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double RateMBps = 0;
  double EtaSeconds = -1;
  std::string Location;
  bool Done = false;
};
void to_json(core::Json& j, const CheckProgress& p);

struct byteSample {
  std::chrono::steady_clock::time_point at;
  int64_t bytes = 0;
};

// Read rate (MB/s) over the last 10 s of samples and seconds left of total;
// the time left is -1 while there is no estimate.
std::pair<double, double> checkEstimate(const std::vector<byteSample>& samples, int64_t total);

// Running totals of one final check. Thread-safe: the check's thread adds,
// the reporter takes snapshots.
class checkTracker {
 public:
  checkTracker(int64_t eventID, int copiesTotal, int64_t bytesTotal);
  void file(const std::string& label);
  void read(int64_t n);
  // size - read is added when positive: the unread part of a failed copy.
  void copyDone(int64_t size, int64_t read);
  CheckProgress snapshot(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  CheckProgress p_;                  // guarded by mu_
  std::vector<byteSample> samples_;  // guarded by mu_, oldest first
};

// Calls stop once: when called, or else on every way out of the scope, so
// the page always gets a check's last progress event.
struct reporterStop {
  std::function<void()> stop;
  void operator()() {
    if (!stop) return;
    auto fn = std::move(stop);
    stop = nullptr;
    fn();
  }
  ~reporterStop() {
    try {
      (*this)();
    } catch (const std::exception&) {
      // Only progress is lost.
    }
  }
};

// Tells report a snapshot at once and then every interval until the
// returned stop operation is called; stopping tells one last snapshot
// marked done. A report that throws is dropped: the check goes on.
std::function<void()> reportCheck(checkTracker& t, std::function<void(const CheckProgress&)> report,
                                  std::chrono::milliseconds interval);

// How far one verification or repair of a Location has got, as the page is
// told of it while it runs, with its result once done.
struct LocationJobProgress {
  int64_t LocationID = 0;
  std::string Kind;  // "verify" or "repair"
  int64_t EventID = 0;
  std::string Label;  // the Location's
  int FilesDone = 0;
  int FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double RateMBps = 0;
  double EtaSeconds = -1;
  std::string CurrentFile;
  bool Done = false;
  core::Json Result;  // once Done: the job's result, or {"error"}; omitted before
};
void to_json(core::Json& j, const LocationJobProgress& p);

// Told of long work on the drives as it goes; the defaults do nothing.
class UpkeepObserver {
 public:
  virtual ~UpkeepObserver() = default;
  // A verification or repair of a Location went on, or ended.
  virtual void locationJobProgress(const LocationJobProgress& /*p*/) {}
  // A final check of an event went on, or ended (Done).
  virtual void checkProgress(const CheckProgress& /*p*/) {}
};

struct UpkeepOptions {
  fsprobe::Duration probeTimeout = fsprobe::kShortTimeout;  // of every probe of a drive
  // Of a card's scan, and of re-reading a copy an interrupted removal kept.
  fsprobe::Duration scanTimeout = fsprobe::kLongTimeout;
  // A write or read on a drive that has not returned after this long is
  // given up on.
  copier::Nanos stallTimeout = copier::kStallTimeout;
  std::chrono::milliseconds progressEvery{500};  // between progress reports
  // Tests: called with each copy's path once a removal deleted it.
  std::function<void(const std::string&)> removedHook;
  // Tests: called with the card's path each time a repair scans a card.
  std::function<void(const std::string&)> scanned;
};

// Verifications, repairs, checks and removals of the drives' copies.
class Upkeep {
 public:
  Upkeep(Catalog& catalog, Runs& runs, Drives& drives, Histories& histories, Anchors& anchors,
         ChangeObserver& changes, UpkeepObserver& observer, UpkeepOptions opts = {});
  // Cancels the verifications and repairs and waits for their threads.
  ~Upkeep();
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;
  // Compares the drive with the catalogue, removes the temporary files that
  // interrupted copies left there (unless a backup to it is running; the
  // number removed goes to tempRemoved when given), records new differences
  // and returns every unacknowledged one of the Location, newest first.
  std::vector<Discrepancy> CheckLocation(const core::Ctx& ctx, const std::string& actor, int64_t id,
                                         int* tempRemoved = nullptr);
  // Re-reads every verified copy on the Location (of one event when eventID
  // > 0) from the drive, one read per drive at a time across all runs, on
  // the caller's thread; a copy whose bytes differ becomes failed with a
  // "changed" difference, a missing one failed with a "missing" one. A
  // cancelled ctx ends it between copies: those not yet read keep their
  // status. Refuses a Location that is offline, has checks off, or is being
  // verified or repaired already.
  VerifyResult VerifyLocation(const core::Ctx& ctx, const std::string& actor, int64_t id,
                              int64_t eventID = 0);
  // The verified copies VerifyLocation would read.
  backup::VerifyScope VerifyScope(const core::Ctx& ctx, int64_t id, int64_t eventID);
  // Rewrites the Location's failed copies (those named, or all of them when
  // copyIDs is empty; of one event when eventID > 0) from a verified copy
  // on another online Location or from an inserted card (cards: the
  // volumes inserted now), after the source read back the file's recorded
  // hash; each is verified from the drive before it counts. Same refusals
  // as VerifyLocation.
  RepairResult RepairCopies(const core::Ctx& ctx, const std::string& actor, int64_t locationID,
                            const std::vector<int64_t>& copyIDs,
                            const std::vector<card::Volume>& cards, int64_t eventID = 0);
  // Which failed copies a repair could mend now, and why not the others.
  backup::RepairPlan RepairPlan(const core::Ctx& ctx, int64_t locationID, int64_t eventID,
                                const std::vector<card::Volume>& cards);
  // The same two on a thread of their own: the refusals are thrown here,
  // progress and the result go to the observer. Returns at once.
  void StartVerifyLocation(const std::string& actor, int64_t id, int64_t eventID);
  void StartRepairCopies(const std::string& actor, int64_t locationID,
                         const std::vector<int64_t>& copyIDs, std::vector<card::Volume> cards,
                         int64_t eventID);
  // Stops the verification or repair of the Location; none running: nothing.
  void CancelLocationJob(int64_t locationID);
  // The latest progress of every Location verified or repaired since
  // start-up (the running ones' and the finished ones'), as JSON.
  std::vector<core::Json> LocationJobs();
  // Verifications and repairs running now.
  int LocationJobsRunning();
  // What could go from the Location to free space, and what it would cost.
  backup::SpacePlan SpacePlan(const core::Ctx& ctx, int64_t locationID);
  // force: the user confirmed deleting last copies; belowMinimum: the user
  // confirmed leaving files of a closed event with fewer verified copies
  // than the event requires. Each such removal is refused without its own.
  RemoveResult RemoveBackups(const core::Ctx& ctx, const std::string& actor, int64_t locationID,
                             const std::vector<int64_t>& backupIDs, const std::string& reason,
                             bool force, bool belowMinimum = false);
  struct removed {
    int files = 0;      // present copies deleted (not failed ones)
    int64_t bytes = 0;  // their sizes
    int marked = 0;     // copies now recorded as removed
    std::vector<std::string> errors;
  };
  // Marks the backup's copies "removing", deletes them without following a
  // link, and records what became of each. force and belowMinimum as for
  // RemoveBackups.
  removed removeBackup(const core::Ctx& ctx, const std::string& actor, const std::string& reason,
                       const location::Location& loc, const SpaceCandidate& c, bool force,
                       bool belowMinimum = false);
  // What settling a Location's interrupted removals did.
  struct removalRepair {
    int gone = 0;      // already deleted: now recorded as removed
    int deleted = 0;   // still there and deleted now
    int restored = 0;  // kept and proved again: verified
    int failed = 0;    // kept but not proved (or reached through a link)
    int left = 0;      // the drive did not say: still "removing"
  };
  // Settles the Location's copies left "removing" by a removal that was cut
  // short; the Location must be online. Does nothing while another call is
  // settling the same Location.
  removalRepair settleRemovals(const core::Ctx& ctx, const location::Location& loc);
  // Start-up repair: settles the interrupted removals of every online
  // Location; offline ones keep theirs until they are checked.
  void RecoverRemovals(const core::Ctx& ctx);

 private:
  // ---- the Location jobs (verify.cc) ----
  // Registers a verification or repair of the online Location, its ctx a
  // child of ctx, or refuses it (offline, checks off, another job there;
  // for a repair, a removal).
  std::shared_ptr<LocationJob> claimLocation(const core::Ctx& ctx, int64_t id,
                                             const std::string& kind, int64_t eventID);
  void releaseLocation(const std::shared_ptr<LocationJob>& job);
  // Claims the Location, runs fn with the job on this thread, and releases
  // it.
  void runClaimed(const core::Ctx& ctx, int64_t id, const std::string& kind, int64_t eventID,
                  const std::function<void(LocationJob&)>& fn);
  // Keeps the job's progress as its latest and tells the observer.
  void jobProgress(LocationJob& job, const CheckProgress& p);
  // Runs fn on a thread of its own, joined by a later spawn or on
  // destruction.
  void spawnJob(std::function<void()> fn);
  // The job on its own thread: run does the work and returns the events
  // whose copies it changed; a failure becomes the job's last progress.
  void runJob(const std::string& what, std::shared_ptr<LocationJob> job,
              std::function<std::set<int64_t>()> run);
  // Tells that the events' copies changed (0: events in general), then
  // that the Location's did.
  void told(int64_t locationID, const std::set<int64_t>& events);
  VerifyResult verifyClaimed(const core::Ctx& ctx, const std::string& actor, LocationJob& job);
  RepairResult repairClaimed(const core::Ctx& ctx, const std::string& actor, LocationJob& job,
                             const std::vector<int64_t>& copyIDs,
                             const std::vector<card::Volume>& cards, std::set<int64_t>& events);

  // ---- the check (check.cc) ----
  // Deletes the temporary files unless a backup or a repair may be writing
  // them; the number deleted.
  int removeTemporaries(const location::Location& loc, const std::vector<std::string>& paths);

  // ---- space (space.cc) ----
  // The plan; refused, when given, gets the backups on the Location that
  // are held back, each with the refusal a removal of it gives.
  backup::SpacePlan spacePlan(const core::Ctx& ctx, int64_t locationID,
                              std::map<int64_t, std::string>* refused);
  std::vector<std::string> otherLocations(const core::Ctx& ctx, int64_t backupID,
                                          int64_t locationID);

  Catalog& cat_;
  Runs& runs_;
  Drives& drives_;
  Histories& histories_;
  Anchors& anchors_;
  ChangeObserver& changes_;
  UpkeepObserver& observer_;
  UpkeepOptions opts_;

  std::mutex jobMu_;
  std::map<int64_t, LocationJobProgress> lastJobs_;  // guarded by jobMu_: Location id ->
  std::map<int64_t, std::thread> jobThreads_;        // guarded by jobMu_: serial ->
  std::vector<int64_t> finishedJobs_;                // guarded by jobMu_: threads to join
  int64_t jobSerial_ = 0;                            // guarded by jobMu_
};

}  // namespace quillstow::backup
