// Freeing drive space: the plan of what can go from a Location, and the
// removal of chosen backups' files.
#include "upkeep/upkeep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "audit/audit.h"
#include "copier/copier.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "location/confined.h"
#include "mhl/mhl.h"
#include "platform/platform.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

const core::ErrorId kLastCopies{"some files have no verified copy on any other location"};
const core::ErrorId kBelowMinimum{
    "some files would keep fewer verified copies than their event requires"};

void to_json(Json& j, const SpaceCandidate& c) {
  j = Json{{"backupId", c.BackupID},   {"ingestId", c.IngestID},          {"eventId", c.EventID},
           {"eventName", c.EventName}, {"eventDate", c.EventDate},        {"closedAt", c.ClosedAt},
           {"cardLabel", c.CardLabel}, {"startedAt", c.StartedAt},        {"files", c.Files},
           {"bytes", c.Bytes},         {"lastCopyFiles", c.LastCopyFiles}};
  j["otherLocations"] = c.OtherLocations.empty() ? Json::array() : Json(c.OtherLocations);
  j["suggested"] = c.Suggested;
  j["eventStatus"] = c.EventStatus;
  j["minCopies"] = c.MinCopies;
  j["belowMinimumFiles"] = c.BelowMinimumFiles;
  Json below = Json::array();
  for (const auto& [left, files] : c.BelowMinimum)
    below.push_back(Json{{"copiesLeft", left}, {"files", files}});
  j["belowMinimum"] = below;
}

void to_json(Json& j, const SpacePlan& p) {
  j = Json{{"locationId", p.LocationID}, {"locationLabel", p.LocationLabel}, {"status", p.Status}};
  j["candidates"] = p.Candidates.empty() ? Json::array() : Json(p.Candidates);
  j["suggestedBytes"] = p.SuggestedBytes;
  j["openEventBytes"] = p.OpenEventBytes;
  j["writing"] = p.Writing;
}

void to_json(Json& j, const RemoveResult& r) {
  j = Json{{"backups", r.Backups},
           {"files", r.Files},
           {"bytes", r.Bytes},
           {"lastCopyFiles", r.LastCopyFiles},
           {"belowMinimumFiles", r.BelowMinimumFiles}};
  j["errors"] = r.Errors.empty() ? Json::array() : Json(r.Errors);
}

namespace {

// path (clean, under root) relative to root.
std::string relativeTo(const std::string& path, const std::string& root) {
  return path.substr(root.size() + 1);
}

// The names in a folder; none when it is not there.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    throw Error::format("cannot list {}: {}", dir, std::strerror(errno));
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Deletes the history of the card folder at rel when it is all the folder
// holds; true when it did. The files go through the same confined removal
// as the copies: a link planted in the history is left, and stops it.
bool removeLoneHistory(const std::string& real, const std::string& rel, const std::string& folder) {
  if (namesIn(folder) != std::vector<std::string>{mhl::kFolder}) return false;
  const std::string history = rel + "/" + mhl::kFolder;
  for (const std::string& name : namesIn(folder + "/" + mhl::kFolder)) {
    location::Reached r = location::RemoveFile(real, history + "/" + name);
    if (r.reach == location::Reach::Link) {
      throw Error(location::LinkRefusal(folder + "/" + mhl::kFolder + "/" + name, r));
    }
  }
  location::RemoveDir(real, history);
  return true;
}

// Once the copies' emptied folders are tidied: the nearest folder still
// there above each (their card folder, when it held nothing else) that
// holds nothing but a hash list history loses the history, which would
// speak for copies that are gone, and is tidied in turn. The error lines.
std::vector<std::string> removeLoneHistories(const std::set<std::string>& folders,
                                             const std::string& root, const std::string& real,
                                             fsprobe::Duration timeout) {
  std::vector<std::string> errors;
  std::set<std::string> emptied;
  for (const std::string& f : folders) {
    try {
      std::string gone = fsprobe::DoTimeout(f, timeout, [f, root, real]() -> std::string {
        std::string p = f;
        struct stat st {};
        while (platform::strictlyBelow(p, root) && ::lstat(p.c_str(), &st) != 0)
          p = platform::parentOfClean(p);
        if (!platform::strictlyBelow(p, root) || !S_ISDIR(st.st_mode)) return "";
        return removeLoneHistory(real, relativeTo(p, root), p) ? p : "";
      });
      if (!gone.empty()) emptied.insert(gone);
    } catch (const std::exception& ex) {
      errors.push_back(fmt::format("{}: {}", f, core::messageOf(ex)));
    }
  }
  for (std::string& line : removeEmptyDirs(emptied, root, timeout))
    errors.push_back(std::move(line));
  return errors;
}

std::string realRootOf(const std::string& root, fsprobe::Duration timeout) {
  return fsprobe::DoTimeout(root, timeout, [root] { return location::RealRoot(root); });
}

}  // namespace

backup::SpacePlan Upkeep::SpacePlan(const core::Ctx& ctx, int64_t locationID) {
  return spacePlan(ctx, locationID, nullptr);
}

