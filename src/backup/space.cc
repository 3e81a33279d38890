// Freeing drive space: the plan of what can go from a Location, and the
// removal of chosen backups' files.
#include "backup/space.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "audit/audit.h"
#include "backup/service.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "platform/platform.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

// Works out which backups of closed events on one Location can give up their files, and deletes
// the chosen ones from the drive. SpacePlan builds the candidates from the database. RemoveBackups
// builds that plan afresh, checks the request against it and passes each chosen candidate to
// removeBackup, which unlinks the files first, then tidies emptied folders, and last records the
// outcome in one transaction. Database connections are held only around the queries, not while the
// drive is being touched.
const core::ErrorId kLastCopies{"some files have no verified copy on any other location"};

void to_json(Json& j, const SpaceCandidate& c) {
  j = Json{{"backupId", c.BackupID},   {"ingestId", c.IngestID},          {"eventId", c.EventID},
           {"eventName", c.EventName}, {"eventDate", c.EventDate},        {"closedAt", c.ClosedAt},
           {"cardLabel", c.CardLabel}, {"startedAt", c.StartedAt},        {"files", c.Files},
           {"bytes", c.Bytes},         {"lastCopyFiles", c.LastCopyFiles}};
  j["otherLocations"] = c.OtherLocations.empty() ? Json::array() : Json(c.OtherLocations);
  j["suggested"] = c.Suggested;
}

void to_json(Json& j, const SpacePlan& p) {
  j = Json{{"locationId", p.LocationID}, {"locationLabel", p.LocationLabel}, {"status", p.Status}};
  j["candidates"] = p.Candidates.empty() ? Json::array() : Json(p.Candidates);
  j["suggestedBytes"] = p.SuggestedBytes;
  j["openEventBytes"] = p.OpenEventBytes;
}

void to_json(Json& j, const RemoveResult& r) {
  j = Json{{"backups", r.Backups},
           {"files", r.Files},
           {"bytes", r.Bytes},
           {"lastCopyFiles", r.LastCopyFiles}};
  j["errors"] = r.Errors.empty() ? Json::array() : Json(r.Errors);
}

