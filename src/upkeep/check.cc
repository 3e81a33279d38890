// Checking a drive against the catalogue.
#include "upkeep/upkeep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "audit/audit.h"
#include "core/durable.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "location/compare.h"
#include "platform/platform.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

namespace {

// Runs of digits grouped by thousands: 2000007 -> 2,000,007.
std::string groupDigits(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9')
      ++j;
    if (j == i) {
      out += text[i++];
      continue;
    }
    std::string run = text.substr(i, j - i);
    if (run.size() >= 4) {
      for (size_t k = 0; k < run.size(); ++k) {
        if (k > 0 && (run.size() - k) % 3 == 0) out += ',';
        out += run[k];
      }
    } else {
      out += run;
    }
    i = j;
  }
  return out;
}

// What the catalogue holds of one Location, as a check compares it.
struct onDrive {
  std::vector<location::Expected> expected;  // copies that should be there
  std::vector<std::string> known;            // copies that may or may not be
  std::vector<location::EventFolder> folders;
  // Every recorded destination, whatever its status: a camera file whose
  // own name ends in ".part" is a copy, never a temporary file.
  std::unordered_set<std::string> recorded;
};

onDrive recordedOn(store::DB& db, const core::Ctx& ctx, const location::Location& loc) {
  onDrive out;
  store::Conn c = db.hold(ctx);
  auto rows = c.query(
      "SELECT c.file_id, f.event_id, c.dest_path, f.size, c.status "
      "FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE c.location_id = ? ORDER BY c.file_id",
      loc.ID);
  while (rows.next()) {
    std::string st = rows.text(4);
    out.recorded.insert(rows.text(2));
    if (st == "copied" || st == "verified") {
      out.expected.push_back({rows.i64(0), rows.i64(1), rows.text(2), rows.i64(3)});
    } else if (st != "removed") {
      // Pending, failed and still "removing" copies may or may not be
      // there: neither missing nor unknown files.
      out.known.push_back(rows.text(2));
    }
  }
  auto events = c.query(
      "SELECT e.id, e.event_date, e.name, e.layout FROM events e WHERE e.id IN ("
      " SELECT f.event_id FROM copies c JOIN files f ON f.id = c.file_id"
      " WHERE c.location_id = ?) ORDER BY e.id",
      loc.ID);
  while (events.next()) {
    out.folders.push_back(
        {events.i64(0), location::EventDir(loc.RootPath, events.i64(0), events.text(1),
                                           events.text(2), static_cast<int>(events.i64(3)))});
  }
  return out;
}

}  // namespace

std::string diffWords(const location::Diff& d) {
  std::string words = d.Kind;
  if (d.Kind == "missing") words = "file missing";
  if (d.Kind == "size_mismatch") words = "size changed";
  if (d.Kind == "hash_mismatch") words = "content changed";
  return d.Detail.empty() ? words : words + ": " + groupDigits(d.Detail);
}

