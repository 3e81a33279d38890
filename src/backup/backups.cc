// The backup list of an event with its measured speeds.
#include "backup/backups.h"

#include "backup/service.h"

namespace quillstow::backup {

using core::Json;

// Found by the JSON library through its argument type, which is how Json(*b.Speed) below gets its
// object.
void to_json(Json& j, const BackupSpeed& s) {
  j = Json{{"cardMBps", s.CardMBps},
           {"writeMBps", s.WriteMBps},
           {"verifyMBps", s.VerifyMBps},
           {"cardBusy", s.CardBusy},
           {"seconds", s.Seconds}};
}

// Zero counts and false flags are written as they are, so a reader finds those keys in every
// record.
void to_json(Json& j, const Backup& b) {
  j = Json{{"id", b.ID},
           {"ingestId", b.IngestID},
           {"eventId", b.EventID},
           {"cardId", b.CardID},
           {"cardLabel", b.CardLabel}};
  // Where an empty value means "not known" or "has not happened", the key is left out, so readers
  // must allow for its absence.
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
  j["files"] = b.Files;
  j["bytes"] = b.Bytes;
  j["verified"] = b.Verified;
  j["verifiedBytes"] = b.VerifiedBytes;
  j["pending"] = b.Pending;
  j["failed"] = b.Failed;
  core::setOmitEmpty(j, "lastError", b.LastError);
  // Written even when 0, while the details of the removal follow only where they are set.
  j["removed"] = b.Removed;
  core::setOmitEmpty(j, "removedAt", b.RemovedAt);
  core::setOmitEmpty(j, "removedBy", b.RemovedBy);
  core::setOmitEmpty(j, "removedReason", b.RemovedReason);
  core::setOmitEmpty(j, "removedBytes", b.RemovedBytes);
  // Without measured speeds the key is absent, which keeps "not measured" apart from a speed of 0.
  if (b.Speed) j["speed"] = Json(*b.Speed);
}

}  // namespace quillstow::backup
