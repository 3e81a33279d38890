// Records of the Location operations of the Service: the page's view of a
// Location, a Location found on a mounted volume, and recorded differences
// between a drive and the catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "location/compare.h"
#include "location/location.h"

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

}  // namespace quillstow::backup
