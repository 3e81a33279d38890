// Records of re-reading a whole Location on demand and of mending its
// damaged or missing copies from a good copy elsewhere. A copy is named by
// its file id: a file has at most one copy on each Location.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace quillstow::backup {

// One copy as a verification read it back.
struct VerifiedCopy {
  int64_t CopyID = 0;  // the file id
  std::string File;    // the file's path on its card
  std::string Path;    // the copy on the drive
  int64_t Size = 0;    // as recorded
  int64_t MTime = 0;   // as recorded, Unix nanoseconds
  std::string Hash;    // what was read back; empty when nothing could be read
  std::string ReadAt;  // when its read ended
  bool Matched = false;
  std::string Problem;  // "changed", "missing" or "unreadable"; empty when matched
};

// The copies of one card folder (an event's card on the drive) that one
// verification read, in path order.
struct CardFolderCopies {
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string Folder;  // absolute
  std::vector<VerifiedCopy> Copies;
};

struct VerifyResult {
  int64_t LocationID = 0;
  std::string Label;
  int64_t EventID = 0;  // 0: every event's copies
  int Copies = 0;       // verified copies there were to read
  int64_t Bytes = 0;    // their recorded sizes
  int Read = 0;         // copies read back (matched, changed or unreadable) or found missing
  int Matched = 0;
  int Changed = 0;
  int Missing = 0;
  int Unreadable = 0;
  bool Cancelled = false;
  std::string Stopped;  // why the reading stopped early (a drive that stopped answering)
  std::string StartedAt;
  std::string FinishedAt;
  std::string Duration;
  std::vector<CardFolderCopies> Folders;  // not in JSON
};
void to_json(core::Json& j, const VerifyResult& r);

// One copy a repair looked at.
struct RepairItem {
  int64_t CopyID = 0;
  std::string File;
  std::string Path;
  bool Repaired = false;
  std::string Source;  // the Location's label, or "card LABEL"; empty when none
  std::string Reason;  // why it was not repaired
};
void to_json(core::Json& j, const RepairItem& i);

struct RepairResult {
  int64_t LocationID = 0;
  std::string Label;
  int Repaired = 0;
  bool Cancelled = false;
  std::vector<RepairItem> Items;  // every copy looked at, repaired or not
};
void to_json(core::Json& j, const RepairResult& r);

// What a repair of a Location could do now, without reading anything:
// for each failed copy a source that looks good, or why there is none.
struct RepairPlan {
  int64_t LocationID = 0;
  std::vector<RepairItem> Can;     // Source set
  std::vector<RepairItem> Cannot;  // Reason set
};
void to_json(core::Json& j, const RepairPlan& p);

// The verified copies a verification of a Location would read.
struct VerifyScope {
  int64_t LocationID = 0;
  int64_t EventID = 0;
  int Copies = 0;
  int64_t Bytes = 0;
};
void to_json(core::Json& j, const VerifyScope& s);

}  // namespace quillstow::backup
