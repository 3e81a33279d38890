// The back end's central object: owns the catalogue handle, the notifier
// that sends named events to the page, the state of running backups and of
// the last final checks, and this catalogue's library identity. The
// operations are methods specified beside their concerns (ingest, run,
// events, …); this file holds construction, start-up repair and the shared
// helpers. Thread-safe: mu guards the in-memory maps, the catalogue
// serialises its own work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "audit/audit.h"
#include "card/detect.h"
#include "card/scan.h"
#include "catalog/catalog.h"
#include "core/context.h"
#include "core/json.h"
#include "core/queue.h"
#include "drives/drives.h"
#include "engine/engine.h"
#include "events/events.h"
#include "fsprobe/fsprobe.h"
#include "ingest/ingest.h"
#include "location/location.h"
#include "location/names.h"
#include "mhl/mhl.h"
#include "store/store.h"
#include "upkeep/upkeep.h"

namespace quillstow::backup {

class Service {
 public:
  // Never fails: a missing or unreadable setting gives the empty library id
  // and no legacy markers. A null notifier sends nothing.
  Service(std::shared_ptr<store::DB> db, Notifier notify);
  // Cancels every running backup and waits for it to end.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Marks backups interrupted by the last exit as failed, and their card
  // folders' histories as to be completed (see CompleteHistories).
  void Recover(const core::Ctx& ctx);

  // Runs fn(tx) in one transaction: committed when fn returns, rolled back
  // when it throws (the exception passes unchanged). Returns fn's value.
  template <typename F>
  auto withTx(const core::Ctx& ctx, F&& fn) -> decltype(fn(std::declval<store::Tx&>())) {
    store::Tx tx = db_->begin(ctx);
    if constexpr (std::is_void_v<decltype(fn(tx))>) {
      fn(tx);
      tx.commit();
    } else {
      auto result = fn(tx);
      tx.commit();
      return result;
    }
  }

  // The next never-used id of events, ingests, backups or cards.
  int64_t nextID(const core::Ctx& ctx, store::Conn& tx, const std::string& table);
  // Records each table's highest id in id_floors before rows are deleted.
  void raiseIDFloors(const core::Ctx& ctx, store::Conn& tx);
  // Throws core::kNotFound when there is no such Location.
  location::Location locationByID(const core::Ctx& ctx, int64_t id);
  // The columns every Location query selects first, in this order, and the
  // record they make (with this catalogue's library identity).
  static constexpr const char* kLocationColumns =
      "id, kind, label, volume_uuid, root_path, solid_state, checks_off";
  location::Location locationFromRow(const store::Rows& r) const;
  // Whether a backup of that event is running or queued.
  bool isRunning(int64_t eventID);

  store::DB& DB() { return *db_; }
  // One meta setting; nothing when the row is missing.
  std::optional<std::string> Meta(const core::Ctx& ctx, const std::string& key);
  void SetMeta(const core::Ctx& ctx, const std::string& key, const std::string& value);

  // ---- Events ----

  Event CreateEvent(const core::Ctx& ctx, const std::string& actor, const std::string& name,
                    const std::string& date, int minCopies,
                    const std::vector<int64_t>& locationIDs);
  void AddEventLocation(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                        int64_t locationID);
  // Throws core::kNotFound for an unknown id.
  Event GetEvent(const core::Ctx& ctx, int64_t eventID);
  // Every event, newest date first, with its counts and health.
  std::vector<EventListItem> ListEvents(const core::Ctx& ctx);
  backup::EventOverview EventOverview(const core::Ctx& ctx, int64_t eventID);
  // The one rule for "safe to format", from the copies recorded now.
  CardSafety CardSafeToFormat(const core::Ctx& ctx, int64_t eventID, int64_t cardID);
  // One summary per card with files in the event, in card-label order.
  std::vector<CardSummary> cardSummaries(const core::Ctx& ctx, const Event& e);

  // ---- Close and final check ----

