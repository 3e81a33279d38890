// Appending generations to the card folders' ASC MHL histories.
#include "backup/histories.h"

#include <map>

#include "backup/service.h"
#include "core/log.h"
#include "core/version.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "mhl/mhl.h"

namespace quillstow::backup {

bool cardFolderOf(const std::string& destPath, const std::string& destRel, std::string& folder,
                  std::string& rel) {
  std::string clean;
  try {
    clean = location::DestPath("/", destRel);  // "/" and the cleaned relative path
  } catch (const std::exception&) {
    return false;
  }
  if (clean.size() < 2 || destPath.size() <= clean.size() || !destPath.ends_with(clean)) {
    return false;
  }
  folder = destPath.substr(0, destPath.size() - clean.size());
  rel = clean.substr(1);
  return true;
}

void Service::AppendHistories(const std::string& actor, const std::string& started,
                              const std::string& comment, const std::vector<CopyCheck>& copies,
                              const std::string& cardVolume) {
  std::map<int64_t, std::map<std::string, std::vector<mhl::CopyRead>>> byLocation;
  for (const CopyCheck& c : copies) {
    std::string folder, rel;
    if (!cardFolderOf(c.DestPath, c.DestRel, folder, rel)) continue;
    byLocation[c.LocationID][folder].push_back(
        {rel, c.Size, c.MTime, c.Hash, c.ReadAt, c.Verified});
  }
  mhl::Operation op;
  op.Started = started;
  op.Author = actor;
  op.Comment = comment;
  op.ToolVersion = core::kVersion;
  for (auto& [locID, folders] : byLocation) {
    std::string root;
    try {
      root = locationByID(core::Context::background(), locID).RootPath;
    } catch (const std::exception& e) {
      core::logf("ASC MHL: location {}: {}", locID, e.what());
      continue;
    }
    for (auto& [folder, reads] : folders) {
      try {
        // A drive that stops answering holds only the call's own thread.
        fsprobe::DoTimeout(root, stallTimeout_, [folder, reads, op, cardVolume] {
          if (!cardVolume.empty()) mhl::CopyHistory(cardVolume, folder);
          mhl::AppendVerification(folder, op, reads);
        });
      } catch (const std::exception& e) {
        core::logf("ASC MHL history of {} not written: {}", folder, e.what());
      }
    }
  }
}

}  // namespace quillstow::backup
