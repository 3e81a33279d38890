// Deleting an event's records, leaving a tombstone.
#include <fmt/format.h>

#include "audit/audit.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "events/events.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

void to_json(Json& j, const DeleteSummary& s) {
  j = Json{{"cards", s.Cards}, {"cardsKept", s.CardsKept}, {"backups", s.Backups},
           {"files", s.Files}, {"copies", s.Copies},       {"differences", s.Differences}};
}

namespace {

const char* const kBeingBackedUp =
    "a card of this event is being backed up; cancel its backup first";

// Everything bound to the event, children before parents so that no foreign
// key is left dangling at any step.
const char* const kDeletes[] = {
    "DELETE FROM discrepancies WHERE event_id = ?1 "
    "OR file_id IN (SELECT id FROM files WHERE event_id = ?1)",
    "DELETE FROM copies WHERE file_id IN (SELECT id FROM files WHERE event_id = ?1)",
    "DELETE FROM media.previews WHERE file_id IN (SELECT id FROM files WHERE event_id = ?1)",
    "DELETE FROM file_media WHERE file_id IN (SELECT id FROM files WHERE event_id = ?1)",
    "DELETE FROM files WHERE event_id = ?1",
    "DELETE FROM backup_stats WHERE backup_id IN (SELECT b.id FROM backups b "
    "JOIN ingests i ON i.id = b.ingest_id WHERE i.event_id = ?1)",
    "DELETE FROM backups WHERE ingest_id IN (SELECT id FROM ingests WHERE event_id = ?1)",
    "DELETE FROM ingest_locations WHERE ingest_id IN (SELECT id FROM ingests WHERE event_id = ?1)",
    "DELETE FROM ingest_stats WHERE ingest_id IN (SELECT id FROM ingests WHERE event_id = ?1)",
    "DELETE FROM ingests WHERE event_id = ?1",
    "DELETE FROM event_locations WHERE event_id = ?1",
    "DELETE FROM event_cards WHERE event_id = ?1",
    "DELETE FROM events WHERE id = ?1",
};

// The cards that only this event's insertions and files name.
const char* const kOwnCards =
    "SELECT DISTINCT i.card_id FROM ingests i WHERE i.event_id = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM ingests o WHERE o.card_id = i.card_id AND o.event_id <> ?1) "
    "AND NOT EXISTS (SELECT 1 FROM files f WHERE f.card_id = i.card_id AND f.event_id <> ?1) "
    "ORDER BY i.card_id";

// The Locations that hold the event's copies or differences.
const char* const kHeldAt =
    "SELECT location_id FROM copies WHERE file_id IN (SELECT id FROM files WHERE event_id = ?1) "
    "UNION SELECT location_id FROM discrepancies WHERE event_id = ?1 "
    "OR file_id IN (SELECT id FROM files WHERE event_id = ?1)";

// The first column of every row of sql, run with the event's id.
std::vector<int64_t> idsOf(store::Conn& c, const char* sql, int64_t eventID) {
  std::vector<int64_t> out;
  auto r = c.query(sql, eventID);
  while (r.next())
    out.push_back(r.i64(0));
  return out;
}

}  // namespace

DeleteSummary Events::EventDeleteSummary(const core::Ctx& ctx, int64_t eventID) {
  store::Conn c = cat_.db().hold(ctx);
  auto r = c.query(
      "SELECT "
      " (SELECT count(DISTINCT card_id) FROM ingests WHERE event_id = ?1),"
      " (SELECT count(DISTINCT i.card_id) FROM ingests i WHERE i.event_id = ?1 AND EXISTS"
      "   (SELECT 1 FROM ingests o WHERE o.card_id = i.card_id AND o.event_id <> ?1)),"
      " (SELECT count(*) FROM backups b JOIN ingests i ON i.id = b.ingest_id"
      "   WHERE i.event_id = ?1),"
      " (SELECT count(*) FROM files WHERE event_id = ?1),"
      " (SELECT count(*) FROM copies c JOIN files f ON f.id = c.file_id WHERE f.event_id = ?1),"
      " (SELECT count(*) FROM discrepancies WHERE event_id = ?1"
      "   OR file_id IN (SELECT id FROM files WHERE event_id = ?1))",
      eventID);
  r.next();
  DeleteSummary s;
  s.Cards = static_cast<int>(r.i64(0));
  s.CardsKept = static_cast<int>(r.i64(1));
  s.Backups = static_cast<int>(r.i64(2));
  s.Files = static_cast<int>(r.i64(3));
  s.Copies = static_cast<int>(r.i64(4));
  s.Differences = static_cast<int>(r.i64(5));
  return s;
}

DeleteSummary Events::DeleteEvent(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                                  const std::string& reason) {
  Event e = GetEvent(ctx, eventID);
  if (runs_.isRunning(eventID)) throw Error(kBeingBackedUp);
  DeleteSummary summary = EventDeleteSummary(ctx, eventID);

  // The Locations that held the event's copies or differences: their
  // counters change with the deletion.
  std::vector<int64_t> locations;
  cat_.withTx(ctx, [&](store::Tx& tx) {
    // A backup whose start committed just before this transaction began is
    // not registered as running yet, but its insertion is already marked
    // as copying: deleting under it would pull its records away mid-run.
    if (runs_.isRunning(eventID) ||
        tx.queryInt("SELECT count(*) FROM ingests WHERE event_id = ? AND status = 'copying'",
                    eventID)
                .value_or(0) > 0) {
      throw Error(kBeingBackedUp);
    }
    // The cards no other event knows, deleted with the event.
    const std::vector<int64_t> cards = idsOf(tx, kOwnCards, eventID);
    locations = idsOf(tx, kHeldAt, eventID);

    cat_.raiseIDFloors(ctx, tx);
    for (const char* stmt : kDeletes) {
      ctx->check();
      try {
        tx.exec(stmt, eventID);
      } catch (const std::exception& ex) {
        throw Error::wrap(stmt, ex);
      }
    }
    for (int64_t card : cards)
      tx.exec("DELETE FROM cards WHERE id = ?", card);

    tx.exec(
        "INSERT INTO deleted_events "
        "(id, name, event_date, status, deleted_at, deleted_by, reason, summary_json) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        e.ID, e.Name, e.Date, e.Status, core::Now(), actor, reason,
        core::encodeJson(Json(summary)));
    audit::Append(ctx, tx, actor, "event.delete", core::entity("event", e.ID),
                  Json{{"name", e.Name},
                       {"date", e.Date},
                       {"status", e.Status},
                       {"reason", reason},
                       {"removed", summary},
                       {"note", "files on drives were not deleted"}});
  });
  dropCheck(eventID);
  changes_.eventChanged(0);
  for (int64_t id : locations)
    changes_.locationChanged(id);
  return summary;
}

}  // namespace quillstow::backup
