/*
 * Turns each observer call into one notifier call on the same thread, with a fixed event name and
 * a JSON payload, and keeps nothing between calls.
 */
#include "app/page_events.h"

#include <utility>

#include "core/json.h"

namespace quillstow::app {

using core::Json;

PageEvents::PageEvents(backup::Notifier notify) : notify_(std::move(notify)) {
  // Replaced once here, so the methods below can call notify_ without testing it.
  if (!notify_) notify_ = [](const std::string&, const Json&) {};
}

void PageEvents::eventChanged(int64_t eventID) {
  notify_("event:changed", Json{{"eventId", eventID}});
}

void PageEvents::cardChanged(int64_t eventID, int64_t cardID) {
  notify_("card:changed", Json{{"eventId", eventID}, {"cardId", cardID}});
}

void PageEvents::locationChanged(int64_t locationID) {
  notify_("location:changed", Json{{"locationId", locationID}});
}

void PageEvents::backupsProgress(const std::vector<backup::Progress>& running) {
  // An array also when nothing runs: the page's last picture is the empty list.
  Json list = Json::array();
  for (const backup::Progress& p : running)
    list.push_back(p);
  // One event carries the whole list in the order given: two running backups make one array of
  // two, not two events.
  notify_("ingests:progress", list);
}

// The struct's own JSON conversion sets the payload's keys, here and in the two methods below.
void PageEvents::locationJobProgress(const backup::LocationJobProgress& p) {
  notify_("location:progress", Json(p));
}

void PageEvents::checkProgress(const backup::CheckProgress& p) {
  notify_("close:progress", Json(p));
}

void PageEvents::backupFinished(const backup::BackupFinished& f) {
  notify_("ingest:finished", Json(f));
}

}  // namespace quillstow::app
