// Appending generations to the card folders' ASC MHL histories.
#include "backup/histories.h"

#include <unistd.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "backup/service.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/timefmt.h"
#include "core/version.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "mhl/mhl.h"

namespace quillstow::backup {

using core::Error;

// Groups verified and freshly read copies by the card folder they lie in, and turns them into ASC
// MHL data. AppendHistories sorts a batch of checks by location and folder with cardFolderOf, then
// writes one generation per folder, with a worker for each drive. A folder without a history is
// first topped up from the catalogue by addVerifiedCopies. HashListLocations and ExportHashList
// serve a separate path: they read the catalogue's verified copies of one event and return the
// locations holding them, or a single manifest text for one location.
bool cardFolderOf(const std::string& destPath, const std::string& destRel, std::string& folder,
                  std::string& rel) {
  std::string clean;
  try {
    clean = location::DestPath("/", destRel);  // "/" and the cleaned relative path
  } catch (const std::exception&) {
    return false;
  }
  // The slash at the front of clean makes the match start at a path component, so "/x/ADCIM/1.mov"
  // does not pass for "/DCIM/1.mov". A bare "/" is refused, and so is a destination that would
  // leave an empty folder.
  if (clean.size() < 2 || destPath.size() <= clean.size() || !destPath.ends_with(clean)) {
    return false;
  }
  // For "/mnt/a/Ev/Card/DCIM/1.mov" and "DCIM/1.mov", clean is "/DCIM/1.mov" with 11 characters;
  // cutting those off leaves "/mnt/a/Ev/Card", and rel loses just the slash.
  folder = destPath.substr(0, destPath.size() - clean.size());
  rel = clean.substr(1);
  return true;
}

// Extends reads in place. Paths already in it win over the catalogue, so a copy that has just
// failed its check is not replaced by its earlier verified row.
void Service::addVerifiedCopies(int64_t locationID, const std::string& folder,
                                std::vector<mhl::CopyRead>& reads) {
  std::set<std::string> have;
  for (const mhl::CopyRead& r : reads)
    have.insert(r.Path);
  const std::string prefix = folder + "/";
  store::Conn c = db_->hold();
  auto rows = c.query(
      "SELECT c.dest_path, f.dest_rel, f.size, f.mtime, c.verified_hash, c.updated_at "
      "FROM copies c JOIN files f ON f.id = c.file_id WHERE c.location_id = ? "
      "AND c.status = 'verified' AND c.verified_hash <> '' AND substr(c.dest_path, 1, ?) = ?",
      locationID, static_cast<int64_t>(prefix.size()), prefix);
  while (rows.next()) {
    std::string at, rel;
    // A path below the folder may belong to a card folder nested deeper, so the folder is worked
    // out again from the row and must be the same.
    if (!cardFolderOf(rows.text(0), rows.text(1), at, rel) || at != folder) continue;
    if (!have.insert(rel).second) continue;
    reads.push_back({rel, rows.i64(2), rows.i64(3), rows.text(4), rows.text(5), true});
  }
}

void Service::AppendHistories(const std::string& actor, const std::string& started,
                              const std::string& comment, const std::vector<CopyCheck>& copies,
                              const std::string& cardVolume) {
  // Location id, then card folder, then the reads there. Checks whose paths do not fit together
  // are left out of the histories.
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
  // Drives in parallel, each drive's folders one after the other.
  std::vector<std::pair<int64_t, std::map<std::string, std::vector<mhl::CopyRead>>*>> drives;
  // The pointers stay good because byLocation is not changged in shape after this; each worker
  // then alters the reads of its own drive alone, which needs no lock.
  for (auto& [locID, folders] : byLocation)
    drives.emplace_back(locID, &folders);
  core::parallelFor(drives.size(), [&](size_t i) {
    std::string root;
    try {
      // The background context keeps the lookup independent of any request. A location that cannot
      // be looked up loses its whole batch, with a log line, while other drives go on.
      root = locationByID(core::Context::background(), drives[i].first).RootPath;
    } catch (const std::exception& e) {
      core::logf("ASC MHL: location {}: {}", drives[i].first, e.what());
      return;
    }
    for (auto& [folder, reads] : *drives[i].second) {
      try {
        // A drive that stops answering holds only the call's own thread.
        bool kept = fsprobe::DoTimeout(root, stallTimeout_, [folder, cardVolume] {
          // Runs before the check, so that a history it leaves in the folder is found there and
          // the new generation follows on from it.
          if (!cardVolume.empty()) mhl::CopyHistory(cardVolume, folder);
          return mhl::HasHistory(folder);
        });
        // A history begun now (the folder's copies predate histories, or
        // its history could not be read) starts with every copy the
        // catalogue holds as verified there, so it covers the whole folder.
        if (!kept) addVerifiedCopies(drives[i].first, folder, reads);
        // The captures are copies because the call may still be running after the timeout, when
        // this loop has moved on.
        fsprobe::DoTimeout(root, stallTimeout_,
                           [folder, reads, op] { mhl::AppendVerification(folder, op, reads); });
      } catch (const std::exception& e) {
        core::logf("ASC MHL history of {} not written: {}", folder, e.what());
      }
    }
  });
}

std::vector<location::Location> Service::HashListLocations(const core::Ctx& ctx, int64_t eventID) {
  std::vector<int64_t> ids;
  {
    // The ids are read out first so that the catalogue is given back before the lookups below;
    // their label order carries over to the result.
    store::Conn c = db_->hold(ctx);
    auto rows = c.query(
        "SELECT DISTINCT l.id, l.label FROM copies c JOIN files f ON f.id = c.file_id "
        "JOIN locations l ON l.id = c.location_id "
        "WHERE f.event_id = ? AND c.status = 'verified' ORDER BY l.label, l.id",
        eventID);
    while (rows.next())
      ids.push_back(rows.i64(0));
  }
  std::vector<location::Location> out;
  for (int64_t id : ids)
    out.push_back(locationByID(ctx, id));
  return out;
}

std::string Service::ExportHashList(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                                    int64_t locationID) {
  Event e = GetEvent(ctx, eventID);
  location::Location loc = locationByID(ctx, locationID);
  const std::string eventDir = location::EventDir(loc.RootPath, e.ID, e.Date, e.Name, e.Layout);
  // The last component of the event folder between slashes: "/mnt/a/Ev" gives "/Ev/", and
  // "/old/Ev/Card/1.mov" then becomes "Card/1.mov".
  const std::string eventMark = eventDir.substr(eventDir.rfind('/')) + "/";
  mhl::Manifest m;
  m.Created = mhl::FormatTime(core::Now());
  char host[256] = {};
  // The byte held back stays zero, so a host name that fills the buffer is still terminated.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  m.Host = host[0] != '\0' ? host : "localhost";
  m.ToolVersion = core::kVersion;
  m.Author = actor;
  m.Comment = fmt::format("{}: every verified copy on {}", e.Name, loc.Label);
  m.Process = "flatten";
  m.Ignore = mhl::IgnorePatterns();
  {
    store::Conn c = db_->hold(ctx);
    auto rows = c.query(
        "SELECT c.dest_path, f.size, f.mtime, c.verified_hash, c.updated_at "
        "FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE f.event_id = ? AND c.location_id = ? AND c.status = 'verified' "
        "AND c.verified_hash <> '' ORDER BY c.dest_path",
        eventID, locationID);
    while (rows.next()) {
      // Below the event folder, also for copies recorded under an older
      // root of the drive.
      std::string path = rows.text(0);
      size_t at = path.find(eventMark);
      if (at == std::string::npos) continue;
      path = path.substr(at + eventMark.size());
      if (mhl::InHistoryFolder(path)) continue;
      // One hash per file, as it was first made: the catalogue keeps the
      // time it was last confirmed.
      m.Records.push_back(
          {path,
           rows.i64(1),
           mhl::FileTime(rows.i64(2)),
           {{mhl::kFormat, rows.text(3), "original", mhl::FormatTime(rows.text(4))}}});
    }
  }
  // An empty list is refused with an error rather than returned as a manifest without records.
  if (m.Records.empty())
    throw Error::format("{} holds no verified copies of this event", loc.Label);
  return mhl::WriteManifest(m);
}

}  // namespace quillstow::backup
