// The state of one backup run and the figures made of it: busy times
// counted once however operations overlap, the run's statistics, the batch
// that records copy outcomes, each destination as the run sees it, and the
// live figures' samples. Shared by the engine's parts (and its tests); knows
// nothing of the card or the copier's work. Thread-safety is stated per type:
// most are used under runState's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "copier/copier.h"
#include "core/json.h"
#include "drives/drives.h"
#include "location/location.h"
#include "runs/runs.h"
#include "store/store.h"

namespace quillstow::backup {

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

// What one flush recorded: files that reached their event's minimum of
// verified copies with it, copies recorded as verified per Location, and
// the sizes of the copies it took out of pending (verified or failed) per
// Location.
struct recordedCounts {
  int64_t filesAtMinimum = 0;
  std::map<int64_t, int64_t> verifiedAt;
  std::map<int64_t, int64_t> bytesAt;
};

// Copy outcomes and file hashes waiting to be written, in groups: at 64
// outcomes or after 1 s. Not thread-safe: used under the run-state lock.
class resultBatch {
 public:
  // Told what each successful flush recorded, after its commit and while
  // the catalogue is still held: a reader holding the catalogue sees the
  // rows and the counts of the same flushes.
  std::function<void(const recordedCounts&)> onRecorded;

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

// "a (2).b": a relative path not yet in used.
std::string uniqueRel(const std::string& relPath, const std::set<std::string>& used);
// The same over views of paths held elsewhere.
std::string uniqueRel(const std::string& relPath, const std::set<std::string_view>& used);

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
  // The card folders holding copies verified in this run, by Location id,
  // for their hash lists; the copies themselves are read back from the
  // catalogue when each folder's generation is written.
  std::map<int64_t, std::set<std::string>> historyFolders;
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

}  // namespace quillstow::backup