  void RequestClose(const core::Ctx& ctx, const std::string& actor, int64_t eventID);
  void CancelClose(const core::Ctx& ctx, const std::string& actor, int64_t eventID);
  // Re-reads every copy of the event on its reachable, checked Locations and
  // judges the event; caches and returns the summary.
  CloseSummary FinalCheck(const core::Ctx& ctx, const std::string& actor, int64_t eventID);
  void ConfirmClose(const core::Ctx& ctx, const std::string& actor, int64_t eventID, bool override,
                    const std::string& reason);
  // The status change from -> to as one audited transaction.
  void transition(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                  const std::string& from, const std::string& to, const std::string& action,
                  const core::Json& payload);
  // The last final check of the event, if any since start-up.
  std::optional<CloseSummary> lastCheck(int64_t eventID);

  // ---- Report ----

  // The event's files and copies as CSV ("csv") or indented JSON (any other
  // format).
  std::string ExportReport(const core::Ctx& ctx, int64_t eventID, const std::string& format);

  // ---- Deletion ----

  // Counts of what deleting the event would remove; zeros for an unknown id.
  DeleteSummary EventDeleteSummary(const core::Ctx& ctx, int64_t eventID);
  // Deletes every record of the event (never anything on a drive), leaving a
  // tombstone; returns the counts taken just before.
  DeleteSummary DeleteEvent(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                            const std::string& reason);

  // ---- Card owners ----

  // Renames the card's owner in the event, moving its folder on every drive.
  void SetCardOwner(const core::Ctx& ctx, const std::string& actor, int64_t eventID, int64_t cardID,
                    const std::string& owner);
  // Settles the owner changes cut short that moved, or were to move, a card
  // folder on the Location (every Location when 0), from what is on the
  // drives: a change seen carried out on any drive is finished (the rest of
  // its folders moved and every moved folder recorded), one carried out on
  // none is dropped. A drive that is offline or does not answer keeps its
  // recorded paths, true for its folder, until it is settled later.
  void settleOwnerMoves(const core::Ctx& ctx, int64_t locationID);
  // Start-up repair: settles every owner change cut short.
  void RecoverOwnerMoves(const core::Ctx& ctx);

  // ---- Backup list ----

  std::vector<Backup> ListBackups(const core::Ctx& ctx, int64_t eventID);
  void attachSpeeds(const core::Ctx& ctx, int64_t eventID, std::vector<Backup>& backups);

  // ---- Space ----

  backup::SpacePlan SpacePlan(const core::Ctx& ctx, int64_t locationID);
  // force: the user confirmed deleting last copies; belowMinimum: the user
  // confirmed leaving files of a closed event with fewer verified copies
  // than the event requires. Each such removal is refused without its own.
  RemoveResult RemoveBackups(const core::Ctx& ctx, const std::string& actor, int64_t locationID,
                             const std::vector<int64_t>& backupIDs, const std::string& reason,
                             bool force, bool belowMinimum = false);
  // The plan; refused, when given, gets the backups on the Location that
  // are held back, each with the refusal a removal of it gives.
  backup::SpacePlan spacePlan(const core::Ctx& ctx, int64_t locationID,
                              std::map<int64_t, std::string>* refused);
  std::vector<std::string> otherLocations(const core::Ctx& ctx, int64_t backupID,
                                          int64_t locationID);
  // Whether a backup running or queued writes to the Location.
  bool writingTo(int64_t locationID);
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

  // ---- Examples ----

  // Creates the example events and owners once, on a never-used catalogue.
  void SeedExamples(const core::Ctx& ctx);

  // ---- Card inspection ----

  // What a backup of the card on vol into the event would do. Reads only.
  CardReport InspectCard(const core::Ctx& ctx, int64_t eventID, const card::Volume& vol);
  // Known owner names, owners of the latest events first, example names last.
  std::vector<std::string> ListOwners(const core::Ctx& ctx);

  // ---- Ingest start and run ----

  // Records the card, the ingest, its backups and pending copies in one
  // transaction, registers the backup and starts its run on a thread of its
  // own. Returns the ingest id.
  int64_t StartIngest(const core::Ctx& ctx, const std::string& actor, const IngestRequest& req);

  // ---- Ingest control ----

  // Cancels a running or waiting backup; an unknown id is ignored.
  void CancelIngest(int64_t ingestID);
  // Ingest id -> card label of every backup reading from exactly that path.
  std::map<int64_t, std::string> RunningOnVolume(const std::string& volumePath);
  // Cancels the backups reading from the volume and waits until they ended.
  void StopVolume(const core::Ctx& ctx, const std::string& volumePath);
  // Waits until no backup is registered.
  void WaitIdle(const core::Ctx& ctx);
  int RunningCount();

