// The notices of the App: what it tells the desktop when a backup ends, a
// drive check finds differences or a final check ends, and the user's
// settings for them and for the window's size.
#include "app/app.h"
#include "core/log.h"

namespace quillstow::app {

using core::Json;

namespace {

// A setting that was never stored counts as on, and so does any stored text other than exactly
// "off".
bool isOn(const std::optional<std::string>& v) {
  return !v || *v != "off";
}

}  // namespace

Json App::Settings() {
  return Json{{"notifications", isOn(svc().catalog().Meta(ctx_, kSettingNotifications))},
              {"sounds", isOn(svc().catalog().Meta(ctx_, kSettingSounds))}};
}

void App::SetSetting(const std::string& name, bool on) {
  // An unknown name maps to a null key and is refused below, before anything is written or
  // announced.
  const char* key = name == "notifications" ? kSettingNotifications
                    : name == "sounds"      ? kSettingSounds
                                            : nullptr;
  if (key == nullptr) throw core::Error::format("unknown setting {}", name);
  svc().catalog().SetMeta(ctx_, key, on ? "on" : "off");
  // Settings() reads the catalogue again, so the page gets both switches as stored, not just the
  // one that changed.
  bridge_.emit("settings:changed", Settings());
}

std::optional<WindowSize> App::keptWindowSize() {
  // Tests svc_ directly because svc() throws before the application has started; here that simply
  // means no kept size.
  if (!svc_) return std::nullopt;
  try {
    auto text = svc().catalog().Meta(ctx_, kSettingWindowSize);
    return text ? parseWindowSize(*text) : std::nullopt;
  } catch (const std::exception& e) {
    core::logf("window size: {}", e.what());
    return std::nullopt;
  }
}

void App::keepWindowSize(WindowSize size) {
  // A size without a positive width and height is dropped, so the last usable one stays stored.
  if (!svc_ || size.width <= 0 || size.height <= 0) return;
  try {
    svc().catalog().SetMeta(ctx_, kSettingWindowSize, windowSizeText(size));
  } catch (const std::exception& e) {
    core::logf("window size: {}", e.what());
  }
}

// Joins the event's payload with what the catalogue knows of the ingest; a field absent from the
// payload falls back to the default given here.
BackupEnd App::backupEnd(const Json& finished) {
  BackupEnd e;
  e.status = finished.value("status", "");
  e.failed = finished.value("failed", int64_t{0});
  e.reason = finished.value("reason", "");
  e.cardRemoved = finished.value("cardRemoved", false);
  const int64_t ingestID = finished.value("ingestId", int64_t{0});
  int64_t cardID = 0;
  {
    store::Conn c = svc().catalog().db().hold(ctx_);
    auto r = c.query(
        "SELECT i.event_id, i.card_id, i.card_label, c.volume_name FROM ingests i "
        "JOIN cards c ON c.id = i.card_id WHERE i.id = ?",
        ingestID);
    // Without a row for this ingest only the payload's fields are filled, and the card's safety is
    // not looked up.
    if (!r.next()) return e;
    e.eventId = r.i64(0);
    cardID = r.i64(1);
    // The card's volume name is preferred; the ingest's own label stands in when that is empty.
    e.card = r.text(3).empty() ? r.text(2) : r.text(3);
    // A copy that failed because its drive or the card stopped answering.
    auto hung = c.query(
        "SELECT l.label, cp.error FROM copies cp JOIN backups b ON b.id = cp.backup_id "
        "JOIN locations l ON l.id = cp.location_id "
        "WHERE b.ingest_id = ? AND cp.status = 'failed' AND cp.error LIKE '%not responding%' "
        "ORDER BY cp.error LIKE 'card not responding%' DESC LIMIT 1",
        ingestID);
    // The LIKE in ORDER BY yields 1 or 0, so with DESC a card error sorts first: if both the card
    // and a drive stopped answering, the card is named, otherwise the drive's label.
    if (hung.next()) {
      e.notResponding =
          hung.text(1).rfind("card not responding", 0) == 0 ? "the card" : hung.text(0);
    }
  }
  // Asked for the card within its event, not for this ingest alone.
  backup::CardSafety safety = svc().events().CardSafeToFormat(ctx_, e.eventId, cardID);
  e.files = safety.Files;
  e.filesBelowMinimum = safety.FilesBelowMinimum;
  e.minCopies = safety.MinCopies;
  e.safeToFormat = safety.SafeToFormat();
  e.fewestCopies = safety.FewestCopies;
  e.mostCopies = safety.MostCopies;
  return e;
}

void App::tell(const Notice& n, bool withSound) {
  if (n.title.empty()) return;
  try {
    Json s = Settings();
    if (s["notifications"].get<bool>()) {
      bool shown = notifier_ && notifier_->show(n.tag, n.title, n.body, n.problem);
      // A page in a browser shows it through the browser when the desktop
      // could not.
      bridge_.emit("notice", Json{{"tag", n.tag},
                                  {"title", n.title},
                                  {"body", n.body},
                                  {"problem", n.problem},
                                  {"eventId", n.eventId},
                                  {"desktop", shown}});
    } else {
      core::logf("notice not shown, notifications are turned off: {}: {}", n.title, n.body);
    }
    // Sounds have their own switch: with notifications off and sounds on, the sound still plays.
    if (withSound && sounds_ && s["sounds"].get<bool>()) sounds_->play(soundFor(n), n.title);
  } catch (const std::exception& e) {
    core::logf("notice: {}", e.what());
  }
}

void App::noticeClicked(const std::string& tag) {
  Json show = Json::object();
  // The tag alone decides the page: "event:42" opens event 42, and a tag without that prefix opens
  // the locations.
  if (tag.rfind("event:", 0) == 0) {
    show["route"] = "event";
    show["eventId"] = std::stoll(tag.substr(6));
  } else {
    show["route"] = "locations";
  }
  if (opts_.raise) opts_.raise();
  bridge_.emit("app:show", show);
}

}  // namespace quillstow::app
