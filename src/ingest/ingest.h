// A card's backup up to its run: inspecting the card against an event
// (what a backup would do, reading only), the owners offered, and the
// start: the card, the ingest, its backups and pending copies recorded,
// the run registered and handed its plan. Knows nothing of how a run
// copies. Thread-safe: starts of one card are kept apart by the
// registry's start keys; the catalogue serialises its own work. A start
// scans its card once (the scanned hook of IngestOptions sees each scan).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "card/detect.h"
#include "card/scan.h"
#include "catalog/catalog.h"
#include "core/json.h"
#include "drives/drives.h"
#include "engine/engine.h"
#include "location/location.h"
#include "runs/runs.h"

namespace quillstow::backup {

struct EventRef {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
};
void to_json(core::Json& j, const EventRef& r);

// One Location as offered for a card's backup.
struct LocationOption {
  LocationView View;
  int64_t NeedBytes = 0;       // this card's bytes without a verified copy there
  int64_t NeedFiles = 0;       // and the number of those files
  int64_t AvailableBytes = 0;  // usable less queued, never below 0
  int64_t QueuedBytes = 0;     // queued there by other running backups
  bool Enough = false;
};
void to_json(core::Json& j, const LocationOption& o);

struct CardReport {
  int64_t EventID = 0;
  std::string EventStatus;
  card::Volume Volume;
  bool IsCamera = false;
  int64_t CardID = 0;
  std::string Label;
  std::string State;  // "new", "partial" or "full"
  // The card as a whole (cardSafety): every file on it has the strictest
  // minimum of the events holding it in verified copies on distinct
  // Locations, made for whichever of them, and no backup of it runs.
  bool SafeToFormat = false;
  int64_t FilesBelowMinimum = 0;     // files short of it, new files included
  int FormatMinCopies = 0;           // the strictest minimum its files must meet
  int FewestCopies = 0;              // the fewest verified copies any of its files has
  int MostCopies = 0;                // and the most
  std::vector<EventRef> BackedUpIn;  // events holding those copies, newest first; []
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t NewFiles = 0;
  int64_t RemainingFiles = 0;
  int64_t RemainingBytes = 0;
  std::vector<EventRef> OtherEvents;      // [] when none
  std::vector<LocationOption> Locations;  // null when none
  location::AutoResult Auto;
  int MinCopies = 0;
  bool CanBackup = false;
  std::string Reason;  // omitted when empty
  bool Running = false;
  bool NeedsOwner = false;
  std::string Owner;
  bool OwnerLocked = false;
  // The camera whose last card's owner Owner is, when it was suggested so
  // ("Canon EOS R5, serial 032021001234"); omitted when empty.
  std::string OwnerCamera;
  // The folder names the event's layout gives the card and its owner on the
  // drives, so the page shows them without knowing the rule.
  std::string Folder;
  std::string OwnerFolder;  // omitted while the card has no owner
};
void to_json(core::Json& j, const CardReport& r);

// The label of a card that has none in the event yet.
std::string proposedLabel(int64_t cardID, const card::Volume& vol);

// "not enough free space"
extern const core::ErrorId kNotEnoughSpace;

// The user's confirmed choice for a card's backup.
struct IngestRequest {
  int64_t EventID = 0;
  card::Volume Volume;
  bool Auto = false;
  std::vector<int64_t> LocationIDs;
  bool AcceptFewerCopies = false;
  std::string Owner;
};
void from_json(const core::Json& j, IngestRequest& r);

// One card file as a start records it.
struct queuedFile {
  size_t entry = 0;    // index into queuePlan::entries
  int64_t fileID = 0;  // its row in the event; 0 for a file new to the event until written
  // Once written: the copies queued for it (inserted or reset to pending);
  // the run reads them back from the catalogue.
  int queued = 0;
  int planned = 0;  // the copies the plan expects to queue for it
};

// What queueFiles needs besides the transaction. planQueue fills files and
// copies before anything is written; queueFiles writes them, possibly over
// several transactions, advancing next.
struct queuePlan {
  Event event;
  std::vector<card::Entry> entries;
  std::map<int64_t, int64_t> backups;  // Location id -> new backup id
  std::vector<queuedFile> files;       // one per entry, in scan order
  int copies = 0;                      // copies the whole plan inserts or resets
  size_t next = 0;                     // files[next] is the first not yet written
  // By entry, the destinations that are not the entry's own path (names made
  // distinct): most files have none, and a card's worth of paths is not
  // stored twice.
  std::map<size_t, std::string> renamed;
};

// The path f's copies take below the card's folder.
inline const std::string& destRelOf(const queuePlan& plan, const queuedFile& f) {
  auto it = plan.renamed.find(f.entry);
  return it == plan.renamed.end() ? plan.entries[f.entry].RelPath : it->second;
}

// A start writes its rows in parts of about this long each, so that other
// calls get the catalogue in between.
inline constexpr std::chrono::milliseconds kQueueSlice{50};

struct IngestOptions {
  fsprobe::Duration probeTimeout = fsprobe::kShortTimeout;  // of every probe of a drive
  fsprobe::Duration scanTimeout = fsprobe::kLongTimeout;    // of a card's scan
  // How long one part of a start's recording may hold the catalogue; and a
  // test's hook, called with the ingest id before each part after the first.
  std::chrono::nanoseconds queueSlice = kQueueSlice;
  std::function<void(int64_t)> queuedPart;
  // Tests: called with the card's path each time a card is scanned.
  std::function<void(const std::string&)> scanned;
};

// A card's backup up to its run: see the top of this file.
class Ingest {
 public:
  Ingest(Catalog& catalog, Runs& runs, Drives& drives, Engine& engine, ChangeObserver& changes,
         IngestOptions opts = {});
  // What a backup of the card on vol into the event would do. Reads only.
  CardReport InspectCard(const core::Ctx& ctx, int64_t eventID, const card::Volume& vol);
  // Known owner names, owners of the latest events first, example names last.
  std::vector<std::string> ListOwners(const core::Ctx& ctx);
  // Records the card, the ingest, its backups and the first of its pending
  // copies in one transaction, registers the backup and starts its run on a
  // thread of its own; the rest of the copies are recorded beside the run.
  // Returns the ingest id.
  int64_t StartIngest(const core::Ctx& ctx, const std::string& actor, const IngestRequest& req);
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

