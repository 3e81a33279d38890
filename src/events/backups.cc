// The backup list of an event with its measured speeds.
#include <algorithm>
#include <vector>

#include "events/events.h"
#include "location/location.h"

namespace quillstow::backup {

using core::Json;

void to_json(Json& j, const BackupSpeed& s) {
  j = Json{{"cardMBps", s.CardMBps},
           {"writeMBps", s.WriteMBps},
           {"verifyMBps", s.VerifyMBps},
           {"cardBusy", s.CardBusy},
           {"seconds", s.Seconds}};
}

void to_json(Json& j, const Backup& b) {
  j = Json{{"id", b.ID},
           {"ingestId", b.IngestID},
           {"eventId", b.EventID},
           {"cardId", b.CardID},
           {"cardLabel", b.CardLabel}};
  core::setOmitEmpty(j, "owner", b.Owner);
  j["volumeName"] = b.VolumeName;
  j["volumeUuid"] = b.VolumeUUID;
  j["locationId"] = b.LocationID;
  j["locationLabel"] = b.LocationLabel;
  j["destDir"] = b.DestDir;
  j["chosenBy"] = b.ChosenBy;
  j["startedAt"] = b.StartedAt;
  core::setOmitEmpty(j, "finishedAt", b.FinishedAt);
  j["ingestStatus"] = b.IngestStatus;
  j["status"] = b.Status;
  j["running"] = b.Running;
  core::setOmitEmpty(j, "runVerified", b.RunVerified);
  j["files"] = b.Files;
  j["bytes"] = b.Bytes;
  j["verified"] = b.Verified;
  j["verifiedBytes"] = b.VerifiedBytes;
  j["pending"] = b.Pending;
  j["failed"] = b.Failed;
  core::setOmitEmpty(j, "lastError", b.LastError);
  j["removed"] = b.Removed;
  core::setOmitEmpty(j, "removedAt", b.RemovedAt);
  core::setOmitEmpty(j, "removedBy", b.RemovedBy);
  core::setOmitEmpty(j, "removedReason", b.RemovedReason);
  core::setOmitEmpty(j, "removedBytes", b.RemovedBytes);
  core::setOmitEmpty(j, "removedFiles", b.RemovedFiles);
  if (b.Speed) j["speed"] = Json(*b.Speed);
}

namespace {

// Megabytes (10^6 bytes) per second; 0 when no time was measured.
double rate(int64_t bytes, int64_t ns) {
  if (ns <= 0) return 0;
  return static_cast<double>(bytes) / 1e6 / (static_cast<double>(ns) / 1e9);
}

std::string backupStatus(const Backup& b) {
  if (b.Running && b.Pending > 0) return "copying";
  if (!b.RemovedAt.empty()) return "removed";
  // A removal under way, or cut short and not yet settled on the drive.
  if (b.Removing > 0) return "removing";
  if (b.Failed > 0) return "failed";
  if (b.Pending > 0) return "incomplete";
  if (b.Files > 0) return "verified";
  return "up_to_date";
}

// The counts range over the copies this backup queued last: a copy that a
// later insertion queued again belongs to that later backup. The timing
// rows are one per backup and one per insertion, so joining them keeps
// the counts.
const char* const kBackupsOfEvent =
    "SELECT b.id, b.ingest_id, i.event_id, i.card_id, i.card_label, coalesce(ec.owner, ''), "
    "cd.volume_name, cd.volume_uuid, b.location_id, l.label, l.root_path, b.chosen_by, "
    "i.started_at, coalesce(i.finished_at, ''), i.status, "
    "count(cp.file_id), coalesce(sum(f.size), 0), "
    "coalesce(sum(cp.status = 'verified'), 0), "
    "coalesce(sum(CASE WHEN cp.status = 'verified' THEN f.size END), 0), "
    "coalesce(sum(cp.status IN ('pending', 'copied')), 0), "
    "coalesce(sum(cp.status = 'failed'), 0), "
    "coalesce(max(CASE WHEN cp.status = 'failed' THEN cp.error END), ''), "
    "coalesce(sum(cp.status IN ('removed', 'removing') AND cp.error <> ?2), 0), "
    "coalesce(sum(cp.status = 'removing'), 0), "
    "coalesce(b.removed_at, ''), coalesce(b.removed_by, ''), coalesce(b.removed_reason, ''), "
    "coalesce(b.removed_bytes, 0), coalesce(b.removed_files, 0), "
    "bs.backup_id IS NOT NULL AND s.ingest_id IS NOT NULL, "
    "coalesce(bs.bytes_written, 0), coalesce(bs.write_ns, 0), coalesce(bs.verify_bytes, 0), "
    "coalesce(bs.verify_ns, 0), coalesce(s.source_bytes, 0), coalesce(s.source_ns, 0), "
    "coalesce(s.wall_ns, 0) "
    "FROM backups b "
    "JOIN ingests i ON i.id = b.ingest_id "
    "JOIN cards cd ON cd.id = i.card_id "
    "JOIN locations l ON l.id = b.location_id "
    "LEFT JOIN event_cards ec ON ec.event_id = i.event_id AND ec.card_id = i.card_id "
    "LEFT JOIN backup_stats bs ON bs.backup_id = b.id "
    "LEFT JOIN ingest_stats s ON s.ingest_id = b.ingest_id "
    "LEFT JOIN copies cp ON cp.backup_id = b.id "
    "LEFT JOIN files f ON f.id = cp.file_id "
    "WHERE i.event_id = ?1 "
    "GROUP BY b.id "
    "ORDER BY b.ingest_id DESC, l.label, b.id";

// The speeds from the timing columns, which start at first.
BackupSpeed speedFromRow(const store::Rows& r, int first) {
  int64_t sourceNs = r.i64(first + 5);
  int64_t wallNs = r.i64(first + 6);
  BackupSpeed s;
  s.WriteMBps = rate(r.i64(first), r.i64(first + 1));
  s.VerifyMBps = rate(r.i64(first + 2), r.i64(first + 3));
  s.CardMBps = rate(r.i64(first + 4), sourceNs);
  s.Seconds = static_cast<double>(wallNs) / 1e9;
  s.CardBusy =
      wallNs > 0 ? std::min(1.0, static_cast<double>(sourceNs) / static_cast<double>(wallNs)) : 0;
  return s;
}

// One row of kBackupsOfEvent; e is the event, for the card folder's path.
Backup backupFromRow(const store::Rows& rows, const Event& e) {
  Backup b;
  b.ID = rows.i64(0);
  b.IngestID = rows.i64(1);
  b.EventID = rows.i64(2);
  b.CardID = rows.i64(3);
  b.CardLabel = rows.text(4);
  b.Owner = rows.text(5);
  b.VolumeName = rows.text(6);
  b.VolumeUUID = rows.text(7);
  b.LocationID = rows.i64(8);
  b.LocationLabel = rows.text(9);
  b.DestDir = location::CardDir(location::EventDir(rows.text(10), e.ID, e.Date, e.Name, e.Layout),
                                e.Layout, b.Owner, b.CardLabel);
  b.ChosenBy = rows.text(11);
  b.StartedAt = rows.text(12);
  b.FinishedAt = rows.text(13);
  b.IngestStatus = rows.text(14);
  b.Files = static_cast<int>(rows.i64(15));
  b.Bytes = rows.i64(16);
  b.Verified = static_cast<int>(rows.i64(17));
  b.VerifiedBytes = rows.i64(18);
  b.Pending = static_cast<int>(rows.i64(19));
  b.Failed = static_cast<int>(rows.i64(20));
  b.LastError = rows.text(21);
  b.Removed = static_cast<int>(rows.i64(22));
  b.Removing = static_cast<int>(rows.i64(23));
  b.RemovedAt = rows.text(24);
  b.RemovedBy = rows.text(25);
  b.RemovedReason = rows.text(26);
  b.RemovedBytes = rows.i64(27);
  b.RemovedFiles = static_cast<int>(rows.i64(28));
  // Both timing rows are needed: a backup lacking either has no speed.
  if (rows.i64(29) != 0) b.Speed = speedFromRow(rows, 30);
  return b;
}

}  // namespace

std::vector<Backup> Events::ListBackups(const core::Ctx& ctx, int64_t eventID) {
  Event e = GetEvent(ctx, eventID);
  std::vector<Backup> out;
  {
    store::Conn c = cat_.db().hold(ctx);
    auto rows = c.query(kBackupsOfEvent, eventID, kRemovedNeverThere);
    while (rows.next())
      out.push_back(backupFromRow(rows, e));
    // While the catalogue is held: what the running backups recorded is of
    // the same flushes as the rows.
    runs_.withActivity([&](Activity& a) {
      for (Backup& b : out) {
        auto ri = a.running.find(b.IngestID);
        b.Running = ri != a.running.end();
        if (!b.Running) continue;
        auto n = ri->second->progress.VerifiedAt.find(b.LocationID);
        if (n != ri->second->progress.VerifiedAt.end()) b.RunVerified = n->second;
      }
    });
  }
  for (Backup& b : out)
    b.Status = backupStatus(b);
  return out;
}

}  // namespace quillstow::backup
