// The photo events: creating them and adding Locations, their overview and
// list with the one rule for "safe to format", closing with its final check
// (every copy re-read from its drive) and confirmation, deletion leaving a
// tombstone, the file report, the backup list with its speeds, and the
// example events of a never-used catalogue. Knows nothing of how copies are
// made or of the page: it reads the catalogue, asks the drives, histories
// and anchors through their own parts, and tells what changed through typed
// observers. Thread-safe: mu_ guards only the cache of final checks; the
// catalogue and the registry of running backups serialise their own work,
// and observers are called after the change committed, outside every lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "copier/copier.h"
#include "core/error.h"
#include "core/helpers.h"
#include "core/json.h"
#include "drives/drives.h"
#include "runs/runs.h"
#include "upkeep/upkeep.h"

namespace quillstow::backup {

// "event is not closing; request close first"
extern const core::ErrorId kEventNotClosing;

struct CloseCard {
  int64_t CardID = 0;
  std::string Label;
  int Files = 0;
  int64_t Bytes = 0;
  std::map<int64_t, int> VerifiedAt;
  int MeetsMinFiles = 0;
  bool OK = false;
};
void to_json(core::Json& j, const CloseCard& c);

struct CloseSummary {
  int64_t EventID = 0;
  std::string CheckedAt;
  std::string Duration;
  std::vector<CloseCard> Cards;         // null when empty
  std::vector<LocationView> Locations;  // as read after the re-reading
  std::vector<std::string> Problems;    // [] when empty
  bool AllGood = false;
  int Reverified = 0;
  std::string SummaryHash;
};
void to_json(core::Json& j, const CloseSummary& s);

// SHA-256 (lower-case hex) of the summary without its duration, hash and
// live drive figures: what ties a close to the check it relied on.
std::string summaryHash(const CloseSummary& s);

// One card with at least one file recorded in an event.
struct CardSummary {
  int64_t CardID = 0;
  std::string Label;
  std::string Owner;  // omitted when empty
  int Files = 0;
  int64_t Bytes = 0;
  int BackedUpFiles = 0;
  int PendingCopies = 0;
  int FailedCopies = 0;
  std::map<int64_t, int> VerifiedAt;  // Location id -> verified copies
  std::map<int64_t, int> RemovedAt;   // Location id -> removed copies
  int FreedFiles = 0;
  std::map<int64_t, int> FailedAt;  // Location id -> failed copies
  std::string State;                // "copying", "failed", "full", "freed" or "partial"
  // Every file has the minimum of copies verified now on distinct
  // Locations, and no backup of the card runs: the card may be formatted.
  // A copy removed to free space, being removed, failed or not yet
  // verified counts for nothing here. Copies of the same files made for
  // other events count too (cardSafety's rule).
  bool SafeToFormat = false;
  int FilesBelowMinimum = 0;  // files short of that minimum
  int ShortHere = 0;  // files short of it in this event's own copies (its health); not serialised
  int FewestVerified = 0;                    // the fewest verified copies any file has
  std::optional<backup::Progress> Progress;  // omitted when none
  std::string LastError;                     // omitted when empty
  std::string LastErrorText;                 // LastError in words; omitted when empty
};
void to_json(core::Json& j, const CardSummary& c);

// A copy's failure as a photographer reads it, with what to do; the raw
// text (kept in the catalogue, the log and a backup's details) where no
// sentence fits. JSON "lastErrorText" of a card summary. destPath, where
// known, is the copy's path on its drive: a system error about that path or
// a folder above it is the drive's, any other the card's.
std::string copyErrorSentence(const std::string& raw, const std::string& destPath = "");

// An event with its counts, written flat (the event's keys first).
struct EventListItem {
  backup::Event Event;
  int Cards = 0;
  int Files = 0;
  int64_t Bytes = 0;
  std::string Health;  // "ok", "busy", "short" (files below the minimum) or "problem"
  int Problems = 0;
};
void to_json(core::Json& j, const EventListItem& i);

struct EventOverview {
  backup::Event Event;
  std::vector<CardSummary> Cards;       // [] when empty
  std::vector<LocationView> Locations;  // null when empty
  std::vector<std::string> Problems;    // [] when empty
  std::string Health;
  std::optional<CloseSummary> LastCheck;  // omitted when none
};
void to_json(core::Json& j, const EventOverview& o);

// What deleting an event removes from the catalogue.
struct DeleteSummary {
  int Cards = 0;
  int CardsKept = 0;
  int Backups = 0;
  int Files = 0;
  int Copies = 0;
  int Differences = 0;
};
void to_json(core::Json& j, const DeleteSummary& s);

using core::counted;

// One file of an event report.
struct ReportFile {
  std::string Card;
  std::string Owner;  // omitted when empty
  std::string Path;
  // The file's path in its card folder on the drives, where it differs
  // from Path (a name a drive would have taken for another file's); JSON
  // "storedAs", omitted when it is Path.
  std::string StoredAs;
  int64_t Size = 0;
  std::string Hash;
  std::map<std::string, std::string> Copies;  // Location label -> copy status
  // Location label -> the copy's path below the Location's folder
  std::map<std::string, std::string> Paths;
};
void to_json(core::Json& j, const ReportFile& f);

// One CSV field, quoted where a reader would otherwise misread it.
std::string csvField(const std::string& s);

// The hash every copy is proven with: its name for people, and its name in
// ASC MHL manifests (also the report's column).
inline constexpr const char* kHashAlgorithm = "XXH3-128";
inline constexpr const char* kHashColumn = "xxh128";

// Something that went wrong, or was decided against the rules, during an
// event, told in words for the hand-over report.
struct Incident {
  std::string At;    // catalogue time text
  std::string Kind;  // "drive-disconnected", "copies-failed", "drive-not-responding",
                     // "copies-damaged", "copies-repaired", "check-problems",
                     // "close-overridden", "copies-removed", "backup-ended"
  std::string Text;
};
void to_json(core::Json& j, const Incident& i);

// Previews a card's strip in the hand-over report shows: two rows.
inline constexpr int kHandoverPreviews = 14;

// What a card's photos say of themselves: cameras, body serials, capture
// times and small previews (JPEG bytes), as far as the catalogue holds them.
struct HandoverMedia {
  std::vector<std::string> Models;
  std::vector<std::string> Serials;
  std::string FirstCapture;  // empty when no photo has a capture time
  std::string LastCapture;
  int Photos = 0;                     // photos the previews were chosen from
  std::vector<std::string> Previews;  // the first shots, in capture order
  bool empty() const {
    return Models.empty() && Serials.empty() && FirstCapture.empty() && Previews.empty();
  }
};

struct HandoverCard {
  int64_t CardID = 0;
  std::string Label;
  std::string Owner;
  int Files = 0;
  int64_t Bytes = 0;
  int MeetsMinimum = 0;  // files with at least the minimum of verified copies
  HandoverMedia Media;
};

struct HandoverDrive {
  int64_t LocationID = 0;
  std::string Label;
  std::string Folder;
  int Verified = 0;          // the event's copies verified there
  std::string LastVerified;  // the newest of their verifications; empty when none
  std::string AnchorFile;    // where the audit chain's anchor lies on it
};

// Everything the hand-over report of one event shows.
struct Handover {
  Event event;
  std::string FirstBackup;  // the first backup's start; empty when none
  std::string LastBackup;   // the last backup's end
  int Files = 0;
  int64_t Bytes = 0;
  std::vector<HandoverCard> Cards;
  std::vector<HandoverDrive> Drives;
  std::vector<Incident> Incidents;
  std::string HashAlgorithm = kHashAlgorithm;
  std::string HashName = kHashColumn;
  int64_t AuditSeq = 0;  // the audit chain's newest entry
  std::string AuditHash;
  std::vector<std::string> AnchorPlaces;  // in words, drives first
  std::string MadeAt;
};

struct EventsOptions {
  fsprobe::Duration probeTimeout = fsprobe::kShortTimeout;  // of every probe of a drive
  std::chrono::milliseconds progressEvery{500};             // between a check's progress reports
  // A read of a copy with no answer this long gives up on its drive.
  copier::Nanos stallTimeout = copier::kStallTimeout;
};

class Events {
 public:
  Events(Catalog& catalog, Runs& runs, Drives& drives, Histories& histories, Anchors& anchors,
         ChangeObserver& changes, UpkeepObserver& progress, EventsOptions opts = {});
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
  // The one rule for "safe to format" (cardSafety), over the card's files in
  // the event, from the copies recorded now in every event.
  CardSafety CardSafeToFormat(const core::Ctx& ctx, int64_t eventID, int64_t cardID);
  void RequestClose(const core::Ctx& ctx, const std::string& actor, int64_t eventID);
  void CancelClose(const core::Ctx& ctx, const std::string& actor, int64_t eventID);
  // Re-reads every copy of the event on its reachable, checked Locations and
  // judges the event; caches and returns the summary.
  CloseSummary FinalCheck(const core::Ctx& ctx, const std::string& actor, int64_t eventID);
  void ConfirmClose(const core::Ctx& ctx, const std::string& actor, int64_t eventID, bool override,
                    const std::string& reason);
  // The last final check of the event, if any since start-up.
  std::optional<CloseSummary> lastCheck(int64_t eventID);
  // The event's files and copies as CSV ("csv") or indented JSON (any other
  // format).
  std::string ExportReport(const core::Ctx& ctx, int64_t eventID, const std::string& format);
  // The event's incidents, oldest first, from the audit log and the catalogue.
  std::vector<Incident> Incidents(const core::Ctx& ctx, int64_t eventID);
  // What the hand-over report shows of the event (the log file's anchors are
  // for the caller to add).
  Handover HandoverReport(const core::Ctx& ctx, int64_t eventID);
  // Counts of what deleting the event would remove; zeros for an unknown id.
  DeleteSummary EventDeleteSummary(const core::Ctx& ctx, int64_t eventID);
  // Deletes every record of the event (never anything on a drive), leaving a
  // tombstone; returns the counts taken just before.
  DeleteSummary DeleteEvent(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                            const std::string& reason);
  // The event's backups, newest insertion first, with their copies counted
  // and their measured speeds.
  std::vector<Backup> ListBackups(const core::Ctx& ctx, int64_t eventID);
  // Creates the example events and owners once, on a never-used catalogue.
  void SeedExamples(const core::Ctx& ctx);

