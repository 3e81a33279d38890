// The drive Locations: adding drive folders, listing them with their status,
// recognising them on mounted volumes, rewriting lost markers, and the
// differences recorded against them.
#include "drives/drives.h"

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

const core::ErrorId kChecksOff{"checks are turned off for this location"};

void to_json(Json& j, const LocationView& v) {
  j = Json(v.Location);
  j["status"] = v.Status;
  j["verifiedFiles"] = v.VerifiedFiles;
  j["pendingBytes"] = v.PendingBytes;
  j["failedCopies"] = v.FailedCopies;
  j["unackedDiscrepancies"] = v.Unacked;
  j["lowSpace"] = v.LowSpace;
  core::setOmitEmpty(j, "tempFilesRemoved", v.TempFilesRemoved);
  if (!v.LastCheck.is_null()) j["lastCheck"] = v.LastCheck;
  auto byRun = [&](const char* key, const std::map<int64_t, int64_t>& m) {
    if (m.empty()) return;
    core::JsonMap runs = core::JsonMap::object();
    for (const auto& [ingest, n] : m)
      runs[std::to_string(ingest)] = n;
    j[key] = runs;
  };
  byRun("runVerified", v.RunVerified);
  byRun("runFinishedBytes", v.RunFinishedBytes);
}

void to_json(Json& j, const Connected& c) {
  j = Json{{"locationId", c.LocationID},
           {"label", c.Label},
           {"moved", c.Moved},
           {"checksOff", c.ChecksOff},
           {"rootPath", c.RootPath}};
}

void from_json(const Json& j, DiscrepancyFilter& f) {
  f = DiscrepancyFilter{};
  if (j.contains("locationId")) j.at("locationId").get_to(f.LocationID);
  if (j.contains("eventId")) j.at("eventId").get_to(f.EventID);
  if (j.contains("unackedOnly")) j.at("unackedOnly").get_to(f.UnackedOnly);
}

void to_json(Json& j, const Discrepancy& d) {
  j = Json{{"id", d.ID}, {"locationId", d.LocationID}, {"locationLabel", d.LocationLabel}};
  core::setOmitEmpty(j, "eventId", d.EventID);
  core::setOmitEmpty(j, "eventName", d.EventName);
  core::setOmitEmpty(j, "fileId", d.FileID);
  j["path"] = d.Path;
  j["kind"] = d.Kind;
  j["detail"] = d.Detail;
  j["foundAt"] = d.FoundAt;
  core::setOmitEmpty(j, "acknowledgedBy", d.AcknowledgedBy);
  core::setOmitEmpty(j, "acknowledgedAt", d.AcknowledgedAt);
  core::setOmitEmpty(j, "note", d.Note);
}

namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasNonBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") != std::string::npos;
}

std::string lastElement(const std::string& cleanPath) {
  if (cleanPath == "/") return "/";
  size_t slash = cleanPath.rfind('/');
  return slash == std::string::npos ? cleanPath : cleanPath.substr(slash + 1);
}

// path equals base or lies below it (both cleaned).
bool within(const std::string& path, const std::string& base) {
  if (path == base) return true;
  std::string prefix = base == "/" ? "/" : base + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// The folders where a Location recorded at root (on the volume then mounted
// at oldMount) may be now that its volume is mounted at newMount, in the
// order they are tried.
std::vector<std::string> candidateFolders(const std::string& root, const std::string& oldMount,
                                          const std::string& newMount) {
  std::vector<std::string> out;
  if (!oldMount.empty() && within(root, oldMount)) {
    std::string rel =
        root == oldMount ? "" : root.substr(oldMount == "/" ? 1 : oldMount.size() + 1);
    out.push_back(rel.empty() ? newMount : platform::cleanPath(newMount + "/" + rel));
  }
  if (within(root, newMount)) out.push_back(root);
  out.push_back(platform::cleanPath(newMount + "/Quillstow"));
  out.push_back(newMount);
  return out;
}

// The same volume, as far as can be told: a UUID missing on either side
// cannot tell two drives apart.
bool sameVolume(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || a == b;
}

}  // namespace

