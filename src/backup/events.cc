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
      try {
        tx.exec("INSERT INTO event_locations (event_id, location_id) VALUES (?, ?)", e.ID, loc);
      } catch (const std::exception& ex) {
        throw Error::wrap(fmt::format("location {}", loc), ex);
      }
    }
    audit::Append(ctx, tx, actor, "event.create", core::entity("event", e.ID), e);
  });
  notify_("data:changed", nullptr);
  return e;
}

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

}  // namespace quillstow::backup
