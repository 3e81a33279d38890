// Volume watching: which mounted volume is a backup drive, which a card, and
// the page's operations for the drive list.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "app/app.h"
#include "core/helpers.h"
#include "core/log.h"

namespace quillstow::app {

namespace fs = std::filesystem;
using core::Error;
using core::Json;

bool App::isCameraCard(const std::string& path) {
  try {
    return fsprobe::DoTimeout(path, opts_.probeTimeout,
                              [path] { return card::IsCameraCard(path); });
  } catch (const std::exception&) {
    return false;  // a card that does not answer is announced when mounted again
  }
}

void App::handleVolume(const card::VolumeEvent& ev) {
  const platform::Volume& vol = ev.Volume;
  if (!ev.Mounted) {
    bool wasCard = false;
    bool ejecting = false;
    std::vector<backup::Connected> gone;
    {
      std::lock_guard l(mu_);
      volumes_.erase(vol.Path);
      wasCard = cards_.erase(vol.Path) > 0;
      if (auto it = ejecting_.find(vol.Path); it != ejecting_.end()) {
        // The eject records how the card went, once it knows.
        it->second = true;
        ejecting = true;
      }
      if (auto it = drives_.find(vol.Path); it != drives_.end()) {
        gone = std::move(it->second);
        drives_.erase(it);
      }
    }
    if (wasCard) {
      core::logf("card removed: {}", vol.Path);
      if (!ejecting) {
        try {
          svc().drives().CardRemoved(ctx_, vol);
        } catch (const std::exception& e) {
          core::logf("audit card removed: {} {}", vol.Path, e.what());
        }
      }
      bridge_.emit("card:removed", vol);
    }
    for (const auto& c : gone) {
      core::logf("location disconnected: {} at {}", c.Label, c.RootPath);
      try {
        svc().drives().DriveDisconnected(ctx_, c, vol.Path);
      } catch (const std::exception& e) {
        core::logf("audit location disconnected: {} {}", c.Label, e.what());
      }
      bridge_.emit("location:disconnected", c);
      locationChanged(c.LocationID);
      tellPulled(c);
    }
    // Another drive left the list of drives a Location can be made on.
    if (!wasCard && gone.empty()) locationChanged(0);
    return;
  }

  // The detector may be ahead of this event: what it saw there may have been
  // mounted over or unmounted since (an automounter makes the folder, then
  // mounts onto it). The departure and arrival of what is there now follow
  // in the queue; this one is not classified, so no card or drive is shown
  // with facts that no longer hold.
  auto stale = [&] {
    if (!ev.Id) return false;
    try {
      return platform::volumeId(vol.Path, platform::mounts()) != *ev.Id;
    } catch (const std::exception&) {
      return true;  // gone
    }
  };
  if (stale()) {
    core::logf("volume changed before it was examined: {}", vol.Path);
    locationChanged(0);
    return;
  }
  {
    // Before recognition, so a Location added on it meanwhile is watched.
    std::lock_guard l(mu_);
    volumes_[vol.Path] = vol;
  }
  std::vector<backup::Connected> found;
  try {
    backup::Recognition rec = svc().drives().RecognizeVolume(ctx_, vol);
    found = std::move(rec.Found);
    if (rec.Err) core::logf("recognize volume: {} {}", vol.Path, rec.Err->message());
  } catch (const std::exception& e) {
    core::logf("recognize volume: {} {}", vol.Path, e.what());
  }
  const bool camera = found.empty() && isCameraCard(vol.Path);
  if (stale()) {
    core::logf("volume changed while it was examined: {}", vol.Path);
    locationChanged(0);
    return;
  }
  announceConnected(vol.Path, found, true);
  if (camera) {
    {
      std::lock_guard l(mu_);
      cards_[vol.Path] = vol;
    }
    core::logf("card inserted: {} ({}, {} bytes)", vol.Path, vol.Name, vol.Capacity);
    // A card that was in its reader before the program started is no
    // insertion of the day: every start would log one.
    if (!ev.AtStart) {
      try {
        svc().drives().CardInserted(ctx_, vol);
      } catch (const std::exception& e) {
        core::logf("audit card inserted: {} {}", vol.Path, e.what());
      }
    }
    bridge_.emit("card:inserted", vol);
    return;
  }
  // The Locations found are online now; a volume without any joins the
  // list of drives a Location can be made on.
  for (const auto& c : found)
    locationChanged(c.LocationID);
  if (found.empty()) locationChanged(0);
}

void App::tellPulled(const backup::Connected& drive) {
  if (!svc_) return;
  PulledDrive d{drive.LocationID, drive.Label, 0, {}};
  std::vector<int64_t> ingests, cardIDs;
  svc().runs().withActivity([&](backup::Activity& a) {
    for (const auto& [id, ri] : a.running) {
      if (std::find(ri->locationIDs.begin(), ri->locationIDs.end(), drive.LocationID) ==
          ri->locationIDs.end()) {
        continue;
      }
      if (d.cards.empty()) d.eventId = ri->eventID;
      d.cards.push_back(ri->progress.CardLabel);
      ingests.push_back(id);
      cardIDs.push_back(ri->cardID);
    }
  });
  if (ingests.empty()) return;
  // Named as the notice at the backup's end names it: by the card's volume.
  try {
    store::Conn c = svc().catalog().db().hold(ctx_);
    for (size_t i = 0; i < cardIDs.size(); ++i) {
      auto r = c.query("SELECT volume_name FROM cards WHERE id = ?", cardIDs[i]);
      if (r.next() && !r.text(0).empty()) d.cards[i] = r.text(0);
    }
  } catch (const std::exception& e) {
    core::logf("pulled drive: {}", e.what());
  }
  {
    // Told once per backup and drive, whether it went or stopped responding.
    std::lock_guard l(hungMu_);
    for (int64_t id : ingests) {
      hungTold_.insert({id, drive.LocationID});
      pulledDuring_.try_emplace(id, drive.Label);
    }
  }
  spawn([this, n = drivePulledNotice(d)] { tell(n, false); });
}

void App::locationChanged(int64_t locationID) {
  bridge_.emit("location:changed", Json{{"locationId", locationID}});
}

void App::announceConnected(const std::string& mount, const std::vector<backup::Connected>& found,
                            bool replace) {
  for (const auto& c : found)
    core::logf("location connected: {} at {}", c.Label, c.RootPath);
  if (!found.empty()) {
    std::lock_guard l(mu_);
    auto& known = drives_[mount];
    if (replace) known.clear();
    for (const auto& c : found) {
      std::erase_if(known,
                    [&](const backup::Connected& k) { return k.LocationID == c.LocationID; });
      known.push_back(c);
    }
  }
  for (const auto& c : found) {
    bridge_.emit("location:connected", c);
    if (c.ChecksOff) {
      // No check runs here, which would settle owner changes and removals
      // cut short.
      spawn([this, id = c.LocationID] {
        try {
          svc().drives().settleOwnerMoves(ctx_, id);
        } catch (const std::exception& e) {
          core::logf("owner change repair: {}", e.what());
        }
        svc().upkeep().settleRemovals(ctx_, svc().catalog().locationByID(ctx_, id));
      });
      continue;
    }
    spawn([this, id = c.LocationID, label = c.Label] {
      Json payload = Json::object();
      payload["locationId"] = id;
      int removed = 0;
      try {
        payload["discrepancies"] = svc().upkeep().CheckLocation(ctx_, "system", id, &removed);
        if (removed > 0) payload["tempFilesRemoved"] = removed;
      } catch (const std::exception& e) {
        payload["discrepancies"] = Json::array();
        payload["error"] = core::messageOf(e);
      }
      bridge_.emit("location:checked", payload);
      tell(driveCheckNotice(label, payload), false);
    });
  }
}

platform::Volume App::mountedCard(const std::string& path) {
  std::lock_guard l(mu_);
  auto it = cards_.find(path);
  if (it == cards_.end()) throw Error::format("card at {} is no longer inserted", path);
  return it->second;
}

std::vector<platform::Volume> App::MountedCards() {
  std::lock_guard l(mu_);
  std::vector<platform::Volume> out;
  for (const auto& [path, vol] : cards_)  // std::map: byte order of the path
    out.push_back(vol);
  return out;
}

std::vector<ExternalDrive> App::ExternalDrives() {
  const std::string dir = platform::volumesDir();
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // The desktop makes the media folder when it first mounts something.
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) throw Error::format("open {}: {}", dir, ec.message());
    for (const auto& entry : it)
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
  }
  std::map<std::string, platform::Volume> cards;
  {
    std::lock_guard l(mu_);
    cards = cards_;
  }
  const auto table = platform::mounts();
  auto mounted = [&](const std::string& path) {
    try {
      return platform::volumeId(path, table).Mount;
    } catch (const std::exception&) {
      return false;  // gone
    }
  };
  std::vector<ExternalDrive> rows;
  for (const std::string& name : names) {
    const std::string path = (fs::path(dir) / name).string();
    if (!opts_.plainFolderVolumes && !mounted(path)) continue;
    if (cards.contains(path) || isCameraCard(path)) continue;
    ExternalDrive row;
    try {
      // Reading a volume's facts touches the drive: one that hangs is left
      // out of the list rather than holding it.
      row.Volume = fsprobe::DoTimeout(path, opts_.probeTimeout,
                                      [info = opts_.volumeInfo, path] { return info(path); });
    } catch (const std::exception&) {
      continue;
    }
    if (row.Volume.Internal) continue;
    struct Probe {
      int64_t free = 0, total = 0;
      std::optional<location::Marker> marker;
    };
    Probe p;
    try {
      p = fsprobe::DoTimeout(path, opts_.probeTimeout, [path] {
        Probe r;
        try {
          auto sp = location::Space(path);
          r.free = sp.Free;
          r.total = sp.Total;
        } catch (const std::exception&) {
          // unknown space stays 0 and 0
        }
        try {
          r.marker = location::ReadMarker((fs::path(path) / kDataFolderName).string());
        } catch (const std::exception&) {
          // no marker: not a Location (yet)
        }
        return r;
      });
    } catch (const std::exception&) {
      continue;  // not answering
    }
    row.Free = p.free;
    row.Total = p.total;
    row.InUse = p.marker && svc().drives().OwnsMarker(ctx_, *p.marker);
    rows.push_back(std::move(row));
  }
  return rows;
}