namespace {

// Works on text alone and expects a clean path with no trailing slash: "/a/b" gives "/a", "/a"
// gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// True only for paths strictly inside root, not for root itself. The slash test keeps out siblings
// that share a prefix: with root "/mnt/a", "/mnt/a/x" passes, while "/mnt/abc" fails because the
// character after the prefix is "b". Both arguments must already be clean, since the comparison is
// purely textual.
bool under(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

std::string errnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

void removeEmptyDirs(const std::set<std::string>& dirs, const std::string& root,
                     fsprobe::Duration timeout) {
  const std::string top = platform::cleanPath(root);
  std::vector<std::string> order;
  for (const std::string& d : dirs)
    order.push_back(platform::cleanPath(d));
  // A child's path is longer than its parent's, so children go first. Their walk up may already
  // take the parent, whose own turn then ends at once on a failed rmdir.
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (std::string dir : order) {
    while (dir != top && under(dir, top)) {
      try {
        // The probe captures its own copy of dir, as the walk overwrites the variable afterwards.
        fsprobe::DoTimeout(dir, timeout, [dir] {
          // rmdir refuses a folder that still has entries, so no separate emptiness check is
          // needed and a file that turns up in the meantime is kept.
          if (::rmdir(dir.c_str()) != 0)
            throw Error::format("remove {}: {}", dir, errnoText(errno));
        });
      } catch (const std::exception&) {
        break;  // not empty, or the drive did not answer: leave the rest
      }
      // Reached only once dir is gone, which may have left its parent empty too.
      dir = parentOf(dir);
    }
  }
}

backup::SpacePlan Service::SpacePlan(const core::Ctx& ctx, int64_t locationID) {
  location::Location loc = locationByID(ctx, locationID);
  backup::SpacePlan plan;
  plan.LocationID = loc.ID;
  plan.LocationLabel = loc.Label;
  // An offline Location still gets a full plan, because the candidates come from the database; it
  // is RemoveBackups that refuses to go on.
  plan.Status = location::Check(loc, probeTimeout_);
  {
    store::Conn c = db_->hold(ctx);
    // Each row joined is one copy, so count(*) is the number of files and the NOT EXISTS sum
    // counts those with no verified copy on another Location. Of 3 files, 2 verified elsewhere,
    // LastCopyFiles is 1; a copy elsewhere that is merely 'copied' does not help. The inner joins
    // drop a backup with no verified or copied copy left here, so it is no candidate.
    auto rows = c.query(
        "SELECT b.id, i.id, e.id, e.name, e.event_date, coalesce(e.closed_at, ''), "
        "       i.card_label, i.started_at, count(*), coalesce(sum(f.size), 0), "
        "       sum(NOT EXISTS (SELECT 1 FROM copies o WHERE o.file_id = c.file_id "
        "                       AND o.location_id <> c.location_id AND o.status = 'verified')) "
        "FROM backups b "
        "JOIN ingests i ON i.id = b.ingest_id "
        "JOIN events e ON e.id = i.event_id "
        "JOIN copies c ON c.backup_id = b.id AND c.location_id = b.location_id "
        "JOIN files f ON f.id = c.file_id "
        "WHERE b.location_id = ?1 AND b.removed_at IS NULL AND e.status = 'closed' "
        "  AND c.status IN ('verified', 'copied') "
        "GROUP BY b.id ORDER BY b.id",
        locationID);
    while (rows.next()) {
      SpaceCandidate k;
      k.BackupID = rows.i64(0);
      k.IngestID = rows.i64(1);
      k.EventID = rows.i64(2);
      k.EventName = rows.text(3);
      k.EventDate = rows.text(4);
      k.ClosedAt = rows.text(5);
      k.CardLabel = rows.text(6);
      k.StartedAt = rows.text(7);
      k.Files = static_cast<int>(rows.i64(8));
      k.Bytes = rows.i64(9);
      k.LastCopyFiles = static_cast<int>(rows.i64(10));
      // A single file without a verified copy elsewhere is enough to withhold the suggestion; the
      // backup stays in the list and can still be chosen.
      k.Suggested = k.LastCopyFiles == 0;
      plan.Candidates.push_back(std::move(k));
    }
    plan.OpenEventBytes =
        c.queryInt(
             "SELECT coalesce(sum(f.size), 0) FROM copies c "
             "JOIN files f ON f.id = c.file_id JOIN events e ON e.id = f.event_id "
             "WHERE c.location_id = ? AND c.status IN ('verified', 'copied') "
             "AND e.status <> 'closed'",
             locationID)
            .value_or(0);
  }
  // Runs after the block above has released its connection, since otherLocations takes one of its
  // own.
  for (SpaceCandidate& k : plan.Candidates) {
    k.OtherLocations = otherLocations(ctx, k.BackupID, locationID);
    if (k.Suggested) plan.SuggestedBytes += k.Bytes;
  }
  std::stable_sort(plan.Candidates.begin(), plan.Candidates.end(),
                   [](const SpaceCandidate& a, const SpaceCandidate& b) {
                     // Suggested backups lead whatever their date; within each group the oldest
                     // event comes first, and the id settles ties.
                     if (a.Suggested != b.Suggested) return a.Suggested;
                     if (a.EventDate != b.EventDate) return a.EventDate < b.EventDate;
                     return a.BackupID < b.BackupID;
                   });
  return plan;
}

// Lists a Location as soon as it holds one of the backup's files verified, so a label here does
// not mean the whole backup is there. With 10 files and 1 of them verified on another drive, that
// drive is listed while LastCopyFiles is 9.
std::vector<std::string> Service::otherLocations(const core::Ctx& ctx, int64_t backupID,
                                                 int64_t locationID) {
  store::Conn c = db_->hold(ctx);
  auto rows = c.query(
      "SELECT DISTINCT l.label FROM copies c "
      "JOIN copies o ON o.file_id = c.file_id AND o.location_id <> c.location_id "
      "JOIN locations l ON l.id = o.location_id "
      "WHERE c.backup_id = ? AND c.location_id = ? AND c.status IN ('verified', 'copied') "
      "AND o.status = 'verified' ORDER BY l.label",
      backupID, locationID);
  std::vector<std::string> out;
  while (rows.next())
    out.push_back(rows.text(0));
  return out;
}

// Every id is checked before the first file is deleted, so one bad id or an unconfirmed last copy
// refuses the whole request with nothing removed.
RemoveResult Service::RemoveBackups(const core::Ctx& ctx, const std::string& actor,
                                    int64_t locationID, const std::vector<int64_t>& backupIDs,
                                    const std::string& reason, bool force) {
  if (backupIDs.empty()) throw Error("no backups selected");
  backup::SpacePlan plan = SpacePlan(ctx, locationID);
  if (!plan.Status.Online) {
    throw Error::format("{} is offline: {}", plan.LocationLabel, plan.Status.Reason);
  }
  // A backup named twice is removed once and counted once.
  std::vector<SpaceCandidate> chosen;
  std::set<int64_t> seen;
  int lastCopies = 0;
  for (int64_t id : backupIDs) {
    if (!seen.insert(id).second) continue;
    auto it = std::find_if(plan.Candidates.begin(), plan.Candidates.end(),
                           [&](const SpaceCandidate& k) { return k.BackupID == id; });
    if (it == plan.Candidates.end()) {
      throw Error::format(
          "B{} can't be removed from {}: not on it, already removed, or its event is not closed",
          id, plan.LocationLabel);
    }
    lastCopies += it->LastCopyFiles;
    chosen.push_back(*it);
  }
  // force lifts this check alone; the Location must still be online and each backup still a
  // candidate.
  if (lastCopies > 0 && !force) {
    throw Error::withMessage(kLastCopies,
                             fmt::format("{} ({} files); confirm to delete them anyway",
                                         kLastCopies.message(), lastCopies));
  }

  location::Location loc = locationByID(ctx, locationID);
  RemoveResult result;
  result.LastCopyFiles = lastCopies;
  bool changed = false;
  for (const SpaceCandidate& k : chosen) {
    removed r;
    try {
      // A file that can't be deleted does not throw but comes back as a line in r.errors; what
      // throws here ends the whole run.
      r = removeBackup(ctx, actor, reason, loc, k);
    } catch (...) {
      // Backups removed before this one stay removed; the page must reload.
      if (changed) notify_("data:changed", nullptr);
      throw;
    }
    // A backup counts if at least one file went or nothing failed: 3 deleted with 2 errors counts,
    // as does one with no files left to delete, but 0 deleted with 5 errors does not.
    if (r.files > 0 || r.errors.empty()) ++result.Backups;
    changed = changed || r.files > 0 || r.errors.empty();
    result.Files += r.files;
    result.Bytes += r.bytes;
    result.Errors.insert(result.Errors.end(), r.errors.begin(), r.errors.end());
  }
  notify_("data:changed", nullptr);
  return result;
}

Service::removed Service::removeBackup(const core::Ctx& ctx, const std::string& actor,
                                       const std::string& reason, const location::Location& loc,
                                       const SpaceCandidate& c) {
  std::vector<presentCopy> copies;
  {
    store::Conn conn = db_->hold(ctx);
    // Failed copies are included because they may have left a file on the drive. The plan counts
    // only verified and copied ones, so a removal can report more files than the candidate showed:
    // 10 verified and 1 failed give 10 there and up to 11 here.
    auto rows = conn.query(
        "SELECT c.file_id, c.dest_path, f.size FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE c.backup_id = ? AND c.location_id = ? "
        "AND c.status IN ('verified', 'copied', 'failed') ORDER BY c.file_id",
        c.BackupID, loc.ID);
    while (rows.next())
      copies.push_back({rows.i64(0), rows.text(1), rows.i64(2)});
  }

  // Only what lies inside the Location's folder is ever deleted, judged on
  // the clean form so that ".." cannot lead out of it.
  const std::string root = platform::cleanPath(loc.RootPath);
  removed out;
  std::vector<int64_t> gone;
  std::set<std::string> folders;
  for (const presentCopy& p : copies) {
    ctx->check();
    const std::string path = platform::cleanPath(p.DestPath);
    if (!under(path, root)) {
      out.errors.push_back(fmt::format("{}: outside the location folder, not deleted", p.DestPath));
      continue;
    }
    try {
      fsprobe::DoTimeout(path, probeTimeout_, [path] {
        // Already gone (deleted by hand) counts as removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error(errnoText(errno));
      });
    } catch (const std::exception& ex) {
      // One failure does not stop the rest; the file stays out of gone, so its copy keeps its
      // status.
      out.errors.push_back(fmt::format("{}: {}", p.DestPath, core::messageOf(ex)));
      continue;
    }
    gone.push_back(p.FileID);
    // The recorded size is added, even when the file was already missing.
    out.bytes += p.Size;
    folders.insert(parentOf(path));
  }
  removeEmptyDirs(folders, root, probeTimeout_);
  out.files = static_cast<int>(gone.size());
  // Nothing went and something failed, so the database is left as it was. With no copies and no
  // errors the code goes on, and the backup is marked removed.
  if (gone.empty() && !out.errors.empty()) return out;

  const bool complete = out.errors.empty();
  // Copy statuses, acknowledgements, the backup's own mark and the audit entry share one
  // transaction, so they are recorded together or not at all.
  withTx(ctx, [&](store::Tx& tx) {
    const std::string now = core::Now();
    store::Stmt copy = tx.prepare(
        "UPDATE copies SET status = 'removed', error = '', updated_at = ? "
        "WHERE file_id = ? AND location_id = ?");
    // Only discrepancies still open are closed; earlier acknowledgements keep their name and note.
    store::Stmt ack = tx.prepare(
        "UPDATE discrepancies SET acknowledged_by = ?, acknowledged_at = ?, note = ? "
        "WHERE file_id = ? AND location_id = ? AND acknowledged_at IS NULL");
    for (int64_t file : gone) {
      copy.exec(now, file, loc.ID);
      ack.exec(actor, now, "files removed to free space", file, loc.ID);
    }
    // After a partial removal the backup stays unmarked so that it can be chosen again. If 1 of 5
    // verified files failed, 4 copies become 'removed' and the next plan offers the backup with 1
    // file.
    if (complete) {
      tx.exec(
          "UPDATE backups SET removed_at = ?, removed_by = ?, removed_reason = ?, "
          "removed_files = ?, removed_bytes = ? WHERE id = ?",
          now, actor, reason, out.files, out.bytes, c.BackupID);
    }
    // Partial removals are logged too, with complete false and the number of errors. lastCopyFiles
    // is the plan's figure, not a recount of what was deleted.
    audit::Append(ctx, tx, actor, "backup.remove", core::entity("backup", c.BackupID),
                  Json{{"location", loc.Label},
                       {"locationId", loc.ID},
                       {"eventId", c.EventID},
                       {"event", c.EventName},
                       {"card", c.CardLabel},
                       {"files", out.files},
                       {"bytes", out.bytes},
                       {"lastCopyFiles", c.LastCopyFiles},
                       {"reason", reason},
                       {"complete", complete},
                       {"errors", out.errors.size()}});
  });
  return out;
}

}  // namespace quillstow::backup
