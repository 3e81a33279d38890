// Creating and reading events.
#include "events/events.h"
#include "events/internal.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "audit/audit.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "engine/engine.h"
#include "location/location.h"

namespace quillstow::backup {

using core::Error;
using core::Json;
using detail::failedCopiesText;
using detail::idCounts;

const core::ErrorId kEventNotOpen{"event is not open"};

void to_json(Json& j, const Event& e) {
  j = Json{{"id", e.ID},         {"name", e.Name},           {"date", e.Date},
           {"status", e.Status}, {"minCopies", e.MinCopies}, {"createdAt", e.CreatedAt}};
  core::setOmitEmpty(j, "closedAt", e.ClosedAt);
  core::setOmitEmpty(j, "overrideReason", e.OverrideReason);
  j["locationIds"] = e.LocationIDs.empty() ? Json(nullptr) : Json(e.LocationIDs);
  j["layout"] = e.Layout;
}

namespace {

bool startsWith(const std::string& s, std::string_view p) {
  return s.rfind(p, 0) == 0;
}
bool has(const std::string& s, std::string_view p) {
  return s.find(p) != std::string::npos;
}

}  // namespace

std::string copyErrorSentence(const std::string& raw, const std::string& destPath) {
  if (raw.empty()) return "";
  if (startsWith(raw, "location offline")) {
    return "the drive was not connected: plug it in, then insert the card again";
  }
  if (startsWith(raw, "card not responding")) {
    return "the card stopped responding: eject it and insert it again";
  }
  if (has(raw, "not responding")) {
    return "the drive stopped responding: plug it in again, then insert the card again";
  }
  if (has(raw, "No space left on device") || raw == "not enough free space") {
    return "the drive is full: free space on it or add a drive, then insert the card again";
  }
  if (startsWith(raw, "hash mismatch")) {
    return "the copy read back from the drive is not what the card holds: insert the card again";
  }
  if (startsWith(raw, "source read failed")) {
    return "the card could not be read: insert it again to copy the rest";
  }
  // "open PATH: No such file or directory": whose path it is says whose fault.
  // Only a call's own words ("final check: …" says which check it was).
  const size_t op = raw.find(' ');
  const bool call = op != std::string::npos && op + 1 < raw.size() && raw[op + 1] == '/';
  const bool missing = has(raw, ": No such file or directory");
  if (call && !destPath.empty() && (missing || has(raw, ": Input/output error"))) {
    const size_t end = raw.rfind(": ");
    const std::string path = op < end ? raw.substr(op + 1, end - op - 1) : "";
    const bool onDrive = !path.empty() && startsWith(destPath, path) &&
                         (destPath.size() == path.size() || destPath[path.size()] == '/' ||
                          destPath.compare(path.size(), std::string::npos, ".part") == 0);
    if (onDrive || startsWith(path, destPath)) {
      return "the drive went away while the copy was written: plug it in, then insert the card "
             "again";
    }
    return missing ? "the file was not found on the card: insert the card again"
                   : "the card could not be read: insert it again to copy the rest";
  }
  return raw;
}

namespace detail {

core::JsonMap idCounts(const std::map<int64_t, int>& m) {
  core::JsonMap out = core::JsonMap::object();
  for (const auto& [id, n] : m)
    out[std::to_string(id)] = n;
  return out;
}

}  // namespace detail

void to_json(Json& j, const CardSummary& c) {
  j = Json{{"cardId", c.CardID}, {"label", c.Label}};
  core::setOmitEmpty(j, "owner", c.Owner);
  j["files"] = c.Files;
  j["bytes"] = c.Bytes;
  j["backedUpFiles"] = c.BackedUpFiles;
  j["pendingCopies"] = c.PendingCopies;
  j["failedCopies"] = c.FailedCopies;
  j["verifiedAt"] = idCounts(c.VerifiedAt);
  j["removedAt"] = idCounts(c.RemovedAt);
  j["freedFiles"] = c.FreedFiles;
  j["failedAt"] = idCounts(c.FailedAt);
  j["state"] = c.State;
  j["safeToFormat"] = c.SafeToFormat;
  j["filesBelowMinimum"] = c.FilesBelowMinimum;
  j["fewestVerified"] = c.FewestVerified;
  if (c.Progress) j["progress"] = Json(*c.Progress);
  core::setOmitEmpty(j, "lastError", c.LastError);
  core::setOmitEmpty(j, "lastErrorText", c.LastErrorText);
}

void to_json(Json& j, const EventListItem& i) {
  j = Json(i.Event);
  j["cards"] = i.Cards;
  j["files"] = i.Files;
  j["bytes"] = i.Bytes;
  j["health"] = i.Health;
  j["problems"] = i.Problems;
}

void to_json(Json& j, const EventOverview& o) {
  j = Json{{"event", o.Event}, {"cards", o.Cards.empty() ? Json::array() : Json(o.Cards)}};
  j["locations"] = o.Locations.empty() ? Json(nullptr) : Json(o.Locations);
  j["problems"] = o.Problems.empty() ? Json::array() : Json(o.Problems);
  j["health"] = o.Health;
  if (o.LastCheck) j["lastCheck"] = Json(*o.LastCheck);
}

namespace detail {

std::string failedCopiesText(store::Conn& c, int64_t eventID, int64_t cardID, int failed) {
  constexpr int kNamed = 5;
  auto rows = c.query(
      "SELECT f.rel_path, coalesce(l.label, 'location ' || c.location_id), c.error, c.dest_path "
      "FROM copies c JOIN files f ON f.id = c.file_id LEFT JOIN locations l ON l.id = "
      "c.location_id "
      "WHERE f.event_id = ? AND f.card_id = ? AND c.status = 'failed' "
      "ORDER BY f.rel_path, l.label LIMIT ?",
      eventID, cardID, kNamed);
  struct named {
    std::string what, why;
  };
  std::vector<named> list;
  while (rows.next()) {
    // The file is named already: its full path in the reason says it twice.
    std::string why = rows.text(2);
    const std::string dest = rows.text(3);
    if (std::string words = copyErrorSentence(why, dest); words != why) {
      why = std::move(words);
    } else if (size_t at = dest.empty() ? std::string::npos : why.find(dest);
               at != std::string::npos) {
      why.replace(at, dest.size(), dest.substr(dest.rfind('/') + 1));
    }
    list.push_back({fmt::format("{} on {}", rows.text(0), rows.text(1)), std::move(why)});
  }
  bool oneReason = std::all_of(list.begin(), list.end(),
                               [&](const named& n) { return n.why == list.front().why; });
  std::string out;
  for (const named& n : list) {
    out += out.empty() ? "" : ", ";
    out += n.what;
    if (!oneReason && !n.why.empty()) out += " (" + n.why + ")";
  }
  if (failed > static_cast<int>(list.size()) && !list.empty()) {
    out += fmt::format(", and {} more", failed - static_cast<int>(list.size()));
  }
  if (oneReason && !list.empty() && !list.front().why.empty()) {
    out += fmt::format(" ({})", list.front().why);
  }
  return out;
}

}  // namespace detail

namespace {

// A real calendar date written exactly as YYYY-MM-DD.
bool validDate(const std::string& d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  int y = std::stoi(d.substr(0, 4));
  int m = std::stoi(d.substr(5, 2));
  int day = std::stoi(d.substr(8, 2));
  if (m < 1 || m > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int last = m == 2 && leap ? 29 : kDays[m - 1];
  return day <= last;
}

}  // namespace

Events::Events(Catalog& catalog, Runs& runs, Drives& drives, Histories& histories, Anchors& anchors,
               ChangeObserver& changes, UpkeepObserver& progress, EventsOptions opts)
    : cat_(catalog),
      runs_(runs),
      drives_(drives),
      histories_(histories),
      anchors_(anchors),
      changes_(changes),
      progress_(progress),
      opts_(std::move(opts)) {}

Event Events::CreateEvent(const core::Ctx& ctx, const std::string& actor, const std::string& name,
                          const std::string& date, int minCopies,
                          const std::vector<int64_t>& locationIDs) {
  Event e;
  e.Name = std::string(core::trimSpace(name));
  if (e.Name.empty()) throw Error("event name is required");
  e.Date = std::string(core::trimSpace(date));
  if (e.Date.empty()) throw Error("event date is required");
  if (!validDate(e.Date)) {
    throw Error::format("event date {} is not a valid date (YYYY-MM-DD)", core::quoteGo(e.Date));
  }
  if (locationIDs.empty()) throw Error("choose at least one location");
  e.Status = "open";
  e.MinCopies = minCopies <= 0 ? 1 : minCopies;
  e.CreatedAt = core::Now();
  e.LocationIDs = locationIDs;
  e.Layout = location::kCurrentLayout;

  cat_.withTx(ctx, [&](store::Tx& tx) {
    e.ID = cat_.nextID(ctx, tx, "events");
    tx.exec(
        "INSERT INTO events (id, name, event_date, min_copies, created_at, layout) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        e.ID, e.Name, e.Date, e.MinCopies, e.CreatedAt, e.Layout);
    for (int64_t loc : locationIDs) {
      try {
        tx.exec("INSERT INTO event_locations (event_id, location_id) VALUES (?, ?)", e.ID, loc);
      } catch (const std::exception& ex) {
        throw Error::wrap(fmt::format("location {}", loc), ex);
      }
    }
    audit::Append(ctx, tx, actor, "event.create", core::entity("event", e.ID), e);
  });
  changes_.eventChanged(0);
  return e;
}

void Events::AddEventLocation(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                              int64_t locationID) {
  Event e = GetEvent(ctx, eventID);
  if (e.Status != "open") throw Error(kEventNotOpen);
  cat_.withTx(ctx, [&](store::Tx& tx) {
    tx.exec("INSERT OR IGNORE INTO event_locations (event_id, location_id) VALUES (?, ?)", eventID,
            locationID);
    audit::Append(ctx, tx, actor, "event.add_location", core::entity("event", eventID),
                  Json{{"locationId", locationID}});
  });
}

Event Events::GetEvent(const core::Ctx& ctx, int64_t eventID) {
  return cat_.event(ctx, eventID);
}

namespace {

// Adds one file with its copies counted by status to its card's summary.
void tally(CardSummary& s, int64_t size, int64_t verified, int64_t waiting, int64_t failed,
           int64_t removed, int minCopies) {
  s.FewestVerified = s.Files == 0 ? static_cast<int>(verified)
                                  : std::min(s.FewestVerified, static_cast<int>(verified));
  s.Files++;
  s.Bytes += size;
  s.PendingCopies += static_cast<int>(waiting);
  s.FailedCopies += static_cast<int>(failed);
  // Whether the card may be formatted asks only for the copies verified
  // now: a failed or unfinished extra copy takes nothing away from them,
  // and one removed to free space gives nothing (it is gone).
  if (verified < minCopies) {
    s.FilesBelowMinimum++;
    s.ShortHere++;
  }
  if (waiting > 0 || failed > 0) return;
  if (verified >= minCopies) {
    s.BackedUpFiles++;
  } else if (removed > 0 && verified + removed >= minCopies) {
    s.FreedFiles++;
  }
}

void settle(CardSummary& s) {
  s.SafeToFormat = !s.Progress && s.Files > 0 && s.FilesBelowMinimum == 0;
  if (s.Progress) {
    s.State = "copying";
  } else if (s.FailedCopies > 0) {
    s.State = "failed";
  } else if (s.BackedUpFiles == s.Files) {
    s.State = "full";
  } else if (s.BackedUpFiles + s.FreedFiles == s.Files) {
    s.State = "freed";
  } else {
    s.State = "partial";
  }
}

// failed: card id -> its failed copies named (empty where not read).
// removed: cards whose last backup stopped because the card was taken out,
// with the card's volume name.
std::vector<std::string> problemsOf(const Event& e, const std::vector<CardSummary>& cards,
                                    const std::vector<LocationView>& locations,
                                    const std::map<int64_t, std::string>& failed = {},
                                    const std::map<int64_t, std::string>& removed = {}) {
  std::vector<std::string> out;
  for (const CardSummary& c : cards) {
    if (c.FailedCopies > 0) {
      std::string line =
          fmt::format("{}: {}", c.Label, counted(c.FailedCopies, "failed copy", "failed copies"));
      if (auto it = failed.find(c.CardID); it != failed.end() && !it->second.empty()) {
        line += ": " + it->second;
      }
      out.push_back(std::move(line));
    } else if (auto gone = removed.find(c.CardID);
               c.State == "partial" && !c.Progress && gone != removed.end()) {
      out.push_back(cardRemovedText(gone->second, c.Files - c.BackedUpFiles - c.FreedFiles));
    } else if (c.State == "partial" && !c.Progress) {
      out.push_back(fmt::format("{}: only {} of {} files have {}", c.Label, c.BackedUpFiles,
                                c.Files, counted(e.MinCopies, "verified copy", "verified copies")));
    }
  }
  for (const LocationView& v : locations) {
    const std::string& label = v.Location.Label;
    if (v.LowSpace) out.push_back(label + ": not enough free space");
    if (v.Unacked > 0) {
      out.push_back(fmt::format(
          "{}: {}", label, counted(v.Unacked, "difference to review", "differences to review")));
    }
    if (!v.Status.Online && v.PendingBytes > 0 && e.Status != "closed") {
      out.push_back(label + ": offline with copies waiting");
    }
  }
  return out;
}

std::string healthOf(const Event& e, const std::vector<CardSummary>& cards,
                     const std::vector<std::string>& problems) {
  if (!problems.empty()) return "problem";
  for (const CardSummary& c : cards) {
    if (c.State == "copying") return "busy";
  }
  // A card with files short of the event's minimum (not yet backed up to
  // enough drives, or freed below it) is never "all verified".
  for (const CardSummary& c : cards) {
    if (c.ShortHere > 0) return "short";
  }
  if (e.Status == "closed" || !cards.empty()) return "ok";
  // An open or closing event without cards is still in progress.
  return "busy";
}

// One statement stepped straight through SQLite, for the whole-table scans
// of the event list, where the wrapper's per-column objects would cost more
// than the reading itself. Must not outlive the Conn it was made on.
class rawScan {
 public:
  rawScan(store::Conn& c, const char* sql) : db_(c.db().getHandle()) {
    if (sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr) != SQLITE_OK) {
      throw Error(sqlite3_errmsg(db_));
    }
  }
  ~rawScan() { sqlite3_finalize(st_); }
  rawScan(const rawScan&) = delete;
  rawScan& operator=(const rawScan&) = delete;
  bool next() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error(sqlite3_errmsg(db_));
  }
  int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// The event list's figures as they are gathered.
struct eventState {
  Event event;
  std::vector<CardSummary> cards;
  std::map<int64_t, size_t> cardIndex;
  std::map<int64_t, int64_t> pendingBytes;  // Location id -> bytes
};
struct fileState {
  int64_t id;
  size_t event;
  int64_t card;
  int64_t size;
  int64_t counts[4] = {0, 0, 0, 0};  // verified, pending or copied, failed, removed
};
struct eventList {
  std::vector<eventState> events;
  std::unordered_map<int64_t, size_t> eventIndex;
  std::vector<LocationView> locations;
  std::vector<fileState> files;  // ascending id
};

// Every event with its Locations, newest date first.
void readEvents(store::Conn& c, eventList& l) {
  auto ev = c.query(std::string("SELECT ") + Catalog::kEventColumns +
                    " FROM events ORDER BY event_date DESC, id DESC");
  while (ev.next()) {
    eventState st;
    st.event = Catalog::eventFromRow(ev);
    l.eventIndex[st.event.ID] = l.events.size();
    l.events.push_back(std::move(st));
  }
  if (l.events.empty()) return;
  auto links =
      c.query("SELECT event_id, location_id FROM event_locations ORDER BY event_id, location_id");
  while (links.next())
    l.events[l.eventIndex.at(links.i64(0))].event.LocationIDs.push_back(links.i64(1));
}

// The Locations of any event, with their unacknowledged differences.
void readLocations(store::Conn& c, const Catalog& cat, eventList& l) {
  auto locs = c.query(std::string("SELECT ") + Catalog::kLocationColumns + " FROM locations " +
                      "WHERE id IN (SELECT location_id FROM event_locations) ORDER BY label");
  while (locs.next()) {
    LocationView v;
    v.Location = cat.locationFromRow(locs);
    l.locations.push_back(std::move(v));
  }
  std::unordered_map<int64_t, int64_t> unacked;
  auto un = c.query(
      "SELECT location_id, count(*) FROM discrepancies WHERE acknowledged_at IS NULL "
      "GROUP BY location_id");
  while (un.next())
    unacked[un.i64(0)] = un.i64(1);
  for (LocationView& v : l.locations) {
    if (auto it = unacked.find(v.Location.ID); it != unacked.end()) v.Unacked = it->second;
  }
}

// Every file with its copies counted by status, and the bytes that wait
// for room on each Location of each event.
void readFiles(const core::Ctx& ctx, store::Conn& c, eventList& l) {
  std::vector<fileState>& files = l.files;
  rawScan fr(c, "SELECT id, event_id, card_id, size FROM files ORDER BY id");
  while (fr.next())
    files.push_back({fr.i64(0), l.eventIndex.at(fr.i64(1)), fr.i64(2), fr.i64(3)});
  ctx->check();
  // Copies of one file are written together, so the file after the last
  // one found is nearly always the next one's.
  // A removed copy that was not verified counts for nothing.
  static const std::string copiesScan = fmt::format(
      "SELECT file_id, location_id, CASE WHEN status = 'verified' THEN 0 "
      "WHEN status = 'copied' THEN 1 WHEN status = 'pending' THEN 4 WHEN status = 'failed' "
      "THEN 2 WHEN status IN ('removed', 'removing') AND error NOT IN ('{}', '{}') THEN 3 "
      "ELSE -1 END FROM copies",
      kRemovedUnverified, kRemovedNeverThere);
  rawScan cr(c, copiesScan.c_str());
  size_t hint = 0;
  while (cr.next()) {
    int64_t fileID = cr.i64(0);
    size_t at = hint;
    if (at >= files.size() || files[at].id != fileID) {
      at = hint + 1;
      if (at >= files.size() || files[at].id != fileID) {
        auto f = std::lower_bound(files.begin(), files.end(), fileID,
                                  [](const fileState& a, int64_t id) { return a.id < id; });
        if (f == files.end() || f->id != fileID) continue;
        at = static_cast<size_t>(f - files.begin());
      }
    }
    hint = at;
    fileState& f = files[at];
    int64_t k = cr.i64(2);
    if (k == 4) {
      f.counts[1]++;
      // Only copies not yet written wait for room on a drive.
      l.events[f.event].pendingBytes[cr.i64(1)] += f.size;
    } else if (k >= 0) {
      f.counts[k]++;
    }
  }
}

// The files counted into their cards. The list shows counts only, so the
// cards need neither their labels nor the overview's card order.
void tallyCards(eventList& l) {
  for (const fileState& f : l.files) {
    eventState& st = l.events[f.event];
    auto [it, fresh] = st.cardIndex.try_emplace(f.card, st.cards.size());
    if (fresh) {
      CardSummary s;
      s.CardID = f.card;
      st.cards.push_back(std::move(s));
    }
    tally(st.cards[it->second], f.size, f.counts[0], f.counts[1], f.counts[2], f.counts[3],
          st.event.MinCopies);
  }
  l.files.clear();
}

// One item per event, judged over its cards and its probed Locations.
std::vector<EventListItem> listItems(eventList& l) {
  std::vector<EventListItem> out;
  out.reserve(l.events.size());
  for (eventState& st : l.events) {
    for (CardSummary& s : st.cards)
      settle(s);
    std::vector<LocationView> views;
    for (const LocationView& base : l.locations) {
      if (std::find(st.event.LocationIDs.begin(), st.event.LocationIDs.end(), base.Location.ID) ==
          st.event.LocationIDs.end()) {
        continue;
      }
      LocationView v = base;
      v.PendingBytes = st.pendingBytes[v.Location.ID];
      v.LowSpace = v.Status.Online && v.Status.Usable < v.PendingBytes;
      views.push_back(std::move(v));
    }
    std::vector<std::string> problems = problemsOf(st.event, st.cards, views);
    EventListItem item;
    item.Health = healthOf(st.event, st.cards, problems);
    item.Problems = static_cast<int>(problems.size());
    item.Cards = static_cast<int>(st.cards.size());
    for (const CardSummary& c : st.cards) {
      item.Files += c.Files;
      item.Bytes += c.Bytes;
    }
    item.Event = std::move(st.event);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

CardSafety Events::CardSafeToFormat(const core::Ctx& ctx, int64_t eventID, int64_t cardID) {
  // The card summary's count, so a notice never says otherwise. Told as a
  // backup ends, while its run is still registered: the running backup is
  // the one that ended.
  const Event e = GetEvent(ctx, eventID);
  return cardSafetyIn(ctx, e, cardID);
}

CardSafety Events::cardSafetyIn(const core::Ctx& ctx, const Event& e, int64_t cardID) {
  bool alone = false;
  if (cardID > 0) {
    store::Conn c = cat_.db().hold(ctx);
    alone = !c.query(
                  "SELECT 1 FROM events e WHERE e.id <> ? AND EXISTS "
                  "(SELECT 1 FROM files f WHERE f.event_id = e.id AND f.card_id = ?) LIMIT 1",
                  e.ID, cardID)
                 .next();
  }
  if (alone) {
    // Held by this event alone (the usual card): the same rule, told from
    // each file's count of verified copies a page at a time, without the
    // map of every file's copies (some 50 MB for 100,000 files, as a
    // backup ends). A file's copies lie on distinct Locations.
    CardSafety s;
    s.MinCopies = e.MinCopies;
    bool anyVerified = false;
    for (filePos pos; pos.next();) {
      store::Conn c = cat_.db().hold(ctx);
      auto r = c.query(
          "SELECT rel_path, size, mtime, (SELECT count(*) FROM copies c "
          "  WHERE c.file_id = f.id AND c.status = 'verified') "
          "FROM files f WHERE event_id = ? AND card_id = ? AND (rel_path, size, mtime) > (?, ?, ?) "
          "ORDER BY rel_path, size, mtime LIMIT ?",
          e.ID, cardID, pos.rel, pos.size, pos.mtime, cat_.filePage());
      while (r.next()) {
        const int copies = static_cast<int>(r.i64(3));
        s.FewestCopies = s.Files == 0 ? copies : std::min(s.FewestCopies, copies);
        s.MostCopies = std::max(s.MostCopies, copies);
        ++s.Files;
        if (copies < e.MinCopies) ++s.FilesBelowMinimum;
        anyVerified = anyVerified || copies > 0;
        pos.advance(cardID, r.text(0), r.i64(1), r.i64(2));
      }
    }
    if (anyVerified) s.EventIDs = {e.ID};
    s.Safe = s.Files > 0 && s.FilesBelowMinimum == 0;
    return s;
  }
  CardFiles held = cat_.cardFiles(ctx, cardID);
  std::vector<std::string> keys;
  for (const auto& [key, f] : held.files) {
    if (f.heldIn.contains(e.ID)) keys.push_back(key);
  }
  return cardSafety(keys, held, e.MinCopies);
}

std::vector<CardSummary> Events::cardSummaries(const core::Ctx& ctx, const Event& e) {
  std::vector<CardSummary> out;
  std::map<int64_t, size_t> index;  // card id -> position in out
  std::map<std::pair<int64_t, int64_t>, Progress> live;
  {
    store::Conn c = cat_.db().hold(ctx);
    std::map<int64_t, std::string> owners;
    auto o = c.query("SELECT card_id, owner FROM event_cards WHERE event_id = ?", e.ID);
    while (o.next())
      owners[o.i64(0)] = o.text(1);

    // One row per file, copies counted by status; a file without copies
    // has zeros.
    auto rows = c.query(
        "SELECT f.card_id, f.card_label, f.size, "
        "       coalesce(sum(c.status = 'verified'), 0), "
        "       coalesce(sum(c.status IN ('pending', 'copied')), 0), "
        "       coalesce(sum(c.status = 'failed'), 0), "
        "       coalesce(sum(c.status IN ('removed', 'removing') AND c.error NOT IN (?2, ?3)), 0) "
        "FROM files f LEFT JOIN copies c ON c.file_id = f.id "
        "WHERE f.event_id = ?1 GROUP BY f.id ORDER BY f.card_label, f.id",
        e.ID, kRemovedUnverified, kRemovedNeverThere);
    while (rows.next()) {
      ctx->check();
      int64_t cardID = rows.i64(0);
      auto [it, fresh] = index.try_emplace(cardID, out.size());
      if (fresh) {
        CardSummary s;
        s.CardID = cardID;
        s.Label = rows.text(1);
        if (auto own = owners.find(cardID); own != owners.end()) s.Owner = own->second;
        out.push_back(std::move(s));
      }
      tally(out[it->second], rows.i64(2), rows.i64(3), rows.i64(4), rows.i64(5), rows.i64(6),
            e.MinCopies);
    }

    // A copy being removed (or whose removal was cut short) counts as
    // removed: it may already be gone. One that was never on the drive
    // counts for nothing.
    auto at = c.query(
        "SELECT f.card_id, c.location_id, "
        "       CASE c.status WHEN 'verified' THEN 0 WHEN 'failed' THEN 2 ELSE 1 END AS k, "
        "       count(*) "
        "FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE f.event_id = ?1 AND (c.status IN ('verified', 'failed') "
        "  OR (c.status IN ('removed', 'removing') AND c.error <> ?2)) "
        "GROUP BY f.card_id, c.location_id, k",
        e.ID, kRemovedNeverThere);
    while (at.next()) {
      auto it = index.find(at.i64(0));
      if (it == index.end()) continue;
      CardSummary& s = out[it->second];
      int64_t k = at.i64(2);
      auto& m = k == 0 ? s.VerifiedAt : k == 2 ? s.FailedAt : s.RemovedAt;
      m[at.i64(1)] = static_cast<int>(at.i64(3));
    }

    // Times are compared as instants: the stored text drops trailing zeros
    // of the fraction, so its text order is not always time order.
    store::Stmt lastError = c.prepare(
        "SELECT c.error, c.dest_path FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE f.event_id = ? AND f.card_id = ? AND c.status = 'failed' "
        "ORDER BY julianday(c.updated_at) DESC, c.updated_at DESC, c.rowid DESC LIMIT 1");
    for (CardSummary& s : out) {
      if (s.FailedCopies == 0) continue;
      try {
        if (lastError.first(e.ID, s.CardID)) {
          s.LastError = lastError.text(0);
          s.LastErrorText = copyErrorSentence(s.LastError, lastError.text(1));
        }
      } catch (const Error&) {
        // The last error is a hint only; the summary stands without it.
      }
    }
    // Read while the catalogue is held: a run's counts of what it recorded
    // are of the same flushes as the rows read above.
    live = runningProgress(e.ID);
  }

  // A card whose files other events hold too is safe by the copies made
  // for all of them; one held here only was counted so above.
  std::vector<int64_t> shared;
  {
    store::Conn c = cat_.db().hold(ctx);
    store::Stmt elsewhere = c.prepare(
        "SELECT 1 FROM events x WHERE x.id <> ? AND EXISTS "
        "(SELECT 1 FROM files f WHERE f.event_id = x.id AND f.card_id = ?)");
    for (const CardSummary& s : out) {
      if (elsewhere.first(e.ID, s.CardID)) shared.push_back(s.CardID);
    }
  }
  for (int64_t cardID : shared) {
    CardSafety safety = cardSafetyIn(ctx, e, cardID);
    CardSummary& s = out[index[cardID]];
    s.FilesBelowMinimum = safety.FilesBelowMinimum;
    s.FewestVerified = safety.FewestCopies;
  }
  for (CardSummary& s : out) {
    if (auto it = live.find({e.ID, s.CardID}); it != live.end()) s.Progress = it->second;
    settle(s);
  }
  return out;
}

std::map<std::pair<int64_t, int64_t>, Progress> Events::runningProgress(int64_t eventID) {
  return runs_.withActivity([&](Activity& a) {
    std::map<std::pair<int64_t, int64_t>, Progress> out;
    for (const auto& [id, ri] : a.running) {
      if (eventID == 0 || ri->eventID == eventID) {
        out.try_emplace({ri->eventID, ri->cardID}, ri->progress);
      }
    }
    return out;
  });
}

backup::EventOverview Events::EventOverview(const core::Ctx& ctx, int64_t eventID) {
  backup::EventOverview o;
  o.Event = GetEvent(ctx, eventID);
  o.Cards = cardSummaries(ctx, o.Event);
  o.Locations = drives_.ListLocations(ctx, eventID);
  std::map<int64_t, std::string> failed;
  {
    store::Conn c = cat_.db().hold(ctx);
    for (const CardSummary& s : o.Cards) {
      if (s.FailedCopies == 0) continue;
      try {
        failed[s.CardID] = failedCopiesText(c, eventID, s.CardID, s.FailedCopies);
      } catch (const Error&) {
        // The names are a help only; the line stands with its count.
      }
    }
  }
  std::map<int64_t, std::string> removed;
  {
    store::Conn c = cat_.db().hold(ctx);
    for (const CardSummary& s : o.Cards) {
      if (s.State != "partial" || s.Progress) continue;
      // Only the card's last backup says what happened to it last.
      auto last = c.query("SELECT max(id) FROM ingests WHERE event_id = ? AND card_id = ?", eventID,
                          s.CardID);
      if (!last.next() || last.isNull(0)) continue;
      auto mark = c.query("SELECT 1 FROM meta WHERE key = ?", cardRemovedKey(last.i64(0)));
      if (!mark.next()) continue;
      auto name = c.query("SELECT volume_name FROM cards WHERE id = ?", s.CardID);
      removed[s.CardID] = name.next() && !name.text(0).empty() ? name.text(0) : s.Label;
    }
  }
  o.Problems = problemsOf(o.Event, o.Cards, o.Locations, failed, removed);
  o.Health = healthOf(o.Event, o.Cards, o.Problems);
  o.LastCheck = lastCheck(eventID);
  return o;
}

// The same figures as one overview per event, from one pass over the
// catalogue and one probe per Location: a list of a hundred events must not
// re-read each event's files and probe each drive once per event.
std::vector<EventListItem> Events::ListEvents(const core::Ctx& ctx) {
  eventList l;
  {
    store::Conn c = cat_.db().hold(ctx);
    readEvents(c, l);
    if (l.events.empty()) return {};
    readLocations(c, cat_, l);
    readFiles(ctx, c, l);
  }
  ctx->check();
  tallyCards(l);
  for (const auto& [key, progress] : runningProgress(0)) {
    auto e = l.eventIndex.find(key.first);
    if (e == l.eventIndex.end()) continue;
    eventState& st = l.events[e->second];
    auto c = st.cardIndex.find(key.second);
    if (c != st.cardIndex.end()) st.cards[c->second].Progress = progress;
  }
  // Probed without holding the catalogue: a slow drive must not stall it.
  for (LocationView& v : l.locations)
    v.Status = location::Check(v.Location, opts_.probeTimeout);
  return listItems(l);
}

}  // namespace quillstow::backup