location::Location App::UseDrive(const std::string& volumePath, const std::string& label) {
  // The path comes from the page: cleaned first, so ".." cannot lead out of
  // the volumes folder, and it must name a volume below it.
  const std::string volumes = platform::cleanPath(platform::volumesDir());
  const std::string clean = platform::cleanPath(volumePath);
  const std::string prefix = volumes == "/" ? "/" : volumes + "/";
  if (volumePath.rfind(prefix, 0) != 0 || clean.rfind(prefix, 0) != 0 ||
      clean.size() <= prefix.size()) {
    throw Error("not an external drive");
  }
  // Creating the volume's folder itself would put backups on the system disk
  // under the name of a drive that is not mounted.
  struct stat st;
  if (::stat(clean.c_str(), &st) != 0) {
    throw Error::format("cannot write to this drive: {}: {}", clean, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode))
    throw Error::format("cannot write to this drive: {}: not a folder", clean);
  // An unmount can leave the folder behind; writing there would be writing
  // to the system disk.
  if (!opts_.plainFolderVolumes) {
    const std::string rest = clean.substr(prefix.size());
    const std::string volume = prefix + rest.substr(0, rest.find('/'));
    if (!platform::volumeId(volume, platform::mounts()).Mount)
      throw Error::format("not an external drive: nothing is mounted at {}", volume);
  }
  const std::string folder = (fs::path(clean) / kDataFolderName).string();
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    throw Error::format("cannot write to this drive: mkdir {}: {}", folder, std::strerror(errno));
  }
  std::string useLabel = label;
  if (core::trimSpace(label).empty()) useLabel = fs::path(clean).filename().string();
  return AddDriveLocation(useLabel, folder, false);
}