  // One summary per card with files in the event, in card-label order.
  std::vector<CardSummary> cardSummaries(const core::Ctx& ctx, const Event& e);
  // Keeps s as its event's last final check, as a check that ends does.
  void cacheCheck(const CloseSummary& s);

 private:
  struct CheckPlan;  // what a final check reads, and what it cannot

  // (event id, card id) -> the live figures of the first running backup of
  // that card, in ingest order; of one event, or of all when eventID is 0.
  std::map<std::pair<int64_t, int64_t>, Progress> runningProgress(int64_t eventID);
  // The status change from -> to as one audited transaction.
  void transition(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                  const std::string& from, const std::string& to, const std::string& action,
                  const core::Json& payload);
  // cardSafety over the card's files in the event.
  CardSafety cardSafetyIn(const core::Ctx& ctx, const Event& e, int64_t cardID);
  // Forgets the event's cached check, and any check running now.
  void dropCheck(int64_t eventID);
  // The final check's parts: the copies sorted by what can be read, the
  // reading, and the verdict over what was read and what the catalogue holds.
  CheckPlan planCheck(const core::Ctx& ctx, int64_t eventID);
  void rereadCopies(const core::Ctx& ctx, const std::string& actor, const Event& e,
                    const std::string& startedAt, CheckPlan& plan, CloseSummary& s);
  void judgeCheck(const core::Ctx& ctx, int64_t eventID, const CheckPlan& plan, CloseSummary& s);

  Catalog& cat_;
  Runs& runs_;
  Drives& drives_;
  Histories& histories_;
  Anchors& anchors_;
  ChangeObserver& changes_;
  UpkeepObserver& progress_;
  EventsOptions opts_;
  std::mutex mu_;
  std::map<int64_t, CloseSummary> checks_;  // guarded by mu_
  // Raised per event whenever its cached check is dropped, so a check that
  // was running meanwhile cannot cache a result the close no longer stands on.
  std::map<int64_t, uint64_t> checkRounds_;  // guarded by mu_
};

}  // namespace quillstow::backup
