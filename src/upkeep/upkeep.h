#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "drives/drives.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"

namespace quillstow::backup {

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
// verification read, in path order.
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

// The error text of a copy that was not verified when its removal began
// (failed or only copied): removed, it never counted toward the minimum,
// so its file is not freed by it.
inline constexpr const char* kRemovedUnverified = "not verified when removed";
// The error text of a copy that was failed or pending when its removal
// began: it never held its file on the drive, so it is no removed copy and
// counts for nothing anywhere, and a later backup to that drive copies its
// file again.
inline constexpr const char* kRemovedNeverThere = "not on the drive when removed";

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

// Removes the folders that became empty, deepest first, walking up each
// one's parents but never removing root or anything outside it. Folders are
// reached from the real path of within (the Location's root; root itself
// when empty), which root must lie in, without following a link. Each
// removal is a probe limited to timeout; a walk stops at its first failure.
// Returns a refusal line for each folder whose way led through a link.
std::vector<std::string> removeEmptyDirs(const std::set<std::string>& dirs, const std::string& root,
                                         fsprobe::Duration timeout, const std::string& within = "");

// The payload of every "close:progress" event.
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

// Emits "close:progress" at once and then every interval until the returned
// stop operation is called; stopping emits one last snapshot marked done.
std::function<void()> reportCheck(checkTracker& t,
                                  std::function<void(const std::string&, const core::Json&)> notify,
                                  std::chrono::milliseconds interval);

}  // namespace quillstow::backup