Drives::Drives(Catalog& catalog, Runs& runs, ChangeObserver& observer, DrivesOptions opts)
    : cat_(catalog), runs_(runs), changes_(observer), opts_(opts) {}

void Drives::refuseOverlap(const core::Ctx& ctx, const std::string& root, const card::Volume& vol,
                           bool markerRead, const std::string& markerState) {
  struct Known {
    std::string label, uuid, root;
  };
  std::vector<Known> known;
  {
    store::Conn c = cat_.db().hold(ctx);
    auto rows = c.query(
        "SELECT label, volume_uuid, root_path FROM locations WHERE kind = 'drive' "
        "ORDER BY id");
    while (rows.next())
      known.push_back({rows.text(0), rows.text(1), rows.text(2)});
  }
  for (const Known& k : known) {
    if (!sameVolume(k.uuid, vol.UUID)) continue;
    // A Location's own folder whose marker was damaged or lost: a new
    // Location there would leave the old one and its copies unrecognised
    // for good.
    if (k.root == root && !markerRead) {
      throw Error::format(
          "this folder belongs to the location {}, whose marker is {}; repair its marker on the "
          "Locations screen instead",
          core::quoteGo(k.label), markerState);
    }
    // Nested Locations would share files and folders: one drive would count
    // as two copies, and a check of one would see the other's files.
    if (k.root != root && within(root, k.root)) {
      throw Error::format("this folder is inside the location {} at {}", core::quoteGo(k.label),
                          k.root);
    }
    if (k.root != root && within(k.root, root)) {
      throw Error::format("this folder contains the location {} at {}", core::quoteGo(k.label),
                          k.root);
    }
  }
}

namespace {

// The key in meta of the highest Location id ever handed out.
constexpr const char* kLocationFloorKey = "locations_id_floor";

// One above every Location id ever used: rows, the floor of ids handed out
// to adds that did not complete, and ids named by audit entries.
int64_t nextLocationID(store::Conn& tx) {
  int64_t highest = tx.queryInt("SELECT coalesce(max(id), 0) FROM locations").value_or(0);
  int64_t floor =
      tx.queryInt("SELECT CAST(value AS INTEGER) FROM meta WHERE key = ?", kLocationFloorKey)
          .value_or(0);
  int64_t audited = tx.queryInt(
                          "SELECT coalesce(max(CAST(substr(entity, 10) AS INTEGER)), 0) "
                          "FROM audit_log WHERE substr(entity, 1, 9) = 'location:'")
                        .value_or(0);
  return std::max({highest, floor, audited}) + 1;
}

// A folder's marker as it was before an add wrote its own, to put back
// should the add fail.
class markerBackup {
 public:
  explicit markerBackup(const std::string& root)
      : dir_(root + "/" + location::kMarkerDir), file_(dir_ + "/" + location::kMarkerFile) {
    std::error_code ec;
    hadDir_ = std::filesystem::is_directory(dir_, ec);
    std::ifstream in(file_, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      old_ = text.str();
    }
  }
  void restore() const {
    std::error_code ec;
    if (old_) {
      // Replaced whole like any marker, never truncated in place, and
      // never through a link planted in place of the folder.
      try {
        core::Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) throw Error::format("open {}: {}", dir_, std::strerror(errno));
        core::replaceFileAt(dir.get(), dir_, location::kMarkerFile, *old_);
      } catch (const std::exception& e) {
        core::logf("cannot restore the marker {}: {}", file_, core::messageOf(e));
      }
      return;
    }
    std::filesystem::remove(file_, ec);
    if (ec) core::logf("cannot remove the marker {}: {}", file_, ec.message());
    if (!hadDir_) std::filesystem::remove(dir_, ec);  // only when empty
  }

 private:
  std::string dir_, file_;
  bool hadDir_ = false;
  std::optional<std::string> old_;
};

}  // namespace

