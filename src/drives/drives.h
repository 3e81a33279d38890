#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "fsprobe/fsprobe.h"
#include "location/compare.h"
#include "location/location.h"
#include "mhl/mhl.h"

namespace quillstow::backup {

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

}  // namespace quillstow::backup