 private:
  // An inspection with the entries its scan found, for a start to plan.
  struct inspection {
    CardReport report;
    std::vector<card::Entry> entries;
    std::string fingerprint;  // of entries
  };
  // Bytes and files of the card each Location lacks, by Location id.
  struct needs {
    std::map<int64_t, int64_t> bytes, files;
  };
  // What a start recorded: the ingest, its card and label, and when.
  struct started {
    int64_t ingestID = 0;
    int64_t cardID = 0;
    std::string label;
    std::string at;  // catalogue time text
  };

  // Every scan of a card goes through here: the card's files under the long
  // time-out; a card that does not answer gives "cannot read card: card not
  // responding — eject it and insert it again".
  std::vector<card::Entry> scan(const std::string& path);
  inspection inspect(const core::Ctx& ctx, int64_t eventID, const card::Volume& vol);
  // Counts the card's files against what the event holds (sets the counts,
  // the label found and the state) and returns what each Location lacks.
  needs tally(CardReport& r, const std::vector<card::Entry>& entries,
              const std::map<std::string, KnownFile>& known,
              const std::vector<LocationView>& views);
  void offerLocations(const core::Ctx& ctx, CardReport& r, std::vector<LocationView>& views,
                      needs& need);
  void otherEvents(CardReport& r, const CardFiles& held);
  // Whether the card may be formatted, over every event holding its files.
  void formatAnswer(CardReport& r, const std::vector<card::Entry>& entries, const CardFiles& held,
                    int minCopies);
  // Bytes queued per Location by running backups other than this card's in
  // this event.
  std::map<int64_t, int64_t> queuedByOthers(const core::Ctx& ctx, int64_t eventID, int64_t cardID);
  // The owner to prefill, and whether the card already has one in the event;
  // camera, when given, is set to the camera the owner follows, if so.
  std::pair<std::string, bool> cardOwner(const core::Ctx& ctx, int64_t eventID, int64_t cardID,
                                         std::string* camera = nullptr);

  // The start's parts: the choice checked (returns the owner's cleaned
  // name), the first part recorded, the backup registered, the rest
  // recorded, the run handed its plan on a thread of its own.
  std::string checkChoice(const CardReport& rep, const Event& e, const IngestRequest& req,
                          const std::vector<int64_t>& chosen);
  started recordStart(const core::Ctx& ctx, const std::string& actor, const IngestRequest& req,
                      const CardReport& rep, const std::vector<int64_t>& chosen,
                      const std::string& owner, const std::string& fingerprint, queuePlan& plan);
  void registerRun(const core::Ctx& runCtx, const started& st, const Event& e,
                   const std::string& volumePath, const std::vector<int64_t>& chosen);
  // Records the rest of a start's plan in parts beside its run, advancing
  // feed, until it is done, the run was cancelled or the run asked it to
  // stop; then closes feed.
  void recordRest(const core::Ctx& runCtx, int64_t ingestID, int64_t eventID, int64_t cardID,
                  const std::string& label, const std::string& owner,
                  const std::vector<int64_t>& chosen, queuePlan& plan, PlanFeed& feed);
  // Starts the run on a thread of its own with what is recorded of plan;
  // the rest of plan, if any, is recorded beside it.
  void launch(const core::Ctx& runCtx, const std::string& actor, const started& st, const Event& e,
              const std::string& volumePath, const std::vector<int64_t>& chosen,
              const std::string& owner, queuePlan plan);
  // Tells the observer the card's backup and its Locations changed.
  void told(int64_t eventID, int64_t cardID, const std::vector<int64_t>& locationIDs);

  Catalog& cat_;
  Runs& runs_;
  Drives& drives_;
  Engine& engine_;
  ChangeObserver& changes_;
  IngestOptions opts_;
};

}  // namespace quillstow::backup
