// Creating and reading events.
#include "backup/events.h"

#include <fmt/format.h>

#include "audit/audit.h"
#include "backup/service.h"
#include "core/helpers.h"
#include "core/timefmt.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

// Creates events, links locations to them and works out how well each card is backed up. Card
// states, problems and health are not stored: cardSummaries counts them afresh from the files and
// copies tables, EventOverview turns those counts and the location views into problems and one
// health word, and ListEvents condenses an overview per event. Writes go through withTx together
// with their audit entry. Backups in progress come from running_, which is read under mu_ after
// the database work.
const core::ErrorId kEventNotOpen{"event is not open"};

void to_json(Json& j, const Event& e) {
  j = Json{{"id", e.ID},         {"name", e.Name},           {"date", e.Date},
           {"status", e.Status}, {"minCopies", e.MinCopies}, {"createdAt", e.CreatedAt}};
  core::setOmitEmpty(j, "closedAt", e.ClosedAt);
  core::setOmitEmpty(j, "overrideReason", e.OverrideReason);
  j["locationIds"] = e.LocationIDs.empty() ? Json(nullptr) : Json(e.LocationIDs);
  j["layout"] = e.Layout;
}

core::JsonMap idCounts(const std::map<int64_t, int>& m) {
  // Starting from an explicit object makes an empty map come out as {} rather than null.
  core::JsonMap out = core::JsonMap::object();
  for (const auto& [id, n] : m)
    out[std::to_string(id)] = n;
  return out;
}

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
  j["state"] = c.State;
  if (c.Progress) j["progress"] = Json(*c.Progress);
  core::setOmitEmpty(j, "lastError", c.LastError);
}

