// Typed reads and writes of the catalogue's rows.
#include "catalog/catalog.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "card/scan.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

// Both settings are read under one hold and returned together, so a failure on the second also
// discards a library id already read. The legacy flag is on only when the stored text is exactly
// "1"; a missing row or other text means off.
std::pair<std::string, bool> loadLibrary(store::DB& db) {
  try {
    store::Conn c = db.hold();
    std::string library =
        c.queryText("SELECT value FROM meta WHERE key = 'library_id'").value_or("");
    bool legacy =
        c.queryText("SELECT value FROM meta WHERE key = 'legacy_markers'").value_or("") == "1";
    return {library, legacy};
  } catch (const std::exception&) {
    // An unreadable setting reads as none: no library id, no legacy markers.
    return {"", false};
  }
}

namespace {

// Built on the first call and shared afterwards. raiseIDFloors spells out the same four names, so
// a table added to one list belongs in the other too.
const std::set<std::string>& idTables() {
  static const std::set<std::string> tables{"events", "ingests", "backups", "cards"};
  return tables;
}

}  // namespace

Catalog::Catalog(std::shared_ptr<store::DB> db, int filePage)
    : db_(std::move(db)), filePage_(filePage) {
  // Reads through db_, since the db parameter has been moved from by now.
  std::tie(library_, legacyMarkers_) = loadLibrary(*db_);
}

// Nothing is reserved here: two calls with no insert between them return the same id, so the row
// must be inserted on the same connection before the next id is asked for. With a highest row id
// of 7 and a floor of 12 the result is 13; an empty table without a floor gives 1.
int64_t Catalog::nextID(const core::Ctx& ctx, store::Conn& tx, const std::string& table) {
  ctx->check();
  // The name goes into the statement text, so only the four fixed names pass.
  if (!idTables().contains(table)) throw Error::format("no id sequence for table {}", table);
  int64_t highest =
      tx.queryInt(fmt::format("SELECT coalesce(max(id), 0) FROM {}", table)).value_or(0);
  int64_t floor = tx.queryInt("SELECT max_id FROM id_floors WHERE tbl = ?", table).value_or(0);
  return std::max(highest, floor) + 1;
}

void Catalog::raiseIDFloors(const core::Ctx& ctx, store::Conn& tx) {
  ctx->check();
  for (const char* table : {"events", "ingests", "backups", "cards"}) {
    // The upsert can only raise a floor: with 12 stored and a highest remaining id of 7, it stays
    // 12. SQLite needs the WHERE true, because after a bare SELECT ... FROM it would read ON as
    // the start of a join condition.
    tx.exec(fmt::format("INSERT INTO id_floors (tbl, max_id) "
                        "SELECT ?, coalesce(max(id), 0) FROM {} WHERE true "
                        "ON CONFLICT(tbl) DO UPDATE SET max_id = max(max_id, excluded.max_id)",
                        table),
            table);
  }
}

// Columns are read by position, so these indexes must change together with kLocationColumns. The
// last two fields come from the catalogue's own settings, not from the row.
location::Location Catalog::locationFromRow(const store::Rows& r) const {
  location::Location l;
  l.ID = r.i64(0);
  l.Kind = r.text(1);
  l.Label = r.text(2);
  l.VolumeUUID = r.text(3);
  l.RootPath = r.text(4);
  l.SolidState = r.i64(5) == 1;
  l.ChecksOff = r.i64(6) == 1;
  l.Library = library_;
  l.AcceptLegacy = legacyMarkers_;
  return l;
}

location::Location Catalog::locationByID(const core::Ctx& ctx, int64_t id) {
  store::Conn c = db_->hold(ctx);
  auto r = c.query(std::string("SELECT ") + kLocationColumns + " FROM locations WHERE id = ?", id);
  if (!r.next()) throw Error(core::kNotFound);
  return locationFromRow(r);
}

// A row holding an empty text gives an empty string, which callers can tell apart from a missing
// row.
std::optional<std::string> Catalog::Meta(const core::Ctx& ctx, const std::string& key) {
  store::Conn c = db_->hold(ctx);
  auto r = c.query("SELECT value FROM meta WHERE key = ?", key);
  if (!r.next()) return std::nullopt;
  return r.text(0);
}