  // ---- Locations ----

  // Makes the folder at path a drive Location and writes its marker.
  location::Location AddDriveLocation(const core::Ctx& ctx, const std::string& actor,
                                      const std::string& label, const std::string& path,
                                      const card::Volume& vol, bool checksOff);
  // Whether the marker belongs to one of this catalogue's Locations.
  bool OwnsMarker(const core::Ctx& ctx, const location::Marker& marker);
  // All Locations (eventID <= 0) or the event's, by label, with their status
  // (probed one after another) and counters.
  std::vector<LocationView> ListLocations(const core::Ctx& ctx, int64_t eventID);
  // Finds this catalogue's Locations on a newly mounted volume by their
  // markers and follows them to where they are now.
  Recognition RecognizeVolume(const core::Ctx& ctx, const card::Volume& vol);
  // Compares the drive with the catalogue, removes the temporary files that
  // interrupted copies left there (unless a backup to it is running; the
  // number removed goes to tempRemoved when given), records new differences
  // and returns every unacknowledged one of the Location, newest first.
  std::vector<Discrepancy> CheckLocation(const core::Ctx& ctx, const std::string& actor, int64_t id,
                                         int* tempRemoved = nullptr);
  // Rewrites the marker of a known Location whose folder is there but whose
  // marker is missing or damaged, after confirm (given "missing" or
  // "damaged") agreed. vol is the volume now holding the folder. Refuses a
  // folder that holds a readable marker (of this Location: nothing to do;
  // of another Location or library: not ours to overwrite) and a volume
  // whose UUID differs from the recorded one. False when not confirmed.
  bool RepairMarker(const core::Ctx& ctx, const std::string& actor, int64_t id,
                    const card::Volume& vol,
                    const std::function<bool(const std::string& state)>& confirm);
  std::vector<Discrepancy> ListDiscrepancies(const core::Ctx& ctx, const DiscrepancyFilter& f);
  // Acknowledges those not yet acknowledged; returns how many were.
  int AcknowledgeDiscrepancies(const core::Ctx& ctx, const std::string& actor,
                               const std::vector<int64_t>& ids, const std::string& note);
  void AcknowledgeDiscrepancy(const core::Ctx& ctx, const std::string& actor, int64_t id,
                              const std::string& note);

  // ---- Verifying and repairing a Location ----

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
  // progress and the result come as "location:progress" events. Returns at
  // once.
  void StartVerifyLocation(const std::string& actor, int64_t id, int64_t eventID);
  void StartRepairCopies(const std::string& actor, int64_t locationID,
                         const std::vector<int64_t>& copyIDs, std::vector<card::Volume> cards,
                         int64_t eventID);
  // Stops the verification or repair of the Location; none running: nothing.
  void CancelLocationJob(int64_t locationID);
  // The latest "location:progress" payload of every Location verified or
  // repaired since start-up (the running ones' and the finished ones').
  std::vector<core::Json> LocationJobs();
  // Verifications and repairs running now.
  int LocationJobsRunning();

  const std::string& library() const { return library_; }

  // ---- Audit anchors ----

  // Records the chain's newest entry in the log and in the marker folder of
  // every connected drive Location (drives in parallel, each under the probe
  // time-out). Never throws and never fails the operation that calls it: a
  // failure is logged. A drive's anchor only moves forward, and one that the
  // chain no longer matches is left in place as the evidence it is.
  void AnchorAudit();
  // The anchors on every drive Location's folder and on the extra folders
  // (label, root) given, compared with the chain. Folders without an
  // anchor of this catalogue, and drives that do not answer, give nothing.
  std::vector<audit::AnchorCheck> CheckDriveAnchors(
      const core::Ctx& ctx, const std::vector<std::pair<std::string, std::string>>& extra);

  // ---- Hash lists on the drives ----

