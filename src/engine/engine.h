// One backup run: reads each file of its plan once from the card (the card
// reader), hands it to the finishers, which make every destination's copy
// durable, and to the verifiers, which read each copy back from its drive;
// records every outcome in batches (the run state), keeps the live figures,
// and at the end writes the card folders' histories and the run's end. It
// knows nothing of how a start chose its files or Locations: it takes a
// RunPlan and reports through a RunObserver. Thread-safe: each run has its
// own state under its own lock; runs share only the drives' read locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "card/scan.h"
#include "copier/copier.h"
#include "core/json.h"
#include "drives/drives.h"
#include "location/location.h"
#include "runs/runs.h"
#include "store/store.h"

namespace quillstow::backup {

// A card file read again whose bytes are not those of its first read.
extern const char* const kContentDiffers;
using card::kCardNotResponding;

// Busy time with overlapping operations counted once. Not thread-safe: used
// under the run-state lock.
class busy {
 public:
  void begin(Clock::time_point now = Clock::now());
  void end(Clock::time_point now = Clock::now());
  Clock::duration value(Clock::time_point now = Clock::now()) const;
  // Since when an operation has been in progress without a pause; nothing
  // when none is.
  std::optional<Clock::time_point> activeSince() const {
    if (active_ <= 0) return std::nullopt;
    return since_;
  }

 private:
  int active_ = 0;
  Clock::time_point since_{};
  Clock::duration total_{0};
};

struct LocationRunStats {
  int64_t Files = 0;
  int64_t BytesWritten = 0;
  Clock::duration WriteTime{0};
  Clock::duration SyncTime{0};
  int64_t VerifyBytes = 0;
  Clock::duration VerifyTime{0};
};
void to_json(core::Json& j, const LocationRunStats& s);

struct RunStats {
  int64_t Files = 0;
  int64_t SourceBytes = 0;
  Clock::duration SourceTime{0};
  Clock::duration WaitTime{0};
  Clock::time_point Started{};
  Clock::duration Wall{0};
  std::map<int64_t, LocationRunStats> Locations;
};
void to_json(core::Json& j, const RunStats& s);

struct copyOutcome {
  int64_t fileID = 0;
  int64_t locID = 0;
  std::string status;
  std::string hash;
  std::string err;
};

// Copy outcomes and file hashes waiting to be written, in groups: at 64
// outcomes or after 1 s. Not thread-safe: used under the run-state lock.
class resultBatch {
 public:
  explicit resultBatch(store::DB& db, Clock::time_point now = Clock::now())
      : db_(db), flushed_(now) {}
  void add(copyOutcome o) { copies_.push_back(std::move(o)); }
  // Remembers a file's source hash; the first one given wins.
  void addHash(int64_t fileID, const std::string& hash) { hashes_.try_emplace(fileID, hash); }
  void maybeFlush(Clock::time_point now = Clock::now());
  // Writes everything waiting in one transaction. A failure is dropped: the
  // copies stay as they were in the catalogue and a later backup takes them.
  void flush(Clock::time_point now = Clock::now());
  size_t waiting() const { return copies_.size(); }
  // Verified outcomes that were recorded as failed because their hash was
  // not the file's recorded one.
  int64_t demoted() const { return demoted_; }
  // Outcomes the catalogue holds, by the status they were recorded with.
  int64_t recordedVerified() const { return recordedVerified_; }
  int64_t recordedFailed() const { return recordedFailed_; }
  // The first failure to write outcomes (the catalogue's message), if any;
  // the outcomes of that flush were not recorded.
  const std::optional<std::string>& writeError() const { return writeError_; }
  // Whether a verified outcome given for the file's copy at the Location
  // was recorded as such: false once it was demoted or its flush failed.
  bool heldVerified(int64_t fileID, int64_t locationID) const {
    return !notHeld_.contains({fileID, locationID});
  }

