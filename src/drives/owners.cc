// Changing a card's owner: its folder moves on every drive that holds it.
#include "drives/drives.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audit/audit.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "platform/platform.h"
#include "service/service.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

namespace {

constexpr mode_t kDirMode = 0755;

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::format("{} {}: {}", op, path,
                       std::error_code(err, std::generic_category()).message());
}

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
  int e = errno;
  if (e == ENOENT) {
    std::string parent = parentOf(dir);
    if (parent != dir) {
      makeDirs(parent);
      if (::mkdir(dir.c_str(), kDirMode) == 0) return;
      e = errno;
    }
  }
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw sysError("mkdir", dir, e);
}

// Whether dir can be listed, and if so whether it holds any entry.
struct Listing {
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

// Points the card's copies on the Location, and the differences recorded
// there, from the old folder to the new one. Compared by text, not LIKE:
// folder names may hold "%" and "_".
void recordMove(store::Tx& tx, int64_t locationID, const std::string& oldDir,
                const std::string& newDir, int64_t eventID, int64_t cardID) {
  const std::string oldPrefix = oldDir + "/";
  const std::string newPrefix = newDir + "/";
  tx.exec(
      "UPDATE copies SET dest_path = ?2 || substr(dest_path, length(?1) + 1) "
      "WHERE location_id = ?3 AND substr(dest_path, 1, length(?1)) = ?1 "
      "AND file_id IN (SELECT id FROM files WHERE event_id = ?4 AND card_id = ?5)",
      oldPrefix, newPrefix, locationID, eventID, cardID);
  tx.exec(
      "UPDATE discrepancies SET path = ?2 || substr(path, length(?1) + 1) "
      "WHERE location_id = ?3 AND substr(path, 1, length(?1)) = ?1",
      oldPrefix, newPrefix, locationID);
}

// Whether path exists; an answer other than "no such file" is an error.
bool present(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw sysError("stat", path, errno);
}

// One drive's part of an owner change as the journal holds it.
struct journalRow {
  int64_t id = 0;
  int64_t locationID = 0;
  std::string label, from, to, oldDir, newDir, eventDir, actor, root;
  // What the drive shows. kept: the old folder is there; stays: it is
  // there and stays there.
  enum class Seen { unknown, kept, stays, moved, absent, gone } seen = Seen::unknown;
  std::optional<location::Location> loc;
};

}  // namespace

