// Records of freeing drive space: what can go from one Location, and what a
// removal did.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"

namespace quillstow::backup {

// "some files have no verified copy on any other location"
extern const core::ErrorId kLastCopies;
// "some files would keep fewer verified copies than their event requires"
extern const core::ErrorId kBelowMinimum;

// The error text of a copy that was not verified when its removal began
// (failed or only copied): removed, it never counted toward the minimum,
// so its file is not freed by it.
inline constexpr const char* kRemovedUnverified = "not verified when removed";
// The error text of a copy that was failed or pending when its removal
// began: it never held its file on the drive, so it is no removed copy and
// counts for nothing anywhere, and a later backup to that drive copies its
// file again.
inline constexpr const char* kRemovedNeverThere = "not on the drive when removed";

struct SpaceCandidate {
  int64_t BackupID = 0;
  int64_t IngestID = 0;
  int64_t EventID = 0;
  std::string EventName;
  std::string EventDate;
  std::string ClosedAt;
  std::string CardLabel;
  std::string StartedAt;
  int Files = 0;
  int64_t Bytes = 0;
  int LastCopyFiles = 0;
  std::vector<std::string> OtherLocations;  // [] when none
  bool Suggested = false;
  std::string EventStatus;  // "open", "closing" or "closed"
  int MinCopies = 0;        // the event's minimum of verified copies
  // Of the files, how many would keep fewer verified copies than that
  // (last copies included), and how many keep how many: copies left ->
  // files, fewest first.
  int BelowMinimumFiles = 0;
  std::vector<std::pair<int, int>> BelowMinimum;
};
void to_json(core::Json& j, const SpaceCandidate& c);

struct SpacePlan {
  int64_t LocationID = 0;
  std::string LocationLabel;
  location::Status Status;
  std::vector<SpaceCandidate> Candidates;  // [] when none
  int64_t SuggestedBytes = 0;
  int64_t OpenEventBytes = 0;  // of events not closed, and not offered
  // A backup writes to this Location now: events not closed keep theirs.
  bool Writing = false;
};
void to_json(core::Json& j, const SpacePlan& p);

struct RemoveResult {
  int Backups = 0;
  int Files = 0;
  int64_t Bytes = 0;
  int LastCopyFiles = 0;
  int BelowMinimumFiles = 0;
  std::vector<std::string> Errors;  // [] when none
};
void to_json(core::Json& j, const RemoveResult& r);

// A copy of a backup that may still be on the drive.
struct presentCopy {
  int64_t FileID = 0;
  std::string DestPath;
  int64_t Size = 0;
};

// Removes the folders that became empty, deepest first, walking up each
// one's parents but never removing root or anything outside it. Folders are
// reached from the real path of within (the Location's root; root itself
// when empty), which root must lie in, without following a link. Each
// removal is a probe limited to timeout; a walk stops at its first failure.
// Returns a refusal line for each folder whose way led through a link.
std::vector<std::string> removeEmptyDirs(const std::set<std::string>& dirs, const std::string& root,
                                         fsprobe::Duration timeout, const std::string& within = "");

}  // namespace quillstow::backup