location::Location Drives::AddDriveLocation(const core::Ctx& ctx, const std::string& actor,
                                            const std::string& label, const std::string& path,
                                            const card::Volume& vol, bool checksOff) {
  // A relative folder would be taken relative to wherever the program was
  // started, and stored so.
  if (path.empty() || path.front() != '/') {
    throw Error::format("folder is not a full path: {}", core::quoteGo(path));
  }
  std::string root = platform::cleanPath(path);
  if (!isFolder(root)) throw Error::format("folder not found: {}", root);

  // One of an existing Location of this catalogue refuses the folder; any
  // other is foreign and replaced. A marker that cannot be read counts as
  // none, unless the folder is a known Location's own (below).
  std::string replacedForeign;
  std::optional<location::Marker> marker;
  std::string markerState;
  try {
    marker = location::ReadMarker(root);
  } catch (const std::exception& e) {
    markerState = core::is(e, location::kMarkerMissing) ? "missing" : "damaged";
  }
  if (marker) {
    try {
      location::Location existing = cat_.locationByID(ctx, marker->LocationID);
      if (existing.Owns(*marker)) {
        throw Error::format("this folder is already the location {}",
                            core::quoteGo(existing.Label));
      }
    } catch (const Error& e) {
      if (!core::is(e, core::kNotFound)) throw;
    }
    replacedForeign = marker->Label;
  }
  refuseOverlap(ctx, root, vol, marker.has_value(), markerState);

  location::Location loc;
  loc.Kind = "drive";
  loc.Label = hasNonBlank(label) ? label : lastElement(root);
  loc.VolumeUUID = vol.UUID;
  loc.RootPath = root;
  loc.SolidState = vol.SolidState;
  loc.ChecksOff = checksOff;
  loc.Library = cat_.library();
  loc.AcceptLegacy = cat_.legacyMarkers();

  // The id is taken in a transaction of its own, so that an add that fails
  // later still uses it up: a marker it left on a drive can then never
  // name another Location.
  cat_.withTx(ctx, [&](store::Tx& tx) {
    loc.ID = nextLocationID(tx);
    tx.exec(
        "INSERT INTO meta (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        kLocationFloorKey, std::to_string(loc.ID));
  });
  markerBackup before(root);
  bool wrote = false;
  try {
    cat_.withTx(ctx, [&](store::Tx& tx) {
      tx.exec(
          "INSERT INTO locations (id, kind, label, volume_uuid, root_path, volume_path, "
          "solid_state, checks_off, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          loc.ID, loc.Kind, loc.Label, loc.VolumeUUID, loc.RootPath, vol.Path,
          loc.SolidState ? 1 : 0, loc.ChecksOff ? 1 : 0, core::Now());
      try {
        wrote = true;
        location::WriteMarker(root, loc);
      } catch (const std::exception& e) {
        throw Error::wrap(fmt::format("cannot write to {}", root), e);
      }
      audit::Append(ctx, tx, actor, "location.add", core::entity("location", loc.ID),
                    Json{{"location", loc}, {"replacedForeignMarker", replacedForeign}});
    });
  } catch (...) {
    // The folder gets back what it held: no marker, or the foreign one.
    if (wrote) before.restore();
    throw;
  }
  probeFolding(loc.ID, loc.RootPath);
  return loc;
}

location::Folding Drives::probeFolding(int64_t locationID, const std::string& root) {
  try {
    location::Folding f =
        location::ProbeFolding(root + "/" + location::kMarkerDir, opts_.probeTimeout);
    {
      std::lock_guard l(foldingMu_);
      folding_[locationID] = f;
    }
    if (f.any()) {
      core::logf("location {} compares names{}{}: {}", locationID, f.Case ? " without case" : "",
                 f.Unicode ? " without Unicode form" : "", root);
    }
    return f;
  } catch (const std::exception& e) {
    {
      std::lock_guard l(foldingMu_);
      folding_.erase(locationID);
    }
    core::logf("location {}: cannot tell how its drive compares names: {}", locationID, e.what());
    return location::kFoldsAll;
  }
}

location::Folding Drives::foldingOf(const core::Ctx& ctx, int64_t locationID) {
  {
    std::lock_guard l(foldingMu_);
    if (auto it = folding_.find(locationID); it != folding_.end()) return it->second;
  }
  std::string root;
  try {
    root = cat_.locationByID(ctx, locationID).RootPath;
  } catch (const std::exception&) {
    return location::kFoldsAll;
  }
  return probeFolding(locationID, root);
}

bool Drives::OwnsMarker(const core::Ctx& ctx, const location::Marker& marker) {
  try {
    return cat_.locationByID(ctx, marker.LocationID).Owns(marker);
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// What the Location's latest finished quick check found, from its audit
// entry; null when none finished. The checks table is small and says
// whether there is one, so the log is only searched (newest first) then.
Json lastCheck(store::Conn& c, int64_t locationID) {
  auto at = c.query(
      "SELECT finished_at FROM location_checks WHERE location_id = ? AND deep = 0 "
      "AND finished_at IS NOT NULL ORDER BY id DESC LIMIT 1",
      locationID);
  if (!at.next()) return nullptr;
  Json out{{"at", at.text(0)}};
  auto entry = c.query(
      "SELECT payload FROM audit_log WHERE action = 'location.check' AND entity = ? "
      "ORDER BY seq DESC LIMIT 1",
      core::entity("location", locationID));
  if (!entry.next()) return nullptr;
  Json recorded = Json::parse(entry.text(0), nullptr, false);
  if (!recorded.is_object()) return nullptr;
  out["copies"] = recorded.value("checked", int64_t{0});
  out["differences"] = recorded.value("differences", int64_t{0});
  for (const char* kind : {"missing", "changed", "unexpected"}) {
    if (recorded.contains(kind)) out[kind] = recorded.value(kind, int64_t{0});
  }
  return out;
}

}  // namespace

std::vector<LocationView> Drives::ListLocations(const core::Ctx& ctx, int64_t eventID) {
  std::vector<LocationView> views;
  {
    store::Conn c = cat_.db().hold(ctx);
    auto rows = c.query(
        std::string("SELECT ") + Catalog::kLocationColumns + " FROM locations " +
            "WHERE ?1 <= 0 OR id IN (SELECT location_id FROM event_locations WHERE event_id = ?1) "
            "ORDER BY label",
        eventID);
    while (rows.next()) {
      LocationView v;
      v.Location = cat_.locationFromRow(rows);
      views.push_back(std::move(v));
    }
  }
  for (LocationView& v : views) {
    // Probed without holding the catalogue: a slow drive must not stall it.
    v.Status = location::Check(v.Location, opts_.probeTimeout);
    store::Conn c = cat_.db().hold(ctx);
    // Over all events the counts come from the index alone; only pending
    // bytes, and an event's counts, need the files.
    auto counts =
        eventID <= 0
            ? c.query(
                  "SELECT coalesce(sum(status = 'verified'), 0), "
                  "       (SELECT coalesce(sum(f.size), 0) FROM copies p"
                  "        JOIN files f ON f.id = p.file_id"
                  "        WHERE p.location_id = ?1 AND p.status = 'pending'), "
                  "       coalesce(sum(status = 'failed'), 0) "
                  "FROM copies WHERE location_id = ?1",
                  v.Location.ID)
            : c.query(
                  "SELECT coalesce(sum(c.status = 'verified'), 0), "
                  "       coalesce(sum(CASE WHEN c.status = 'pending' THEN f.size END), 0), "
                  "       coalesce(sum(c.status = 'failed'), 0) "
                  "FROM copies c JOIN files f ON f.id = c.file_id "
                  "WHERE c.location_id = ?1 AND f.event_id = ?2",
                  v.Location.ID, eventID);
    counts.next();
    v.VerifiedFiles = counts.i64(0);
    v.PendingBytes = counts.i64(1);
    v.FailedCopies = counts.i64(2);
    v.Unacked = c.queryInt(
                     "SELECT count(*) FROM discrepancies "
                     "WHERE location_id = ? AND acknowledged_at IS NULL",
                     v.Location.ID)
                    .value_or(0);
    v.LowSpace = v.Status.Online && v.Status.Usable < v.PendingBytes;
    v.LastCheck = lastCheck(c, v.Location.ID);
    runs_.withActivity([&](Activity& a) {
      for (const auto& [ingest, ri] : a.running) {
        if (eventID > 0 && ri->eventID != eventID) continue;
        auto n = ri->progress.VerifiedAt.find(v.Location.ID);
        if (n != ri->progress.VerifiedAt.end() && n->second > 0) v.RunVerified[ingest] = n->second;
        auto b = ri->progress.FinishedBytesAt.find(v.Location.ID);
        if (b != ri->progress.FinishedBytesAt.end() && b->second > 0)
          v.RunFinishedBytes[ingest] = b->second;
      }
    });
  }
  std::lock_guard l(tempMu_);
  for (LocationView& v : views) {
    auto it = lastTempRemoved_.find(v.Location.ID);
    if (it != lastTempRemoved_.end()) v.TempFilesRemoved = it->second;
  }
  return views;
}

void Drives::noteTempRemoved(int64_t locationID, int removed) {
  std::lock_guard l(tempMu_);
  lastTempRemoved_[locationID] = removed;
}

Recognition Drives::RecognizeVolume(const core::Ctx& ctx, const card::Volume& vol) {
  Recognition out;
  if (vol.Path.empty()) return out;
  const std::string mount = platform::cleanPath(vol.Path);

  struct Known {
    int64_t id;
    std::string label, uuid, root, volumePath;
    bool checksOff;
  };
  std::vector<Known> known;
  {
    store::Conn c = cat_.db().hold(ctx);
    auto rows = c.query(
        "SELECT id, label, volume_uuid, root_path, volume_path, checks_off FROM locations "
        "WHERE kind = 'drive' ORDER BY id");
    while (rows.next()) {
      known.push_back(
          {rows.i64(0), rows.text(1), rows.text(2), rows.text(3), rows.text(4), rows.i64(5) == 1});
    }
  }

  for (const Known& k : known) {
    if (!k.uuid.empty() && !vol.UUID.empty() && k.uuid != vol.UUID) continue;
    location::Location loc;
    loc.ID = k.id;
    loc.Kind = "drive";
    loc.Label = k.label;
    loc.RootPath = k.root;
    loc.Library = cat_.library();
    loc.AcceptLegacy = cat_.legacyMarkers();

    std::string found;
    bool legacy = false;
    for (const std::string& folder : candidateFolders(k.root, k.volumePath, mount)) {
      try {
        location::Marker m = location::ReadMarkerTimeout(folder, opts_.probeTimeout);
        if (loc.Owns(m)) {
          found = folder;
          legacy = m.Library != cat_.library();
          break;
        }
      } catch (const std::exception&) {
        // Absent, unreadable or not answering: try the next folder.
      }
    }
    if (found.empty()) continue;

    if (legacy) {
      location::Location rewrite = loc;
      try {
        fsprobe::DoTimeout(found, opts_.probeTimeout,
                           [found, rewrite] { location::WriteMarker(found, rewrite); });
      } catch (const std::exception&) {
        // The legacy marker still works; the upgrade is tried again next time.
      }
    }

    bool moved = found != k.root;
    try {
      cat_.withTx(ctx, [&](store::Tx& tx) {
        tx.exec(
            "UPDATE locations SET root_path = ?, volume_path = ?, "
            "volume_uuid = CASE WHEN volume_uuid = '' THEN ? ELSE volume_uuid END WHERE id = ?",
            found, mount, vol.UUID, k.id);
        int copiesMoved = 0;
        if (moved) {
          // Only paths below the old root: "/T7/Photos2/…" stays where it is.
          std::string oldPrefix = k.root == "/" ? "/" : k.root + "/";
          std::string newPrefix = found == "/" ? "/" : found + "/";
          copiesMoved = tx.exec(
              "UPDATE copies SET dest_path = ?1 || substr(dest_path, length(?2) + 1) "
              "WHERE location_id = ?3 AND substr(dest_path, 1, length(?2)) = ?2",
              newPrefix, oldPrefix, k.id);
          // Differences move with the files they are about, or the next
          // check would raise each one again at its new path.
          tx.exec(
              "UPDATE discrepancies SET path = ?1 || substr(path, length(?2) + 1) "
              "WHERE location_id = ?3 AND substr(path, 1, length(?2)) = ?2",
              newPrefix, oldPrefix, k.id);
        }
        audit::Append(ctx, tx, "system", "location.connected", core::entity("location", k.id),
                      Json{{"label", k.label},
                           {"rootPath", found},
                           {"previousRootPath", k.root},
                           {"moved", moved},
                           {"mount", mount},
                           {"volumeUuid", vol.UUID},
                           {"copiesMoved", copiesMoved}});
      });
    } catch (const Error& e) {
      out.Err = e;
      return out;
    }
    // Asked again on every recognition: the folder may now be on another
    // drive, formatted otherwise.
    probeFolding(k.id, found);
    out.Found.push_back({k.id, k.label, moved, k.checksOff, found});
  }
  return out;
}

bool Drives::RepairMarker(const core::Ctx& ctx, const std::string& actor, int64_t id,
                          const card::Volume& vol,
                          const std::function<bool(const std::string& state)>& confirm) {
  location::Location loc = cat_.locationByID(ctx, id);
  if (loc.Kind != "drive") throw Error("location kind not supported yet");
  const std::string root = loc.RootPath;

  // What the folder holds now, under the probe time-out: "missing" or
  // "damaged", or a refusal.
  auto inspect = [&]() -> std::string {
    struct Seen {
      bool folder = false;
      std::optional<location::Marker> marker;
      std::string state;
    };
    Seen seen;
    try {
      seen = fsprobe::DoTimeout(root, opts_.probeTimeout, [root] {
        Seen s;
        s.folder = isFolder(root);
        if (!s.folder) return s;
        try {
          s.marker = location::ReadMarker(root);
        } catch (const std::exception& e) {
          s.state = core::is(e, location::kMarkerMissing) ? "missing" : "damaged";
        }
        return s;
      });
    } catch (const std::exception& e) {
      throw Error::wrap(fmt::format("cannot repair the marker of {}", core::quoteGo(loc.Label)), e);
    }
    if (!seen.folder) throw Error::format("{} is offline: not mounted", loc.Label);
    if (seen.marker) {
      if (loc.Owns(*seen.marker)) {
        throw Error::format("the marker of {} is intact; there is nothing to repair",
                            core::quoteGo(loc.Label));
      }
      if (seen.marker->Library == cat_.library() || seen.marker->Library.empty()) {
        throw Error::format(
            "this folder holds the marker of another location ({}); it was left as it is",
            core::quoteGo(seen.marker->Label));
      }
      throw Error::format(
          "this folder holds the marker of {} from another library; it was left as it is",
          core::quoteGo(seen.marker->Label));
    }
    if (!sameVolume(loc.VolumeUUID, vol.UUID)) {
      throw Error::format(
          "the drive mounted at {} is not the drive of {} (its volume UUID differs)", root,
          core::quoteGo(loc.Label));
    }
    return seen.state;
  };

  if (!confirm(inspect())) return false;
  // The answer may have taken minutes: look again before writing.
  std::string state = inspect();
  cat_.withTx(ctx, [&](store::Tx& tx) {
    tx.exec(
        "UPDATE locations SET volume_path = CASE WHEN ?1 <> '' THEN ?1 ELSE volume_path END, "
        "volume_uuid = CASE WHEN volume_uuid = '' THEN ?2 ELSE volume_uuid END WHERE id = ?3",
        vol.Path, vol.UUID, id);
    try {
      fsprobe::DoTimeout(root, opts_.probeTimeout,
                         [root, loc] { location::WriteMarker(root, loc); });
    } catch (const std::exception& e) {
      throw Error::wrap(fmt::format("cannot write to {}", root), e);
    }
    audit::Append(
        ctx, tx, actor, "location.repair", core::entity("location", id),
        Json{{"rootPath", root}, {"marker", state}, {"mount", vol.Path}, {"volumeUuid", vol.UUID}});
  });
  changes_.locationChanged(id);
  return true;
}

std::vector<Discrepancy> Drives::ListDiscrepancies(const core::Ctx& ctx,
                                                   const DiscrepancyFilter& f) {
  store::Conn c = cat_.db().hold(ctx);
  auto rows = c.query(
      "SELECT d.id, d.location_id, l.label, coalesce(d.event_id, 0), coalesce(e.name, ''), "
      "       coalesce(d.file_id, 0), d.path, d.kind, d.detail, lc.started_at, "
      "       coalesce(d.acknowledged_by, ''), coalesce(d.acknowledged_at, ''), "
      "       coalesce(d.note, '') "
      "FROM discrepancies d "
      "JOIN locations l ON l.id = d.location_id "
      "JOIN location_checks lc ON lc.id = d.check_id "
      "LEFT JOIN events e ON e.id = d.event_id "
      "WHERE (?1 <= 0 OR d.location_id = ?1) AND (?2 <= 0 OR d.event_id = ?2) "
      "  AND (?3 = 0 OR d.acknowledged_at IS NULL) "
      "ORDER BY d.id DESC",
      f.LocationID, f.EventID, f.UnackedOnly ? 1 : 0);
  std::vector<Discrepancy> out;
  while (rows.next()) {
    out.push_back({rows.i64(0), rows.i64(1), rows.text(2), rows.i64(3), rows.text(4), rows.i64(5),
                   rows.text(6), rows.text(7), rows.text(8), rows.text(9), rows.text(10),
                   rows.text(11), rows.text(12)});
  }
  return out;
}

int Drives::AcknowledgeDiscrepancies(const core::Ctx& ctx, const std::string& actor,
                                     const std::vector<int64_t>& ids, const std::string& note) {
  std::string now = core::Now();
  // The Locations and events whose differences were acknowledged, told
  // once the acknowledgements committed.
  std::set<int64_t> locations, events;
  int changed = cat_.withTx(ctx, [&](store::Tx& tx) {
    int n = 0;
    for (int64_t id : ids) {
      if (tx.exec("UPDATE discrepancies SET acknowledged_by = ?, acknowledged_at = ?, note = ? "
                  "WHERE id = ? AND acknowledged_at IS NULL",
                  actor, now, note, id) == 0) {
        continue;
      }
      ++n;
      auto r =
          tx.query("SELECT location_id, coalesce(event_id, 0) FROM discrepancies WHERE id = ?", id);
      if (r.next()) {
        locations.insert(r.i64(0));
        if (r.i64(1) > 0) events.insert(r.i64(1));
      }
      Json payload{{"note", note}};
      if (ids.size() > 1) payload["batch"] = ids.size();
      audit::Append(ctx, tx, actor, "discrepancy.acknowledge", core::entity("discrepancy", id),
                    payload);
    }
    return n;
  });
  for (int64_t id : locations)
    changes_.locationChanged(id);
  for (int64_t id : events)
    changes_.eventChanged(id);
  return changed;
}

void Drives::AcknowledgeDiscrepancy(const core::Ctx& ctx, const std::string& actor, int64_t id,
                                    const std::string& note) {
  if (AcknowledgeDiscrepancies(ctx, actor, {id}, note) == 0) {
    throw Error("discrepancy not found or already acknowledged");
  }
}

}  // namespace quillstow::backup
