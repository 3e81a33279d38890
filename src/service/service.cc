#include "service/service.h"

#include <set>

#include <fmt/format.h>

#include "audit/audit.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace quillstow::backup {

using core::Error;

// ---- Service ----

std::pair<std::string, bool> loadLibrary(store::DB& db) {
  try {
    store::Conn c = db.hold();
    std::string library =
        c.queryText("SELECT value FROM meta WHERE key = 'library_id'").value_or("");
    bool legacy =
        c.queryText("SELECT value FROM meta WHERE key = 'legacy_markers'").value_or("") == "1";
    return {library, legacy};
  } catch (const std::exception&) {
    // An unreadable setting reads as none: no library id, no legacy markers.
    return {"", false};
  }
}

Service::Service(std::shared_ptr<store::DB> db, Notifier notify)
    : db_(std::move(db)), notify_(std::move(notify)) {
  if (!notify_) notify_ = [](const std::string&, const core::Json&) {};
  std::tie(library_, legacyMarkers_) = loadLibrary(*db_);
}

Service::~Service() {
  {
    std::lock_guard l(mu_);
    for (const auto& [id, ri] : running_) {
      if (ri->cancel) ri->cancel();
    }
  }
  std::map<int64_t, std::thread> runs;
  std::map<int64_t, std::thread> jobs;
  {
    std::lock_guard l(mu_);
    runs.swap(runThreads_);
    for (const auto& [id, job] : locationJobs_) {
      if (job->ctx) job->ctx->cancel();
    }
    jobs.swap(jobThreads_);
  }
  for (auto& [id, t] : runs)
    t.join();
  for (auto& [id, t] : jobs)
    t.join();
  std::thread live;
  {
    std::lock_guard l(mu_);
    live = std::move(liveThread_);
  }
  if (live.joinable()) {
    kickLive();
    live.join();
  }
}

std::unique_ptr<Service> New(std::shared_ptr<store::DB> db, Notifier notify) {
  return std::make_unique<Service>(std::move(db), std::move(notify));
}

void Service::Recover(const core::Ctx& ctx) {
  withTx(ctx, [&](store::Tx& tx) {
    // Backups cut short wrote no generation into their card folders'
    // histories: marked for CompleteHistories, together with the end of
    // each one. Once, for a catalogue from before the marks, every backup
    // that did not end done.
    tx.exec(
        "INSERT OR IGNORE INTO meta (key, value) SELECT 'mhl_pending:' || id, '1' FROM ingests "
        "WHERE status = 'copying' OR (status = 'failed' AND NOT EXISTS "
        "(SELECT 1 FROM meta WHERE key = 'mhl_pending_since'))");
    tx.exec("INSERT OR IGNORE INTO meta (key, value) VALUES ('mhl_pending_since', ?)", core::Now());
    int changed =
        tx.exec("UPDATE ingests SET status = 'failed', finished_at = ? WHERE status = 'copying'",
                core::Now());
    if (changed > 0) {
      audit::Append(ctx, tx, "system", "ingest.interrupted", "app",
                    core::Json{{"ingests", changed}});
    }
    // Older versions kept a file's hash only when every copy of its first
    // read succeeded, so a file may have verified copies and no hash; a later
    // changed read would then fix the wrong one. Take the hash its verified
    // copies agree on. Copies that disagree are left for the final check.
    int restored = tx.exec(
        "UPDATE files SET hash = (SELECT min(verified_hash) FROM copies "
        "WHERE file_id = files.id AND status = 'verified' AND verified_hash <> '') "
        "WHERE hash = '' AND (SELECT count(DISTINCT verified_hash) FROM copies "
        "WHERE file_id = files.id AND status = 'verified' AND verified_hash <> '') = 1");
    if (restored > 0) {
      audit::Append(ctx, tx, "system", "file.hash_restored", "app",
                    core::Json{{"files", restored}});
    }
  });
}

namespace {

const std::set<std::string>& idTables() {
  static const std::set<std::string> tables{"events", "ingests", "backups", "cards"};
  return tables;
}

}  // namespace

int64_t Service::nextID(const core::Ctx& ctx, store::Conn& tx, const std::string& table) {
  ctx->check();
  // The name goes into the statement text, so only the four fixed names pass.
  if (!idTables().contains(table)) throw Error::format("no id sequence for table {}", table);
  int64_t highest =
      tx.queryInt(fmt::format("SELECT coalesce(max(id), 0) FROM {}", table)).value_or(0);
  int64_t floor = tx.queryInt("SELECT max_id FROM id_floors WHERE tbl = ?", table).value_or(0);
  return std::max(highest, floor) + 1;
}

void Service::raiseIDFloors(const core::Ctx& ctx, store::Conn& tx) {
  ctx->check();
  for (const char* table : {"events", "ingests", "backups", "cards"}) {
    tx.exec(fmt::format("INSERT INTO id_floors (tbl, max_id) "
                        "SELECT ?, coalesce(max(id), 0) FROM {} WHERE true "
                        "ON CONFLICT(tbl) DO UPDATE SET max_id = max(max_id, excluded.max_id)",
                        table),
            table);
  }
}

location::Location Service::locationFromRow(const store::Rows& r) const {
  location::Location l;
  l.ID = r.i64(0);
  l.Kind = r.text(1);
  l.Label = r.text(2);
  l.VolumeUUID = r.text(3);
  l.RootPath = r.text(4);
  l.SolidState = r.i64(5) == 1;
  l.ChecksOff = r.i64(6) == 1;
  l.Library = library_;
  l.AcceptLegacy = legacyMarkers_;
  return l;
}

location::Location Service::locationByID(const core::Ctx& ctx, int64_t id) {
  store::Conn c = db_->hold(ctx);
  auto r = c.query(std::string("SELECT ") + kLocationColumns + " FROM locations WHERE id = ?", id);
  if (!r.next()) throw Error(core::kNotFound);
  return locationFromRow(r);
}

bool Service::isRunning(int64_t eventID) {
  std::lock_guard l(mu_);
  for (const auto& [id, ri] : running_) {
    if (ri->eventID == eventID) return true;
  }
  return false;
}

std::optional<std::string> Service::Meta(const core::Ctx& ctx, const std::string& key) {
  store::Conn c = db_->hold(ctx);
  auto r = c.query("SELECT value FROM meta WHERE key = ?", key);
  if (!r.next()) return std::nullopt;
  return r.text(0);
}

void Service::SetMeta(const core::Ctx& ctx, const std::string& key, const std::string& value) {
  store::Conn c = db_->hold(ctx);
  c.exec(
      "INSERT INTO meta (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

}  // namespace quillstow::backup