void moveCardDir(cardMove& m, fsprobe::Duration timeout) {
  // The probe may outlive this call after a time-out, so it owns its copies.
  m.moved = fsprobe::DoTimeout(m.Location.RootPath, timeout, [from = m.OldDir, to = m.NewDir] {
    struct stat old {};
    if (::stat(from.c_str(), &old) != 0) {
      if (errno == ENOENT) return false;
      throw sysError("stat", from, errno);
    }
    Listing l = listDir(to);
    if (l.listed) {
      if (!l.empty) throw Error::format("{} already exists", to);
      if (::rmdir(to.c_str()) != 0) throw sysError("remove", to, errno);
    }
    makeDirs(parentOf(to));
    if (::rename(from.c_str(), to.c_str()) != 0) throw sysError("rename", from, errno);
    return true;
  });
}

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
      starting_.erase(startKey);
      throw Error("copies are being repaired; change the owner when the repair has finished");
    }
  }
  struct Release {
    Service* s;
    std::string key;
    ~Release() { s->releaseStart(key); }
  } release{this, startKey};
  std::lock_guard movesLock(ownerMovesMu_);
  // A change of this card cut short earlier is settled first; one that
  // cannot be yet would leave two changes half done.
  bool pending = false;
  {
    store::Conn c = db_->hold(ctx);
    pending = c.queryInt("SELECT count(*) FROM owner_moves WHERE event_id = ? AND card_id = ?",
                         eventID, cardID)
                  .value_or(0) > 0;
  }
  if (pending && !settleCardMove(ctx, eventID, cardID)) {
    throw Error(
        "an earlier owner change of this card is not finished on a drive that is offline or not "
        "responding; connect it and try again");
  }

  std::string from;
  std::string label;
  std::vector<int64_t> locationIDs;
  {
    store::Conn c = db_->hold(ctx);
    auto current = c.queryText("SELECT owner FROM event_cards WHERE event_id = ? AND card_id = ?",
                               eventID, cardID);
    if (!current) throw Error("this card has not been backed up in this event");
    from = *current;
    if (from == to) return;
    label = c.queryText(
                 "SELECT card_label FROM ingests WHERE event_id = ? AND card_id = ? "
                 "ORDER BY id LIMIT 1",
                 eventID, cardID)
                .value_or("");
    auto rows = c.query(
        "SELECT DISTINCT c.location_id FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE f.event_id = ? AND f.card_id = ? ORDER BY c.location_id",
        eventID, cardID);
    while (rows.next())
      locationIDs.push_back(rows.i64(0));
  }
  const bool shareFolder = location::SlugFor(e.Layout, from) == location::SlugFor(e.Layout, to);

  std::vector<cardMove> moves;
  for (int64_t id : locationIDs) {
    cardMove m;
    m.Location = locationByID(ctx, id);
    location::Status st = location::Check(m.Location, probeTimeout_);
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

  // The moves are journalled before the first rename, so a change cut
  // short (a crash, a kill, a lost power) is settled from the drives, never
  // left with folders the catalogue does not know.
  const bool journal = !shareFolder && !moves.empty();
  if (journal) {
    // Synced to disk before any folder moves, also against a power loss:
    // the catalogue's usual commits are not.
    db_->hold(ctx).exec("PRAGMA synchronous = FULL");
    struct usual {
      store::DB& db;
      ~usual() {
        try {
          db.hold().exec("PRAGMA synchronous = NORMAL");
        } catch (const std::exception&) {
          // Left at FULL: safe, only slower.
        }
      }
    } restore{*db_};
    withTx(ctx, [&](store::Tx& tx) {
      const std::string now = core::Now();
      store::Stmt add = tx.prepare(
          "INSERT INTO owner_moves (event_id, card_id, location_id, root_path, card_label, "
          "from_owner, to_owner, old_dir, new_dir, event_dir, actor, started_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (const cardMove& m : moves) {
        add.exec(eventID, cardID, m.Location.ID, m.Location.RootPath, label, from, to, m.OldDir,
                 m.NewDir, m.EventDir, actor, now);
      }
    });
  }
  // After a failure, once every folder is back where it was, the journal
  // goes; a folder that could not be moved back keeps it, so the change is
  // finished from the drives later.
  auto forget = [&] {
    if (!journal ||
        std::any_of(moves.begin(), moves.end(), [](const cardMove& m) { return m.moved; }))
      return;
    try {
      withTx(core::Context::background(), [&](store::Tx& tx) {
        tx.exec("DELETE FROM owner_moves WHERE event_id = ? AND card_id = ?", eventID, cardID);
      });
    } catch (const std::exception& ex) {
      core::logf("owner change: journal of card {} kept: {}", cardID, core::messageOf(ex));
    }
  };

  if (!shareFolder) {
    for (cardMove& m : moves) {
      try {
        moveCardDir(m, probeTimeout_);
      } catch (const std::exception& ex) {
        undoMoves(moves, probeTimeout_);
        forget();
        throw Error::wrap(m.Location.Label, ex);
      }
    }
  }

  try {
    withTx(ctx, [&](store::Tx& tx) {
      if (!shareFolder) {
        for (const cardMove& m : moves)
          recordMove(tx, m.Location.ID, m.OldDir, m.NewDir, eventID, cardID);
      }
      tx.exec("DELETE FROM owner_moves WHERE event_id = ? AND card_id = ?", eventID, cardID);
      tx.exec("UPDATE event_cards SET owner = ? WHERE event_id = ? AND card_id = ?", to, eventID,
              cardID);
      tx.exec("UPDATE cards SET owner = ? WHERE id = ?", to, cardID);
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
    undoMoves(moves, probeTimeout_);
    forget();
    throw;
  }

  for (const cardMove& m : moves) {
    if (m.moved) {
      removeEmptyDirs({parentOf(m.OldDir)}, m.EventDir, probeTimeout_, m.Location.RootPath);
    }
  }
  notify_("data:changed", nullptr);
}

// ---- Owner changes cut short ----

bool Service::settleCardMove(const core::Ctx& ctx, int64_t eventID, int64_t cardID) {
  using Seen = journalRow::Seen;
  std::vector<journalRow> rows;
  std::optional<std::string> current;
  {
    store::Conn c = db_->hold(ctx);
    auto r = c.query(
        "SELECT id, location_id, card_label, from_owner, to_owner, old_dir, new_dir, event_dir, "
        "actor, root_path FROM owner_moves WHERE event_id = ? AND card_id = ? "
        "ORDER BY location_id",
        eventID, cardID);
    while (r.next()) {
      journalRow j;
      j.id = r.i64(0);
      j.locationID = r.i64(1);
      j.label = r.text(2);
      j.from = r.text(3);
      j.to = r.text(4);
      j.oldDir = r.text(5);
      j.newDir = r.text(6);
      j.eventDir = r.text(7);
      j.actor = r.text(8);
      j.root = r.text(9);
      rows.push_back(std::move(j));
    }
    current = c.queryText("SELECT owner FROM event_cards WHERE event_id = ? AND card_id = ?",
                          eventID, cardID);
  }
  if (rows.empty()) return true;
  const journalRow& head = rows.front();
  // The card left the event (deleted with it) or its owner was set by other
  // means since: the journal describes nothing that still stands.
  if (!current || (*current != head.from && *current != head.to)) {
    withTx(ctx, [&](store::Tx& tx) {
      tx.exec("DELETE FROM owner_moves WHERE event_id = ? AND card_id = ?", eventID, cardID);
    });
    return true;
  }

  // What each drive shows; examining changes nothing.
  for (journalRow& j : rows) {
    try {
      j.loc = locationByID(ctx, j.locationID);
    } catch (const Error& e) {
      if (!core::is(e, core::kNotFound)) throw;
      j.seen = Seen::gone;
      continue;
    }
    // Found again at another root since, the drive's recorded paths moved
    // with it; the journal's follow.
    if (j.loc->RootPath != j.root) {
      const std::string from = j.root == "/" ? "/" : j.root + "/";
      const std::string to = j.loc->RootPath == "/" ? "/" : j.loc->RootPath + "/";
      for (std::string* p : {&j.oldDir, &j.newDir, &j.eventDir}) {
        if (p->starts_with(from)) *p = to + p->substr(from.size());
      }
    }
    if (!location::Check(*j.loc, probeTimeout_).Online) continue;
    try {
      auto [hasOld, hasNew] =
          fsprobe::DoTimeout(j.loc->RootPath, probeTimeout_, [o = j.oldDir, n = j.newDir] {
            return std::pair{present(o), present(n)};
          });
      // A folder at the new name beside the old one was never ours: the
      // move refuses to replace a folder with files.
      j.seen = hasOld ? Seen::kept : hasNew ? Seen::moved : Seen::absent;
    } catch (const std::exception& ex) {
      core::logf("owner change repair: {}: {}", j.loc->Label, core::messageOf(ex));
    }
  }
  auto any = [&](Seen s) {
    return std::any_of(rows.begin(), rows.end(), [s](const journalRow& j) { return j.seen == s; });
  };

  // The change goes forward once any drive carried it out: its folder and
  // its paths must then agree with the others'. One that no drive shows
  // carried out is dropped, but only once every drive has said so.
  const bool forward = *current == head.to || any(Seen::moved);
  if (!forward && any(Seen::unknown)) return false;

  Json movedOn = nullptr, recordedOn = nullptr, keptOn = nullptr, waiting = nullptr;
  if (forward) {
    for (journalRow& j : rows) {
      if (j.seen != Seen::kept) continue;
      cardMove m;
      m.Location = *j.loc;
      m.OldDir = j.oldDir;
      m.NewDir = j.newDir;
      m.EventDir = j.eventDir;
      try {
        moveCardDir(m, probeTimeout_);
        j.seen = m.moved ? Seen::moved : Seen::absent;
        if (m.moved) movedOn.push_back(j.loc->Label);
      } catch (const std::exception& ex) {
        // Its copies stay recorded in the old folder, where they are. A
        // drive that did not answer is tried again later; one that refused
        // (a folder with files at the new name, written there meanwhile)
        // keeps the old folder for good rather than a change never done.
        core::logf("owner change repair: {}: {}", j.loc->Label, core::messageOf(ex));
        if (!core::is(ex, fsprobe::kDriveNotResponding)) {
          j.seen = Seen::stays;
          keptOn.push_back(j.loc->Label);
        }
      }
    }
  }
  auto settled = [&](const journalRow& j) {
    return !forward || j.seen == Seen::moved || j.seen == Seen::absent || j.seen == Seen::gone ||
           j.seen == Seen::stays;
  };
  const size_t left =
      std::count_if(rows.begin(), rows.end(), [&](const journalRow& j) { return !settled(j); });
  // Decided before and still waiting on the same drives: nothing to record.
  if (left == rows.size() && *current == head.to) return false;
  withTx(ctx, [&](store::Tx& tx) {
    store::Stmt drop = tx.prepare("DELETE FROM owner_moves WHERE id = ?");
    for (const journalRow& j : rows) {
      if (!settled(j)) {
        waiting.push_back(j.loc ? j.loc->Label : fmt::format("location {}", j.locationID));
        continue;
      }
      if (forward && (j.seen == Seen::moved || j.seen == Seen::absent)) {
        recordMove(tx, j.locationID, j.oldDir, j.newDir, eventID, cardID);
        recordedOn.push_back(j.loc->Label);
      }
      drop.exec(j.id);
    }
    const std::string owner = forward ? head.to : head.from;
    if (forward && *current != head.to) {
      tx.exec("UPDATE event_cards SET owner = ? WHERE event_id = ? AND card_id = ?", head.to,
              eventID, cardID);
      tx.exec("UPDATE cards SET owner = ? WHERE id = ?", head.to, cardID);
    }
    audit::Append(ctx, tx, "system", "card.owner_repaired", core::entity("card", cardID),
                  Json{{"eventId", eventID},
                       {"card", head.label},
                       {"from", head.from},
                       {"to", head.to},
                       {"requestedBy", head.actor},
                       {"owner", owner},
                       {"movedOn", movedOn},
                       {"recordedOn", recordedOn},
                       {"keptOn", keptOn},
                       {"waitingOn", waiting}});
  });

  // Owner folders the change emptied, or made and left empty.
  for (const journalRow& j : rows) {
    if (!j.loc || j.seen == Seen::unknown || j.seen == Seen::gone) continue;
    if (forward && j.seen != Seen::moved) continue;
    removeEmptyDirs({parentOf(forward ? j.oldDir : j.newDir)}, j.eventDir, probeTimeout_,
                    j.loc->RootPath);
  }
  core::logf("owner change repaired: card {} of event {}: {} ({} drive(s) still to settle)",
             head.label, eventID, forward ? "finished as " + head.to : "kept as " + head.from,
             left);
  notify_("data:changed", nullptr);
  return left == 0;
}

void Service::settleOwnerMoves(const core::Ctx& ctx, int64_t locationID) {
  std::lock_guard movesLock(ownerMovesMu_);
  std::vector<std::pair<int64_t, int64_t>> cards;
  {
    store::Conn c = db_->hold(ctx);
    auto r = c.query(
        "SELECT DISTINCT event_id, card_id FROM owner_moves WHERE ?1 = 0 OR location_id = ?1 "
        "ORDER BY event_id, card_id",
        locationID);
    while (r.next())
      cards.emplace_back(r.i64(0), r.i64(1));
  }
  for (auto [eventID, cardID] : cards) {
    ctx->check();
    try {
      settleCardMove(ctx, eventID, cardID);
    } catch (const std::exception& e) {
      if (ctx->done()) throw;
      core::logf("owner change repair: card {} of event {}: {}", cardID, eventID,
                 core::messageOf(e));
    }
  }
}

void Service::RecoverOwnerMoves(const core::Ctx& ctx) {
  settleOwnerMoves(ctx, 0);
}

}  // namespace quillstow::backup
