// The catalogue's rows as typed records: events and their Locations, the
// files of an event with their copies, backups, the id floors that keep
// deleted ids from coming back, meta settings, and this catalogue's library
// identity, which every Location record carries. Each row kind is mapped in
// one place here and the other parts call it; a scanned card is matched to
// its record here too. Knows nothing of drives, threads or the page: every
// call is a query or a statement on the connection it is given or takes.
// Thread-safe: the database serialises its own work, and the library
// identity is fixed at construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "card/detect.h"
#include "card/scan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "location/location.h"
#include "store/store.h"

namespace quillstow::backup {

// The error text of a copy that was not verified when its removal began
// (failed or only copied): removed, it never counted toward the minimum,
// so its file is not freed by it.
inline constexpr const char* kRemovedUnverified = "not verified when removed";
// The error text of a copy that was failed or pending when its removal
// began: it never held its file on the drive, so it is no removed copy and
// counts for nothing anywhere, and a later backup to that drive copies its
// file again.
inline constexpr const char* kRemovedNeverThere = "not on the drive when removed";

// "event is not open"
extern const core::ErrorId kEventNotOpen;

struct Event {
  int64_t ID = 0;
  std::string Name;
  std::string Date;
  std::string Status;
  int MinCopies = 0;
  std::string CreatedAt;
  std::string ClosedAt;        // omitted from JSON when empty
  std::string OverrideReason;  // omitted from JSON when empty
  std::vector<int64_t> LocationIDs;
  int Layout = 2;
};
void to_json(core::Json& j, const Event& e);

struct BackupSpeed {
  double CardMBps = 0;
  double WriteMBps = 0;
  double VerifyMBps = 0;
  double CardBusy = 0;
  double Seconds = 0;
};
void to_json(core::Json& j, const BackupSpeed& s);

struct Backup {
  int64_t ID = 0;
  int64_t IngestID = 0;
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string CardLabel;
  std::string Owner;  // omitted when empty
  std::string VolumeName;
  std::string VolumeUUID;
  int64_t LocationID = 0;
  std::string LocationLabel;
  std::string DestDir;
  std::string ChosenBy;
  std::string StartedAt;
  std::string FinishedAt;  // omitted when empty
  std::string IngestStatus;
  std::string Status;
  bool Running = false;
  // Copies its backup, while running, had recorded as verified when the
  // row was read (under the same hold of the catalogue); omitted when 0.
  int64_t RunVerified = 0;
  int Files = 0;
  int64_t Bytes = 0;
  int Verified = 0;
  int64_t VerifiedBytes = 0;
  int Pending = 0;
  int Failed = 0;
  std::string LastError;  // omitted when empty
  int Removed = 0;        // removed, or being removed
  int Removing = 0;       // of those, marked before deletion and not yet settled (not serialised)
  std::string RemovedAt;  // omitted when empty
  std::string RemovedBy;  // omitted when empty
  std::string RemovedReason;  // omitted when empty
  int64_t RemovedBytes = 0;   // omitted when 0
  int RemovedFiles = 0;       // the files the removal deleted; omitted when 0
  std::optional<BackupSpeed> Speed;
};
void to_json(core::Json& j, const Backup& b);

// A file of the event as the catalogue knows it.
struct KnownFile {
  int64_t FileID = 0;
  int64_t CardID = 0;
  std::string CardLabel;
  bool ok = false;       // safely backed up
  bool covered = false;  // has the minimum of verified copies, whatever else failed
  std::set<int64_t> verifiedAt;
  int removed = 0;
  bool unsettled = false;
};

// A card's files as every event holding them knows them: the events (newest
// id first, with their minimum of copies) and, by the scan entry's key
// (relative path, size, modification time), each file's verified copies.
struct CardFile {
  std::set<int64_t> verifiedAt;  // Locations with a verified copy of it, in any event
  std::set<int64_t> verifiedIn;  // events whose rows of it have a verified copy
  std::set<int64_t> heldIn;      // events with a row of it
  int minCopies = 0;             // the strictest minimum of the events holding it
};
struct CardHolder {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  int MinCopies = 0;
};
struct CardFiles {
  std::vector<CardHolder> events;
  std::map<std::string, CardFile> files;
};

// Whether a card may be formatted, as one rule for every screen and notice:
// each of its files has, on distinct Locations, at least the minimum of
// verified copies of the strictest event holding it, whichever events those
// copies were made for. A copy removed to free space, being removed, failed
// or not yet verified counts for nothing. Whether a backup of the card runs
// is the caller's to add.
struct CardSafety {
  int Files = 0;
  int FilesBelowMinimum = 0;
  int MinCopies = 0;              // the strictest minimum any of its files must meet
  int FewestCopies = 0;           // the fewest verified copies any of its files has
  int MostCopies = 0;             // and the most
  std::vector<int64_t> EventIDs;  // events holding its verified copies, newest first
  bool Safe = false;
  bool SafeToFormat() const { return Safe; }
};

// The rule over the files of keys (scan entry keys) as held: a key no event
// holds is a file without copies, whose minimum is unheldMin.
CardSafety cardSafety(const std::vector<std::string>& keys, const CardFiles& held, int unheldMin);
// The same over the entries themselves, without a list of their keys.
CardSafety cardSafety(const std::vector<card::Entry>& entries, const CardFiles& held,
                      int unheldMin);

// The decimal card id, "|" and the entry's key: the identity of a file.
std::string fileKey(int64_t cardID, const std::string& relPath, int64_t size, int64_t mtime);

// Reads of all the files of an event or a card go this many files at a time,
// in the order of their unique key, for the same reason.
inline constexpr int kFilePage = 5000;

// The library id of this catalogue and whether legacy markers are accepted.
std::pair<std::string, bool> loadLibrary(store::DB& db);

// Where a read of files page by page has got to: the unique key of the last
// file read (card id, relative path, size, modification time; the lowest
// possible key before the first page). SQLite orders texts bytewise, as
// std::string does.
struct filePos {
  int64_t card = INT64_MIN;
  std::string rel;
  int64_t size = INT64_MIN;
  int64_t mtime = INT64_MIN;
  bool first = true;
  bool moved = false;  // since the current page began
  void advance(int64_t c, const std::string& r, int64_t s, int64_t m) {
    if (std::tie(c, r, s, m) > std::tie(card, rel, size, mtime)) {
      card = c;
      rel = r;
      size = s;
      mtime = m;
      moved = true;
    }
  }
  // Whether to read another page: the first, and one after every page that
  // brought a file beyond the last (a page that brings none ends the read,
  // also should the two orders ever disagree).
  bool next() {
    bool more = first || moved;
    first = moved = false;
    return more;
  }
};

// The catalogue's rows as typed records: events, Locations, files, copies,
// backups, id floors and meta settings, with this catalogue's library
// identity. Knows nothing of drives, cards or threads: every call is a
// query or a statement on the connection it is given or takes. Thread-safe:
// the database serialises its own work, and the library identity is fixed
// at construction.
class Catalog {
 public:
  // Never fails: a missing or unreadable setting gives the empty library id
  // and no legacy markers. filePage: files per page when all the files of an
  // event or a card are read.
  explicit Catalog(std::shared_ptr<store::DB> db, int filePage = kFilePage);

