#include "service/service.h"

#include "audit/audit.h"
#include "core/context.h"
#include "core/timefmt.h"

namespace quillstow::backup {

namespace {

RunsOptions runsOptions(const ServiceOptions& o) {
  RunsOptions r;
  r.liveEvery = o.liveEvery;
  return r;
}

DrivesOptions drivesOptions(const ServiceOptions& o) {
  DrivesOptions r;
  r.probeTimeout = o.probeTimeout;
  return r;
}

UpkeepOptions upkeepOptions(const ServiceOptions& o) {
  UpkeepOptions r;
  r.probeTimeout = o.probeTimeout;
  r.scanTimeout = o.scanTimeout;
  r.progressEvery = o.liveEvery;
  r.removedHook = o.removedHook;
  return r;
}

EngineOptions engineOptions(const ServiceOptions& o) {
  EngineOptions r;
  r.probeTimeout = o.probeTimeout;
  r.scanTimeout = o.scanTimeout;
  r.stallTimeout = o.stallTimeout;
  r.finishFault = o.finishFault;
  r.verifyHook = o.verifyHook;
  r.verifyBacklog = o.verifyBacklog;
  r.deviceEvery = o.deviceEvery;
  return r;
}

IngestOptions ingestOptions(const ServiceOptions& o) {
  IngestOptions r;
  r.probeTimeout = o.probeTimeout;
  r.scanTimeout = o.scanTimeout;
  r.queueSlice = o.queueSlice;
  r.queuedPart = o.queuedPart;
  r.scanned = o.scanned;
  return r;
}

EventsOptions eventsOptions(const ServiceOptions& o) {
  EventsOptions r;
  r.probeTimeout = o.probeTimeout;
  r.progressEvery = o.liveEvery;
  return r;
}

}  // namespace

Service::Service(std::shared_ptr<store::DB> db, ServiceObserver* observer, ServiceOptions opts)
    : observer_(observer != nullptr ? *observer : none_) {
  catalog_ = std::make_unique<Catalog>(std::move(db), opts.filePage);
  runs_ = std::make_unique<Runs>(observer_, runsOptions(opts));
  anchors_ = std::make_unique<Anchors>(*catalog_, drivesOptions(opts));
  histories_ = std::make_unique<Histories>(*catalog_, *runs_, drivesOptions(opts));
  drives_ = std::make_unique<Drives>(*catalog_, *runs_, observer_, drivesOptions(opts));
  upkeep_ = std::make_unique<Upkeep>(*catalog_, *runs_, *drives_, *histories_, *anchors_, observer_,
                                     observer_, upkeepOptions(opts));
  engine_ = std::make_unique<Engine>(*catalog_, *runs_, *histories_, *anchors_, observer_,
                                     observer_, engineOptions(opts));
  ingest_ = std::make_unique<Ingest>(*catalog_, *runs_, *drives_, *engine_, observer_,
                                     ingestOptions(opts));
  events_ = std::make_unique<Events>(*catalog_, *runs_, *drives_, *histories_, *anchors_, observer_,
                                     observer_, eventsOptions(opts));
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
  runs_->WaitIdle(core::Context::background());
  // Threads first: the verification and repair jobs (Upkeep joins them),
  // then the runs and the live reporter (the registry joins them), while
  // every part they use is still there. Then the rest, in reverse order of
  // construction.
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
