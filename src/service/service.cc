#include "service/service.h"

#include <set>

#include <fmt/format.h>

#include "audit/audit.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace quillstow::backup {

using core::Error;

// ---- Service ----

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

}  // namespace quillstow::backup
