// Records of inspecting a card against an event: what a backup of that card
// would do, before anything is written.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/locations.h"
#include "card/detect.h"
#include "core/json.h"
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

// The decimal card id, "|" and the entry's key: the identity of a file.
std::string fileKey(int64_t cardID, const std::string& relPath, int64_t size, int64_t mtime);
// Words joined by single blanks; throws "enter the card's owner" or "owner
// name is longer than 60 characters".
std::string cleanOwner(const std::string& name);
// The label of a card that has none in the event yet.
std::string proposedLabel(int64_t cardID, const card::Volume& vol);

}  // namespace quillstow::backup