namespace {

// Per copy of this Location (verified or copied) of backup ?1: how many
// verified copies its file has on other Locations.
const char* const kOthersOfCopies =
    "SELECT c.backup_id AS backup_id, c.file_id AS file_id, "
    "       (SELECT count(*) FROM copies o WHERE o.file_id = c.file_id "
    "        AND o.location_id <> c.location_id AND o.status = 'verified') AS others "
    "FROM copies c WHERE c.location_id = ?1 AND c.status IN ('verified', 'copied')";

std::string heldBackRefusal(int64_t backupID, const std::string& label, bool writing,
                            int minCopies) {
  if (writing) {
    return fmt::format(
        "B{} can't be removed from {} while a backup writes to it; try again when it has "
        "finished",
        backupID, label);
  }
  return fmt::format(
      "B{} can't be removed from {}: its event is not closed and its files would keep fewer "
      "than {}",
      backupID, label, counted(minCopies, "verified copy", "verified copies"));
}

}  // namespace

backup::SpacePlan Upkeep::spacePlan(const core::Ctx& ctx, int64_t locationID,
                                    std::map<int64_t, std::string>* refused) {
  location::Location loc = cat_.locationByID(ctx, locationID);
  backup::SpacePlan plan;
  plan.LocationID = loc.ID;
  plan.LocationLabel = loc.Label;
  plan.Status = location::Check(loc, opts_.probeTimeout);
  plan.Writing = runs_.writingTo(locationID);
  int64_t offeredOpenBytes = 0;
  {
    store::Conn c = cat_.db().hold(ctx);
    auto rows = c.query(
        std::string("SELECT b.id, i.id, e.id, e.name, e.event_date, coalesce(e.closed_at, ''), "
                    "       i.card_label, i.started_at, count(*), coalesce(sum(f.size), 0), "
                    "       sum(x.others = 0), sum(x.others < e.min_copies), e.status, "
                    "       e.min_copies "
                    "FROM backups b "
                    "JOIN ingests i ON i.id = b.ingest_id "
                    "JOIN events e ON e.id = i.event_id "
                    "JOIN (") +
            kOthersOfCopies +
            ") x ON x.backup_id = b.id "
            "JOIN files f ON f.id = x.file_id "
            "WHERE b.location_id = ?1 AND b.removed_at IS NULL "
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
      k.BelowMinimumFiles = static_cast<int>(rows.i64(11));
      k.EventStatus = rows.text(12);
      k.MinCopies = static_cast<int>(rows.i64(13));
      // Only what keeps every file at its event's minimum is proposed.
      k.Suggested = k.BelowMinimumFiles == 0;
      if (k.EventStatus != "closed") {
        // An event still taking cards keeps its minimum, and a drive being
        // written to keeps what it holds of such events.
        if (k.BelowMinimumFiles > 0 || plan.Writing) {
          if (refused) {
            (*refused)[k.BackupID] =
                heldBackRefusal(k.BackupID, loc.Label, plan.Writing, k.MinCopies);
          }
          continue;
        }
        offeredOpenBytes += k.Bytes;
      }
      plan.Candidates.push_back(std::move(k));
    }
    const std::string spread = std::string("SELECT others, count(*) FROM (") + kOthersOfCopies +
                               " AND c.backup_id = ?2) WHERE others < ?3 "
                               "GROUP BY others ORDER BY others";
    for (SpaceCandidate& k : plan.Candidates) {
      if (k.BelowMinimumFiles == 0) continue;
      auto r = c.query(spread, locationID, k.BackupID, k.MinCopies);
      while (r.next())
        k.BelowMinimum.emplace_back(static_cast<int>(r.i64(0)), static_cast<int>(r.i64(1)));
    }
    plan.OpenEventBytes =
        c.queryInt(
             "SELECT coalesce(sum(f.size), 0) FROM copies c "
             "JOIN files f ON f.id = c.file_id JOIN events e ON e.id = f.event_id "
             "WHERE c.location_id = ? AND c.status IN ('verified', 'copied') "
             "AND e.status <> 'closed'",
             locationID)
            .value_or(0) -
        offeredOpenBytes;
  }
  for (SpaceCandidate& k : plan.Candidates) {
    k.OtherLocations = otherLocations(ctx, k.BackupID, locationID);
    if (k.Suggested) plan.SuggestedBytes += k.Bytes;
  }
  std::stable_sort(plan.Candidates.begin(), plan.Candidates.end(),
                   [](const SpaceCandidate& a, const SpaceCandidate& b) {
                     if (a.Suggested != b.Suggested) return a.Suggested;
                     if (a.EventDate != b.EventDate) return a.EventDate < b.EventDate;
                     return a.BackupID < b.BackupID;
                   });
  return plan;
}