void Catalog::SetMeta(const core::Ctx& ctx, const std::string& key, const std::string& value) {
  store::Conn c = db_->hold(ctx);
  c.exec(
      "INSERT INTO meta (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

std::map<std::string, KnownFile> Catalog::eventFiles(const core::Ctx& ctx, const Event& e) {
  // The rows are copied out a page of files at a time, each file with all
  // its copies; the map is built once the catalogue is given back.
  struct row {
    int64_t fileID, cardID, size, mtime, location;
    std::string label, relPath, status;
  };
  std::vector<row> rows;
  // The hold is taken anew for each page and released between pages, so other users of the
  // database can get in during a long read.
  for (filePos pos; pos.next();) {
    {
      store::Conn c = db_->hold(ctx);
      // The LIMIT sits in the inner query so that it counts files, not copies, and no file's
      // copies are split across two pages. The left join keeps a file without copies as one row
      // with location 0 and an empty status. The CASE renames removals carrying either of the two
      // special error texts to 'unverified', so they are not counted as removed below.
      auto r = c.query(
          "SELECT f.id, f.card_id, f.card_label, f.rel_path, f.size, f.mtime, "
          "       coalesce(c.location_id, 0), "
          "       CASE WHEN c.status IN ('removed', 'removing') AND c.error IN (?, ?) "
          "            THEN 'unverified' "
          "            ELSE coalesce(c.status, '') END "
          "FROM (SELECT id, card_id, card_label, rel_path, size, mtime FROM files "
          "      WHERE event_id = ? AND (card_id, rel_path, size, mtime) > (?, ?, ?, ?) "
          "      ORDER BY card_id, rel_path, size, mtime LIMIT ?) f "
          "LEFT JOIN copies c ON c.file_id = f.id",
          kRemovedUnverified, kRemovedNeverThere, e.ID, pos.card, pos.rel, pos.size, pos.mtime,
          filePage_);
      while (r.next()) {
        rows.push_back(
            {r.i64(0), r.i64(1), r.i64(4), r.i64(5), r.i64(6), r.text(2), r.text(3), r.text(7)});
        // A file with three copies arrives as three rows with the same key; only the first moves
        // the position. As advance keeps the highest key seen, the order in which the join returns
        // rows does not matter.
        pos.advance(rows.back().cardID, rows.back().relPath, rows.back().size, rows.back().mtime);
      }
    }
  }
  std::map<std::string, KnownFile> known;
  for (const row& r : rows) {
    auto [it, fresh] = known.try_emplace(fileKey(r.cardID, r.relPath, r.size, r.mtime));
    KnownFile& k = it->second;
    if (fresh) {
      k.FileID = r.fileID;
      k.CardID = r.cardID;
      k.CardLabel = r.label;
    }
    // An empty status or 'unverified' matches no branch: such a row adds its file to the map but
    // neither counts as a copy nor marks it unsettled.
    if (r.status == "verified") {
      k.verifiedAt.insert(r.location);
    } else if (r.status == "removed" || r.status == "removing") {
      ++k.removed;
    } else if (r.status == "pending" || r.status == "copied" || r.status == "failed") {
      k.unsettled = true;
    }
  }
  for (auto& [key, k] : known) {
    // Only copies verified now count: one removed to free space is gone.
    k.covered = static_cast<int>(k.verifiedAt.size()) >= e.MinCopies;
    // With a minimum of 2, copies verified at Locations 1 and 3 and one failed at 4, the file is
    // covered but not ok.
    k.ok = k.covered && !k.unsettled;
  }
  return known;
}

int64_t Catalog::sameVolumeCard(const core::Ctx& ctx, const std::vector<card::Entry>& entries,
                                const card::Volume& vol) {
  if (vol.UUID.empty()) return 0;
  // The ids are collected first so that the hold is released before cardFiles takes its own.
  std::vector<int64_t> ids;
  {
    store::Conn c = db_->hold(ctx);
    auto r = c.query("SELECT id FROM cards WHERE volume_uuid = ? ORDER BY id DESC", vol.UUID);
    while (r.next())
      ids.push_back(r.i64(0));
  }
  int64_t best = 0, bestCount = 0;
  for (int64_t id : ids) {
    const CardFiles held = cardFiles(ctx, id);
    int64_t count = 0;
    for (const card::Entry& e : entries) {
      if (held.files.contains(e.Key())) ++count;
    }
    // Ids come newest first and only a strictly higher count replaces the best, so the newest card
    // wins a tie. A card sharing no entry never beats the initial 0.
    if (count > bestCount) {
      best = id;
      bestCount = count;
    }
  }
  return best;
}

CardFiles Catalog::cardFiles(const core::Ctx& ctx, int64_t cardID) {
  CardFiles out;
  if (cardID <= 0) return out;
  {
    // The events by their own rows, each looked up through the files'
    // (event, card, ...) index rather than a scan of every file.
    store::Conn c = db_->hold(ctx);
    auto r = c.query(
        "SELECT id, name, status, min_copies FROM events e WHERE EXISTS "
        "(SELECT 1 FROM files f WHERE f.event_id = e.id AND f.card_id = ?) ORDER BY id DESC",
        cardID);
    while (r.next())
      out.events.push_back({r.i64(0), r.text(1), r.text(2), static_cast<int>(r.i64(3))});
  }
  for (const CardHolder& e : out.events) {
    // A page of files at a time, each with its verified copies.
    for (filePos pos; pos.next();) {
      store::Conn c = db_->hold(ctx);
      // The status test belongs to the join condition, not to a WHERE: a file without a verified
      // copy must still return a row, with location 0, so that its event and minimum are recorded.
      auto r = c.query(
          "SELECT f.rel_path, f.size, f.mtime, coalesce(c.location_id, 0) "
          "FROM (SELECT id, rel_path, size, mtime FROM files "
          "      WHERE event_id = ? AND card_id = ? AND (rel_path, size, mtime) > (?, ?, ?) "
          "      ORDER BY rel_path, size, mtime LIMIT ?) f "
          "LEFT JOIN copies c ON c.file_id = f.id AND c.status = 'verified'",
          e.ID, cardID, pos.rel, pos.size, pos.mtime, filePage_);
      while (r.next()) {
        std::string rel = r.text(0);
        int64_t size = r.i64(1), mtime = r.i64(2), location = r.i64(3);
        // The key leaves out the event, so the same file in several events shares one record.
        // Verified at Location 1 for an event with minimum 2 and at Location 2 for one with
        // minimum 3, it ends with two copies against a minimum of 3.
        CardFile& f = out.files[card::Entry{rel, size, mtime}.Key()];
        f.minCopies = std::max(f.minCopies, e.MinCopies);
        f.heldIn.insert(e.ID);
        if (location != 0) {
          f.verifiedAt.insert(location);
          f.verifiedIn.insert(e.ID);
        }
        pos.advance(cardID, rel, size, mtime);
      }
    }
  }
  return out;
}

namespace {

// forEachKey(f) calls f with each file's key.
template <class Keys>
CardSafety safetyOf(const Keys& forEachKey, const CardFiles& held, int unheldMin) {
  CardSafety s;
  std::set<int64_t> in;
  forEachKey([&](const std::string& key) {
    auto it = held.files.find(key);
    const int min = it == held.files.end() ? unheldMin : it->second.minCopies;
    const int copies = it == held.files.end() ? 0 : static_cast<int>(it->second.verifiedAt.size());
    // The first file sets the value; starting from the default 0, the minimum would stay 0. This
    // is why Files is raised only afterwards.
    s.FewestCopies = s.Files == 0 ? copies : std::min(s.FewestCopies, copies);
    s.MostCopies = std::max(s.MostCopies, copies);
    s.MinCopies = std::max(s.MinCopies, min);
    ++s.Files;
    if (copies < min) ++s.FilesBelowMinimum;
    if (it != held.files.end())
      in.insert(it->second.verifiedIn.begin(), it->second.verifiedIn.end());
  });
  // Without files no minimum was gathered, so the fallback is reported, and Safe stays false
  // below.
  if (s.Files == 0) s.MinCopies = unheldMin;
  // The set is ascending; reading it backwards puts the highest event id first.
  s.EventIDs.assign(in.rbegin(), in.rend());
  s.Safe = s.Files > 0 && s.FilesBelowMinimum == 0;
  return s;
}

}  // namespace

CardSafety cardSafety(const std::vector<std::string>& keys, const CardFiles& held, int unheldMin) {
  return safetyOf(
      [&](const auto& f) {
        for (const std::string& key : keys)
          f(key);
      },
      held, unheldMin);
}

CardSafety cardSafety(const std::vector<card::Entry>& entries, const CardFiles& held,
                      int unheldMin) {
  return safetyOf(
      [&](const auto& f) {
        std::string key;  // one at a time, its room reused
        for (const card::Entry& e : entries) {
          // Must match Entry::Key byte for byte, because the result is looked up among keys made
          // by it; any difference would make every file count as having no copies.
          key.assign(e.RelPath);
          key += '\0';
          key += std::to_string(e.Size);
          key += '\0';
          key += std::to_string(e.MTime);
          f(key);
        }
      },
      held, unheldMin);
}

void Catalog::markCopy(int64_t fileID, int64_t locationID, const std::string& status,
                       const std::string& hash, const std::string& err) {
  try {
    store::Conn c = db_->hold();
    // An empty hash keeps the verified_hash already stored, while the error text is replaced even
    // by an empty one. A copy without a row is not created.
    c.exec(
        "UPDATE copies SET status = ?, "
        "verified_hash = CASE WHEN ? <> '' THEN ? ELSE verified_hash END, "
        "error = ?, updated_at = ? WHERE file_id = ? AND location_id = ?",
        status, hash, hash, err, core::Now(), fileID, locationID);
  } catch (const std::exception&) {
    // Not checked: the copy keeps its earlier state and is checked again later.
  }
}

std::string fileKey(int64_t cardID, const std::string& relPath, int64_t size, int64_t mtime) {
  // The decimal id cannot contain a bar, so the first one ends it even when the path has bars of
  // its own.
  return std::to_string(cardID) + "|" + card::Entry{relPath, size, mtime}.Key();
}

Event Catalog::eventFromRow(const store::Rows& r) {
  Event e;
  e.ID = r.i64(0);
  e.Name = r.text(1);
  e.Date = r.text(2);
  e.Status = r.text(3);
  e.MinCopies = static_cast<int>(r.i64(4));
  e.CreatedAt = r.text(5);
  e.ClosedAt = r.text(6);
  e.OverrideReason = r.text(7);
  e.Layout = static_cast<int>(r.i64(8));
  return e;
}

Event Catalog::event(const core::Ctx& ctx, int64_t eventID) {
  store::Conn c = db_->hold(ctx);
  auto r = c.query(std::string("SELECT ") + kEventColumns + " FROM events WHERE id = ?", eventID);
  if (!r.next()) throw Error(core::kNotFound);
  Event e = eventFromRow(r);
  // Read under the same hold as the event row.
  auto locs = c.query(
      "SELECT location_id FROM event_locations WHERE event_id = ? ORDER BY location_id", eventID);
  while (locs.next())
    e.LocationIDs.push_back(locs.i64(0));
  return e;
}

int64_t Catalog::resolveCard(const core::Ctx& ctx, const std::string& fingerprint,
                             const std::vector<card::Entry>& entries,
                             const std::map<std::string, KnownFile>& known,
                             const card::Volume& vol) {
  {
    store::Conn c = db_->hold(ctx);
    // max(id) returns one row even when no card matches, holding NULL; going on to the matching
    // below relies on queryInt giving nothing for it.
    if (auto id = c.queryInt("SELECT max(id) FROM cards WHERE fingerprint = ?", fingerprint)) {
      return *id;
    }
  }
  std::set<int64_t> cards;
  for (const auto& [key, k] : known)
    cards.insert(k.CardID);
  std::vector<int64_t> best;
  int64_t bestCount = 0;
  for (int64_t id : cards) {
    int64_t count = 0;
    for (const card::Entry& e : entries) {
      if (known.contains(fileKey(id, e.RelPath, e.Size, e.MTime))) ++count;
    }
    // Keeps all cards tied for the highest count: counts of 3, 5 and 5 leave the last two. Cards
    // matching no entry are dropped, so an empty list means no overlap with this event.
    if (count == 0 || count < bestCount) continue;
    if (count > bestCount) best.clear();
    bestCount = count;
    best.push_back(id);
  }
  if (best.empty()) return sameVolumeCard(ctx, entries, vol);
  // Sorting through reverse iterators gives descending ids, so front() is the newest card when the
  // volume's UUID does not decide.
  std::sort(best.rbegin(), best.rend());
  if (best.size() > 1 && !vol.UUID.empty()) {
    store::Conn c = db_->hold(ctx);
    for (int64_t id : best) {
      if (c.queryText("SELECT volume_uuid FROM cards WHERE id = ?", id) == vol.UUID) return id;
    }
  }
  return best.front();
}

}  // namespace quillstow::backup
