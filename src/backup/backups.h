// Records of the backup list: one card insertion copied to one Location,
// with its counts, status and measured speeds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"

namespace quillstow::backup {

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
};
void to_json(core::Json& j, const ReportFile& f);

// One CSV field, quoted where a reader would otherwise misread it.
std::string csvField(const std::string& s);

}  // namespace quillstow::backup
