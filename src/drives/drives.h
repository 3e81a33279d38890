// The drive Locations and what is kept on them beside the copies: adding a
// folder as a Location (its marker written), listing Locations with their
// live status, recognising them on a mounted volume, rewriting a lost
// marker, the differences recorded against them, how each drive compares
// file names, and moving card folders when a card's owner changes (with
// the settling of moves cut short); the audit chain's anchors on the
// drives (Anchors); and the card folders' ASC MHL histories (Histories).
// Knows nothing of how a backup copies or of events' rules. Thread-safe:
// the catalogue serialises its own work; each class guards its own state
// with its own locks, and observers are called outside them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "card/detect.h"
#include "catalog/catalog.h"
#include "copier/copier.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "fsprobe/fsprobe.h"
#include "location/compare.h"
#include "location/confined.h"
#include "location/location.h"
#include "location/names.h"
#include "mhl/mhl.h"
#include "runs/runs.h"

namespace quillstow::backup {

using location::removeEmptyDirs;

// The note of a difference about a copy that a later backup made again and
// verified at the same path.
inline constexpr const char* kResolvedByCopy = "resolved: copied again and verified";

// A difference in words, for the error of the copy it fails: "size changed:
// expected 2,000,007 bytes, found 10".
std::string diffWords(const location::Diff& d);

// "checks are turned off for this location"
extern const core::ErrorId kChecksOff;

// A Location with its live status and counters.
struct LocationView {
  location::Location Location;
  location::Status Status;
  int64_t VerifiedFiles = 0;
  int64_t PendingBytes = 0;
  int64_t FailedCopies = 0;
  int64_t Unacked = 0;
  bool LowSpace = false;
  // Unfinished temporary files the latest check (since start-up) removed;
  // omitted from JSON when 0.
  int64_t TempFilesRemoved = 0;
  // The latest quick check that finished, as its audit entry recorded it:
  // {at, copies, differences, and when recorded missing, changed and
  // unexpected}; null (omitted from JSON) when none has.
  core::Json LastCheck;
  // Per running backup (ingest id), the copies it had recorded as verified
  // here when VerifiedFiles was counted, read under the same hold of the
  // catalogue: the page adds only what the backup recorded since. Omitted
  // from JSON when empty.
  std::map<int64_t, int64_t> RunVerified;
  // The same for the bytes each had taken out of PendingBytes.
  std::map<int64_t, int64_t> RunFinishedBytes;
  bool Owns(const location::Marker& m) const { return Location.Owns(m); }
};
void to_json(core::Json& j, const LocationView& v);

// One Location found on a newly mounted volume.
struct Connected {
  int64_t LocationID = 0;
  std::string Label;
  bool Moved = false;
  bool ChecksOff = false;
  std::string RootPath;
};
void to_json(core::Json& j, const Connected& c);

// A backup cut short by its card or drive going away, as the audit entry
// of that moment names it.
struct Interrupted {
  int64_t IngestID = 0;
  int64_t BackupID = 0;  // its backup on the drive that went; 0 (omitted) for a card
  int64_t EventID = 0;
  std::string Event;  // the event's name
  std::string Card;   // the insertion's label
};
void to_json(core::Json& j, const Interrupted& i);

// What a recognition found; Err is set when a connect transaction failed
// after the records before it were gathered (they still count).
struct Recognition {
  std::vector<Connected> Found;
  std::optional<core::Error> Err;
};

struct DiscrepancyFilter {
  int64_t LocationID = 0;  // 0: every Location
  int64_t EventID = 0;     // 0: every event
  bool UnackedOnly = false;
};
void from_json(const core::Json& j, DiscrepancyFilter& f);

struct Discrepancy {
  int64_t ID = 0;
  int64_t LocationID = 0;
  std::string LocationLabel;
  int64_t EventID = 0;
  std::string EventName;
  int64_t FileID = 0;
  std::string Path;
  std::string Kind;
  std::string Detail;
  std::string FoundAt;
  std::string AcknowledgedBy;
  std::string AcknowledgedAt;
  std::string Note;
};
void to_json(core::Json& j, const Discrepancy& d);

// One copy read from its drive.
struct CopyCheck {
  int64_t LocationID = 0;
  std::string DestPath;  // the copy's absolute path (copies.dest_path)
  std::string DestRel;   // the file's path in its card folder (files.dest_rel)
  int64_t Size = 0;
  int64_t MTime = 0;   // Unix nanoseconds (files.mtime)
  std::string Hash;    // as read back; empty when nothing could be read
  std::string ReadAt;  // catalogue time text
  bool Verified = false;
};

// What appending to the card folders' histories did.
struct HistoryResult {
  std::vector<mhl::LeftOut> LeftOut;  // files whose names a manifest cannot hold
  bool Complete = true;               // every folder's history was written
};

// What the backup's result says of a card history that was not copied.
inline constexpr const char* kCardHistoryDamaged =
    "the card's ASC MHL history is damaged: not copied to the drives";

// The card folder a copy lies in, with its path there; false when the
// destination path does not end in the relative path.
bool cardFolderOf(const std::string& destPath, const std::string& destRel, std::string& folder,
                  std::string& rel);

// One planned move of a card folder on one Location.
struct cardMove {
  location::Location Location;
  std::string OldDir;
  std::string NewDir;
  std::string EventDir;
  bool moved = false;
};

// Moves the card folder as one probe limited to timeout; a missing old
// folder is nothing to move (not marked moved).
void moveCardDir(cardMove& m, fsprobe::Duration timeout);

inline constexpr size_t kMaxOwnerLength = 60;
// Words joined by single blanks; throws "enter the card's owner" or "owner
// name is longer than 60 characters".
std::string cleanOwner(const std::string& name);

struct DrivesOptions {
  // Time-out of every probe of a drive.
  fsprobe::Duration probeTimeout = fsprobe::kShortTimeout;
  // How long a history's append may go without an answer from its drive,
  // the same as a backup's write (EngineOptions::stallTimeout).
  copier::Nanos stallTimeout = copier::kStallTimeout;
  // Tests: called with a card folder's path once an append holds it, and
  // when an append finds it held by another and waits.
  std::function<void(const std::string&)> historyHeld;
  std::function<void(const std::string&)> historyWaiting;
};

// The drive Locations: adding a folder as one (its marker written),
// listing them with their live status, recognising them on a mounted
// volume, rewriting a lost marker, the differences recorded against them,
// how each compares file names, and moving card folders when an owner
// changes (with the settling of moves cut short). Knows nothing of
// backups' copying or of events' rules. Thread-safe: the catalogue
// serialises its work; foldingMu_, tempMu_ and ownerMovesMu_ guard the
// rest.
class Drives {
 public:
  Drives(Catalog& catalog, Runs& runs, ChangeObserver& observer, DrivesOptions opts = {});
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
  // How the Location's file system compares names: as asked when it was
  // added or last recognised, else asked now. A drive that cannot be asked
  // is taken to fold both ways (and asked again next time).
  location::Folding foldingOf(const core::Ctx& ctx, int64_t locationID);
  // Keeps how many temporary files the latest check of the Location removed,
  // for its view.
  void noteTempRemoved(int64_t locationID, int removed);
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