  // Appends a generation to the ASC MHL history of each card folder the
  // copies lie in, its manifest named by started (the operation's start,
  // catalogue time text), with actor as author and comment saying what
  // read them. The generation also records the copies the catalogue holds
  // as verified there that the history lacks. card: a card's own history,
  // read and checked before, that is first copied into folders that have
  // none. A folder's failure is logged, never thrown: the history records
  // what the catalogue decided, it decides nothing.
  HistoryResult AppendHistories(const std::string& actor, const std::string& started,
                                const std::string& comment, const std::vector<CopyCheck>& copies,
                                std::shared_ptr<const mhl::History> card = nullptr);
  // Start-up repair: the card folders of backups that were cut short (the
  // process ended before they wrote their generations) get a generation
  // with the verified copies their histories lack. Drives that are not
  // connected are completed by a later start or at the end of a later
  // backup.
  void CompleteHistories(const core::Ctx& ctx);
  // The Locations holding verified copies of the event, in label order.
  std::vector<location::Location> HashListLocations(const core::Ctx& ctx, int64_t eventID);
  // One flattened ASC MHL manifest of every verified copy of the event on
  // the Location, paths relative to the event folder: a standalone list to
  // hand over with the drive.
  std::string ExportHashList(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                             int64_t locationID);

  // ---- Queueing and recording copies ----

  // Builds plan.files and plan.copies for the chosen Locations from the
  // event's rows of this card (cardID 0: a new card, nothing to read), with
  // the catalogue held only to read them. Throws for an unsafe relative path.
  void planQueue(const core::Ctx& ctx, int64_t cardID, queuePlan& plan,
                 const std::vector<int64_t>& locationIDs);
  // Records the planned files from plan.next on (new file rows, a pending
  // copy per file and Location) until the plan is done or, after at least
  // one file, until is passed; returns the copies queued (inserted or reset).
  int queueFiles(const core::Ctx& ctx, store::Conn& tx, int64_t cardID, const std::string& label,
                 const std::string& owner, queuePlan& plan,
                 Clock::time_point until = Clock::time_point::max());
  // The copies still to make for an ingest at its chosen Locations, grouped
  // by file.
  std::vector<job> pendingJobs(const core::Ctx& ctx, int64_t ingestID,
                               const std::vector<int64_t>& locationIDs);
  // Sets one copy's outcome outside any transaction (result not checked).
  void markCopy(int64_t fileID, int64_t locationID, const std::string& status,
                const std::string& hash, const std::string& err);
  // Applies update to the ingest's progress record, if still registered.
  void setProgress(int64_t ingestID, const std::function<void(Progress&)>& update);

  // ---- Live progress ----

  void startLive();
  void kickLive();

  // The card's files under the long time-out; a card that does not answer
  // gives "card not responding — eject it and insert it again".
  std::vector<card::Entry> scanCard(const std::string& path);
  std::map<std::string, KnownFile> eventFiles(const core::Ctx& ctx, const Event& e);
  // The catalogue id of the scanned card, 0 for a new one.
  int64_t resolveCard(const core::Ctx& ctx, const std::string& fingerprint,
                      const std::vector<card::Entry>& entries,
                      const std::map<std::string, KnownFile>& known, const card::Volume& vol);
  // Bytes queued per Location by running backups other than this card's in
  // this event.
  std::map<int64_t, int64_t> queuedByOthers(const core::Ctx& ctx, int64_t eventID, int64_t cardID);
  // The owner to prefill, and whether the card already has one in the event.
  std::pair<std::string, bool> cardOwner(const core::Ctx& ctx, int64_t eventID, int64_t cardID);
  // How the Location's file system compares names: as asked when it was
  // added or last recognised, else asked now. A drive that cannot be asked
  // is taken to fold both ways (and asked again next time).
  location::Folding foldingOf(const core::Ctx& ctx, int64_t locationID);
  bool legacyMarkers() const { return legacyMarkers_; }

