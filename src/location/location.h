// A Location: one backup destination, a folder on a drive. This module owns
// what is fixed on disk and must never drift: the marker file that ties a
// folder to one Location of one catalogue, the status probe, the automatic
// choice of Locations, and the folder layout of copies on a drive (folder
// names are how copies are found again). No catalogue access. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "fsprobe/fsprobe.h"

namespace quillstow::location {

// The content of ".quillstow/location.json" in a Location's root.
struct Marker {
  int64_t LocationID = 0;
  std::string Label;
  std::string Library;  // empty: a legacy marker, written before library ids
};
void to_json(core::Json& j, const Marker& m);    // "library" omitted when empty
void from_json(const core::Json& j, Marker& m);  // unknown keys ignored, missing read as empty

struct Location {
  int64_t ID = 0;
  std::string Kind;
  std::string Label;
  std::string VolumeUUID;
  std::string RootPath;  // absolute, cleaned, no trailing separator
  bool SolidState = false;
  bool ChecksOff = false;
  // Filled from the catalogue's settings by whoever loads the Location; not
  // part of its JSON form.
  std::string Library;
  bool AcceptLegacy = false;

  // The marker names this Location, of this catalogue (or is a legacy marker
  // and legacy markers are accepted). The one test of marker ownership.
  bool Owns(const Marker& m) const;
};
void to_json(core::Json& j, const Location& l);

struct Status {
  bool Online = false;
  int64_t Free = 0;    // bytes available to the user
  int64_t Usable = 0;  // bytes backups may fill: Free less the reserve
  int64_t Total = 0;
  std::string Reason;  // why not online; omitted from JSON when empty
};
// "missing" or "damaged" when the folder is there but its marker cannot be
// read (the page then offers to repair it), else empty. In JSON as
// "marker", omitted when empty.
std::string markerProblem(const Status& s);
void to_json(core::Json& j, const Status& s);

struct Candidate {
  int64_t ID = 0;
  bool Online = false;
  int64_t Free = 0;  // what the caller counts as available: the reserve is already kept
  bool SolidState = false;
  // What this Location lacks of the card. It differs from drive to drive: one
  // that missed earlier backups of the card lacks more than the card's files
  // still short of their copies.
  int64_t Need = 0;
};

inline constexpr const char* kLeftOffline = "offline";
inline constexpr const char* kLeftNoRoom = "not enough free space for what it lacks of this card";

// A Location the automatic choice did not take, and why.
struct LeftOut {
  int64_t LocationID = 0;
  std::string Reason;
};

struct AutoResult {
  std::vector<int64_t> LocationIDs;  // null in JSON when empty
  std::string Warning;               // omitted from JSON when empty
  std::vector<LeftOut> Left;         // in input order; "left", omitted when empty
};
void to_json(core::Json& j, const AutoResult& r);

inline constexpr const char* kMarkerDir = ".quillstow";
inline constexpr const char* kMarkerFile = "location.json";
inline constexpr const char* kMarkerMissingReason = "marker missing (is this the right drive?)";
inline constexpr const char* kMarkerDamagedReason =
    "marker damaged or unreadable (is this the right drive?)";
inline constexpr const char* kNotRespondingReason =
    "drive not responding \u2014 eject it and plug it in again";
// The reserve kept free on every drive: 2 % of its size, at most 256 MiB.
inline constexpr int64_t kMaxReserve = 268'435'456;
// Free less the reserve of a drive of total bytes, never below 0.
int64_t usableOf(int64_t free, int64_t total);

// Creates root/.quillstow (0755) when missing and replaces the marker file
// in it whole (0644; a durable replacement, never truncated in place): two-
// space indent, no final newline. A link in place of the folder, or
// anything but a plain file in place of the marker, is refused. Throws the
// file system's error.
void WriteMarker(const std::string& root, const Location& loc);
// A marker is a few hundred bytes; anything above this is damaged and is
// refused without being read.
inline constexpr int64_t kMaxMarkerSize = 1 << 20;
// The identity of ReadMarker's error when there is no marker file at all
// (as opposed to one that cannot be read or decoded).
extern const core::ErrorId kMarkerMissing;
// A missing, unreadable, oversized, non-regular or invalid marker throws;
// a missing one with the kMarkerMissing identity.
Marker ReadMarker(const std::string& root);
// ReadMarker under the short probe time-out keyed by root's volume; throws
// fsprobe::kDriveNotResponding when the volume does not answer.
Marker ReadMarkerTimeout(const std::string& root,
                         fsprobe::Duration timeout = fsprobe::kShortTimeout);

// The audit anchor beside the marker (".quillstow/audit-anchor.json"): the
// text is the caller's, this module only keeps it safe on the drive.
inline constexpr const char* kAnchorFile = "audit-anchor.json";
// Replaces the anchor file in root's existing marker folder (never reached
// through a link) in one durable step, so a pulled cable leaves the old
// anchor or the new one, never half of either. Throws the file system's
// error; the temporary file is removed on failure.
void WriteAnchor(const std::string& root, const std::string& text);
// The identity of ReadAnchor's error when root holds no anchor file.
extern const core::ErrorId kAnchorMissing;
// The anchor file's text, refused like a marker when it is not a small
// regular file.
std::string ReadAnchor(const std::string& root);

// The status probe, under the short time-out. Never throws: every failure is
// a Status with a reason.
Status Check(const Location& loc, fsprobe::Duration timeout = fsprobe::kShortTimeout);

// Whether the drive itself answers, under timeout: its marker read past the
// page cache (O_DIRECT, or the cache dropped first where that is refused).
// A frozen drive can still answer Check from what the kernel holds of it;
// this read cannot be. False when it timed out (the drive is then given up,
// as for any probe that timed out); true when it answered, whatever it said.
bool DeviceAnswers(const Location& loc, fsprobe::Duration timeout = fsprobe::kShortTimeout);

struct SpaceInfo {
  int64_t Free = 0;
  int64_t Total = 0;
};
// statvfs of the file system holding path; throws with the system's reason.
SpaceInfo Space(const std::string& path);

// Every online candidate with room for what it lacks (Free at least Need),
// solid-state first, then larger Free first (stable); the others are listed
// with their reason; warns when fewer than min are taken.
AutoResult SelectAuto(const std::vector<Candidate>& candidates, int min);

// Folder names on drives. An event's layout is fixed when it is created, so
// its folders keep their names for its whole life: 1 puts a card's folder in
// the event folder; 2 puts it under raw/<owner>/; 3 (new events) is 2 with
// SlugAscii, which keeps accented letters as their base letters.
inline constexpr int kCurrentLayout = 3;
std::string Slug(std::string_view text);
// Slug after letters with an obvious ASCII base are replaced by it ("Inês"
// gives "Ines", "Straße" "Strasse"); other characters are as in Slug.
std::string SlugAscii(std::string_view text);
// Slug or SlugAscii, as the layout names them.
std::string SlugFor(int layout, std::string_view text);
std::string EventDir(const std::string& root, int64_t eventID, const std::string& date,
                     const std::string& name, int layout);
std::string CardDir(const std::string& eventDir, int layout, const std::string& owner,
                    const std::string& label);
// eventDir/card folder joined with the cleaned rel; throws "unsafe relative
// path: REL" for a path that would leave the card folder.
std::string DestPath(const std::string& cardDir, const std::string& rel);

}  // namespace quillstow::location
