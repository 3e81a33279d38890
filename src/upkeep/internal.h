// What the upkeep's own files share and nothing else uses: the read of a
// Location's copies of one status. Thread-safe as the catalogue is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "store/store.h"

namespace quillstow::backup::detail {

// One copy on a Location with its file's record.
struct copyRow {
  int64_t fileID = 0;
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string cardLabel;
  std::string rel;      // the file's path on its card
  std::string destRel;  // its path in the card folder
  std::string path;     // the copy on the drive
  int64_t size = 0;
  int64_t mtime = 0;
  std::string hash;          // the file's recorded hash; empty when none was
  std::string verifiedHash;  // what the copy was last verified with
  // The hash the copy must read back: the file's, else the copy's own.
  const std::string& want() const { return hash.empty() ? verifiedHash : hash; }
};

// The Location's copies of that status (of one event when eventID > 0), in
// path order: a drive reads a folder's files fastest one after the other,
// and each card folder's copies come together.
std::vector<copyRow> copiesOn(store::DB& db, const core::Ctx& ctx, int64_t locationID,
                              int64_t eventID, const std::string& status);
// The same in batches: at most limit copies after (afterPath, afterID) in
// that order, so that a long read holds one batch at a time.
std::vector<copyRow> copiesAfter(store::DB& db, const core::Ctx& ctx, int64_t locationID,
                                 int64_t eventID, const std::string& status,
                                 const std::string& afterPath, int64_t afterID, int limit);

}  // namespace quillstow::backup::detail
