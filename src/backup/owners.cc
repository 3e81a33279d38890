// Changing a card's owner: its folder moves on every drive that holds it.
#include "backup/owners.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "audit/audit.h"
#include "backup/service.h"
#include "core/helpers.h"
#include "platform/platform.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

namespace {

constexpr mode_t kDirMode = 0755;

// Takes the error number as an argument, so a caller can save errno before another call overwrites
// it. With ENOENT, "mkdir" and "/a/b" the text reads "mkdir /a/b: No such file or directory".
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::format("{} {}: {}", op, path,
                       std::error_code(err, std::generic_category()).message());
}

// For clean paths "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".". The root is its
// own parent, which is what ends the recursion in makeDirs.
std::string parentOf(const std::string& path) {
  std::string clean = platform::cleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// mkdir -p with the folder mode of the drive layout.
void makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw sysError("mkdir", dir, ENOTDIR);
  }
  if (::mkdir(dir.c_str(), kDirMode) == 0) return;
  // Saved at once, because the recursion and the later stat can change errno.
  int e = errno;
  // ENOENT from mkdir means that a parent is missing: build the parents first, then try this
  // folder once more.
  if (e == ENOENT) {
    std::string parent = parentOf(dir);
    if (parent != dir) {
      makeDirs(parent);
      if (::mkdir(dir.c_str(), kDirMode) == 0) return;
      e = errno;
    }
  }
  // Another process may have created the folder between the first stat and the mkdir; that counts
  // as success as long as it is a folder.
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw sysError("mkdir", dir, e);
}

// Whether dir can be listed, and if so whether it holds any entry.
struct Listing {
  // False when opendir failed for whatever reason, a missing folder included; empty then tells
  // nothing.
  bool listed = false;
  bool empty = true;
};
Listing listDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {};
  Listing out{true, true};
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      out.empty = false;
      break;
    }
  }
  return out;
}

// Renames every carried-out move back, best effort, and drops the owner
// folders that the moves created and that are empty again.
void undoMoves(std::vector<cardMove>& moves, fsprobe::Duration timeout) {
  // Each move has its own try, so one that cannot be undone does not keep the others from being
  // put back. A move put back is unmarked and no longer counts as carried out.
  for (cardMove& m : moves) {
    if (!m.moved) continue;
    try {
      fsprobe::DoTimeout(m.Location.RootPath, timeout, [from = m.NewDir, to = m.OldDir] {
        if (::rename(from.c_str(), to.c_str()) != 0) throw sysError("rename", from, errno);
      });
      m.moved = false;
      removeEmptyDirs({parentOf(m.NewDir)}, m.EventDir, timeout, m.Location.RootPath);
    } catch (const std::exception&) {
      // Undoing is best effort: the error that caused it is what is reported.
    }
  }
}

}  // namespace

// Sets moved to true only after the rename went through. The old folder is looked at first, so a
// Location without it returns before anything on the drive is changed.
void moveCardDir(cardMove& m, fsprobe::Duration timeout) {
  // The probe may outlive this call after a time-out, so it owns its copies.
  m.moved = fsprobe::DoTimeout(m.Location.RootPath, timeout, [from = m.OldDir, to = m.NewDir] {
    struct stat old {};
    if (::stat(from.c_str(), &old) != 0) {
      // Only a missing folder means there is nothing to move; other stat failures stop the owner
      // change instead of passing for an absent folder.
      if (errno == ENOENT) return false;
      throw sysError("stat", from, errno);
    }
    // A target holding any entry is refused, so two folders are never merged; an empty one is
    // removed to make way. A target that cannot be listed is left for makeDirs and rename to
    // judge.
    Listing l = listDir(to);
    if (l.listed) {
      if (!l.empty) throw Error::format("{} already exists", to);
      if (::rmdir(to.c_str()) != 0) throw sysError("remove", to, errno);
    }
    // rename does not create parents, so the new owner's folder must exist before it.
    makeDirs(parentOf(to));
    if (::rename(from.c_str(), to.c_str()) != 0) throw sysError("rename", from, errno);
    return true;
  });
}