platform::Volume App::volumeAt(const std::string& folder) {
  platform::Volume vol;
  std::string mp = platform::mountPoint(folder);
  if (!mp.empty() && mp.front() == '/') {
    try {
      vol = fsprobe::DoTimeout(mp, opts_.probeTimeout,
                               [info = opts_.volumeInfo, mp] { return info(mp); });
    } catch (const std::exception&) {
      vol = platform::Volume{};
    }
    vol.Path = mp;
  }
  return vol;
}

location::Location App::AddDriveLocation(const std::string& label, const std::string& folder,
                                         bool checksOff) {
  if (folder.empty()) throw Error("choose a folder");
  // A relative folder is refused by the Service; its volume is not looked up.
  platform::Volume vol = folder.front() == '/' ? volumeAt(folder) : platform::Volume{};
  location::Location loc =
      svc().drives().AddDriveLocation(ctx_, actor_, label, folder, vol, checksOff);
  core::logf("location added: {} at {}", loc.Label, loc.RootPath);
  // The drive is already mounted, so no recognition will report it: it is
  // remembered as connected here, and its unmount reports it gone. A volume
  // the watcher has not been told of (or was told is gone) is left to the
  // watcher, whose recognition then finds the new Location.
  if (!vol.Path.empty()) {
    std::lock_guard l(mu_);
    if (volumes_.contains(vol.Path)) {
      auto& known = drives_[vol.Path];
      std::erase_if(known, [&](const backup::Connected& k) { return k.LocationID == loc.ID; });
      known.push_back({loc.ID, loc.Label, false, loc.ChecksOff, loc.RootPath});
    }
  }
  return loc;
}

bool App::RepairMarker(int64_t locationID) {
  location::Location loc = svc().catalog().locationByID(ctx_, locationID);
  platform::Volume vol = volumeAt(loc.RootPath);
  bool repaired =
      svc().drives().RepairMarker(ctx_, actor_, locationID, vol, [&](const std::string& state) {
        DialogRequest q;
        q.kind = "question";
        q.title = fmt::format("Repair the marker of {}?", core::quoteGo(loc.Label));
        q.message = fmt::format(
            "The marker file that identifies this folder as {} is {}:\n{}\n\nRepair it only if "
            "this "
            "is the drive that holds the backups of {}. A new marker is written there; no "
            "backed-up "
            "file is changed.",
            core::quoteGo(loc.Label), state, loc.RootPath, core::quoteGo(loc.Label));
        q.buttons = {"Cancel", "Repair marker"};
        q.defaultButton = "Cancel";
        q.cancelButton = "Cancel";
        return ask(q) == "Repair marker";
      });
  if (!repaired) return false;
  core::logf("marker repaired: {} at {}", loc.Label, loc.RootPath);
  if (!vol.Path.empty()) {
    announceConnected(vol.Path, {{loc.ID, loc.Label, false, loc.ChecksOff, loc.RootPath}}, false);
  }
  return true;
}

std::string App::ChooseFolder() {
  DialogRequest d;
  d.kind = "folder";
  d.title = "Choose a backup folder";
  d.startDir = platform::volumesDir();
  return ask(d);
}

}  // namespace quillstow::app