void to_json(Json& j, const EventListItem& i) {
  // The event's own keys must be assigned first, because this replaces the whole value and would
  // wipe out counts set before it.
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

bool validDate(const std::string& d) {
  // The length is tested first so that the fixed positions exist, and the digits next so that
  // std::stoi below cannot throw.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  int y = std::stoi(d.substr(0, 4));
  int m = std::stoi(d.substr(5, 2));
  int day = std::stoi(d.substr(8, 2));
  if (m < 1 || m > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000-02-29 passes, while 1900-02-29
  // fails because February then keeps its 28 days.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int last = m == 2 && leap ? 29 : kDays[m - 1];
  return day <= last;
}

// All input is checked before the transaction starts, so a rejected event uses up no id. Name and
// date are stored trimmed, and a minimum of zero or less becomes 1. The page is told of the change
// after withTx has returned, when the new rows can be read.
Event Service::CreateEvent(const core::Ctx& ctx, const std::string& actor, const std::string& name,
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
  // The INSERT below names no status column, so the stored status is the table's default; this
  // value serves the returned record and the audit entry.
  e.Status = "open";
  e.MinCopies = minCopies <= 0 ? 1 : minCopies;
  e.CreatedAt = core::Now();
  e.LocationIDs = locationIDs;
  e.Layout = 2;

  withTx(ctx, [&](store::Tx& tx) {
    e.ID = nextID(ctx, tx, "events");
    tx.exec(
        "INSERT INTO events (id, name, event_date, min_copies, created_at, layout) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        e.ID, e.Name, e.Date, e.MinCopies, e.CreatedAt, e.Layout);
    for (int64_t loc : locationIDs) {
      // The wrapper adds the location id to the message, since the database error alone would not
      // tell which of the chosen locations was refused.
      try {
        tx.exec("INSERT INTO event_locations (event_id, location_id) VALUES (?, ?)", e.ID, loc);
      } catch (const std::exception& ex) {
        throw Error::wrap(fmt::format("location {}", loc), ex);
      }
    }
    // The entry is appended in the same transaction, once e.ID is known, so the event and its
    // audit record are stored together.
    audit::Append(ctx, tx, actor, "event.create", core::entity("event", e.ID), e);
  });
  notify_("data:changed", nullptr);
  return e;
}

// Locations can be added while the event is "open"; any other status throws kEventNotOpen, and an
// unknown event already fails in GetEvent. Adding a location that is already linked leaves the
// existing row alone.
void Service::AddEventLocation(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                               int64_t locationID) {
  Event e = GetEvent(ctx, eventID);
  if (e.Status != "open") throw Error(kEventNotOpen);
  withTx(ctx, [&](store::Tx& tx) {
    tx.exec("INSERT OR IGNORE INTO event_locations (event_id, location_id) VALUES (?, ?)", eventID,
            locationID);
    audit::Append(ctx, tx, actor, "event.add_location", core::entity("event", eventID),
                  Json{{"locationId", locationID}});
  });
}

// Throws kNotFound for an unknown id. The coalesce calls turn a missing closing time or override
// reason into empty text, which to_json then leaves out.
Event Service::GetEvent(const core::Ctx& ctx, int64_t eventID) {
  store::Conn c = db_->hold(ctx);
  auto r = c.query(
      "SELECT id, name, event_date, status, min_copies, created_at, coalesce(closed_at, ''), "
      "coalesce(close_override_reason, ''), layout FROM events WHERE id = ?",
      eventID);
  if (!r.next()) throw Error(core::kNotFound);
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
  auto locs = c.query(
      "SELECT location_id FROM event_locations WHERE event_id = ? ORDER BY location_id", eventID);
  while (locs.next())
    e.LocationIDs.push_back(locs.i64(0));
  return e;
}

// Works in passes: one row per file gives the counts, a second query gives the copies per
// location, a third the latest error of each failing card. Running backups are then matched in,
// and the state comes last because it depends on all the counts. Cards appear in label order, and
// a card without files in the event does not appear.
std::vector<CardSummary> Service::cardSummaries(const core::Ctx& ctx, const Event& e) {
  std::vector<CardSummary> out;
  std::map<int64_t, size_t> index;  // card id -> position in out
  {
    store::Conn c = db_->hold(ctx);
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
        "       coalesce(sum(c.status = 'removed'), 0) "
        "FROM files f LEFT JOIN copies c ON c.file_id = f.id "
        "WHERE f.event_id = ? GROUP BY f.id ORDER BY f.card_label, f.id",
        e.ID);
    while (rows.next()) {
      ctx->check();
      int64_t cardID = rows.i64(0);
      // The map holds positions, not pointers, because out may move its elements as it grows. For
      // a new card out.size() is the place the push_back below will fill.
      auto [it, fresh] = index.try_emplace(cardID, out.size());
      if (fresh) {
        CardSummary s;
        s.CardID = cardID;
        s.Label = rows.text(1);
        if (auto own = owners.find(cardID); own != owners.end()) s.Owner = own->second;
        out.push_back(std::move(s));
      }
      CardSummary& s = out[it->second];
      int64_t verified = rows.i64(3), waiting = rows.i64(4), failed = rows.i64(5),
              removed = rows.i64(6);
      s.Files++;
      s.Bytes += rows.i64(2);
      s.PendingCopies += static_cast<int>(waiting);
      s.FailedCopies += static_cast<int>(failed);
      // A file counts as settled when no copy is waiting or failed. With a minimum of 2, two
      // verified copies make it backed up, and one verified plus one removed make it freed. Three
      // verified and one failed make it neither, so it adds to Files alone and keeps the card from
      // being "full".
      if (waiting == 0 && failed == 0) {
        if (verified >= e.MinCopies) {
          s.BackedUpFiles++;
        } else if (removed > 0 && verified + removed >= e.MinCopies) {
          s.FreedFiles++;
        }
      }
    }

    auto at = c.query(
        "SELECT f.card_id, c.location_id, c.status, count(*) "
        "FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE f.event_id = ? AND c.status IN ('verified', 'removed') "
        "GROUP BY f.card_id, c.location_id, c.status",
        e.ID);
    while (at.next()) {
      auto it = index.find(at.i64(0));
      // A card that the first query did not return has no summary to add to, so its counts are
      // skipped.
      if (it == index.end()) continue;
      CardSummary& s = out[it->second];
      auto& m = at.text(2) == "verified" ? s.VerifiedAt : s.RemovedAt;
      m[at.i64(1)] = static_cast<int>(at.i64(3));
    }

    // Times are compared as instants: the stored text drops trailing zeros
    // of the fraction, so its text order is not always time order.
    store::Stmt lastError = c.prepare(
        "SELECT c.error FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE f.event_id = ? AND f.card_id = ? AND c.status = 'failed' "
        "ORDER BY julianday(c.updated_at) DESC, c.updated_at DESC, c.rowid DESC LIMIT 1");
    for (CardSummary& s : out) {
      // Cards without failures skip the lookup; the others share one prepared statement, run once
      // per card.
      if (s.FailedCopies == 0) continue;
      try {
        if (lastError.first(e.ID, s.CardID)) s.LastError = lastError.text(0);
      } catch (const Error&) {
        // The last error is a hint only; the summary stands without it.
      }
    }
  }

  {
    // The block above has ended, so the connection is gone before mu_ is taken and the two are not
    // held together.
    std::lock_guard l(mu_);
    for (CardSummary& s : out) {
      for (const auto& [id, ri] : running_) {
        if (ri->eventID == e.ID && ri->cardID == s.CardID) {
          s.Progress = ri->progress;
          break;
        }
      }
    }
  }
  // The order of the tests sets the precedence: a running backup hides failures, and failures hide
  // completeness. Of 10 files, 10 backed up give "full", 7 backed up and 3 freed give "freed", and
  // 7 backed up and 2 freed give "partial". Files is at least 1 here, so no card is "full" for
  // want of files.
  for (CardSummary& s : out) {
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
  return out;
}

// The return type needs its namespace because inside the class the plain name means this method.
backup::EventOverview Service::EventOverview(const core::Ctx& ctx, int64_t eventID) {
  backup::EventOverview o;
  o.Event = GetEvent(ctx, eventID);
  o.Cards = cardSummaries(ctx, o.Event);
  o.Locations = ListLocations(ctx, eventID);

  bool copying = false;
  for (const CardSummary& c : o.Cards) {
    if (c.State == "copying") copying = true;
    // Failures are tested before the state, so a card still copying is reported as soon as one
    // copy fails. A card with failures gets this line alone, without the one about missing
    // verified copies.
    if (c.FailedCopies > 0) {
      o.Problems.push_back(fmt::format("{}: {} failed copies", c.Label, c.FailedCopies));
    } else if (c.State == "partial" && !c.Progress) {
      o.Problems.push_back(fmt::format("{}: only {} of {} files have {} verified copies", c.Label,
                                       c.BackedUpFiles, c.Files, o.Event.MinCopies));
    }
  }
  for (const LocationView& v : o.Locations) {
    const std::string& label = v.Location.Label;
    if (v.LowSpace) o.Problems.push_back(label + ": not enough free space");
    if (v.Unacked > 0) {
      o.Problems.push_back(fmt::format("{}: {} differences to review", label, v.Unacked));
    }
    // Being offline is a problem only while bytes wait for that drive and the event is not closed;
    // a drive that has everything may be unplugged.
    if (!v.Status.Online && v.PendingBytes > 0 && o.Event.Status != "closed") {
      o.Problems.push_back(label + ": offline with copies waiting");
    }
  }

  // Any problem outranks a running copy, so an event that copies while a drive is low on space is
  // "problem", not "busy". A closed event is "ok" even without cards.
  if (!o.Problems.empty()) {
    o.Health = "problem";
  } else if (copying) {
    o.Health = "busy";
  } else if (o.Event.Status == "closed" || !o.Cards.empty()) {
    o.Health = "ok";
  } else {
    // An open or closing event without cards is still in progress.
    o.Health = "busy";
  }
  o.LastCheck = lastCheck(eventID);
  return o;
}

// Newest event date first, with the higher id first on equal dates. Each event costs a full
// overview, so the work grows with the number of events and their files.
std::vector<EventListItem> Service::ListEvents(const core::Ctx& ctx) {
  std::vector<int64_t> ids;
  {
    // The ids are collected and the connection let go first, because EventOverview takes
    // connections of its own.
    store::Conn c = db_->hold(ctx);
    auto r = c.query("SELECT id FROM events ORDER BY event_date DESC, id DESC");
    while (r.next())
      ids.push_back(r.i64(0));
  }
  std::vector<EventListItem> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    backup::EventOverview o = EventOverview(ctx, id);
    EventListItem item;
    item.Event = std::move(o.Event);
    item.Cards = static_cast<int>(o.Cards.size());
    for (const CardSummary& c : o.Cards) {
      item.Files += c.Files;
      item.Bytes += c.Bytes;
    }
    item.Health = o.Health;
    item.Problems = static_cast<int>(o.Problems.size());
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quillstow::backup
