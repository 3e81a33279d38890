#include "service/service.h"

#include "audit/audit.h"
#include "core/context.h"
#include "core/timefmt.h"

namespace quillstow::backup {

namespace {

// What each part is given of the options.
struct PartOptions {
  RunsOptions runs;
  DrivesOptions drives;
  UpkeepOptions upkeep;
  EngineOptions engine;
  IngestOptions ingest;
  EventsOptions events;
};

PartOptions split(const ServiceOptions& o) {
  PartOptions p;
  // One time-out or pace, whichever part it holds back.
  p.runs.probeTimeout = p.drives.probeTimeout = p.upkeep.probeTimeout = p.engine.probeTimeout =
      p.ingest.probeTimeout = p.events.probeTimeout = o.probeTimeout;
  p.upkeep.scanTimeout = p.engine.scanTimeout = p.ingest.scanTimeout = o.scanTimeout;
  p.drives.stallTimeout = p.upkeep.stallTimeout = p.engine.stallTimeout = p.events.stallTimeout =
      o.stallTimeout;
  p.runs.liveEvery = p.upkeep.progressEvery = p.events.progressEvery = o.liveEvery;
  // Every part that walks a card tells of it.
  p.ingest.scanned = p.upkeep.scanned = o.scanned;
  // The run's own.
  p.engine.finishFault = o.finishFault;
  p.engine.verifyHook = o.verifyHook;
  p.engine.verifyBacklog = o.verifyBacklog;
  p.engine.deviceEvery = o.deviceEvery;
  p.engine.readMedia = o.readMedia;
  // The start's and the removal's.
  p.ingest.queueSlice = o.queueSlice;
  p.ingest.queuedPart = o.queuedPart;
  p.upkeep.removedHook = o.removedHook;
  p.drives.historyHeld = o.historyHeld;
  p.drives.historyWaiting = o.historyWaiting;
  return p;
}

}  // namespace

Service::Service(std::shared_ptr<store::DB> db, ServiceObserver* observer, ServiceOptions opts)
    : observer_(observer != nullptr ? *observer : none_) {
  PartOptions p = split(opts);
  catalog_ = std::make_unique<Catalog>(std::move(db), opts.filePage);
  runs_ = std::make_unique<Runs>(observer_, std::move(p.runs));
  anchors_ = std::make_unique<Anchors>(*catalog_, p.drives);
  histories_ = std::make_unique<Histories>(*catalog_, *runs_, p.drives);
  drives_ = std::make_unique<Drives>(*catalog_, *runs_, observer_, p.drives);
  upkeep_ = std::make_unique<Upkeep>(*catalog_, *runs_, *drives_, *histories_, *anchors_, observer_,
                                     observer_, std::move(p.upkeep));
  engine_ = std::make_unique<Engine>(*catalog_, *runs_, *histories_, *anchors_, observer_,
                                     observer_, std::move(p.engine));
  ingest_ = std::make_unique<Ingest>(*catalog_, *runs_, *drives_, *engine_, observer_,
                                     std::move(p.ingest));
  events_ = std::make_unique<Events>(*catalog_, *runs_, *drives_, *histories_, *anchors_, observer_,
                                     observer_, std::move(p.events));
}

Service::~Service() {
  runs_->withActivity([](Activity& a) {
    for (const auto& [id, ri] : a.running) {
      if (ri->cancel) ri->cancel();
    }
    for (const auto& [id, job] : a.locationJobs) {
      if (job->ctx) job->ctx->cancel();
    }
  });
  // Threads first, while every part they use is still there: the
  // verification and repair jobs (Upkeep joins them), then the runs and the
  // live reporter (the registry joins them; a run ends soon once
  // cancelled). Then the rest, in reverse order of construction.
  events_.reset();
  upkeep_.reset();
  runs_.reset();
  ingest_.reset();
  engine_.reset();
  drives_.reset();
  histories_.reset();
  anchors_.reset();
  catalog_.reset();
}

std::unique_ptr<Service> New(std::shared_ptr<store::DB> db, ServiceObserver* observer,
                             ServiceOptions opts) {
  return std::make_unique<Service>(std::move(db), observer, std::move(opts));
}

void Service::Recover(const core::Ctx& ctx) {
  catalog_->withTx(ctx, [&](store::Tx& tx) {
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