 private:
  store::DB& db_;
  std::vector<copyOutcome> copies_;
  std::map<int64_t, std::string> hashes_;
  Clock::time_point flushed_;
  int64_t demoted_ = 0;
  int64_t recordedVerified_ = 0;
  int64_t recordedFailed_ = 0;
  std::optional<std::string> writeError_;
  std::set<std::pair<int64_t, int64_t>> notHeld_;  // (file, Location) of verified outcomes
};

// Why a run whose outcomes could not all be recorded failed, in words:
// "the catalogue's disk is full: 11,700 copies not recorded; free space on
// the system disk and insert the card again".
std::string catalogueFailure(const std::string& error, int64_t notRecorded);

// Stores a run's statistics inside the caller's transaction.
void saveRunStats(store::Conn& tx, int64_t ingestID, const RunStats& stats);

// One file to copy, with its destinations.
struct job {
  int64_t fileID = 0;
  std::string relPath;
  int64_t size = 0;
  int64_t mtime = 0;  // as the card was scanned, Unix nanoseconds
  std::string hash;   // recorded source hash; empty if none yet
  std::vector<copier::Dest> dests;
  std::string destRel;  // its path in the card folder
};

using fsprobe::driveReadLock;

// "a (2).b": a relative path not yet in used.
std::string uniqueRel(const std::string& relPath, const std::set<std::string>& used);

// A Location as one run sees it: its last measured status and the bytes
// this run handed it since. Used by the run's thread only.
inline constexpr std::chrono::milliseconds kDeviceEvery{250};

struct destState {
  location::Location loc;
  location::Status st;
  Clock::time_point at{};
  int64_t written = 0;
  std::chrono::steady_clock::duration timeout{};
  uint64_t device = 0;           // of the Location's folder when last measured online
  Clock::time_point deviceAt{};  // when that device was last looked at
  Clock::duration deviceEvery = kDeviceEvery;

  // Measures the Location again.
  void refresh();
  // Empty when a file of this size may go there now, else why not. Measures
  // again when the last measurement is older than 2 s, when the room looks
  // too small after this run wrote there, or when the Location's folder is
  // no longer on the device measured: a drive unmounted under a run leaves
  // its mount folder (or a folder the copier would recreate) on the system
  // disk, and copies written there would verify without being on the drive.
  // The device is looked at once per deviceEvery, not per file: each look
  // is a probe on a thread of its own, and per small file they cost the
  // reader more than the file's read. Between looks the copier refuses a
  // copy whose folder or file is not on that device.
  std::string status(int64_t size);
};

// What the verification read of one copy found.
struct verifyOutcome {
  std::string got;  // the hash read back; empty when the read failed
  std::optional<core::Error> err;
  std::string at;  // when the read ended
};

// One sample of a copying run for the live figures.
struct liveSample {
  Clock::time_point at{};
  int64_t read = 0;      // BytesDone
  int64_t finished = 0;  // BytesFinished
  Clock::duration wait{0};
  std::map<int64_t, Clock::duration> drive;
  std::map<int64_t, int64_t> wrote;  // bytes written per Location
  std::set<int64_t> notResponding;
};

// Fills the speeds, time left, busy shares and what limits the speed of p
// from its samples (oldest first) and the Locations' labels.
void liveProgress(Progress& p, const std::vector<liveSample>& samples,
                  const std::map<int64_t, std::string>& labels);

// The shared state of one run once copying began. mu guards every field but
// labels, which is fixed before the state is published. Lock order: mu may be
// held while taking the registry's lock (Runs), never the reverse.
class runState {
 public:
  runState(store::DB& db, int64_t ingestID, std::map<int64_t, std::string> labels,
           Clock::time_point started = Clock::now());

  const int64_t ingestID;
  const std::map<int64_t, std::string> labels;

  std::mutex mu;
  RunStats stats;
  busy waiting;  // the reader is held back by the drives or the finishers
  std::map<int64_t, busy> writing, syncing, checking, drive;
  std::map<int64_t, int64_t> wrote;  // bytes written per Location so far
  resultBatch batch;
  int64_t failed = 0;
  int64_t verified = 0;
  // The copies verified in this run, for the card folders' hash lists,
  // each with its file's id.
  std::vector<std::pair<int64_t, CopyCheck>> checks;
  // Locations whose drive stopped answering in this run: their later
  // copies are not tried.
  std::set<int64_t> notResponding;
  // Limits of the run's verification reads; fixed before the state is
  // published.
  copier::Watch watch;