  // ---- cards and drives coming and going: audit entries only ----
  //
  // A card's entries are on the card the catalogue knows by the volume's
  // UUID (or the card of a backup reading from it), else on "app"; their
  // details name the volume and the card's latest label.
  //
  // "location.disconnected" by "system": the Location's drive went away,
  // naming the backups running or waiting that write to it (returned).
  std::vector<Interrupted> DriveDisconnected(const core::Ctx& ctx, const Connected& c,
                                             const std::string& mount);
  // "card.inserted" by "system".
  void CardInserted(const core::Ctx& ctx, const card::Volume& vol);
  // "card.removed" by "system": gone without an eject, naming the backups
  // reading from it (returned).
  std::vector<Interrupted> CardRemoved(const core::Ctx& ctx, const card::Volume& vol);
  // "card.ejected" by actor, naming the backups stopped to eject it.
  void CardEjected(const core::Ctx& ctx, const std::string& actor, const card::Volume& vol,
                   const std::vector<int64_t>& stopped);

 private:
  Catalog& cat_;
  Runs& runs_;
  ChangeObserver& changes_;
  DrivesOptions opts_;
  // Refuses to make root a new Location where it is a known Location's own
  // folder with an unreadable marker, or lies inside or around one.
  void refuseOverlap(const core::Ctx& ctx, const std::string& root, const card::Volume& vol,
                     bool markerRead, const std::string& markerState);
  // Asks the file system of the Location's folder at root how it compares
  // names and keeps the answer for foldingOf.
  location::Folding probeFolding(int64_t locationID, const std::string& root);
  // Kept in memory only: a drive is asked again whenever it is recognised.
  std::mutex foldingMu_;
  std::map<int64_t, location::Folding> folding_;  // guarded by foldingMu_
  // Temporary files removed by the latest check of each Location since
  // start-up.
  std::mutex tempMu_;
  std::map<int64_t, int> lastTempRemoved_;  // guarded by tempMu_
  // Held by an owner change from its journal to its commit, and by the
  // settling of changes cut short, so neither sees the other half done.
  // Taken before the registry's lock, never while holding it.
  std::mutex ownerMovesMu_;
  // The given backups (ingest ids) with their events' names and labels, and
  // each one's backup on the Location when locationID is not 0.
  std::vector<Interrupted> describeRuns(const core::Ctx& ctx, const std::vector<int64_t>& ingests,
                                        int64_t locationID);
  // Appends a card entry: action by actor, listing runs under key.
  void cardEntry(const core::Ctx& ctx, const std::string& actor, const std::string& action,
                 const card::Volume& vol, const std::string& key,
                 const std::vector<Interrupted>& runs);
  // Settles one card's journalled owner change; ownerMovesMu_ is held.
  // True when nothing of it is left in the journal; recorded is set once
  // what it decided committed (the caller tells the observer, after the
  // lock).
  bool settleCardMove(const core::Ctx& ctx, int64_t eventID, int64_t cardID, bool& recorded);
};

// A drive named for a sentence: "drive Samsung T7", but "Drive A" for a
// label that says it is a drive already.
std::string drivePlace(const std::string& label);

// The audit chain's anchors on the drives: the newest entry written into
// the marker folder of every connected drive Location, and the anchors
// found there compared with the chain. Knows nothing of backups. Thread-
// safe: anchorMu_ serialises anchorings, so a drive's anchor only moves
// forward.
class Anchors {
 public:
  Anchors(Catalog& catalog, DrivesOptions opts = {});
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

