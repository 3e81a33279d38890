// The ASC MHL histories of the card folders on the drives, kept in step with
// the copies: each backup, check or later verification appends a generation
// to the history of every card folder whose copies it read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mhl/mhl.h"

namespace quillstow::backup {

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

}  // namespace quillstow::backup
