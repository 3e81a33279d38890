// Typed reads and writes of the catalogue's rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "store/store.h"

namespace quillstow::backup {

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

// The decimal card id, "|" and the entry's key: the identity of a file.
std::string fileKey(int64_t cardID, const std::string& relPath, int64_t size, int64_t mtime);

// Reads of all the files of an event or a card go this many files at a time,
// in the order of their unique key, for the same reason.
inline constexpr int kFilePage = 5000;

// The library id of this catalogue and whether legacy markers are accepted.
std::pair<std::string, bool> loadLibrary(store::DB& db);

}  // namespace quillstow::backup