  store::DB& db() { return *db_; }
  int filePage() const { return filePage_; }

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
  // One meta setting; nothing when the row is missing.
  std::optional<std::string> Meta(const core::Ctx& ctx, const std::string& key);
  void SetMeta(const core::Ctx& ctx, const std::string& key, const std::string& value);
  // The columns every event query selects first, in this order, and the
  // record they make (without its Locations).
  static constexpr const char* kEventColumns =
      "id, name, event_date, status, min_copies, created_at, coalesce(closed_at, ''), "
      "coalesce(close_override_reason, ''), layout";
  static Event eventFromRow(const store::Rows& r);
  // The event with its Locations; throws core::kNotFound for an unknown id.
  Event event(const core::Ctx& ctx, int64_t eventID);
  // The catalogue id of the scanned card (its fingerprint, else the card of
  // the event's files it holds most of, the volume's UUID deciding a tie,
  // else the card of this volume's UUID whose files in any event it holds
  // most of), 0 for a card new to the catalogue.
  int64_t resolveCard(const core::Ctx& ctx, const std::string& fingerprint,
                      const std::vector<card::Entry>& entries,
                      const std::map<std::string, KnownFile>& known, const card::Volume& vol);
  std::map<std::string, KnownFile> eventFiles(const core::Ctx& ctx, const Event& e);
  // The card's files in every event holding them (nothing for card id 0).
  CardFiles cardFiles(const core::Ctx& ctx, int64_t cardID);
  // Sets one copy's outcome outside any transaction (result not checked).
  void markCopy(int64_t fileID, int64_t locationID, const std::string& status,
                const std::string& hash, const std::string& err);
  const std::string& library() const { return library_; }

 private:
  // Of the cards last seen on this volume (its UUID), the one with most of
  // the entries among its files in any event, newest on a tie; 0 for none.
  int64_t sameVolumeCard(const core::Ctx& ctx, const std::vector<card::Entry>& entries,
                         const card::Volume& vol);

 public:
  bool legacyMarkers() const { return legacyMarkers_; }

 private:
  std::shared_ptr<store::DB> db_;
  int filePage_;
  std::string library_;
  bool legacyMarkers_ = false;
};

}  // namespace quillstow::backup