std::vector<Discrepancy> Upkeep::CheckLocation(const core::Ctx& ctx, const std::string& actor,
                                               int64_t id, int* tempRemoved) {
  location::Location loc = cat_.locationByID(ctx, id);
  if (loc.ChecksOff) throw Error::wrap(loc.Label, Error(kChecksOff));
  location::Status status = location::Check(loc, opts_.probeTimeout);
  if (!status.Online) throw Error::format("{} is offline: {}", loc.Label, status.Reason);
  // An owner change cut short is settled first, so copies whose folder was
  // moved are looked for where they now are, never found missing.
  try {
    drives_.settleOwnerMoves(ctx, id);
  } catch (const std::exception& e) {
    if (ctx->done()) throw;
    core::logf("owner change repair: {}: {}", loc.Label, core::messageOf(e));
  }
  // Copies left "removing" by a removal cut short are settled first: one
  // found gone is simply removed, never a missing file.
  try {
    settleRemovals(ctx, loc);
  } catch (const std::exception& e) {
    if (ctx->done()) throw;
    core::logf("removal repair: {}: {}", loc.Label, core::messageOf(e));
  }

  onDrive rec = recordedOn(cat_.db(), ctx, loc);

  std::string started = core::Now();
  std::vector<std::string> temporaries;
  std::vector<location::Diff> diffs =
      location::Compare(ctx, rec.expected, rec.folders, rec.known, &temporaries);
  std::erase_if(temporaries, [&](const std::string& p) { return rec.recorded.contains(p); });
  int removedTemp = removeTemporaries(loc, temporaries);

  cat_.withTx(ctx, [&](store::Tx& tx) {
    tx.exec("INSERT INTO location_checks (location_id, deep, started_at) VALUES (?, 0, ?)", id,
            started);
    int64_t checkID = tx.lastInsertId();
    int inserted = 0;
    std::string now = core::Now();
    for (const location::Diff& d : diffs) {
      // The copy fails whether or not the difference was seen before: one
      // made again since and lost again is as lost as the first time.
      if (d.FileID > 0) {
        tx.exec(
            "UPDATE copies SET status = 'failed', error = ?, updated_at = ? "
            "WHERE file_id = ? AND location_id = ?",
            "location check: " + diffWords(d), now, d.FileID, id);
      }
      // A difference is raised once: acknowledged or not, it is not new;
      // unless a later copy resolved it, and this is a new loss.
      if (tx.queryInt("SELECT 1 FROM discrepancies WHERE location_id = ? AND path = ? AND kind = ? "
                      "AND coalesce(note, '') <> ?",
                      id, d.Path, d.Kind, kResolvedByCopy)) {
        continue;
      }
      tx.exec(
          "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind, "
          "detail) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          checkID, id, d.FileID > 0 ? std::optional<int64_t>(d.FileID) : std::nullopt,
          d.EventID > 0 ? std::optional<int64_t>(d.EventID) : std::nullopt, d.Path, d.Kind,
          d.Detail);
      ++inserted;
    }
    tx.exec("UPDATE location_checks SET finished_at = ?, discrepancy_count = ? WHERE id = ?",
            core::Now(), inserted, checkID);
    // By kind too, so the drive's tile can say what the check found.
    int missing = 0, unexpected = 0;
    for (const location::Diff& d : diffs) {
      if (d.Kind == "missing") ++missing;
      if (d.Kind == "unexpected") ++unexpected;
    }
    audit::Append(ctx, tx, actor, "location.check", core::entity("location", id),
                  Json{{"checked", rec.expected.size()},
                       {"differences", diffs.size()},
                       {"new", inserted},
                       {"missing", missing},
                       {"changed", static_cast<int>(diffs.size()) - missing - unexpected},
                       {"unexpected", unexpected},
                       {"temporaryRemoved", removedTemp}});
  });
  drives_.noteTempRemoved(id, removedTemp);
  if (tempRemoved != nullptr) *tempRemoved = removedTemp;
  // Every copy found different became failed: its event changed.
  std::set<int64_t> events;
  for (const location::Diff& d : diffs) {
    if (d.FileID > 0) events.insert(d.EventID > 0 ? d.EventID : 0);
  }
  told(id, events);
  return drives_.ListDiscrepancies(ctx, DiscrepancyFilter{id, 0, true});
}

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the open folder dir is root itself or lies below it, following
// the folder's real parents (so a link on the way cannot lead outside).
bool folderWithin(int dir, const struct stat& root) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return false;
  FdCloser up{-1};
  // Deeper than any real layout: a loop of mounts ends here too.
  for (int depth = 0; depth < 4096; ++depth) {
    if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return true;
    int parent = ::openat(up.fd >= 0 ? up.fd : dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return false;
    struct stat pst {};
    if (::fstat(parent, &pst) != 0) {
      ::close(parent);
      return false;
    }
    if (pst.st_dev == st.st_dev && pst.st_ino == st.st_ino) {  // the file system's root
      ::close(parent);
      return false;
    }
    if (up.fd >= 0) ::close(up.fd);
    up.fd = parent;
    st = pst;
  }
  return false;
}

// Removes one temporary file if it lies below the Location's real root:
// the entry is removed through its verified folder, never through a link.
bool removeTemporary(const std::string& path, const struct stat& root) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (!name.ends_with(".part")) return false;
  FdCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0 || !folderWithin(d.fd, root)) return false;
  struct stat st {};
  if (::fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
    return false;
  }
  return ::unlinkat(d.fd, name.c_str(), 0) == 0;
}

}  // namespace

int Upkeep::removeTemporaries(const location::Location& loc,
                              const std::vector<std::string>& paths) {
  if (paths.empty()) return 0;
  struct stat root {};
  if (::stat(loc.RootPath.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return 0;
  int removed = 0;
  for (const std::string& path : paths) {
    bool claimed = runs_.withActivity([&](Activity& a) {
      // A running or waiting backup to this Location may be writing any
      // of them: all stay until the next check.
      for (const auto& [ingest, ri] : a.running) {
        const auto& ids = ri->locationIDs;
        if (std::find(ids.begin(), ids.end(), loc.ID) != ids.end()) return false;
      }
      // Nor while a repair writes there.
      if (auto job = a.locationJobs.find(loc.ID);
          job != a.locationJobs.end() && job->second->kind == "repair") {
        return false;
      }
      ++a.removingTemp[loc.ID];
      return true;
    });
    if (!claimed) return removed;
    if (removeTemporary(path, root)) ++removed;
    runs_.withActivity([&](Activity& a) {
      if (--a.removingTemp[loc.ID] == 0) a.removingTemp.erase(loc.ID);
    });
    runs_.changed();
  }
  return removed;
}

}  // namespace quillstow::backup