std::vector<std::string> Upkeep::otherLocations(const core::Ctx& ctx, int64_t backupID,
                                                int64_t locationID) {
  store::Conn c = cat_.db().hold(ctx);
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

RemoveResult Upkeep::RemoveBackups(const core::Ctx& ctx, const std::string& actor,
                                   int64_t locationID, const std::vector<int64_t>& backupIDs,
                                   const std::string& reason, bool force, bool belowMinimum) {
  if (backupIDs.empty()) throw Error("no backups selected");
  std::map<int64_t, std::string> heldBack;
  backup::SpacePlan plan = spacePlan(ctx, locationID, &heldBack);
  if (!plan.Status.Online) {
    throw Error::format("{} is offline: {}", plan.LocationLabel, plan.Status.Reason);
  }
  // A backup named twice is removed once and counted once.
  std::vector<SpaceCandidate> chosen;
  std::set<int64_t> seen;
  int lastCopies = 0;
  int belowCopies = 0;
  for (int64_t id : backupIDs) {
    if (!seen.insert(id).second) continue;
    auto it = std::find_if(plan.Candidates.begin(), plan.Candidates.end(),
                           [&](const SpaceCandidate& k) { return k.BackupID == id; });
    if (it == plan.Candidates.end()) {
      if (auto held = heldBack.find(id); held != heldBack.end()) throw Error(held->second);
      throw Error::format(
          "B{} can't be removed from {}: not on it, already removed, or its event is not closed",
          id, plan.LocationLabel);
    }
    lastCopies += it->LastCopyFiles;
    belowCopies += it->BelowMinimumFiles;
    chosen.push_back(*it);
  }
  if (lastCopies > 0 && !force) {
    throw Error::withMessage(kLastCopies,
                             fmt::format("{} ({} files); confirm to delete them anyway",
                                         kLastCopies.message(), lastCopies));
  }
  if (belowCopies > 0 && !belowMinimum) {
    throw Error::withMessage(kBelowMinimum,
                             fmt::format("{} ({} files); confirm to delete them anyway",
                                         kBelowMinimum.message(), belowCopies));
  }

  location::Location loc = cat_.locationByID(ctx, locationID);
  RemoveResult result;
  result.LastCopyFiles = lastCopies;
  result.BelowMinimumFiles = belowCopies;
  bool changed = false;
  std::set<int64_t> events;  // of the backups taken on
  for (const SpaceCandidate& k : chosen) {
    removed r;
    try {
      r = removeBackup(ctx, actor, reason, loc, k, force, belowMinimum);
    } catch (...) {
      // Backups removed before this one stay removed; the page must reload.
      if (changed) {
        anchors_.AnchorAudit();
        told(locationID, events);
      }
      throw;
    }
    events.insert(k.EventID);
    if (r.marked > 0 || r.errors.empty()) ++result.Backups;
    changed = changed || r.marked > 0 || r.errors.empty();
    result.Files += r.files;
    result.Bytes += r.bytes;
    result.Errors.insert(result.Errors.end(), r.errors.begin(), r.errors.end());
  }
  anchors_.AnchorAudit();
  told(locationID, events);
  return result;
}

namespace {

// What became of one copy that a removal took on.
enum class fate {
  removed,  // deleted, or already gone
  refused,  // a link stands on its way: it is no copy on this drive
  kept,     // still there, untouched: back to its former status
  unsure,   // the drive did not say: stays "removing"
};

struct target {
  int64_t fileID = 0;
  std::string destPath;  // as recorded
  std::string path;      // clean form
  int64_t size = 0;
  std::string status;  // before the removal
  std::string before;  // the copy's error text before the removal
  std::string destRel;
  bool marked = false;
  fate outcome = fate::kept;
  bool deleted = false;  // it was there and was deleted
  std::string error;     // the copy's error text for refused
};

// The error text a copy keeps when a link stood in the way of its removal.
std::string linkError(const location::Reached& r) {
  return r.outside ? "not removed: leads outside the drive location through a link"
                   : "not removed: leads through a link on the drive";
}

const char* const kRemovedNote = "files removed to free space";

// The backup's copies that a removal takes on; those outside the Location's
// folder (root, clean) go to out's errors.
std::vector<target> removalTargets(store::DB& db, const core::Ctx& ctx, const std::string& root,
                                   int64_t locationID, int64_t backupID, Upkeep::removed& out) {
  std::vector<target> targets;
  store::Conn conn = db.hold(ctx);
  auto rows = conn.query(
      "SELECT c.file_id, c.dest_path, f.size, c.status, c.error, f.dest_rel FROM copies c "
      "JOIN files f ON f.id = c.file_id "
      "WHERE c.backup_id = ? AND c.location_id = ? "
      "AND c.status IN ('verified', 'copied', 'failed', 'pending') ORDER BY c.file_id",
      backupID, locationID);
  while (rows.next()) {
    target t;
    t.fileID = rows.i64(0);
    t.destPath = rows.text(1);
    t.path = platform::cleanPath(t.destPath);
    t.size = rows.i64(2);
    t.status = rows.text(3);
    t.before = rows.text(4);
    t.destRel = rows.text(5);
    if (!platform::strictlyBelow(t.path, root)) {
      out.errors.push_back(fmt::format("{}: outside the location folder, not deleted", t.destPath));
      continue;
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

// A removal's claim of its Location, given back when it goes.
class removalClaim {
 public:
  // Refuses the removal while an interrupted one is being settled there
  // (that could take a copy of this one for interrupted too, and count
  // again a file being deleted here), while a repair writes there, and
  // while a backup writes there and the event is not closed.
  removalClaim(Runs& runs, const location::Location& loc, const SpaceCandidate& c)
      : runs_(runs), id_(loc.ID) {
    runs_.withActivity([&](Activity& a) {
      if (a.settling.contains(loc.ID)) {
        throw Error::format(
            "{}: an interrupted removal is being finished on it; try again in a moment", loc.Label);
      }
      if (auto job = a.locationJobs.find(loc.ID);
          job != a.locationJobs.end() && job->second->kind == "repair") {
        throw Error::format("{} is being repaired; free space when the repair has finished",
                            loc.Label);
      }
      if (c.EventStatus != "closed") {
        for (const auto& [id, ri] : a.running) {
          if (std::find(ri->locationIDs.begin(), ri->locationIDs.end(), loc.ID) !=
              ri->locationIDs.end()) {
            throw Error(heldBackRefusal(c.BackupID, loc.Label, true, c.MinCopies));
          }
        }
      }
      ++a.removals[loc.ID];
    });
  }
  ~removalClaim() {
    runs_.withActivity([&](Activity& a) {
      if (--a.removals[id_] == 0) a.removals.erase(id_);
    });
  }
  removalClaim(const removalClaim&) = delete;
  removalClaim& operator=(const removalClaim&) = delete;

 private:
  Runs& runs_;
  int64_t id_;
};

// Judges the removal again, with the other drives' removals that began
// since the plan (their copies are "removing" and count as gone), and
// marks its copies "removing" before the first one is deleted, so a
// removal cut short never leaves copies counted that may be gone. Marked,
// they no longer count as verified anywhere: a removal of the same files
// from another drive running meanwhile sees them as last copies. Returns
// the files left below their event's minimum.
int markRemoving(Catalog& cat, const core::Ctx& ctx, const std::string& actor,
                 const std::string& reason, const location::Location& loc, const SpaceCandidate& c,
                 std::vector<target>& targets, bool force, bool belowMinimum) {
  return cat.withTx(ctx, [&](store::Tx& tx) {
    int lastNow = static_cast<int>(
        tx.queryInt("SELECT count(*) FROM copies c WHERE c.backup_id = ?1 AND c.location_id = ?2 "
                    "AND c.status IN ('verified', 'copied') AND NOT EXISTS (SELECT 1 FROM copies o "
                    "WHERE o.file_id = c.file_id AND o.location_id <> c.location_id "
                    "AND o.status = 'verified')",
                    c.BackupID, loc.ID)
            .value_or(0));
    if (lastNow > c.LastCopyFiles && !force) {
      throw Error::withMessage(kLastCopies,
                               fmt::format("{} ({} files); confirm to delete them anyway",
                                           kLastCopies.message(), lastNow));
    }
    auto judged = tx.query(
        std::string("SELECT coalesce(sum(x.others < e.min_copies), 0), e.status, e.min_copies "
                    "FROM (") +
            kOthersOfCopies +
            " AND c.backup_id = ?2) x JOIN files f ON f.id = x.file_id "
            "JOIN events e ON e.id = f.event_id GROUP BY e.id",
        loc.ID, c.BackupID);
    int belowNow = 0;
    while (judged.next()) {
      int n = static_cast<int>(judged.i64(0));
      if (n > 0 && judged.text(1) != "closed") {
        throw Error(heldBackRefusal(c.BackupID, loc.Label, false, static_cast<int>(judged.i64(2))));
      }
      belowNow += n;
    }
    if (belowNow > 0 && !belowMinimum) {
      throw Error::withMessage(kBelowMinimum,
                               fmt::format("{} ({} files); confirm to delete them anyway",
                                           kBelowMinimum.message(), belowNow));
    }
    const std::string now = core::Now();
    // A copy that was not verified says so from here on: removed, it must
    // not make its file count as freed; one that never held its file on
    // the drive (failed or pending) must not count as removed either.
    store::Stmt mark = tx.prepare(
        "UPDATE copies SET status = 'removing', updated_at = ?1, "
        "error = CASE ?4 WHEN 'verified' THEN '' WHEN 'copied' THEN ?5 ELSE ?6 END "
        "WHERE file_id = ?2 AND location_id = ?3 AND status = ?4 AND backup_id = ?7");
    int marked = 0;
    for (target& t : targets) {
      // Still this backup's: a pending copy that a later run queued again
      // is that run's to write.
      t.marked = mark.exec(now, t.fileID, loc.ID, t.status, kRemovedUnverified, kRemovedNeverThere,
                           c.BackupID) > 0;
      marked += t.marked ? 1 : 0;
    }
    audit::Append(ctx, tx, actor, "backup.remove_start", core::entity("backup", c.BackupID),
                  Json{{"location", loc.Label},
                       {"locationId", loc.ID},
                       {"eventId", c.EventID},
                       {"event", c.EventName},
                       {"card", c.CardLabel},
                       {"files", marked},
                       {"lastCopyFiles", lastNow},
                       {"belowMinimumFiles", belowNow},
                       {"force", force},
                       {"belowMinimum", belowMinimum && belowNow > 0},
                       {"reason", reason}});
    return belowNow;
  });
}

// Deletes one marked copy through the real root (real) without following a
// link, and settles its fate; an error line goes to out.
void deleteTarget(target& t, const std::string& root, const std::string& real,
                  const UpkeepOptions& opts, Upkeep::removed& out) {
  const std::string rel = relativeTo(t.path, root);
  try {
    location::Reached r = fsprobe::DoTimeout(
        t.path, opts.probeTimeout, [real, rel] { return location::RemoveFile(real, rel); });
    if (r.reach == location::Reach::Link) {
      t.outcome = fate::refused;
      t.error = linkError(r);
      out.errors.push_back(location::LinkRefusal(t.destPath, r));
      return;
    }
    // Already gone (deleted by hand) counts as removed, but it freed
    // nothing here.
    t.outcome = fate::removed;
    t.deleted = r.reach == location::Reach::Found;
    if (opts.removedHook) opts.removedHook(t.destPath);
  } catch (const std::exception& ex) {
    out.errors.push_back(fmt::format("{}: {}", t.destPath, core::messageOf(ex)));
    // A drive that did not answer may yet have deleted it; otherwise look
    // again, so that only a copy seen in place gets its status back.
    t.outcome = fate::unsure;
    if (!core::is(ex, fsprobe::kDriveNotResponding)) {
      try {
        location::Reached again = fsprobe::DoTimeout(
            t.path, opts.probeTimeout, [real, rel] { return location::Examine(real, rel); });
        if (again.reach == location::Reach::Found) t.outcome = fate::kept;
        if (again.reach == location::Reach::Gone) {
          t.outcome = fate::removed;
          t.deleted = true;  // there when the deletion was tried
          out.errors.pop_back();
        }
      } catch (const std::exception&) {
      }
    }
  }
}

// Deletes the marked copies and counts what that freed; false when ctx
// ended before all were tried (the rest is untouched: back to what it was).
bool deleteTargets(const core::Ctx& ctx, const std::string& root, const std::string& real,
                   const UpkeepOptions& opts, std::vector<target>& targets, Upkeep::removed& out,
                   std::set<std::string>& folders) {
  for (target& t : targets) {
    if (!t.marked) continue;
    if (ctx->done()) return false;
    deleteTarget(t, root, real, opts, out);
    if (t.outcome != fate::removed) continue;
    ++out.marked;
    folders.insert(platform::parentOfClean(t.path));
    // What the removal freed: copies that were on the drive and held the
    // file. A failed or pending copy never held it (often it was never
    // written).
    if (t.deleted && (t.status == "verified" || t.status == "copied")) {
      out.bytes += t.size;
      ++out.files;
    }
  }
  return true;
}

// Records what became of each marked copy, the backup removed when the
// removal was complete, and its audit entry.
void recordRemoval(Catalog& cat, const core::Ctx& record, const std::string& actor,
                   const std::string& reason, const location::Location& loc,
                   const SpaceCandidate& c, const std::vector<target>& targets,
                   const Upkeep::removed& out, bool complete, int below, bool belowMinimum) {
  cat.withTx(record, [&](store::Tx& tx) {
    const std::string now = core::Now();
    store::Stmt gone = tx.prepare(
        "UPDATE copies SET status = 'removed', updated_at = ? "
        "WHERE file_id = ? AND location_id = ? AND status = 'removing'");
    store::Stmt failed = tx.prepare(
        "UPDATE copies SET status = 'failed', error = ?, updated_at = ? "
        "WHERE file_id = ? AND location_id = ? AND status = 'removing'");
    store::Stmt back = tx.prepare(
        "UPDATE copies SET status = ?, error = ?, updated_at = ? "
        "WHERE file_id = ? AND location_id = ? AND status = 'removing'");
    store::Stmt ack = tx.prepare(
        "UPDATE discrepancies SET acknowledged_by = ?, acknowledged_at = ?, note = ? "
        "WHERE file_id = ? AND location_id = ? AND acknowledged_at IS NULL");
    for (const target& t : targets) {
      if (!t.marked) continue;
      switch (t.outcome) {
        case fate::removed:
          gone.exec(now, t.fileID, loc.ID);
          ack.exec(actor, now, kRemovedNote, t.fileID, loc.ID);
          break;
        case fate::refused:
          failed.exec(t.error, now, t.fileID, loc.ID);
          break;
        case fate::kept:
          back.exec(t.status, t.before, now, t.fileID, loc.ID);
          break;
        case fate::unsure:
          break;
      }
    }
    if (complete) {
      tx.exec(
          "UPDATE backups SET removed_at = ?, removed_by = ?, removed_reason = ?, "
          "removed_files = ?, removed_bytes = ? WHERE id = ?",
          now, actor, reason, out.files, out.bytes, c.BackupID);
    }
    audit::Append(record, tx, actor, "backup.remove", core::entity("backup", c.BackupID),
                  Json{{"location", loc.Label},
                       {"locationId", loc.ID},
                       {"eventId", c.EventID},
                       {"event", c.EventName},
                       {"card", c.CardLabel},
                       {"files", out.files},
                       {"bytes", out.bytes},
                       {"lastCopyFiles", c.LastCopyFiles},
                       {"belowMinimumFiles", below},
                       {"belowMinimum", belowMinimum && below > 0},
                       {"reason", reason},
                       {"complete", complete},
                       {"errors", out.errors.size()}});
  });
}

}  // namespace

Upkeep::removed Upkeep::removeBackup(const core::Ctx& ctx, const std::string& actor,
                                     const std::string& reason, const location::Location& loc,
                                     const SpaceCandidate& c, bool force, bool belowMinimum) {
  // Only what lies inside the Location's folder is ever deleted, judged on
  // the clean form so that ".." cannot lead out of it.
  const std::string root = platform::cleanPath(loc.RootPath);
  removed out;
  std::vector<target> targets = removalTargets(cat_.db(), ctx, root, loc.ID, c.BackupID, out);
  if (targets.empty()) return out;
  removalClaim claim(runs_, loc, c);
  // Resolved once: every deletion below walks down from the real root
  // without following a link.
  const std::string real = realRootOf(root, opts_.probeTimeout);
  int below = markRemoving(cat_, ctx, actor, reason, loc, c, targets, force, belowMinimum);

  std::set<std::string> folders;
  bool stopped = !deleteTargets(ctx, root, real, opts_, targets, out, folders);
  const bool complete = out.errors.empty() && !stopped;
  for (std::string& line : removeEmptyDirs(folders, root, opts_.probeTimeout))
    out.errors.push_back(std::move(line));
  for (std::string& line : removeLoneHistories(folders, root, real, opts_.probeTimeout))
    out.errors.push_back(std::move(line));

  // Recorded also when the caller gave up meanwhile: these files are gone.
  core::Ctx record = ctx->done() ? core::Context::background() : ctx;
  recordRemoval(cat_, record, actor, reason, loc, c, targets, out, complete, below, belowMinimum);
  if (stopped) ctx->check();
  return out;
}

// ---- Interrupted removals ----

namespace {

struct leftCopy {
  int64_t fileID = 0;
  int64_t eventID = 0;
  std::string destPath;
  std::string path;  // clean form
  int64_t size = 0;
  std::string want;    // the file's hash, else the one the copy was verified with
  int others = 0;      // verified copies of the file on other Locations
  int minCopies = 1;   // its event's minimum
  std::string status;  // what it becomes; empty: stays "removing"
  std::string hash;    // for "verified"
  std::string error;   // for "failed"
  bool deleted = false;
};

// A removal of one backup as its start entry recorded it.
struct removalStart {
  std::string actor = "system";
  std::string reason;
  bool confirmed = false;  // deleting last copies was confirmed
  // Leaving files below their event's minimum was confirmed (or the
  // removal began before that was asked).
  bool confirmedBelow = false;
};

// The copies an interrupted removal left "removing" on the Location, by
// backup (0: none).
std::map<int64_t, std::vector<leftCopy>> leftRemoving(store::DB& db, const core::Ctx& ctx,
                                                      int64_t locationID) {
  std::map<int64_t, std::vector<leftCopy>> byBackup;
  store::Conn c = db.hold(ctx);
  auto rows = c.query(
      "SELECT coalesce(c.backup_id, 0), c.file_id, c.dest_path, f.size, "
      "       CASE WHEN f.hash <> '' THEN f.hash ELSE c.verified_hash END, "
      "       (SELECT count(*) FROM copies o WHERE o.file_id = c.file_id "
      "        AND o.location_id <> c.location_id AND o.status = 'verified'), "
      "       (SELECT min_copies FROM events WHERE id = f.event_id), f.event_id "
      "FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE c.location_id = ? AND c.status = 'removing' ORDER BY c.backup_id, c.file_id",
      locationID);
  while (rows.next()) {
    leftCopy l;
    l.fileID = rows.i64(1);
    l.destPath = rows.text(2);
    l.path = platform::cleanPath(l.destPath);
    l.size = rows.i64(3);
    l.want = rows.text(4);
    l.others = static_cast<int>(rows.i64(5));
    l.minCopies = static_cast<int>(rows.i64(6));
    l.eventID = rows.i64(7);
    byBackup[rows.i64(0)].push_back(std::move(l));
  }
  return byBackup;
}

// Each backup's removal as its latest start entry recorded it.
std::map<int64_t, removalStart> removalStarts(
    store::DB& db, const core::Ctx& ctx, const std::map<int64_t, std::vector<leftCopy>>& byBackup) {
  std::map<int64_t, removalStart> starts;
  store::Conn c = db.hold(ctx);
  for (const auto& [backupID, copies] : byBackup) {
    auto rows = c.query(
        "SELECT actor, payload FROM audit_log WHERE action = 'backup.remove_start' "
        "AND entity = ? ORDER BY seq DESC LIMIT 1",
        core::entity("backup", backupID));
    removalStart s;
    if (rows.next()) {
      s.actor = rows.text(0);
      Json p = Json::parse(rows.text(1), nullptr, false);
      if (p.is_object()) {
        s.reason = p.value("reason", "");
        s.confirmed = p.value("force", false) && p.value("lastCopyFiles", 0) > 0;
        s.confirmedBelow = !p.contains("belowMinimum") || p.value("belowMinimum", false);
      }
    }
    starts[backupID] = s;
  }
  return starts;
}

// One probe of a copy under timeout; nothing (logged) when the drive did
// not say.
template <typename F>
auto probeCopy(const leftCopy& l, fsprobe::Duration timeout, F fn)
    -> std::optional<decltype(fn())> {
  try {
    return fsprobe::DoTimeout(l.path, timeout, std::move(fn));
  } catch (const std::exception& ex) {
    core::logf("removal repair: {}: {}", l.destPath, core::messageOf(ex));
    return std::nullopt;
  }
}

// Settles the copy when the walk to it found it gone, or a link on the way;
// true when it did.
bool settledByReach(leftCopy& l, const location::Reached& r) {
  if (r.reach == location::Reach::Gone) {
    l.status = "removed";
    return true;
  }
  if (r.reach == location::Reach::Link) {
    l.status = "failed";
    l.error = linkError(r);
    return true;
  }
  return false;
}

// A copy kept because it may now be the last one anywhere counts again
// only once its content is proved: read back under the long time-out, so a
// drive that stops answering leaves it "removing" instead of holding the
// repair (and quitting) for ever.
void proveKept(leftCopy& l, const std::string& real, const std::string& rel,
               const UpkeepOptions& opts) {
  if (l.want.empty()) {
    l.status = "failed";
    l.error = "removal check: no source hash recorded";
    return;
  }
  struct reread {
    location::Reached r;
    std::string hash;
  };
  auto got = probeCopy(l, opts.scanTimeout, [real, rel, dest = l.destPath] {
    reread out;
    location::Fd fd;
    out.r = location::OpenFile(real, rel, fd);
    if (out.r.reach == location::Reach::Found) out.hash = copier::HashOpenFile(fd.get(), dest);
    return out;
  });
  if (!got || settledByReach(l, got->r)) return;
  l.hash = got->hash;
  if (l.hash == l.want) {
    l.status = "verified";
  } else {
    l.status = "failed";
    l.error = fmt::format("removal check: {}: {}", copier::ErrHashMismatch.message(), l.destPath);
  }
}

// Settles one copy; leaves its status empty when the drive could not say.
void settleCopy(leftCopy& l, const removalStart& start, const std::string& root,
                const std::string& real, const UpkeepOptions& opts) {
  if (!platform::strictlyBelow(l.path, root)) {
    l.status = "failed";
    l.error = "outside the location folder, not deleted";
    return;
  }
  const std::string rel = relativeTo(l.path, root);
  auto seen = probeCopy(l, opts.probeTimeout, [real, rel] { return location::Examine(real, rel); });
  if (!seen || settledByReach(l, *seen)) return;
  // Still there. Its removal was agreed to when its file kept its event's
  // minimum elsewhere, or kept a copy elsewhere and the user confirmed
  // going below the minimum, or the user confirmed deleting last copies;
  // finishing it deletes nothing the user did not agree to lose.
  if (l.others >= l.minCopies || (l.others > 0 && start.confirmedBelow) || start.confirmed) {
    auto gone =
        probeCopy(l, opts.probeTimeout, [real, rel] { return location::RemoveFile(real, rel); });
    if (!gone || settledByReach(l, *gone)) return;
    l.status = "removed";
    l.deleted = true;  // it was there
    return;
  }
  proveKept(l, real, rel, opts);
}

// Marks the backup removed once nothing of it is left on the drive; true
// when it did.
bool completeRemoval(store::Tx& tx, const std::string& now, const removalStart& start,
                     int64_t backupID, int64_t locationID) {
  if (backupID <= 0) return false;
  int64_t left = tx.queryInt(
                       "SELECT count(*) FROM copies WHERE backup_id = ? AND location_id = ? "
                       "AND status IN ('verified', 'copied', 'failed', 'removing')",
                       backupID, locationID)
                     .value_or(0);
  if (left != 0) return false;
  return tx.exec(
             "UPDATE backups SET removed_at = ?1, removed_by = ?2, "
             "removed_reason = ?3, "
             "removed_files = (SELECT count(*) FROM copies WHERE backup_id = ?4 "
             "  AND location_id = ?5 AND status = 'removed' AND error NOT IN (?6, ?7)), "
             "removed_bytes = (SELECT coalesce(sum(f.size), 0) FROM copies c "
             "  JOIN files f ON f.id = c.file_id WHERE c.backup_id = ?4 "
             "  AND c.location_id = ?5 AND c.status = 'removed' "
             "  AND c.error NOT IN (?6, ?7)) "
             "WHERE id = ?4 AND removed_at IS NULL",
             now, start.actor, start.reason, backupID, locationID, kRemovedUnverified,
             kRemovedNeverThere) > 0;
}

// Records one batch of settled copies [from, to) of a backup; true when it
// changed anything. The folders of the copies now removed are added.
bool recordSettled(Catalog& cat, const core::Ctx& record, const location::Location& loc,
                   int64_t backupID, const removalStart& start, const std::vector<leftCopy>& copies,
                   size_t from, size_t to, Upkeep::removalRepair& part,
                   std::set<std::string>& folders, std::set<int64_t>& events) {
  return cat.withTx(record, [&](store::Tx& tx) {
    const std::string now = core::Now();
    // A removed copy keeps the note of whether it was verified.
    store::Stmt set = tx.prepare(
        "UPDATE copies SET status = ?1, verified_hash = CASE WHEN ?2 <> '' THEN ?2 "
        "ELSE verified_hash END, error = CASE WHEN ?1 = 'removed' THEN error ELSE ?3 END, "
        "updated_at = ?4 WHERE file_id = ?5 AND location_id = ?6 AND status = 'removing'");
    store::Stmt ack = tx.prepare(
        "UPDATE discrepancies SET acknowledged_by = 'system', acknowledged_at = ?, note = ? "
        "WHERE file_id = ? AND location_id = ? AND acknowledged_at IS NULL");
    std::set<int64_t> touched;
    for (size_t i = from; i < to; ++i) {
      const leftCopy& l = copies[i];
      if (l.status.empty()) {
        ++part.left;
        continue;
      }
      if (set.exec(l.status, l.hash, l.error, now, l.fileID, loc.ID) == 0) continue;
      touched.insert(l.eventID);
      if (l.status == "removed") {
        ack.exec(now, kRemovedNote, l.fileID, loc.ID);
        folders.insert(platform::parentOfClean(l.path));
        ++(l.deleted ? part.deleted : part.gone);
      } else if (l.status == "verified") {
        ++part.restored;
      } else {
        ++part.failed;
      }
    }
    bool complete = completeRemoval(tx, now, start, backupID, loc.ID);
    if (part.gone + part.deleted + part.restored + part.failed == 0 && !complete) return false;
    audit::Append(
        record, tx, "system", "backup.remove_repaired",
        backupID > 0 ? core::entity("backup", backupID) : core::entity("location", loc.ID),
        Json{{"location", loc.Label},
             {"locationId", loc.ID},
             {"gone", part.gone},
             {"deleted", part.deleted},
             {"restored", part.restored},
             {"failed", part.failed},
             {"left", part.left},
             {"complete", complete}});
    events.insert(touched.begin(), touched.end());
    return true;
  });
}

// The claim of a Location's settling, given back when it goes.
class settlingClaim {
 public:
  // A removal under way settles its own copies, and another task may be at
  // this Location already: either way the claim is not had.
  settlingClaim(Runs& runs, int64_t id) : runs_(runs), id_(id) {
    had_ = runs_.withActivity(
        [&](Activity& a) { return !a.removals.contains(id) && a.settling.insert(id).second; });
  }
  ~settlingClaim() {
    if (had_) runs_.withActivity([&](Activity& a) { a.settling.erase(id_); });
  }
  settlingClaim(const settlingClaim&) = delete;
  settlingClaim& operator=(const settlingClaim&) = delete;
  bool had() const { return had_; }

 private:
  Runs& runs_;
  int64_t id_;
  bool had_ = false;
};

}  // namespace

Upkeep::removalRepair Upkeep::settleRemovals(const core::Ctx& ctx, const location::Location& loc) {
  removalRepair sum;
  settlingClaim claim(runs_, loc.ID);
  if (!claim.had()) return sum;

  std::map<int64_t, std::vector<leftCopy>> byBackup = leftRemoving(cat_.db(), ctx, loc.ID);
  if (byBackup.empty()) return sum;
  const std::string root = platform::cleanPath(loc.RootPath);
  const std::string real = realRootOf(root, opts_.probeTimeout);
  std::map<int64_t, removalStart> starts = removalStarts(cat_.db(), ctx, byBackup);

  constexpr size_t kBatch = 500;
  bool changed = false;
  std::set<std::string> folders;  // of the copies now removed, to tidy
  std::set<int64_t> events;       // whose copies changed
  for (auto& [backupID, copies] : byBackup) {
    const removalStart& start = starts[backupID];
    for (size_t from = 0; from < copies.size(); from += kBatch) {
      if (ctx->done()) break;
      size_t to = std::min(copies.size(), from + kBatch);
      removalRepair part;
      for (size_t i = from; i < to; ++i) {
        if (ctx->done()) break;
        settleCopy(copies[i], start, root, real, opts_);
      }
      // What was done is recorded also when the caller gave up meanwhile.
      core::Ctx record = ctx->done() ? core::Context::background() : ctx;
      if (recordSettled(cat_, record, loc, backupID, start, copies, from, to, part, folders,
                        events)) {
        changed = true;
      }
      sum.gone += part.gone;
      sum.deleted += part.deleted;
      sum.restored += part.restored;
      sum.failed += part.failed;
      sum.left += part.left;
    }
  }
  for (const std::string& line : removeEmptyDirs(folders, root, opts_.probeTimeout))
    core::logf("removal repair: {}", line);
  for (const std::string& line : removeLoneHistories(folders, root, real, opts_.probeTimeout))
    core::logf("removal repair: {}", line);
  if (changed) {
    core::logf("removal repaired on {}: {} gone, {} deleted, {} kept, {} failed, {} left",
               loc.Label, sum.gone, sum.deleted, sum.restored, sum.failed, sum.left);
    // A backup marked removed with no copy changed is still its event's.
    told(loc.ID, events.empty() ? std::set<int64_t>{0} : events);
  }
  return sum;
}

void Upkeep::RecoverRemovals(const core::Ctx& ctx) {
  std::vector<int64_t> ids;
  {
    store::Conn c = cat_.db().hold(ctx);
    auto rows = c.query("SELECT DISTINCT location_id FROM copies WHERE status = 'removing'");
    while (rows.next())
      ids.push_back(rows.i64(0));
  }
  for (int64_t id : ids) {
    ctx->check();
    try {
      location::Location loc = cat_.locationByID(ctx, id);
      // An offline drive keeps its copies counted as gone until it is
      // connected again.
      if (!location::Check(loc, opts_.probeTimeout).Online) continue;
      settleRemovals(ctx, loc);
    } catch (const std::exception& e) {
      core::logf("removal repair: location {}: {}", id, core::messageOf(e));
    }
  }
}

}  // namespace quillstow::backup