 private:
  std::shared_ptr<store::DB> db_;
  Notifier notify_;
  core::FairSlots cardSlot_{kCardSlots};
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<runningIngest>> running_;  // guarded by mu_
  std::map<int64_t, CloseSummary> checks_;                     // guarded by mu_
  // Raised per event whenever its cached check is dropped, so a check that
  // was running meanwhile cannot cache a result the close no longer stands on.
  std::map<int64_t, uint64_t> checkRounds_;  // guarded by mu_
  bool liveOn_ = false;                      // guarded by mu_
  std::chrono::milliseconds liveEvery_{500};
  core::BoundedQueue<core::Token> liveKick_{1};
  std::string library_;
  bool legacyMarkers_ = false;
  // Time-out of every probe of a drive; shorter in tests.
  fsprobe::Duration probeTimeout_ = fsprobe::kShortTimeout;
  fsprobe::Duration scanTimeout_ = fsprobe::kLongTimeout;
  // A write, flush or read of a drive or the card with no answer this long
  // drops that drive (or the card) from the run.
  copier::Nanos stallTimeout_ = copier::kStallTimeout;
  // Called as a file's finishing begins; tests make it throw, as a failure
  // there may in the field.
  std::function<void(const job&)> finishFault_;
  // Called as a finished copy's verification read begins, with its path;
  // tests look at the copy there, or change it.
  std::function<void(const std::string&)> verifyHook_;
  // Tests: called with each copy's path once a removal deleted it.
  std::function<void(const std::string&)> removedHook_;
  // Files finished and waiting for their verification reads before a
  // finisher waits too; how often a run looks at its drives' devices.
  int verifyBacklog_ = 16;
  Clock::duration deviceEvery_ = kDeviceEvery;
  // How long one part of a start's recording may hold the catalogue; and a
  // test's hook, called with the ingest id before each part after the first.
  std::chrono::nanoseconds queueSlice_ = kQueueSlice;
  std::function<void(int64_t)> queuedPart_;
  // Files per page when all the files of an event or a card are read.
  int filePage_ = kFilePage;

