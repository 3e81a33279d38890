// Appending generations to the card folders' ASC MHL histories.
#include "drives/drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"
#include "core/threads.h"
#include "core/timefmt.h"
#include "core/version.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "mhl/mhl.h"

namespace quillstow::backup {

using core::Error;

// Sorts checked copies by drive and card folder and adds them as new generations to the folders'
// hash histories. Two paths meet in appendFolders: fresh reads handed in by AppendHistories, and
// bare folder names from AppendRunHistories or completePending, whose empty read lists make it
// page the copies out of the catalogue. historyMu_, historyBusy_ and historyFree_ admit one
// appending thread per folder. Markers in the meta table tell completePending which ingests still
// need their histories. ExportHashList stands apart: it returns one flat manifest of an event's
// verified copies on one location.
bool cardFolderOf(const std::string& destPath, const std::string& destRel, std::string& folder,
                  std::string& rel) {
  std::string clean;
  try {
    clean = location::DestPath("/", destRel);  // "/" and the cleaned relative path
  } catch (const std::exception&) {
    return false;
  }
  // The path must end with the relative path and have something left before it. A relative path
  // that cleans to "/" alone, or one that is the whole destination path, leaves no folder to name,
  // so it is refused.
  if (clean.size() < 2 || destPath.size() <= clean.size() || !destPath.ends_with(clean)) {
    return false;
  }
  // With destPath "/mnt/d/ev/card/DCIM/a.mov" and destRel "DCIM/a.mov", clean is "/DCIM/a.mov", so
  // folder becomes "/mnt/d/ev/card" and rel "DCIM/a.mov". Neither gets the slash between them.
  folder = destPath.substr(0, destPath.size() - clean.size());
  rel = clean.substr(1);
  return true;
}

Histories::Histories(Catalog& catalog, Runs& runs, DrivesOptions opts)
    : cat_(catalog), runs_(runs), opts_(opts) {}

// Adds to reads the folder's verified copies from the catalogue, passing over paths already in the
// list. appendFolders hands in an empty list, so the result can name files that its own fresh
// reads name too; both lists go to AppendVerification.
void Histories::addVerifiedCopies(int64_t locationID, const std::string& folder,
                                  std::vector<mhl::CopyRead>& reads) {
  std::set<std::string> have;
  for (const mhl::CopyRead& r : reads)
    have.insert(r.Path);
  const std::string prefix = folder + "/";
  store::Conn c = cat_.db().hold();
  auto rows = c.query(
      "SELECT c.dest_path, f.dest_rel, f.size, f.mtime, c.verified_hash, c.updated_at "
      "FROM copies c JOIN files f ON f.id = c.file_id WHERE c.location_id = ? "
      "AND c.status = 'verified' AND c.verified_hash <> '' AND substr(c.dest_path, 1, ?) = ?",
      locationID, static_cast<int64_t>(prefix.size()), prefix);
  while (rows.next()) {
    std::string at, rel;
    // A path below the folder may still belong to a card folder nested deeper: "/d/A/B/x" with the
    // relative path "x" gives "/d/A/B", which is not "/d/A".
    if (!cardFolderOf(rows.text(0), rows.text(1), at, rel) || at != folder) continue;
    // Two rows can give the same relative path; the first one wins.
    if (!have.insert(rel).second) continue;
    reads.push_back({rel, rows.i64(2), rows.i64(3), rows.text(4), rows.text(5), true});
  }
}

// Reads one page of the folder's verified copies in path order, continuing after the path in
// after, which it moves forward. Returns 0 when this was the last page, otherwise the number of
// rows read. The caller must keep after between calls and go by the return value, not by whether
// page is empty.
size_t Histories::verifiedPage(int64_t locationID, const std::string& folder, int64_t backupID,
                               std::string& after,
                               std::vector<std::pair<mhl::CopyRead, bool>>& page) {
  const std::string prefix = folder + "/";
  const int limit = cat_.filePage();
  store::Conn c = cat_.db().hold();
  // The range picks what lies below the folder, because "0" is the byte right after "/". For
  // "/d/A" it runs from "/d/A/" to "/d/A0": "/d/A/x" is inside, while "/d/A-2/x" sorts before it
  // and "/d/AB/x" after it.
  auto rows = c.query(
      "SELECT c.dest_path, f.dest_rel, f.size, f.mtime, c.verified_hash, c.updated_at, "
      "coalesce(c.backup_id, 0) FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE c.location_id = ? AND c.status = 'verified' AND c.verified_hash <> '' "
      "AND c.dest_path > ? AND c.dest_path < ? ORDER BY c.dest_path LIMIT ?",
      locationID, std::max(after, prefix), folder + "0", limit);
  size_t seen = 0;
  while (rows.next()) {
    // Counts rows before any is skipped, so a full page of skipped rows does not look like the
    // end.
    ++seen;
    std::string path = rows.text(0);
    // A path seen twice follows itself: the first row stands for it.
    if (path == after) continue;
    // Moved on before the folder test, so that rows which fail it are not fetched again by the
    // next call.
    after = path;
    std::string at, rel;
    if (!cardFolderOf(path, rows.text(1), at, rel) || at != folder) continue;
    // A backup's own copies are the reads of its generation, recorded when
    // they were recorded verified; the rest complete the folder.
    page.emplace_back(
        mhl::CopyRead{std::move(rel), rows.i64(2), rows.i64(3), rows.text(4), rows.text(5), true},
        rows.i64(6) != backupID);
  }
  // With a limit of 100, 40 rows return 0 and end the paging. Exactly 100 return 100, and if
  // nothing follows, the next call finds no rows and returns 0.
  return seen < static_cast<size_t>(limit) ? 0 : seen;
}

namespace {

// The key is this prefix followed by the ingest id, as in "mhl_pending:42".
constexpr std::string_view kPendingKey = "mhl_pending:";

}  // namespace

HistoryResult Histories::AppendHistories(const std::string& actor, const std::string& started,
                                         const std::string& comment,
                                         const std::vector<CopyCheck>& copies,
                                         std::shared_ptr<const mhl::History> card) {
  // Location id, then card folder, then its reads. A folder gets its entry together with its first
  // read, so no list here is empty and appendFolders takes the branch for reads handed in.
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
  return appendFolders(op, byLocation, card);
}

// Passes on folder names without reads. The ingest's backup on each location goes along, so that
// verifiedPage can tell the copies this ingest made from those that were there before or came from
// elsewhere.
HistoryResult Histories::AppendRunHistories(const std::string& actor, const std::string& started,
                                            const std::string& comment, int64_t ingestID,
                                            const std::map<int64_t, std::set<std::string>>& folders,
                                            std::shared_ptr<const mhl::History> card) {
  std::map<int64_t, int64_t> backups;  // Location id -> the ingest's backup there
  {
    store::Conn c = cat_.db().hold();
    auto rows = c.query("SELECT location_id, id FROM backups WHERE ingest_id = ?", ingestID);
    while (rows.next())
      backups[rows.i64(0)] = rows.i64(1);
  }
  std::map<int64_t, std::map<std::string, std::vector<mhl::CopyRead>>> byLocation;
  for (const auto& [locID, names] : folders) {
    // appendFolders looks the location up with at(), which would throw for one without a backup.
    if (!backups.contains(locID)) continue;
    // Indexing alone creates the folder's entry with an empty list, the sign to read the copies
    // from the catalogue.
    for (const std::string& folder : names)
      byLocation[locID][folder];
  }
  mhl::Operation op;
  op.Started = started;
  op.Author = actor;
  op.Comment = comment;
  op.ToolVersion = core::kVersion;
  return appendFolders(op, byLocation, card, &backups);
}

// Writes one generation to each folder and gathers the outcome. A failure is logged and clears
// Complete, but the remaining folders and drives still get their turn. The read lists in
// byLocation are moved from, so the caller must not use them afterwards.
HistoryResult Histories::appendFolders(
    const mhl::Operation& op,
    std::map<int64_t, std::map<std::string, std::vector<mhl::CopyRead>>>& byLocation,
    std::shared_ptr<const mhl::History> card, const std::map<int64_t, int64_t>* backups) {
  // Drives in parallel, each drive's folders one after the other.
  std::vector<std::pair<int64_t, std::map<std::string, std::vector<mhl::CopyRead>>*>> drives;
  // The pointers stay valid because byLocation's entries are neither added nor removed while the
  // drives are worked on.
  for (auto& [locID, folders] : byLocation)
    drives.emplace_back(locID, &folders);
  // One slot per drive, sized beforehand: each worker writes only its own, so no lock is needed.
  std::vector<HistoryResult> results(drives.size());
  core::parallelFor(drives.size(), [&](size_t i) {
    HistoryResult& result = results[i];
    std::string root;
    try {
      root = cat_.locationByID(core::Context::background(), drives[i].first).RootPath;
    } catch (const std::exception& e) {
      core::logf("ASC MHL: location {}: {}", drives[i].first, e.what());
      result.Complete = false;
      return;
    }
    for (auto& [folder, reads] : *drives[i].second) {
      try {
        // One append at a time per folder.
        {
          std::unique_lock l(historyMu_);
          // The hook runs without the lock, so it cannot hold up the thread that has to release
          // the folder. The wait below tests again, as the folder may have changed hands
          // meanwhile.
          if (historyBusy_.contains(folder) && opts_.historyWaiting) {
            l.unlock();
            opts_.historyWaiting(folder);
            l.lock();
          }
          historyFree_.wait(l, [&] { return !historyBusy_.contains(folder); });
          historyBusy_.insert(folder);
        }
        // Gives the folder back however this pass ends: done, skipped by continue, or thrown out
        // of. Without it, a failed append would leave later ones for this folder waiting forever.
        struct Release {
          Histories& s;
          const std::string& folder;
          ~Release() {
            {
              std::lock_guard l(s.historyMu_);
              s.historyBusy_.erase(folder);
            }
            // Waiters share one condition but wait for different folders; waking just one might
            // wake the wrong one and leave the right one asleep.
            s.historyFree_.notify_all();
          }
        } release{*this, folder};
        if (opts_.historyHeld) opts_.historyHeld(folder);
        std::vector<mhl::LeftOut> leftOut;
        if (reads.empty()) {
          // A run's folder or a completion: the reads come from the
          // catalogue a page at a time, so that neither they nor the
          // manifest are ever held whole. Each step on the drive is a call
          // of its own: a drive that stops answering holds only that call's
          // thread, which keeps what it needs.
          const int64_t backupID = backups != nullptr ? backups->at(drives[i].first) : -1;
          auto append = std::make_shared<mhl::Appender>(folder, op);
          bool there = fsprobe::DoTimeout(root, opts_.stallTimeout, [folder, card, append] {
            // Only ENOENT means the folder is gone. Any other lstat failure goes on to the calls
            // below.
            struct stat st {};
            // A folder no longer there has no history to keep.
            if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return false;
            if (card != nullptr) mhl::CopyHistory(*card, folder);
            append->begin();
            return true;
          });
          // A missing folder is skipped without clearing Complete, so it does not keep a pending
          // marker alive.
          if (!there) continue;
          std::string after = folder + "/";
          for (bool more = true; more;) {
            std::vector<std::pair<mhl::CopyRead, bool>> page;
            more = verifiedPage(drives[i].first, folder, backupID, after, page) > 0;
            // A page can be empty while more follow, when none of its rows belonged to this
            // folder. The continue still tests more, and after has moved on.
            if (page.empty()) continue;
            fsprobe::DoTimeout(root, opts_.stallTimeout, [append, page = std::move(page)] {
              for (const auto& [read, completes] : page)
                append->add(read, completes);
            });
          }
          leftOut = fsprobe::DoTimeout(root, opts_.stallTimeout, [append] {
            append->finish();
            return std::move(append->leftOut());
          });
        } else {
          // Every copy the catalogue holds as verified there: those the
          // history lacks (its copies predate histories, it could not be
          // read, or a run that verified them never wrote its generation)
          // join this generation, so it covers the whole folder.
          std::vector<mhl::CopyRead> complete;
          // The catalogue is read before the call on the drive starts, so a slow drive does not
          // keep the connection held.
          addVerifiedCopies(drives[i].first, folder, complete);
          // A drive that stops answering holds only the call's own thread.
          leftOut = fsprobe::DoTimeout(
              root, opts_.stallTimeout,
              [folder, card, reads = std::move(reads), complete = std::move(complete), op] {
                // Local to the call and returned by value, so a call that outlives its time-out
                // does not write into this frame.
                std::vector<mhl::LeftOut> out;
                struct stat st {};
                // A folder no longer there has no history to keep.
                if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return out;
                if (card != nullptr) mhl::CopyHistory(*card, folder);
                mhl::AppendVerification(folder, op, reads, complete, &out);
                return out;
              });
        }
        result.LeftOut.insert(result.LeftOut.end(), leftOut.begin(), leftOut.end());
      } catch (const std::exception& e) {
        core::logf("ASC MHL history of {} not written: {}", folder, e.what());
        result.Complete = false;
      }
    }
  });
  HistoryResult out;
  for (HistoryResult& r : results) {
    out.LeftOut.insert(out.LeftOut.end(), r.LeftOut.begin(), r.LeftOut.end());
    out.Complete = out.Complete && r.Complete;
  }
  return out;
}

void Histories::CompleteHistories(const core::Ctx& ctx) {
  completePending(ctx, 0);
}

// Works through the marked ingests except the one given and those still running. An ingest's
// failure is logged and its marker stays, so a later call takes it up again.
void Histories::completePending(const core::Ctx& ctx, int64_t except) {
  std::vector<int64_t> ingests;
  {
    store::Conn c = cat_.db().hold(ctx);
    // The prefix is 12 characters long, so the id starts at character 13: "mhl_pending:42" gives
    // 42. The prefix is compared as text, since "_" would be a wildcard in LIKE.
    auto rows =
        c.query("SELECT CAST(substr(key, ?) AS INTEGER) FROM meta WHERE substr(key, 1, ?) = ?",
                static_cast<int64_t>(kPendingKey.size()) + 1,
                static_cast<int64_t>(kPendingKey.size()), std::string(kPendingKey));
    while (rows.next())
      ingests.push_back(rows.i64(0));
  }
  for (int64_t ingestID : ingests) {
    // Outside the try below, so that a cancelled context ends the loop instead of being logged as
    // one ingest's failure.
    ctx->check();
    if (ingestID == except) continue;
    // Its own end completes it.
    if (runs_.withActivity([&](Activity& a) { return a.running.contains(ingestID); })) continue;
    const std::string key = std::string(kPendingKey) + std::to_string(ingestID);
    try {
      mhl::Operation op;
      op.Started = core::Now();
      op.Process = "in-place";  // written afterwards, from the hashes read then
      op.Author = "system";
      op.ToolVersion = core::kVersion;
      // The folders of every verified copy of the card in the event: a cut
      // backup's copies may have been finished by a later one.
      std::map<int64_t, std::map<std::string, std::vector<mhl::CopyRead>>> byLocation;
      {
        store::Conn c = cat_.db().hold(ctx);
        auto row = c.query(
            "SELECT i.event_id, i.card_id, i.card_label, e.name FROM ingests i "
            "JOIN events e ON e.id = i.event_id WHERE i.id = ?",
            ingestID);
        // The ingest or its event is gone, so nothing is left to complete and the marker goes too.
        if (!row.next()) {
          c.exec("DELETE FROM meta WHERE key = ?", key);
          continue;
        }
        op.Comment = fmt::format("{}: copies verified by an interrupted backup of card {}",
                                 row.text(3), row.text(2));
        auto rows = c.query(
            "SELECT c.location_id, c.dest_path, f.dest_rel FROM copies c "
            "JOIN files f ON f.id = c.file_id WHERE f.event_id = ? AND f.card_id = ? "
            "AND c.status = 'verified' AND c.verified_hash <> ''",
            row.i64(0), row.i64(1));
        while (rows.next()) {
          std::string folder, rel;
          if (cardFolderOf(rows.text(1), rows.text(2), folder, rel)) {
            // Only the folder is noted. Its empty list sends appendFolders to the catalogue, and
            // with no backups passed, each copy is marked as completing the folder.
            byLocation[rows.i64(0)][folder];
          }
        }
      }
      // A drive not connected now is completed later.
      bool complete = true;
      // erase returns the next entry, so the iterator is advanced by hand only for drives that
      // stay.
      for (auto it = byLocation.begin(); it != byLocation.end();) {
        bool online = false;
        try {
          // A location that cannot be looked up counts as not connected, so it also keeps the
          // marker.
          online = location::Check(cat_.locationByID(ctx, it->first), opts_.probeTimeout).Online;
        } catch (const std::exception& e) {
          core::logf("ASC MHL: location {}: {}", it->first, e.what());
        }
        if (online) {
          ++it;
        } else {
          complete = false;
          it = byLocation.erase(it);
        }
      }
      HistoryResult r = appendFolders(op, byLocation, nullptr);
      // With two drives and one offline, the connected one is written now and the marker stays.
      // The next call builds the folder list afresh and goes through both drives.
      if (complete && r.Complete) {
        store::Conn c = cat_.db().hold(ctx);
        c.exec("DELETE FROM meta WHERE key = ?", key);
      }
    } catch (const std::exception& e) {
      core::logf("ASC MHL histories of ingest {} not completed: {}", ingestID, e.what());
    }
  }
}

std::vector<location::Location> Histories::HashListLocations(const core::Ctx& ctx,
                                                             int64_t eventID) {
  std::vector<int64_t> ids;
  {
    store::Conn c = cat_.db().hold(ctx);
    auto rows = c.query(
        "SELECT DISTINCT l.id, l.label FROM copies c JOIN files f ON f.id = c.file_id "
        "JOIN locations l ON l.id = c.location_id "
        "WHERE f.event_id = ? AND c.status = 'verified' ORDER BY l.label, l.id",
        eventID);
    // The ids are gathered first, so the connection is given back before the locations are looked
    // up one by one.
    while (rows.next())
      ids.push_back(rows.i64(0));
  }
  std::vector<location::Location> out;
  for (int64_t id : ids)
    out.push_back(cat_.locationByID(ctx, id));
  return out;
}

std::string Histories::ExportHashList(const core::Ctx& ctx, const std::string& actor,
                                      int64_t eventID, int64_t locationID) {
  Event e = cat_.event(ctx, eventID);
  location::Location loc = cat_.locationByID(ctx, locationID);
  const std::string eventDir = location::EventDir(loc.RootPath, e.ID, e.Date, e.Name, e.Layout);
  // The event folder's own name between slashes: "/mnt/d/ev1" gives "/ev1/". A copy recorded as
  // "/old/ev1/Ann/a.mov" is then listed as "Ann/a.mov", whatever root stood before it.
  const std::string eventMark = eventDir.substr(eventDir.rfind('/')) + "/";
  mhl::Manifest m;
  m.Created = mhl::FormatTime(core::Now());
  char host[256] = {};
  // One byte is held back from the zeroed buffer, so a name cut to fit still ends in a null. A
  // failed call leaves it empty, and "localhost" is used.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  m.Host = host[0] != '\0' ? host : "localhost";
  m.ToolVersion = core::kVersion;
  m.Author = actor;
  m.Comment = fmt::format("{}: every verified copy on {}", e.Name, loc.Label);
  m.Process = "flatten";
  m.Ignore = mhl::IgnorePatterns();
  {
    store::Conn c = cat_.db().hold(ctx);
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
  // Also reached when there were rows but none had a path below the event folder and outside a
  // history folder.
  if (m.Records.empty())
    throw Error::format("{} holds no verified copies of this event", loc.Label);
  return mhl::WriteManifest(m);
}

}  // namespace quillstow::backup
