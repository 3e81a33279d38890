// Audit entries of cards and drives coming and going, so the log tells
// the day as it happened: which card was inserted, ejected or pulled, and
// which drive went away in the middle of which backup.
#include <algorithm>

#include "core/helpers.h"
#include "drives/drives.h"

namespace quillstow::backup {

using core::Json;

// backupId is left out when it is 0, which is how describeRuns marks a run with no backup row for
// the Location asked about.
void to_json(Json& j, const Interrupted& i) {
  j = Json::object();
  j["ingestId"] = i.IngestID;
  if (i.BackupID != 0) j["backupId"] = i.BackupID;
  j["eventId"] = i.EventID;
  j["event"] = i.Event;
  j["card"] = i.Card;
}

// Looks up each ingest id in the catalogue, keeping the order given. Pass 0 as locationID when no
// drive is concerned: Location ids start at 1, so the subquery yields null and BackupID becomes 0.
std::vector<Interrupted> Drives::describeRuns(const core::Ctx& ctx,
                                              const std::vector<int64_t>& ingests,
                                              int64_t locationID) {
  std::vector<Interrupted> out;
  if (ingests.empty()) return out;
  store::Conn c = cat_.db().hold(ctx);
  for (int64_t id : ingests) {
    auto rows = c.query(
        "SELECT i.event_id, e.name, i.card_label,"
        " (SELECT b.id FROM backups b WHERE b.ingest_id = i.id AND b.location_id = ?2)"
        " FROM ingests i JOIN events e ON e.id = i.event_id WHERE i.id = ?1",
        id, locationID);
    if (!rows.next()) continue;  // its start did not commit
    out.push_back({id, rows.optI64(3).value_or(0), rows.i64(0), rows.text(1), rows.text(2)});
  }
  return out;
}

// Picks the runs that have this Location among their destinations. With run 7 writing to Locations
// 2 and 5, losing 5 reports run 7 with its backup on 5. The entry is written even when nothing was
// interrupted, with an empty list.
std::vector<Interrupted> Drives::DriveDisconnected(const core::Ctx& ctx, const Connected& c,
                                                   const std::string& mount) {
  // Only ids are collected inside the callback; the catalogue is queried after it has returned.
  std::vector<int64_t> ids = runs_.withActivity([&](Activity& a) {
    std::vector<int64_t> out;
    for (const auto& [id, ri] : a.running) {
      if (std::find(ri->locationIDs.begin(), ri->locationIDs.end(), c.LocationID) !=
          ri->locationIDs.end()) {
        out.push_back(id);
      }
    }
    return out;
  });
  std::vector<Interrupted> runs = describeRuns(ctx, ids, c.LocationID);
  audit::Append(
      ctx, cat_.db(), "system", "location.disconnected", core::entity("location", c.LocationID),
      Json{{"label", c.Label}, {"rootPath", c.RootPath}, {"mount", mount}, {"interrupted", runs}});
  return runs;
}

// Shared by the three card events. A non-empty key names the payload field that holds runs, and is
// written even when runs is empty; an empty key leaves the field out.
void Drives::cardEntry(const core::Ctx& ctx, const std::string& actor, const std::string& action,
                       const card::Volume& vol, const std::string& key,
                       const std::vector<Interrupted>& runs) {
  int64_t cardID = 0;
  std::string label;
  {
    // The inner scope gives the connection back before audit::Append is handed the database.
    store::Conn c = cat_.db().hold(ctx);
    // The card of a backup reading from it is surely this one; otherwise
    // the volume's UUID, which a camera writes anew when it formats.
    if (!runs.empty()) {
      cardID =
          c.queryInt("SELECT card_id FROM ingests WHERE id = ?", runs.front().IngestID).value_or(0);
    }
    if (cardID == 0 && !vol.UUID.empty()) {
      // Several card rows can carry one UUID; the newest is taken. An empty UUID is not looked up,
      // as it would match unrelated cards.
      cardID = c.queryInt("SELECT max(id) FROM cards WHERE volume_uuid = ?", vol.UUID).value_or(0);
    }
    if (cardID != 0) {
      // The label comes from the card's newest ingest, and stays empty for a card with none.
      label =
          c.queryText("SELECT card_label FROM ingests WHERE card_id = ? ORDER BY id DESC LIMIT 1",
                      cardID)
              .value_or("");
    }
  }
  Json payload = Json::object();
  payload["card"] = vol.Name;
  if (!label.empty()) payload["label"] = label;
  payload["path"] = vol.Path;
  payload["uuid"] = vol.UUID;
  payload["capacity"] = vol.Capacity;
  if (!key.empty()) payload[key] = runs;
  // A card the catalogue does not know is logged under "app", with the volume's details in the
  // payload.
  audit::Append(ctx, cat_.db(), actor, action, cardID != 0 ? core::entity("card", cardID) : "app",
                payload);
}

void Drives::CardInserted(const core::Ctx& ctx, const card::Volume& vol) {
  cardEntry(ctx, "system", "card.inserted", vol, "", {});
}

// Runs are matched by mount path, compared as exact text.
std::vector<Interrupted> Drives::CardRemoved(const core::Ctx& ctx, const card::Volume& vol) {
  std::vector<int64_t> ids = runs_.withActivity([&](Activity& a) {
    std::vector<int64_t> out;
    for (const auto& [id, ri] : a.running)
      if (ri->volumePath == vol.Path) out.push_back(id);
    return out;
  });
  std::vector<Interrupted> runs = describeRuns(ctx, ids, 0);
  cardEntry(ctx, "system", "card.removed", vol, "interrupted", runs);
  return runs;
}

// The caller names the stopped runs, so they are described even if they are no longer in the
// running activity.
void Drives::CardEjected(const core::Ctx& ctx, const std::string& actor, const card::Volume& vol,
                         const std::vector<int64_t>& stopped) {
  cardEntry(ctx, actor, "card.ejected", vol, "stopped", describeRuns(ctx, stopped, 0));
}

}  // namespace quillstow::backup
