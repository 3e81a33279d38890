// The event status machine and the final check.
#include "backup/close.h"

#include "backup/events.h"
#include "backup/service.h"

namespace quillstow::backup {

using core::Json;

// Turns the records of a final check into JSON and hands out the stored check of an event. The
// results sit in checks_, which mu_ guards; lastCheck returns a copy, so its caller can go on
// using it after the lock is released.
void to_json(Json& j, const CloseCard& c) {
  j = Json{{"cardId", c.CardID}, {"label", c.Label}, {"files", c.Files}, {"bytes", c.Bytes}};
  j["verifiedAt"] = idCounts(c.VerifiedAt);
  j["meetsMinFiles"] = c.MeetsMinFiles;
  j["ok"] = c.OK;
}

void to_json(Json& j, const CloseSummary& s) {
  j = Json{{"eventId", s.EventID}, {"checkedAt", s.CheckedAt}, {"duration", s.Duration}};
  j["cards"] = s.Cards.empty() ? Json(nullptr) : Json(s.Cards);
  j["locations"] = s.Locations.empty() ? Json(nullptr) : Json(s.Locations);
  j["problems"] = s.Problems.empty() ? Json::array() : Json(s.Problems);
  j["allGood"] = s.AllGood;
  j["reverified"] = s.Reverified;
  j["summaryHash"] = s.SummaryHash;
}

// An event without a stored check gives nullopt, and EventOverview then writes no "lastCheck" key.
std::optional<CloseSummary> Service::lastCheck(int64_t eventID) {
  std::lock_guard lock(mu_);
  auto it = checks_.find(eventID);
  if (it == checks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillstow::backup
