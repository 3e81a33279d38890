#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "card/detect.h"
#include "card/scan.h"
#include "catalog/catalog.h"
#include "core/json.h"
#include "drives/drives.h"
#include "location/location.h"

namespace quillstow::backup {

inline constexpr size_t kMaxOwnerLength = 60;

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
  // Every file of the card has the event's minimum of verified copies on
  // distinct Locations and no backup of it runs.
  bool SafeToFormat = false;
  int64_t FilesBelowMinimum = 0;  // files short of it, new files included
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
  // The folder names the event's layout gives the card and its owner on the
  // drives, so the page shows them without knowing the rule.
  std::string Folder;
  std::string OwnerFolder;  // omitted while the card has no owner
};
void to_json(core::Json& j, const CardReport& r);

// Words joined by single blanks; throws "enter the card's owner" or "owner
// name is longer than 60 characters".
std::string cleanOwner(const std::string& name);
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
  int64_t fileID = 0;  // its row in the event; 0 for a file new to the event
  std::string destRel;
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
};

// A start writes its rows in parts of about this long each, so that other
// calls get the catalogue in between.
inline constexpr std::chrono::milliseconds kQueueSlice{50};

}  // namespace quillstow::backup
