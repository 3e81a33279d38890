// The back end's composition root: builds the rooms on one open catalogue,
// in the order they depend on each other (catalogue, registry of runs,
// anchors, histories, drives, upkeep, engine, ingest, events), hands each
// its options and the one observer, and repairs at start-up what the last
// exit cut short in the catalogue. It holds no operation of its own: callers
// reach each through the part that owns it. Knows nothing of the page or of
// how its observer tells anyone. Thread-safe: the parts are fixed at
// construction and each guards itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "catalog/catalog.h"
#include "copier/copier.h"
#include "core/context.h"
#include "drives/drives.h"
#include "engine/engine.h"
#include "events/events.h"
#include "fsprobe/fsprobe.h"
#include "ingest/ingest.h"
#include "runs/runs.h"
#include "store/store.h"
#include "upkeep/upkeep.h"

namespace quillstow::backup {

// What differs between the program and a test; the defaults are the
// program's. Each part gets the fields it uses.
struct ServiceOptions {
  // Time-out of every probe of a drive, and of a card's scan.
  fsprobe::Duration probeTimeout = fsprobe::kShortTimeout;
  fsprobe::Duration scanTimeout = fsprobe::kLongTimeout;
  // A write, flush or read of a drive or the card with no answer this long
  // drops that drive (or the card) from the run.
  copier::Nanos stallTimeout = copier::kStallTimeout;
  // Tests: called as a file's finishing begins (they make it throw, as a
  // failure there may in the field); as a finished copy's verification read
  // begins, with its path; with each copy's path once a removal deleted it.
  std::function<void(const job&)> finishFault;
  std::function<void(const std::string&)> verifyHook;
  std::function<void(const std::string&)> removedHook;
  // Files finished and waiting for their verification reads before a
  // finisher waits too; how often a run looks at its drives' devices.
  int verifyBacklog = 16;
  Clock::duration deviceEvery = kDeviceEvery;
  // How long one part of a start's recording may hold the catalogue; and a
  // test's hook, called with the ingest id before each part after the first.
  std::chrono::nanoseconds queueSlice = kQueueSlice;
  std::function<void(int64_t)> queuedPart;
  // Files per page when all the files of an event or a card are read.
  int filePage = kFilePage;
  // Between two progress reports of running backups, location jobs and
  // final checks.
  std::chrono::milliseconds liveEvery{500};
  // Tests: called with the card's path each time a card is scanned.
  std::function<void(const std::string&)> scanned;
  // Tests: called with a card folder's path once a history append holds
  // it, and when an append finds it held by another and waits.
  std::function<void(const std::string&)> historyHeld;
  std::function<void(const std::string&)> historyWaiting;
  // Each photo's camera, capture time and preview read as it is backed up.
  bool readMedia = true;
};

// Everything the parts tell: what changed, the live figures, the progress
// of long work on the drives, and the end of each backup. Every call does
// nothing unless overridden.
class ServiceObserver : public ChangeObserver, public UpkeepObserver, public BackupObserver {};

class Service {
 public:
  // Never fails: a missing or unreadable setting gives the empty library id
  // and no legacy markers. A null observer is told nothing.
  explicit Service(std::shared_ptr<store::DB> db, ServiceObserver* observer = nullptr,
                   ServiceOptions opts = {});
  // Cancels every running backup and every verification or repair of a
  // Location, waits for each to end, then takes the parts down.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Marks backups interrupted by the last exit as failed, and their card
  // folders' histories as to be completed (see Histories::CompleteHistories).
  void Recover(const core::Ctx& ctx);

  Catalog& catalog() { return *catalog_; }
  Runs& runs() { return *runs_; }
  Drives& drives() { return *drives_; }
  Anchors& anchors() { return *anchors_; }
  Histories& histories() { return *histories_; }
  Upkeep& upkeep() { return *upkeep_; }
  Engine& engine() { return *engine_; }
  Ingest& ingest() { return *ingest_; }
  Events& events() { return *events_; }

 private:
  ServiceObserver none_;  // told when the caller gave no observer
  ServiceObserver& observer_;
  // In the order of construction; see ~Service for the order they go.
  std::unique_ptr<Catalog> catalog_;
  std::unique_ptr<Runs> runs_;
  std::unique_ptr<Anchors> anchors_;
  std::unique_ptr<Histories> histories_;
  std::unique_ptr<Drives> drives_;
  std::unique_ptr<Upkeep> upkeep_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Ingest> ingest_;
  std::unique_ptr<Events> events_;
};

// The one Service of the process, on the open catalogue.
std::unique_ptr<Service> New(std::shared_ptr<store::DB> db, ServiceObserver* observer = nullptr,
                             ServiceOptions opts = {});

}  // namespace quillstow::backup