  void liveLoop();
  // Serialises anchorings, so drives' anchors only move forward.
  std::mutex anchorMu_;
  // Held by an owner change from its journal to its commit, and by the
  // settling of changes cut short, so neither sees the other half done.
  // Taken before mu_, never while holding it.
  std::mutex ownerMovesMu_;
  // Settles one card's journalled owner change; ownerMovesMu_ is held.
  // True when nothing of it is left in the journal.
  bool settleCardMove(const core::Ctx& ctx, int64_t eventID, int64_t cardID);
  void anchorOn(const core::Ctx& ctx, const location::Location& loc, const audit::Anchor& a,
                const std::string& text);
  // Records the rest of a start's plan in parts, until it is done or the run
  // was cancelled.
  void recordRest(const core::Ctx& ctx, const core::Ctx& runCtx, int64_t ingestID, int64_t cardID,
                  const std::string& label, const std::string& owner, queuePlan& plan);
  void run(core::Ctx ctx, std::string actor, int64_t ingestID, std::string volumePath,
           std::vector<int64_t> locationIDs);
  // Makes the file's copies durable (every destination finished at once)
  // and returns their outcomes, in destination order.
  std::vector<copier::DestResult> finishCopies(runState& rs, const job& j, copier::Written& w);
  // Records the file's copies once the verification reads of those finished
  // are done (outcomes in destination order).
  void recordFile(runState& rs, const job& j, const copier::Written& w,
                  const std::vector<copier::DestResult>& results,
                  const std::vector<verifyOutcome>& outcomes);
  // Adds to reads every copy in folder on the Location that the catalogue
  // holds as verified and reads does not name.
  void addVerifiedCopies(int64_t locationID, const std::string& folder,
                         std::vector<mhl::CopyRead>& reads);
  // Appends op's generation to each card folder (per Location) with its
  // reads; see AppendHistories.
  HistoryResult appendFolders(
      const mhl::Operation& op,
      std::map<int64_t, std::map<std::string, std::vector<mhl::CopyRead>>>& byLocation,
      std::shared_ptr<const mhl::History> card);
  // Completes the histories of the backups marked as cut short, except
  // ingest except; a backup's mark goes once all its drives' are complete.
  void completePending(const core::Ctx& ctx, int64_t except);
  // One append at a time per card folder: a start-up completion, a backup
  // and a check may end at once.
  std::mutex historyMu_;
  std::condition_variable historyFree_;  // signalled when historyBusy_ shrinks
  std::set<std::string> historyBusy_;    // guarded by historyMu_
  // Appends the run's generation to the card folders' histories: what it
  // left out, for the run's result.
  HistoryResult writeHistories(const std::string& actor, int64_t ingestID,
                               const std::vector<CopyCheck>& checks,
                               std::shared_ptr<const mhl::History> card);
  // changedOnCard: files whose bytes are not those the card's own hash list
  // recorded for them. historyNotes: what the histories on the drives do not
  // hold, in words. reason: why the run failed, in words, when it was not a
  // copy's own failure.
  void finishIngest(const std::string& actor, int64_t ingestID, const std::string& status,
                    int64_t verified, int64_t failed, const std::optional<RunStats>& stats,
                    const std::vector<std::string>& changedOnCard = {},
                    const std::vector<std::string>& historyNotes = {},
                    const std::string& reason = "");
  // Keys of starts in progress (a volume path, an event's card), so two
  // overlapping starts of one card cannot both proceed.
  bool claimStart(const std::string& key);
  void releaseStart(const std::string& key);
  std::set<int64_t> settling_;              // guarded by mu_: Locations being settled
  std::map<int64_t, int> removalsRunning_;  // guarded by mu_: Location -> removals under way
  std::set<std::string> starting_;          // guarded by mu_
  // Asks the file system of the Location's folder at root how it compares
  // names and keeps the answer for foldingOf.
  location::Folding probeFolding(int64_t locationID, const std::string& root);
  // Kept in memory only, guarded by foldingMu_: a drive is asked again
  // whenever it is recognised.
  std::mutex foldingMu_;
  std::map<int64_t, location::Folding> folding_;
  // Locations where a check is removing a temporary file right now: a
  // backup to one of them is not registered (so cannot start writing)
  // until the removal is over.
  std::map<int64_t, int> removingTemp_;  // guarded by mu_
  std::condition_variable tempRemoved_;  // signalled when removingTemp_ shrinks
  // Temporary files removed by the latest check of each Location since
  // start-up.
  std::map<int64_t, int> lastTempRemoved_;  // guarded by mu_
  // Refuses to make root a new Location where it is a known Location's own
  // folder with an unreadable marker, or lies inside or around one.
  void refuseOverlap(const core::Ctx& ctx, const std::string& root, const card::Volume& vol,
                     bool markerRead, const std::string& markerState);
  // Removes the temporary files of a check; see CheckLocation.
  int removeTemporaries(const location::Location& loc, const std::vector<std::string>& paths);
  // A verification or repair of one Location, registered while it runs.
  struct locationJob {
    int64_t locationID = 0;
    std::string kind;  // "verify" or "repair"
    int64_t eventID = 0;
    location::Location loc;
    core::Ctx ctx;      // cancelled by CancelLocationJob
    core::Json result;  // set before the last progress event, which carries it
  };
  std::map<int64_t, std::shared_ptr<locationJob>> locationJobs_;  // guarded by mu_
  std::map<int64_t, core::Json> lastJobs_;                        // guarded by mu_
  std::map<int64_t, std::thread> jobThreads_;                     // guarded by mu_
  std::vector<int64_t> finishedJobs_;                             // guarded by mu_
  int64_t jobSerial_ = 0;                                         // guarded by mu_
  // Registers the job after the refusals; the returned handle unregisters
  // it when it goes.
  std::shared_ptr<locationJob> claimLocation(const core::Ctx& ctx, int64_t id,
                                             const std::string& kind, int64_t eventID);
  void releaseLocation(int64_t id);
  VerifyResult verifyClaimed(const core::Ctx& ctx, const std::string& actor, locationJob& job);
  RepairResult repairClaimed(const core::Ctx& ctx, const std::string& actor, locationJob& job,
                             const std::vector<int64_t>& copyIDs,
                             const std::vector<card::Volume>& cards);
  // Emits a job's progress as "location:progress" and keeps it for
  // LocationJobs.
  void jobProgress(const locationJob& job, core::Json payload);
  void spawnJob(std::function<void()> fn);
  std::vector<int64_t> finishedRuns_;          // guarded by mu_: threads to join
  std::thread liveThread_;                     // guarded by mu_
  std::map<int64_t, std::thread> runThreads_;  // guarded by mu_

  friend class ServiceTestPeer;
};

// The one Service of the process, on the open catalogue.
std::unique_ptr<Service> New(std::shared_ptr<store::DB> db, Notifier notify);

}  // namespace quillstow::backup
