// Freeing drive space: the plan of what can go from a Location, and the
// removal of chosen backups' files.
#include "backup/space.h"

#include "backup/service.h"

namespace quillstow::backup {

using core::Json;

const core::ErrorId kLastCopies{"some files have no verified copy on any other location"};

void to_json(Json& j, const SpaceCandidate& c) {
  j = Json{{"backupId", c.BackupID},   {"ingestId", c.IngestID},          {"eventId", c.EventID},
           {"eventName", c.EventName}, {"eventDate", c.EventDate},        {"closedAt", c.ClosedAt},
           {"cardLabel", c.CardLabel}, {"startedAt", c.StartedAt},        {"files", c.Files},
           {"bytes", c.Bytes},         {"lastCopyFiles", c.LastCopyFiles}};
  j["otherLocations"] = c.OtherLocations.empty() ? Json::array() : Json(c.OtherLocations);
  j["suggested"] = c.Suggested;
}

void to_json(Json& j, const SpacePlan& p) {
  j = Json{{"locationId", p.LocationID}, {"locationLabel", p.LocationLabel}, {"status", p.Status}};
  j["candidates"] = p.Candidates.empty() ? Json::array() : Json(p.Candidates);
  j["suggestedBytes"] = p.SuggestedBytes;
  j["openEventBytes"] = p.OpenEventBytes;
}

void to_json(Json& j, const RemoveResult& r) {
  j = Json{{"backups", r.Backups},
           {"files", r.Files},
           {"bytes", r.Bytes},
           {"lastCopyFiles", r.LastCopyFiles}};
  j["errors"] = r.Errors.empty() ? Json::array() : Json(r.Errors);
}

}  // namespace quillstow::backup