// Runs in a fixed order: reserve the card, read its records, check every Location, rename the
// folders, then rewrite the catalogue in one transaction. A failure in the last two steps renames
// the carried-out moves back, so folders and recorded paths keep agreeing.
void Service::SetCardOwner(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                           int64_t cardID, const std::string& owner) {
  const std::string to = cleanOwner(owner);
  Event e = GetEvent(ctx, eventID);
  if (e.Status != "open") throw Error(kEventNotOpen);
  if (e.Layout < 2)
    throw Error("this event was created before card owners; its folders have no owner");

  // The card's start key is held for the whole change, so a backup of the
  // card cannot begin writing into the old folder while it moves.
  const std::string startKey = fmt::format("card:{}:{}", eventID, cardID);
  {
    // The check for running backups and the reservation of the start key happen under one lock, so
    // no backup can slip in between them. The insert comes last in the condition and is reached
    // only when no backup of the card runs; it fails if the key is already taken.
    std::lock_guard l(mu_);
    bool running = std::any_of(running_.begin(), running_.end(), [&](const auto& kv) {
      return kv.second->eventID == eventID && kv.second->cardID == cardID;
    });
    if (running || !starting_.insert(startKey).second) {
      throw Error("the card is being backed up; change its owner when the backup has finished");
    }
    // A repair writes copies at the paths recorded now, inside the folders
    // this would move.
    if (std::any_of(locationJobs_.begin(), locationJobs_.end(),
                    [](const auto& kv) { return kv.second->kind == "repair"; })) {
      // The Release guard below does not exist yet, so the key has to be given back by hand here.
      starting_.erase(startKey);
      throw Error("copies are being repaired; change the owner when the repair has finished");
    }
  }
  // From here on every exit gives the start key back, the early return for an unchanged owner as
  // well as each throw.
  struct Release {
    Service* s;
    std::string key;
    ~Release() { s->releaseStart(key); }
  } release{this, startKey};

  std::string from;
  std::string label;
  std::vector<int64_t> locationIDs;
  {
    // The block ends the hold on the database connection before the drives are probed, which may
    // take up to the time-out for each.
    store::Conn c = db_->hold(ctx);
    auto current = c.queryText("SELECT owner FROM event_cards WHERE event_id = ? AND card_id = ?",
                               eventID, cardID);
    if (!current) throw Error("this card has not been backed up in this event");
    from = *current;
    if (from == to) return;
    // The label of the card's first ingest in this event goes into both folder paths below; a
    // later ingest under another label does not change it.
    label = c.queryText(
                 "SELECT card_label FROM ingests WHERE event_id = ? AND card_id = ? "
                 "ORDER BY id LIMIT 1",
                 eventID, cardID)
                .value_or("");
    // Copies of any status count, so a Location with nothing but failed copies of the card is
    // included too.
    auto rows = c.query(
        "SELECT DISTINCT c.location_id FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE f.event_id = ? AND f.card_id = ? ORDER BY c.location_id",
        eventID, cardID);
    while (rows.next())
      locationIDs.push_back(rows.i64(0));
  }
  // Two spellings of an owner can give the same folder name. Then nothing is renamed and no path
  // rewritten; only the recorded owner changes.
  const bool shareFolder = location::SlugFor(e.Layout, from) == location::SlugFor(e.Layout, to);

  std::vector<cardMove> moves;
  for (int64_t id : locationIDs) {
    cardMove m;
    m.Location = locationByID(ctx, id);
    location::Status st = location::Check(m.Location, probeTimeout_);
    // All Locations are checked in this loop before the first rename, so one offline drive stops
    // the change while every folder is still in place.
    if (!st.Online) {
      throw Error::format(
          "{} holds this card's files but is offline ({}); connect it to move the card's folder",
          m.Location.Label, st.Reason);
    }
    m.EventDir = location::EventDir(m.Location.RootPath, e.ID, e.Date, e.Name, e.Layout);
    m.OldDir = location::CardDir(m.EventDir, e.Layout, from, label);
    m.NewDir = location::CardDir(m.EventDir, e.Layout, to, label);
    moves.push_back(std::move(m));
  }

  if (!shareFolder) {
    for (cardMove& m : moves) {
      try {
        moveCardDir(m, probeTimeout_);
      } catch (const std::exception& ex) {
        undoMoves(moves, probeTimeout_);
        throw Error::wrap(m.Location.Label, ex);
      }
    }
  }

  try {
    withTx(ctx, [&](store::Tx& tx) {
      if (!shareFolder) {
        for (const cardMove& m : moves) {
          // Compared by text, not LIKE: folder names may hold "%" and "_".
          const std::string oldPrefix = m.OldDir + "/";
          const std::string newPrefix = m.NewDir + "/";
          // With old prefix "/d/e/ann/" (9 characters) and new "/d/e/bob/", "/d/e/ann/x.jpg" keeps
          // its text from character 10 on and becomes "/d/e/bob/x.jpg". The closing slash keeps
          // "/d/e/ann2/" from matching. Locations whose old folder was missing get their paths
          // rewritten as well.
          tx.exec(
              "UPDATE copies SET dest_path = ?2 || substr(dest_path, length(?1) + 1) "
              "WHERE location_id = ?3 AND substr(dest_path, 1, length(?1)) = ?1 "
              "AND file_id IN (SELECT id FROM files WHERE event_id = ?4 AND card_id = ?5)",
              oldPrefix, newPrefix, m.Location.ID, eventID, cardID);
          // Matched by Location and prefix alone, without the file condition used for copies.
          tx.exec(
              "UPDATE discrepancies SET path = ?2 || substr(path, length(?1) + 1) "
              "WHERE location_id = ?3 AND substr(path, 1, length(?1)) = ?1",
              oldPrefix, newPrefix, m.Location.ID);
        }
      }
      tx.exec("UPDATE event_cards SET owner = ? WHERE event_id = ? AND card_id = ?", to, eventID,
              cardID);
      tx.exec("UPDATE cards SET owner = ? WHERE id = ?", to, cardID);
      // Becomes an array with the first label pushed; it stays null in the audit entry when no
      // folder was moved.
      Json movedOn = nullptr;
      for (const cardMove& m : moves) {
        if (m.moved) movedOn.push_back(m.Location.Label);
      }
      audit::Append(ctx, tx, actor, "card.owner", core::entity("card", cardID),
                    Json{{"eventId", eventID},
                         {"card", label},
                         {"from", from},
                         {"to", to},
                         {"movedOn", movedOn}});
    });
  } catch (const std::exception&) {
    // The new paths were not recorded, so the folders go back to where the catalogue still expects
    // them.
    undoMoves(moves, probeTimeout_);
    throw;
  }

  // Old owner folders are cleared only after the transaction succeeded: undoMoves renames back
  // into them and does not create them again.
  for (const cardMove& m : moves) {
    if (m.moved) {
      removeEmptyDirs({parentOf(m.OldDir)}, m.EventDir, probeTimeout_, m.Location.RootPath);
    }
  }
  notify_("data:changed", nullptr);
}

}  // namespace quillstow::backup
