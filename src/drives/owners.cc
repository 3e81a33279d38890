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
#include "core/durable.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "platform/platform.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::format("{} {}: {}", op, path,
                       std::error_code(err, std::generic_category()).message());
}

std::string parentOf(const std::string& path) {
  return platform::parentOfClean(platform::cleanPath(path));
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

std::string cleanOwner(const std::string& name) {
  std::string out;
  for (std::string_view word : core::fields(name)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (out.empty()) throw Error("enter the card's owner");
  if (core::runeCount(out) > kMaxOwnerLength) {
    throw Error::format("owner name is longer than {} characters", kMaxOwnerLength);
  }
  return out;
}

void moveCardDir(cardMove& m, fsprobe::Duration timeout) {
  // The probe may outlive this call after a time-out, so it owns its copies.
  m.moved = fsprobe::DoTimeout(m.Location.RootPath, timeout,
                               [root = m.Location.RootPath, from = m.OldDir, to = m.NewDir] {
                                 struct stat old {};
                                 if (::stat(from.c_str(), &old) != 0) {
                                   if (errno == ENOENT) return false;
                                   throw sysError("stat", from, errno);
                                 }
                                 Listing l = listDir(to);
                                 if (l.listed) {
                                   if (!l.empty) throw Error::format("{} already exists", to);
                                   if (::rmdir(to.c_str()) != 0)
                                     throw sysError("remove", to, errno);
                                 }
                                 // The new owner's folders are made synced up to the drive's root,
                                 // and both parents are synced after the move, so a power cut
                                 // cannot lose the folder the catalogue will name.
                                 core::makeFolders(root, parentOf(to));
                                 if (::rename(from.c_str(), to.c_str()) != 0)
                                   throw sysError("rename", from, errno);
                                 core::syncFolder(parentOf(to));
                                 if (parentOf(from) != parentOf(to))
                                   core::syncFolder(parentOf(from));
                                 return true;
                               });
}

namespace {

// An owner change of one card, as far as it was planned.
struct ownerChange {
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string actor, from, to, label;
  std::vector<cardMove> moves;
  bool shareFolder = false;  // both owners give the same folder name: nothing moves
  bool journal = false;      // the moves are journalled
};

// Holds the card's start key, refused while the card is backed up or a
// repair runs (it writes copies at the paths recorded now, inside the
// folders this would move).
void claimCard(Runs& runs, int64_t eventID, int64_t cardID, const std::string& startKey) {
  const char* refused = runs.withActivity([&](Activity& a) -> const char* {
    bool running = std::any_of(a.running.begin(), a.running.end(), [&](const auto& kv) {
      return kv.second->eventID == eventID && kv.second->cardID == cardID;
    });
    if (running || !a.starting.insert(startKey).second) {
      return "the card is being backed up; change its owner when the backup has finished";
    }
    if (std::any_of(a.locationJobs.begin(), a.locationJobs.end(),
                    [](const auto& kv) { return kv.second->kind == "repair"; })) {
      a.starting.erase(startKey);
      return "copies are being repaired; change the owner when the repair has finished";
    }
    return nullptr;
  });
  if (refused != nullptr) throw Error(refused);
}

// Reads the card's owner, label and the Locations holding its copies into
// ch; false when it already has the owner asked for.
bool readCard(const core::Ctx& ctx, Catalog& cat, ownerChange& ch,
              std::vector<int64_t>& locationIDs) {
  store::Conn c = cat.db().hold(ctx);
  auto current = c.queryText("SELECT owner FROM event_cards WHERE event_id = ? AND card_id = ?",
                             ch.eventID, ch.cardID);
  if (!current) throw Error("this card has not been backed up in this event");
  ch.from = *current;
  if (ch.from == ch.to) return false;
  ch.label = c.queryText(
                  "SELECT card_label FROM ingests WHERE event_id = ? AND card_id = ? "
                  "ORDER BY id LIMIT 1",
                  ch.eventID, ch.cardID)
                 .value_or("");
  auto rows = c.query(
      "SELECT DISTINCT c.location_id FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE f.event_id = ? AND f.card_id = ? ORDER BY c.location_id",
      ch.eventID, ch.cardID);
  while (rows.next())
    locationIDs.push_back(rows.i64(0));
  return true;
}

// The card folder's move on each Location; every one must be online.
std::vector<cardMove> planMoves(const core::Ctx& ctx, Catalog& cat, const Event& e,
                                const ownerChange& ch, const std::vector<int64_t>& locationIDs,
                                fsprobe::Duration timeout) {
  std::vector<cardMove> moves;
  for (int64_t id : locationIDs) {
    cardMove m;
    m.Location = cat.locationByID(ctx, id);
    location::Status st = location::Check(m.Location, timeout);
    if (!st.Online) {
      throw Error::format(
          "{} holds this card's files but is offline ({}); connect it to move the card's folder",
          m.Location.Label, st.Reason);
    }
    m.EventDir = location::EventDir(m.Location.RootPath, e.ID, e.Date, e.Name, e.Layout);
    m.OldDir = location::CardDir(m.EventDir, e.Layout, ch.from, ch.label);
    m.NewDir = location::CardDir(m.EventDir, e.Layout, ch.to, ch.label);
    moves.push_back(std::move(m));
  }
  return moves;
}

// Journals the moves before the first rename, so a change cut short (a
// crash, a kill, a lost power) is settled from the drives, never left with
// folders the catalogue does not know.
void journalMoves(const core::Ctx& ctx, Catalog& cat, const ownerChange& ch) {
  // Synced to disk before any folder moves, also against a power loss:
  // the catalogue's usual commits are not.
  cat.db().hold(ctx).exec("PRAGMA synchronous = FULL");
  struct usual {
    store::DB& db;
    ~usual() {
      try {
        db.hold().exec("PRAGMA synchronous = NORMAL");
      } catch (const std::exception&) {
        // Left at FULL: safe, only slower.
      }
    }
  } restore{cat.db()};
  cat.withTx(ctx, [&](store::Tx& tx) {
    const std::string now = core::Now();
    store::Stmt add = tx.prepare(
        "INSERT INTO owner_moves (event_id, card_id, location_id, root_path, card_label, "
        "from_owner, to_owner, old_dir, new_dir, event_dir, actor, started_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const cardMove& m : ch.moves) {
      add.exec(ch.eventID, ch.cardID, m.Location.ID, m.Location.RootPath, ch.label, ch.from, ch.to,
               m.OldDir, m.NewDir, m.EventDir, ch.actor, now);
    }
  });
}

// After a failure, once every folder is back where it was, the journal
// goes; a folder that could not be moved back keeps it, so the change is
// finished from the drives later.
void forgetJournal(Catalog& cat, const ownerChange& ch) {
  if (!ch.journal ||
      std::any_of(ch.moves.begin(), ch.moves.end(), [](const cardMove& m) { return m.moved; }))
    return;
  try {
    cat.withTx(core::Context::background(), [&](store::Tx& tx) {
      tx.exec("DELETE FROM owner_moves WHERE event_id = ? AND card_id = ?", ch.eventID, ch.cardID);
    });
  } catch (const std::exception& ex) {
    core::logf("owner change: journal of card {} kept: {}", ch.cardID, core::messageOf(ex));
  }
}

// Records the new owner and the moved folders in one audited transaction.
void recordOwner(const core::Ctx& ctx, Catalog& cat, const ownerChange& ch) {
  cat.withTx(ctx, [&](store::Tx& tx) {
    if (!ch.shareFolder) {
      for (const cardMove& m : ch.moves)
        recordMove(tx, m.Location.ID, m.OldDir, m.NewDir, ch.eventID, ch.cardID);
    }
    tx.exec("DELETE FROM owner_moves WHERE event_id = ? AND card_id = ?", ch.eventID, ch.cardID);
    tx.exec("UPDATE event_cards SET owner = ? WHERE event_id = ? AND card_id = ?", ch.to,
            ch.eventID, ch.cardID);
    tx.exec("UPDATE cards SET owner = ? WHERE id = ?", ch.to, ch.cardID);
    Json movedOn = nullptr;
    for (const cardMove& m : ch.moves) {
      if (m.moved) movedOn.push_back(m.Location.Label);
    }
    audit::Append(ctx, tx, ch.actor, "card.owner", core::entity("card", ch.cardID),
                  Json{{"eventId", ch.eventID},
                       {"card", ch.label},
                       {"from", ch.from},
                       {"to", ch.to},
                       {"movedOn", movedOn}});
  });
}

// Tells the observer of the cards whose records changed when it goes: made
// before the locks are taken, it goes after they were given back.
struct toldCards {
  ChangeObserver& changes;
  std::vector<std::pair<int64_t, int64_t>> cards;  // event id, card id
  ~toldCards() {
    for (auto [eventID, cardID] : cards) {
      try {
        changes.cardChanged(eventID, cardID);
      } catch (const std::exception& e) {
        core::logf("card {} of event {}: change not told: {}", cardID, eventID, core::messageOf(e));
      }
    }
  }
};

}  // namespace

void Drives::SetCardOwner(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                          int64_t cardID, const std::string& owner) {
  ownerChange ch;
  ch.eventID = eventID;
  ch.cardID = cardID;
  ch.actor = actor;
  ch.to = cleanOwner(owner);
  Event e = cat_.event(ctx, eventID);
  if (e.Status != "open") throw Error(kEventNotOpen);
  if (e.Layout < 2)
    throw Error("this event was created before card owners; its folders have no owner");

  toldCards told{changes_, {}};
  // The card's start key is held for the whole change, so a backup of the
  // card cannot begin writing into the old folder while it moves.
  const std::string startKey = fmt::format("card:{}:{}", eventID, cardID);
  claimCard(runs_, eventID, cardID, startKey);
  struct Release {
    Runs& runs;
    std::string key;
    ~Release() { runs.releaseStart(key); }
  } release{runs_, startKey};
  std::lock_guard movesLock(ownerMovesMu_);
  // A change of this card cut short earlier is settled first; one that
  // cannot be yet would leave two changes half done.
  bool pending = false;
  {
    store::Conn c = cat_.db().hold(ctx);
    pending = c.queryInt("SELECT count(*) FROM owner_moves WHERE event_id = ? AND card_id = ?",
                         eventID, cardID)
                  .value_or(0) > 0;
  }
  bool settled = false;
  if (pending && !settleCardMove(ctx, eventID, cardID, settled)) {
    if (settled) told.cards.emplace_back(eventID, cardID);
    throw Error(
        "an earlier owner change of this card is not finished on a drive that is offline or not "
        "responding; connect it and try again");
  }

  if (settled) told.cards.emplace_back(eventID, cardID);
  std::vector<int64_t> locationIDs;
  if (!readCard(ctx, cat_, ch, locationIDs)) return;
  ch.shareFolder = location::SlugFor(e.Layout, ch.from) == location::SlugFor(e.Layout, ch.to);
  ch.moves = planMoves(ctx, cat_, e, ch, locationIDs, opts_.probeTimeout);
  ch.journal = !ch.shareFolder && !ch.moves.empty();
  if (ch.journal) journalMoves(ctx, cat_, ch);

  if (!ch.shareFolder) {
    for (cardMove& m : ch.moves) {
      try {
        moveCardDir(m, opts_.probeTimeout);
      } catch (const std::exception& ex) {
        undoMoves(ch.moves, opts_.probeTimeout);
        forgetJournal(cat_, ch);
        throw Error::wrap(m.Location.Label, ex);
      }
    }
  }
  try {
    recordOwner(ctx, cat_, ch);
  } catch (const std::exception&) {
    undoMoves(ch.moves, opts_.probeTimeout);
    forgetJournal(cat_, ch);
    throw;
  }

  for (const cardMove& m : ch.moves) {
    if (m.moved) {
      removeEmptyDirs({parentOf(m.OldDir)}, m.EventDir, opts_.probeTimeout, m.Location.RootPath);
    }
  }
  if (!settled) told.cards.emplace_back(eventID, cardID);
}

// ---- Owner changes cut short ----

namespace {

using Seen = journalRow::Seen;

// One row of owner_moves, its columns in the order readJournal selects.
journalRow journalFromRow(const store::Rows& r) {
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
  return j;
}

// The card's journal rows, and its owner in the event now (none: the card
// left the event).
std::vector<journalRow> readJournal(const core::Ctx& ctx, Catalog& cat, int64_t eventID,
                                    int64_t cardID, std::optional<std::string>& current) {
  std::vector<journalRow> rows;
  store::Conn c = cat.db().hold(ctx);
  for (auto r = c.query("SELECT id, location_id, card_label, from_owner, to_owner, old_dir, "
                        "new_dir, event_dir, actor, root_path FROM owner_moves "
                        "WHERE event_id = ? AND card_id = ? ORDER BY location_id",
                        eventID, cardID);
       r.next();) {
    rows.push_back(journalFromRow(r));
  }
  current = c.queryText("SELECT owner FROM event_cards WHERE event_id = ? AND card_id = ?", eventID,
                        cardID);
  return rows;
}

// What each drive shows; examining changes nothing.
void examineDrives(const core::Ctx& ctx, Catalog& cat, std::vector<journalRow>& rows,
                   fsprobe::Duration timeout) {
  for (journalRow& j : rows) {
    try {
      j.loc = cat.locationByID(ctx, j.locationID);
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
    if (!location::Check(*j.loc, timeout).Online) continue;
    try {
      auto [hasOld, hasNew] =
          fsprobe::DoTimeout(j.loc->RootPath, timeout, [o = j.oldDir, n = j.newDir] {
            return std::pair{present(o), present(n)};
          });
      // A folder at the new name beside the old one was never ours: the
      // move refuses to replace a folder with files.
      j.seen = hasOld ? Seen::kept : hasNew ? Seen::moved : Seen::absent;
    } catch (const std::exception& ex) {
      core::logf("owner change repair: {}: {}", j.loc->Label, core::messageOf(ex));
    }
  }
}

// Moves the folders still at the old name, for a change that goes forward.
void carryForward(std::vector<journalRow>& rows, fsprobe::Duration timeout, Json& movedOn,
                  Json& keptOn) {
  for (journalRow& j : rows) {
    if (j.seen != Seen::kept) continue;
    cardMove m;
    m.Location = *j.loc;
    m.OldDir = j.oldDir;
    m.NewDir = j.newDir;
    m.EventDir = j.eventDir;
    try {
      moveCardDir(m, timeout);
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

// Whether the drive's part of the change needs nothing more.
bool settledRow(const journalRow& j, bool forward) {
  return !forward || j.seen == Seen::moved || j.seen == Seen::absent || j.seen == Seen::gone ||
         j.seen == Seen::stays;
}

// Records what settling decided: the moved folders, the owner, the journal
// rows that are done, in one audited transaction.
void recordSettled(const core::Ctx& ctx, Catalog& cat, const std::vector<journalRow>& rows,
                   bool forward, const std::string& current, const Json& movedOn,
                   const Json& keptOn, int64_t eventID, int64_t cardID) {
  const journalRow& head = rows.front();
  Json recordedOn = nullptr, waiting = nullptr;
  cat.withTx(ctx, [&](store::Tx& tx) {
    store::Stmt drop = tx.prepare("DELETE FROM owner_moves WHERE id = ?");
    for (const journalRow& j : rows) {
      if (!settledRow(j, forward)) {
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
    if (forward && current != head.to) {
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
}

}  // namespace

bool Drives::settleCardMove(const core::Ctx& ctx, int64_t eventID, int64_t cardID, bool& recorded) {
  std::optional<std::string> current;
  std::vector<journalRow> rows = readJournal(ctx, cat_, eventID, cardID, current);
  if (rows.empty()) return true;
  const journalRow& head = rows.front();
  // The card left the event (deleted with it) or its owner was set by other
  // means since: the journal describes nothing that still stands.
  if (!current || (*current != head.from && *current != head.to)) {
    cat_.withTx(ctx, [&](store::Tx& tx) {
      tx.exec("DELETE FROM owner_moves WHERE event_id = ? AND card_id = ?", eventID, cardID);
    });
    return true;
  }

  examineDrives(ctx, cat_, rows, opts_.probeTimeout);
  auto any = [&](Seen s) {
    return std::any_of(rows.begin(), rows.end(), [s](const journalRow& j) { return j.seen == s; });
  };
  // The change goes forward once any drive carried it out: its folder and
  // its paths must then agree with the others'. One that no drive shows
  // carried out is dropped, but only once every drive has said so.
  const bool forward = *current == head.to || any(Seen::moved);
  if (!forward && any(Seen::unknown)) return false;

  Json movedOn = nullptr, keptOn = nullptr;
  if (forward) carryForward(rows, opts_.probeTimeout, movedOn, keptOn);
  const size_t left = std::count_if(rows.begin(), rows.end(),
                                    [&](const journalRow& j) { return !settledRow(j, forward); });
  // Decided before and still waiting on the same drives: nothing to record.
  if (left == rows.size() && *current == head.to) return false;
  recordSettled(ctx, cat_, rows, forward, *current, movedOn, keptOn, eventID, cardID);
  recorded = true;

  // Owner folders the change emptied, or made and left empty.
  for (const journalRow& j : rows) {
    if (!j.loc || j.seen == Seen::unknown || j.seen == Seen::gone) continue;
    if (forward && j.seen != Seen::moved) continue;
    removeEmptyDirs({parentOf(forward ? j.oldDir : j.newDir)}, j.eventDir, opts_.probeTimeout,
                    j.loc->RootPath);
  }
  core::logf("owner change repaired: card {} of event {}: {} ({} drive(s) still to settle)",
             head.label, eventID, forward ? "finished as " + head.to : "kept as " + head.from,
             left);
  return left == 0;
}

void Drives::settleOwnerMoves(const core::Ctx& ctx, int64_t locationID) {
  toldCards told{changes_, {}};
  std::lock_guard movesLock(ownerMovesMu_);
  std::vector<std::pair<int64_t, int64_t>> cards;
  {
    store::Conn c = cat_.db().hold(ctx);
    auto r = c.query(
        "SELECT DISTINCT event_id, card_id FROM owner_moves WHERE ?1 = 0 OR location_id = ?1 "
        "ORDER BY event_id, card_id",
        locationID);
    while (r.next())
      cards.emplace_back(r.i64(0), r.i64(1));
  }
  for (auto [eventID, cardID] : cards) {
    ctx->check();
    bool recorded = false;
    try {
      settleCardMove(ctx, eventID, cardID, recorded);
      if (recorded) told.cards.emplace_back(eventID, cardID);
    } catch (const std::exception& e) {
      if (ctx->done()) throw;
      core::logf("owner change repair: card {} of event {}: {}", cardID, eventID,
                 core::messageOf(e));
    }
  }
}

void Drives::RecoverOwnerMoves(const core::Ctx& ctx) {
  settleOwnerMoves(ctx, 0);
}

}  // namespace quillstow::backup