 private:
  Catalog& cat_;
  DrivesOptions opts_;
  std::mutex anchorMu_;
  // Writes the anchor's text into the Location's marker folder unless the
  // anchor there is newer or no longer matches the chain.
  void anchorOn(const core::Ctx& ctx, const location::Location& loc, const audit::Anchor& a,
                const std::string& text);
};

// The ASC MHL histories of the card folders on the drives, kept in step
// with the catalogue: each backup, check or verification appends a
// generation to every card folder whose copies it read, cut-short backups'
// generations are completed later, and an event's copies on one drive are
// exported as one manifest. Knows nothing of how copies are made. Thread-
// safe: one append at a time per card folder (historyMu_), so two
// generations written at once to one folder both stay.
class Histories {
 public:
  Histories(Catalog& catalog, Runs& runs, DrivesOptions opts = {});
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
  // The same for a backup run's generation, from the catalogue: in each of
  // folders (card folders by Location id) its reads are the copies the
  // catalogue holds as verified for the ingest's backup there, the rest of
  // the folder's verified copies complete it. Nothing per copy is held
  // beyond a page of one folder per drive at a time.
  HistoryResult AppendRunHistories(const std::string& actor, const std::string& started,
                                   const std::string& comment, int64_t ingestID,
                                   const std::map<int64_t, std::set<std::string>>& folders,
                                   std::shared_ptr<const mhl::History> card = nullptr);
  // Start-up repair: the card folders of backups that were cut short (the
  // process ended before they wrote their generations) get a generation
  // with the verified copies their histories lack. Drives that are not
  // connected are completed by a later start or at the end of a later
  // backup.
  void CompleteHistories(const core::Ctx& ctx);
  // Completes the histories of the backups marked as cut short, except
  // ingest except; a backup's mark goes once all its drives' are complete.
  void completePending(const core::Ctx& ctx, int64_t except);
  // The Locations holding verified copies of the event, in label order.
  std::vector<location::Location> HashListLocations(const core::Ctx& ctx, int64_t eventID);
  // One flattened ASC MHL manifest of every verified copy of the event on
  // the Location, paths relative to the event folder: a standalone list to
  // hand over with the drive.
  std::string ExportHashList(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                             int64_t locationID);

 private:
  Catalog& cat_;
  Runs& runs_;
  DrivesOptions opts_;
  // One append at a time per card folder: a start-up completion, a backup
  // and a check may end at once.
  std::mutex historyMu_;
  std::condition_variable historyFree_;  // signalled when historyBusy_ shrinks
  std::set<std::string> historyBusy_;    // guarded by historyMu_
  // Adds to reads every copy in folder on the Location that the catalogue
  // holds as verified and reads does not name.
  void addVerifiedCopies(int64_t locationID, const std::string& folder,
                         std::vector<mhl::CopyRead>& reads);
  // The next page of the copies in folder on the Location that the
  // catalogue holds as verified, in path order after the copy path after
  // (moved on to the page's last): each with whether it completes the
  // folder (true) or is one of backup backupID's reads. Returns 0 when no
  // page follows.
  size_t verifiedPage(int64_t locationID, const std::string& folder, int64_t backupID,
                      std::string& after, std::vector<std::pair<mhl::CopyRead, bool>>& page);
  // Appends op's generation to each card folder (per Location) with its
  // reads; see AppendHistories. A folder without reads is written from the
  // catalogue a page at a time; backups (Location id -> backup id): its
  // reads are that backup's verified copies there.
  HistoryResult appendFolders(
      const mhl::Operation& op,
      std::map<int64_t, std::map<std::string, std::vector<mhl::CopyRead>>>& byLocation,
      std::shared_ptr<const mhl::History> card,
      const std::map<int64_t, int64_t>* backups = nullptr);
};

}  // namespace quillstow::backup