  // The reader-waiting counter; takes mu itself.
  void wait(bool on);
  // Begin or end an operation of one kind at a Location (also counted in
  // drive). Called with mu held.
  void opBegin(std::map<int64_t, busy>& kind, int64_t loc, Clock::time_point now = Clock::now());
  void opEnd(std::map<int64_t, busy>& kind, int64_t loc, Clock::time_point now = Clock::now());
  // Brings stats.Wall up to date. Called with mu held.
  void snapshot(Clock::time_point now = Clock::now());
  // Records a failed copy and applies the flush rule. Called with mu held.
  void recordFailed(int64_t fileID, int64_t loc, const std::string& hash, const std::string& err);
  // The statistics to store: totals and each Location's busy times. Called
  // with mu held, after a last flush.
  RunStats finalStats(Clock::time_point now = Clock::now());
  // Takes mu itself.
  liveSample sample(const Progress& p);
};

// How one backup ended.
struct BackupFinished {
  int64_t IngestID = 0;
  std::string Status;  // "done", "failed" or "cancelled"
  int64_t Verified = 0;
  int64_t Failed = 0;
  // Files whose bytes are not those the card's own hash list recorded.
  std::vector<std::string> ChangedOnCard;  // omitted when empty
  // What the histories on the drives do not hold, in words.
  std::vector<std::string> HistoryNotes;  // omitted when empty
  // Why it failed, when the copies' outcomes do not say it.
  std::string Reason;  // omitted when empty
  // Which card it was, for the notices and the offer to eject it; known
  // (and then given) while the backup was registered.
  bool Registered = false;
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string VolumePath;
};
void to_json(core::Json& j, const BackupFinished& f);

// Told when a backup ended; the default does nothing.
class BackupObserver {
 public:
  virtual ~BackupObserver() = default;
  virtual void backupFinished(const BackupFinished& /*f*/) {}
};

struct EngineOptions {
  fsprobe::Duration probeTimeout = fsprobe::kShortTimeout;  // of every probe of a drive
  fsprobe::Duration scanTimeout = fsprobe::kLongTimeout;    // of a card's scan
  // A write, flush or read of a drive or the card with no answer this long
  // drops that drive (or the card) from the run.
  copier::Nanos stallTimeout = copier::kStallTimeout;
  // Called as a file's finishing begins; tests make it throw, as a failure
  // there may in the field.
  std::function<void(const job&)> finishFault;
  // Called as a finished copy's verification read begins, with its path;
  // tests look at the copy there, or change it.
  std::function<void(const std::string&)> verifyHook;
  // Files finished and waiting for their verification reads before a
  // finisher waits too; how often a run looks at its drives' devices.
  int verifyBacklog = 16;
  Clock::duration deviceEvery = kDeviceEvery;
};

// What a start hands its run: everything it already knows.
struct RunPlan {
  std::string actor;
  int64_t ingestID = 0;
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string volumePath;            // where the card is read from
  std::vector<int64_t> locationIDs;  // the chosen Locations
  // The copies to make, one job per file in path order, each of whose rows
  // the catalogue already holds (pending); a file whose rows were never
  // written is not among them.
  std::vector<job> jobs;
  // For the card folders' histories: the ingest's start (catalogue time
  // text), the event's name and the card's label.
  std::string startedAt;
  std::string eventName;
  std::string cardLabel;
};

// One file's copies, checked and recorded.
struct CheckedFile {
  int64_t IngestID = 0;
  std::string RelPath;
  int64_t Size = 0;
  int Verified = 0;  // copies read back with the file's hash
  int Failed = 0;
};

// Told what a run does, in the manner of a backup archiver's progress
// reporter; the defaults do nothing. Called on the run's threads, possibly
// with the run's state lock held: an observer must not call into the
// engine.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The run's live record changed: update applies the change to it.
  virtual void progress(int64_t /*ingestID*/, const std::function<void(Progress&)>& /*update*/) {}
  // One file's copies were made durable, read back and recorded.
  virtual void fileChecked(const CheckedFile& /*f*/) {}
  // The run ended and its end was recorded.
  virtual void finished(const BackupFinished& /*f*/) {}
};

