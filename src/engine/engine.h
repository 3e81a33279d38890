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
#include <condition_variable>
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
#include "engine/state.h"
#include "location/location.h"
#include "runs/runs.h"
#include "store/store.h"

namespace quillstow::backup {

// A card file read again whose bytes are not those of its first read.
extern const char* const kContentDiffers;
using card::kCardNotResponding;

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
  // The card was taken out while it was read; Reason says so.
  bool CardRemoved = false;  // omitted when false
  // Which card it was, for the notices and the offer to eject it; known
  // (and then given) while the backup was registered.
  bool Registered = false;
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string VolumePath;
};
void to_json(core::Json& j, const BackupFinished& f);

// "EOS_R6 was removed during the backup: insert it again to finish (272
// files left)".
std::string cardRemovedText(const std::string& cardLabel, int64_t filesLeft);
// The catalogue's meta key that marks an ingest whose card was taken out
// while it was read.
std::string cardRemovedKey(int64_t ingestID);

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
  // Keeps each photo's camera, capture time and preview, read from the
  // bytes the copy reads anyway.
  bool readMedia = true;
};

// The rest of a start's plan while it is still being recorded beside its
// run: how far, in the files' order (path, size, time), their rows are
// written, and the totals recorded once no more will be. The start's
// recorder advances and closes it; the run reads the plan only up to it and
// waits for more. Thread-safe.
class PlanFeed {
 public:
  struct Totals {
    int64_t files = 0;  // files with copies queued
    int64_t bytes = 0;
    int64_t copies = 0;
  };
  struct Bound {
    bool closed = false;              // nothing more will be recorded
    std::optional<card::Entry> last;  // the last file recorded, in the files' order
    bool operator==(const Bound&) const = default;
  };
  // Told, on the recorder's thread, when the feed closed.
  using OnClose = std::function<void(const Totals&, const std::optional<std::string>& error)>;

  // The recorder: every file up to last is recorded.
  void advance(const card::Entry& last);
  // The recorder: no more rows come; recorded holds what was recorded in all,
  // error why the recording ended early (empty when it ended because it was
  // done or asked to stop).
  void close(const Totals& recorded, std::optional<std::string> error = std::nullopt);
  // The recorder: whether the run asked it to stop.
  bool stopping() const;

  // The run: what is recorded now.
  Bound bound() const;
  // The run: waits until a file beyond last is recorded or the feed closed,
  // or ctx ended, or at most for.
  void waitPast(const std::optional<card::Entry>& last, const core::Ctx& ctx,
                std::chrono::milliseconds at_most);
  // The run: asks the recorder to stop and waits until it closed the feed
  // and the close was told.
  void stop();
  // Once closed: what was recorded in all, and why it ended early, if so.
  Totals totals() const;
  std::optional<std::string> error() const;
  void onClose(OnClose fn);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  Bound bound_;
  bool told_ = false;  // closed, and the close told
  bool stop_ = false;
  Totals totals_;
  std::optional<std::string> error_;
  OnClose onClose_;
};

// What a start hands its run: everything it already knows.
struct RunPlan {
  std::string actor;
  int64_t ingestID = 0;
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string volumePath;            // where the card is read from
  std::vector<int64_t> locationIDs;  // the chosen Locations
  // The copies to make are read from the catalogue a page at a time as the
  // card is read: those of the ingest's backups still pending there, one job
  // per file in path order (a file whose rows were never written is not
  // among them). Their totals, as the start recorded and planned them:
  int64_t filesTotal = 0;
  int64_t bytesTotal = 0;
  int64_t copiesTotal = 0;
  // While the start still records the rest of the card's files: the run
  // reads only what is recorded, and the totals above are those planned
  // until the feed closes with those recorded. Null: all recorded.
  std::shared_ptr<PlanFeed> feed;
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
  // One page of those from pos on, advancing pos; with backupsOf, only the
  // copies queued for that ingest's backups.
  // upTo: no file beyond it in the files' order (path, size, time).
  std::vector<job> pendingPage(const core::Ctx& ctx, int64_t eventID, int64_t cardID,
                               const std::vector<int64_t>& locationIDs, filePos& pos, int page,
                               int64_t backupsOf = 0, const card::Entry* upTo = nullptr);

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
  HistoryResult writeHistories(const RunPlan& plan,
                               const std::map<int64_t, std::set<std::string>>& folders,
                               std::shared_ptr<const mhl::History> card);
  // Records the run's end and returns it, as told to the observers.
  // changedOnCard: files whose bytes are not those the card's own hash list
  // recorded for them. historyNotes: what the histories on the drives do
  // not hold, in words. reason: why the run failed, in words, when it was
  // not a copy's own failure. cardRemoved: the card was taken out.
  BackupFinished finishIngest(const std::string& actor, int64_t ingestID, const std::string& status,
                              int64_t verified, int64_t failed,
                              const std::optional<RunStats>& stats,
                              const std::vector<std::string>& changedOnCard = {},
                              const std::vector<std::string>& historyNotes = {},
                              const std::string& reason = "", bool cardRemoved = false);
};

}  // namespace quillstow::backup
