// Anchoring the audit chain outside the catalogue: on every connected drive
// Location and in the log, and comparing the chain with the anchors found on
// the drives.
#include "drives/drives.h"

#include <sys/stat.h>

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "audit/audit.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/timefmt.h"
#include "platform/platform.h"

namespace quillstow::backup {

std::string drivePlace(const std::string& label) {
  std::string head = label.substr(0, 6);
  for (char& c : head)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "drive" || head == "drive " ? label : "drive " + label;
}

namespace {

std::vector<location::Location> driveLocations(const core::Ctx& ctx, Catalog& cat) {
  store::Conn c = cat.db().hold(ctx);
  auto rows = c.query(std::string("SELECT ") + Catalog::kLocationColumns +
                      " FROM locations WHERE kind = 'drive' ORDER BY label, id");
  std::vector<location::Location> out;
  while (rows.next())
    out.push_back(cat.locationFromRow(rows));
  return out;
}

// What the drive holds before an anchor is written there.
struct onDrive {
  bool ours = false;  // the folder is there and its marker is this Location's
  std::optional<std::string> anchor;
};

}  // namespace

Anchors::Anchors(Catalog& catalog, DrivesOptions opts) : cat_(catalog), opts_(opts) {}

void Anchors::anchorOn(const core::Ctx& ctx, const location::Location& loc, const audit::Anchor& a,
                       const std::string& text) {
  onDrive found;
  try {
    found = fsprobe::DoTimeout(loc.RootPath, opts_.probeTimeout, [loc]() -> onDrive {
      onDrive f;
      struct stat st {};
      if (::stat(loc.RootPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return f;
      try {
        if (!loc.Owns(location::ReadMarker(loc.RootPath))) return f;
      } catch (const std::exception&) {
        return f;  // not this Location's folder, or not connected
      }
      f.ours = true;
      try {
        f.anchor = location::ReadAnchor(loc.RootPath);
      } catch (const std::exception&) {
        // None yet, or one that cannot be read and so records nothing.
      }
      return f;
    });
  } catch (const std::exception& e) {
    core::logf("audit anchor: {}: {}", loc.Label, core::messageOf(e));
    return;
  }
  if (!found.ours) return;
  if (found.anchor) {
    std::optional<audit::Anchor> old;
    try {
      old = core::Json::parse(*found.anchor).get<audit::Anchor>();
    } catch (const std::exception&) {
      // Undecodable: replaced.
    }
    if (old && old->Library == cat_.library()) {
      // An anchor the chain no longer matches is the evidence of a cut or
      // rewritten chain: it stays until someone looks.
      auto check = audit::CheckAnchors(ctx, cat_.db(), cat_.library(), drivePlace(loc.Label),
                                       "drive", "", {*old});
      if (check && check->Status != "matched") {
        core::logf("audit anchor on {} kept: {}", loc.Label, check->Problem);
        return;
      }
      if (old->Seq >= a.Seq) return;  // only ever forward
    }
  }
  try {
    fsprobe::DoTimeout(loc.RootPath, opts_.probeTimeout,
                       [root = loc.RootPath, text] { location::WriteAnchor(root, text); });
  } catch (const std::exception& e) {
    core::logf("audit anchor: cannot write to {}: {}", loc.Label, core::messageOf(e));
  }
}

void Anchors::AnchorAudit() {
  // Never cancelled: the end of a stopped operation is anchored too.
  auto ctx = core::Context::background();
  try {
    // One anchoring at a time, so a later one never lands before an earlier
    // one and moves a drive's anchor back.
    std::lock_guard l(anchorMu_);
    audit::Head head = audit::Latest(ctx, cat_.db());
    if (head.Seq == 0) return;
    audit::Anchor a{cat_.library(), head.Seq, head.Hash, core::Now()};
    core::logf("{}", audit::anchorLogText(a));
    std::vector<location::Location> locs = driveLocations(ctx, cat_);
    std::string text = core::encodeJsonIndent(core::Json(a));
    // Drives in parallel: a drive that hangs costs the probe time-out once,
    // whatever the number of drives.
    core::parallelFor(locs.size(), [&](size_t i) {
      try {
        anchorOn(ctx, locs[i], a, text);
      } catch (const std::exception& e) {
        core::logf("audit anchor: {}: {}", locs[i].Label, core::messageOf(e));
      }
    });
  } catch (const std::exception& e) {
    core::logf("audit anchor: {}", core::messageOf(e));
  }
}

std::vector<audit::AnchorCheck> Anchors::CheckDriveAnchors(
    const core::Ctx& ctx, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> places;  // label, root
  std::set<std::string> seen;
  for (const location::Location& l : driveLocations(ctx, cat_)) {
    if (seen.insert(platform::cleanPath(l.RootPath)).second)
      places.emplace_back(l.Label, l.RootPath);
  }
  for (const auto& [label, root] : extra) {
    if (seen.insert(platform::cleanPath(root)).second) places.emplace_back(label, root);
  }

  struct read {
    std::optional<std::string> text;
    std::string error;  // an anchor file that is there but cannot be read
  };
  std::vector<read> reads(places.size());
  core::parallelFor(places.size(), [&](size_t i) {
    const std::string root = places[i].second;
    try {
      reads[i] = fsprobe::DoTimeout(root, opts_.probeTimeout, [root]() -> read {
        try {
          return {location::ReadAnchor(root), ""};
        } catch (const std::exception& e) {
          if (core::is(e, location::kAnchorMissing)) return {};
          return {std::nullopt, core::messageOf(e)};
        }
      });
    } catch (const std::exception&) {
      // A drive that does not answer: nothing read.
    }
  });

  std::vector<audit::AnchorCheck> out;
  for (size_t i = 0; i < places.size(); ++i) {
    std::string where = drivePlace(places[i].first);
    std::string path = places[i].second + "/" + location::kMarkerDir + "/" + location::kAnchorFile;
    std::string error = reads[i].error;
    std::optional<audit::Anchor> a;
    if (reads[i].text) {
      try {
        a = core::Json::parse(*reads[i].text).get<audit::Anchor>();
      } catch (const std::exception& e) {
        error = core::messageOf(e);
      }
    }
    if (a) {
      if (auto c =
              audit::CheckAnchors(ctx, cat_.db(), cat_.library(), where, "drive", path, {*a})) {
        out.push_back(std::move(*c));
      }
    } else if (!error.empty()) {
      audit::AnchorCheck c;
      c.Where = where;
      c.Source = "drive";
      c.Path = path;
      c.Status = "unreadable";
      c.Problem = fmt::format("the audit anchor on {} cannot be read: {}", where, error);
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace quillstow::backup