namespace detail {
struct runParts;
}

// Runs backups: see the top of this file.
class Engine {
 public:
  Engine(Catalog& catalog, Runs& runs, Histories& histories, Anchors& anchors,
         ChangeObserver& changes, BackupObserver& finished, EngineOptions opts = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the plan on the caller's thread until it ended (its end recorded,
  // the backup unregistered and its card slot given back). Progress goes to
  // the registry's record of the run, the end to the BackupObserver.
  void run(core::Ctx ctx, RunPlan plan);
  // The same, reporting to observer instead.
  void run(core::Ctx ctx, RunPlan plan, RunObserver& observer);
  // Records the end of a registered backup whose run never began (status
  // "failed" or "cancelled") and tells the BackupObserver.
  void abandon(const std::string& actor, int64_t ingestID, const std::string& status);
  // The copies still to make for an ingest at its chosen Locations, grouped
  // by file, as the catalogue holds them.
  std::vector<job> pendingJobs(const core::Ctx& ctx, int64_t ingestID,
                               const std::vector<int64_t>& locationIDs);

 private:
  Catalog& cat_;
  Runs& runs_;
  Histories& histories_;
  Anchors& anchors_;
  ChangeObserver& changes_;
  BackupObserver& finished_;
  EngineOptions opts_;

  // The run's parts, in order: waiting for a card slot, opening the
  // destinations, reading the card through the finishers and verifiers,
  // then the end (histories, the end recorded, earlier histories completed).
  void copyAll(const core::Ctx& ctx, const RunPlan& plan, RunObserver& obs, bool& haveSlot);
  bool takeSlot(const core::Ctx& ctx, const RunPlan& plan, RunObserver& obs);
  std::map<int64_t, destState> openDests(const core::Ctx& ctx, const RunPlan& plan);
  void loadCardHistory(detail::runParts& parts);
  void copyFiles(const core::Ctx& ctx, detail::runParts& parts, RunObserver& obs);
  void readCard(const core::Ctx& ctx, detail::runParts& parts, RunObserver& obs);
  void endRun(const core::Ctx& ctx, detail::runParts& parts, RunObserver& obs, bool& haveSlot);
  // Makes the file's copies durable (every destination finished at once)
  // and returns their outcomes, in destination order.
  std::vector<copier::DestResult> finishCopies(runState& rs, const job& j, copier::Written& w);
  // Records the file's copies once the verification reads of those finished
  // are done (outcomes in destination order).
  void recordFile(runState& rs, RunObserver& obs, const job& j, const copier::Written& w,
                  const std::vector<copier::DestResult>& results,
                  const std::vector<verifyOutcome>& outcomes);
  // Appends the run's generation to the card folders' histories: what it
  // left out, for the run's result.
  HistoryResult writeHistories(const RunPlan& plan, const std::vector<CopyCheck>& checks,
                               std::shared_ptr<const mhl::History> card);
  // Records the run's end and returns it, as told to the observers.
  // changedOnCard: files whose bytes are not those the card's own hash list
  // recorded for them. historyNotes: what the histories on the drives do
  // not hold, in words. reason: why the run failed, in words, when it was
  // not a copy's own failure.
  BackupFinished finishIngest(const std::string& actor, int64_t ingestID, const std::string& status,
                              int64_t verified, int64_t failed,
                              const std::optional<RunStats>& stats,
                              const std::vector<std::string>& changedOnCard = {},
                              const std::vector<std::string>& historyNotes = {},
                              const std::string& reason = "");
};

}  // namespace quillstow::backup
