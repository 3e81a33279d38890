// The run itself: a backup run from its plan to its end, in its parts.
#include <fmt/format.h>

#include "core/helpers.h"
#include "core/log.h"
#include "engine/internal.h"
#include "fsprobe/fsprobe.h"
#include "mhl/mhl.h"

namespace quillstow::backup {

namespace {

// Progress into the registry's record of the run, the end to the
// BackupObserver.
class registryObserver : public RunObserver {
 public:
  registryObserver(Runs& runs, BackupObserver& finished) : runs_(runs), finished_(finished) {}
  void progress(int64_t ingestID, const std::function<void(Progress&)>& update) override {
    runs_.setProgress(ingestID, update);
  }
  void finished(const BackupFinished& f) override { finished_.backupFinished(f); }

 private:
  Runs& runs_;
  BackupObserver& finished_;
};

}  // namespace

void PlanFeed::advance(const card::Entry& last) {
  std::lock_guard l(mu_);
  bound_.last = last;
  cv_.notify_all();
}

void PlanFeed::close(const Totals& recorded, std::optional<std::string> error) {
  OnClose fn;
  {
    std::lock_guard l(mu_);
    if (bound_.closed) return;
    bound_.closed = true;
    totals_ = recorded;
    error_ = error;
    fn = onClose_;
    cv_.notify_all();
  }
  // Told outside the lock (the run's observer takes locks of its own that
  // the run holds while it asks the feed), and before stop returns, so the
  // observer is still there.
  if (fn) fn(recorded, error);
  std::lock_guard l(mu_);
  told_ = true;
  cv_.notify_all();
}

bool PlanFeed::stopping() const {
  std::lock_guard l(mu_);
  return stop_;
}

PlanFeed::Bound PlanFeed::bound() const {
  std::lock_guard l(mu_);
  return bound_;
}

void PlanFeed::waitPast(const std::optional<card::Entry>& last, const core::Ctx& ctx,
                        std::chrono::milliseconds at_most) {
  std::unique_lock l(mu_);
  const auto until = Clock::now() + at_most;
  // The recorder ends at its next part once ctx ends; the look at ctx only
  // keeps a recorder held up in the catalogue from holding the run too.
  while (!bound_.closed && bound_.last == last && !ctx->done() && Clock::now() < until)
    cv_.wait_for(l, std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
}

void PlanFeed::stop() {
  std::unique_lock l(mu_);
  stop_ = true;
  cv_.wait(l, [&] { return told_; });
}

PlanFeed::Totals PlanFeed::totals() const {
  std::lock_guard l(mu_);
  return totals_;
}

std::optional<std::string> PlanFeed::error() const {
  std::lock_guard l(mu_);
  return error_;
}

void PlanFeed::onClose(OnClose fn) {
  std::unique_lock l(mu_);
  onClose_ = fn;
  if (!bound_.closed || !fn) return;
  Totals t = totals_;
  std::optional<std::string> e = error_;
  l.unlock();
  fn(t, e);
}

Engine::Engine(Catalog& catalog, Runs& runs, Histories& histories, Anchors& anchors,
               ChangeObserver& changes, BackupObserver& finished, EngineOptions opts)
    : cat_(catalog),
      runs_(runs),
      histories_(histories),
      anchors_(anchors),
      changes_(changes),
      finished_(finished),
      opts_(std::move(opts)) {}

void Engine::run(core::Ctx ctx, RunPlan plan) {
  registryObserver obs(runs_, finished_);
  run(std::move(ctx), std::move(plan), obs);
}

void Engine::run(core::Ctx ctx, RunPlan plan, RunObserver& obs) {
  bool haveSlot = false;
  if (plan.feed) {
    // Once the start has recorded the rest, the totals are those recorded.
    plan.feed->onClose(
        [&obs, id = plan.ingestID](const PlanFeed::Totals& t, const std::optional<std::string>&) {
          obs.progress(id, [&](Progress& p) {
            p.FilesTotal = t.files;
            p.BytesTotal = t.bytes;
            p.Counting = false;
          });
        });
  }
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } atExit{[&] {
    // No row of the start is written after its run: the recorder is done
    // before the backup counts as ended.
    if (plan.feed) {
      plan.feed->stop();
      plan.feed->onClose(nullptr);
    }
    if (haveSlot) runs_.cardSlots().release();
    if (auto ri = runs_.find(plan.ingestID); ri && ri->cancel) ri->cancel();
    runs_.remove(plan.ingestID);
    runs_.kickLive();
    changes_.cardChanged(plan.eventID, plan.cardID);
    for (int64_t id : plan.locationIDs)
      changes_.locationChanged(id);
  }};
  try {
    copyAll(ctx, plan, obs, haveSlot);
  } catch (const std::exception& e) {
    // Every thread catches at its top: the ingest is ended, never left running.
    core::logf("ingest {}: {}", plan.ingestID, e.what());
    if (plan.feed) plan.feed->stop();
    obs.finished(finishIngest(plan.actor, plan.ingestID, "failed", 0, 0, std::nullopt));
  }
}

bool Engine::takeSlot(const core::Ctx& ctx, const RunPlan& plan, RunObserver& obs) {
  if (runs_.cardSlots().tryAcquire()) return true;
  obs.progress(plan.ingestID, [](Progress& p) { p.Phase = "waiting"; });
  runs_.kickLive();
  return runs_.cardSlots().acquire(*ctx);
}

void Engine::copyAll(const core::Ctx& ctx, const RunPlan& plan, RunObserver& obs, bool& haveSlot) {
  obs.progress(plan.ingestID, [&](Progress& p) {
    p.FilesTotal = plan.filesTotal;
    p.BytesTotal = plan.bytesTotal;
    p.Counting = plan.feed && !plan.feed->bound().closed;
    if (plan.feed && !p.Counting) {
      // Recorded already: told before, or told next by the recorder.
      p.FilesTotal = plan.feed->totals().files;
      p.BytesTotal = plan.feed->totals().bytes;
    }
  });
  if (!takeSlot(ctx, plan, obs)) {
    if (plan.feed) plan.feed->stop();
    obs.finished(finishIngest(plan.actor, plan.ingestID, "cancelled", 0, 0, std::nullopt));
    return;
  }
  haveSlot = true;
  obs.progress(plan.ingestID, [](Progress& p) { p.Phase = "copying"; });

  detail::runParts parts(plan);
  parts.dests = openDests(ctx, plan);
  std::map<int64_t, std::string> labels;
  std::vector<location::Location> watched;
  for (const auto& [id, d] : parts.dests) {
    labels[id] = d.loc.Label;
    watched.push_back(d.loc);
  }
  parts.rs = std::make_shared<runState>(cat_.db(), plan.ingestID, labels);
  parts.rs->watch = {ctx, opts_.stallTimeout};
  parts.rs->batch.onRecorded = [&obs, id = plan.ingestID](const recordedCounts& c) {
    obs.progress(id, [&](Progress& p) {
      p.FilesAtMinimum += c.filesAtMinimum;
      for (const auto& [loc, n] : c.verifiedAt)
        p.VerifiedAt[loc] += n;
      for (const auto& [loc, n] : c.bytesAt)
        p.FinishedBytesAt[loc] += n;
    });
  };
  detail::driveWatch watch(parts.rs, std::move(watched), opts_.probeTimeout);
  runs_.withActivity([&](Activity& a) {
    if (auto it = a.running.find(plan.ingestID); it != a.running.end())
      it->second->live = detail::liveFiguresOf(parts.rs);
  });
  loadCardHistory(parts);
  copyFiles(ctx, parts, obs);
  endRun(ctx, parts, obs, haveSlot);
}

std::map<int64_t, destState> Engine::openDests(const core::Ctx& ctx, const RunPlan& plan) {
  std::map<int64_t, destState> dests;
  for (int64_t id : plan.locationIDs) {
    try {
      destState d{cat_.locationByID(ctx, id), {}, {}, 0, opts_.probeTimeout};
      d.deviceEvery = opts_.deviceEvery;
      d.refresh();
      dests.emplace(id, std::move(d));
    } catch (const std::exception&) {
      // Left out: its copies fail with "location not found".
    }
  }
  return dests;
}

// A history the card carries (written on it by another tool): each file
// read is compared with it, and it is copied into the card folders. It is
// read and checked once, and what was checked is what the drives get: a
// card is untrusted, and may answer a second read otherwise.
void Engine::loadCardHistory(detail::runParts& parts) {
  const std::string& volumePath = parts.plan.volumePath;
  try {
    auto history = std::make_shared<const mhl::History>(fsprobe::DoTimeout(
        volumePath, opts_.scanTimeout, [volumePath] { return mhl::LoadHistory(volumePath); }));
    parts.cardHashes = mhl::LatestHashes(history->Generations);
    if (!history->Generations.empty()) parts.cardHistory = std::move(history);
  } catch (const std::exception& e) {
    core::logf("ingest {}: the card's own ASC MHL history is not used: {}", parts.plan.ingestID,
               e.what());
    if (const auto* err = dynamic_cast<const core::Error*>(&e);
        err != nullptr && core::is(*err, mhl::kDamaged)) {
      parts.historyNotes.push_back(kCardHistoryDamaged);
    }
  }
}

void Engine::copyFiles(const core::Ctx& ctx, detail::runParts& parts, RunObserver& obs) {
  const int64_t ingestID = parts.plan.ingestID;
  auto rs = parts.rs;
  // Each Location's folder: a read that stalls there gives up its drive.
  std::map<int64_t, std::string> roots;
  for (const auto& [id, d] : parts.dests)
    roots[id] = d.loc.RootPath;
  // Drained on every way out: the finishers first, then the verifiers they
  // feed.
  detail::pipeline pipe(
      opts_.verifyBacklog,
      [this, rs, roots](detail::verifying& f, size_t i) {
        detail::readBack(*rs, f, i, roots, opts_.verifyHook);
      },
      [this, rs, ingestID, &obs](detail::verifying& f) {
        try {
          recordFile(*rs, obs, f.j, *f.w, f.results, f.outcomes);
        } catch (const std::exception& e) {
          core::logf("ingest {}: recording {}: {}", ingestID, f.j.relPath, e.what());
          std::lock_guard l(rs->mu);
          for (const copier::Dest& d : f.j.dests)
            rs->recordFailed(f.j.fileID, d.LocationID, "", core::messageOf(e));
        }
      },
      [this, rs](const job& j, copier::Written& w) { return finishCopies(*rs, j, w); },
      [rs, ingestID](const job& j, const std::exception& e) {
        core::logf("ingest {}: finishing {}: {}", ingestID, j.relPath, e.what());
        std::lock_guard l(rs->mu);
        for (const copier::Dest& d : j.dests)
          rs->recordFailed(j.fileID, d.LocationID, "", core::messageOf(e));
      });
  parts.pipe = &pipe;
  readCard(ctx, parts, obs);
  parts.pipe = nullptr;
  pipe.drain();
}

void Engine::endRun(const core::Ctx& ctx, detail::runParts& parts, RunObserver& obs,
                    bool& haveSlot) {
  const RunPlan& plan = parts.plan;
  runState& rs = *parts.rs;
  // Every copy is done: the drives' folders close before the end is told,
  // so a drive can be ejected at once.
  parts.folders.reset();
  RunStats stats;
  int64_t verified = 0;
  int64_t failed = 0;
  std::optional<std::string> writeError;
  std::map<int64_t, std::set<std::string>> folders;
  // The start's recording ends first (at once when the run was cut short),
  // so the figures below are those of every copy it queued.
  int64_t copiesTotal = plan.copiesTotal;
  std::optional<std::string> recordError;
  if (plan.feed) {
    plan.feed->stop();
    copiesTotal = plan.feed->totals().copies;
    recordError = plan.feed->error();
  }
  {
    std::lock_guard l(rs.mu);
    rs.batch.flush();
    stats = rs.finalStats();
    // What the catalogue holds, never more: a copy whose outcome was not
    // recorded is pending there, whatever its read back said.
    verified = rs.batch.recordedVerified();
    failed = rs.batch.recordedFailed();
    writeError = rs.batch.writeError();
    // The histories take the copies from the catalogue: a copy recorded as
    // failed after all (the file's hash was fixed by another read
    // meanwhile), or not recorded, is not in them.
    folders.swap(rs.historyFolders);
  }
  if (!parts.changedOnCard.empty()) {
    core::logf("ingest {}: {} files changed on the card since its history was written",
               plan.ingestID, parts.changedOnCard.size());
  }
  HistoryResult written = writeHistories(plan, folders, parts.cardHistory);
  std::set<std::string> leftOut;
  for (const mhl::LeftOut& l : written.LeftOut) {
    if (leftOut.insert(l.Path).second) {
      parts.historyNotes.push_back(
          fmt::format("{} is left out of the ASC MHL history: {}", mhl::Printable(l.Path), l.Why));
    }
  }
  std::string status = ctx->done() ? "cancelled" : failed > 0 ? "failed" : "done";
  std::string reason;
  if (writeError) {
    status = "failed";
    reason = catalogueFailure(*writeError, copiesTotal - verified - failed);
    core::logf("ingest {}: {}: {}", plan.ingestID, reason, *writeError);
  } else if (recordError && !ctx->done()) {
    // What was recorded was copied; the next backup of the card queues the
    // rest.
    status = "failed";
    reason = fmt::format("cannot record the card's files: {}", *recordError);
  }
  const bool removed = parts.cardRemoved && !ctx->done() && !writeError;
  if (removed) {
    status = "failed";
    // Named as the photographer knows it: by its volume's name.
    const std::string volume = plan.volumePath.substr(plan.volumePath.find_last_of('/') + 1);
    reason = cardRemovedText(volume.empty() ? plan.cardLabel : volume, parts.filesLeft);
  }
  obs.finished(finishIngest(plan.actor, plan.ingestID, status, verified, failed, stats,
                            parts.changedOnCard, parts.historyNotes, reason, removed));
  // Backups cut short before, on drives that were not connected then:
  // after the run's end is told, which they do not change, and with the
  // card slot given back, so the next card does not wait on their drives.
  if (haveSlot) {
    runs_.cardSlots().release();
    haveSlot = false;
  }
  histories_.completePending(core::Context::background(), plan.ingestID);
}

std::vector<job> Engine::pendingJobs(const core::Ctx& ctx, int64_t ingestID,
                                     const std::vector<int64_t>& locationIDs) {
  int64_t eventID = 0;
  int64_t cardID = 0;
  {
    store::Conn c = cat_.db().hold(ctx);
    auto ingest = c.query("SELECT event_id, card_id FROM ingests WHERE id = ?", ingestID);
    if (!ingest.next()) throw core::Error(core::kNotFound);
    eventID = ingest.i64(0);
    cardID = ingest.i64(1);
  }
  std::vector<job> jobs;
  for (filePos pos; pos.next();) {
    std::vector<job> page = pendingPage(ctx, eventID, cardID, locationIDs, pos, cat_.filePage());
    std::move(page.begin(), page.end(), std::back_inserter(jobs));
  }
  return jobs;
}

std::vector<job> Engine::pendingPage(const core::Ctx& ctx, int64_t eventID, int64_t cardID,
                                     const std::vector<int64_t>& locationIDs, filePos& pos,
                                     int page, int64_t backupsOf, const card::Entry* upTo) {
  struct row {
    int64_t fileID, size, mtime, location;  // location 0: no copy to make
    std::string relPath, hash, destPath, destRel;
  };
  // A page of the card's files, each with the copies it still needs (or
  // none); sorted and grouped once the catalogue is given back. Pages
  // follow the files' unique key, whose first part is the path: jobs come
  // in path order across pages too.
  const std::string sql =
      "SELECT f.id, f.rel_path, f.size, f.mtime, f.hash, coalesce(c.location_id, 0), "
      "coalesce(c.dest_path, ''), f.dest_rel "
      "FROM (SELECT id, rel_path, size, mtime, hash, dest_rel FROM files "
      "      WHERE event_id = ? AND card_id = ? AND (rel_path, size, mtime) > (?, ?, ?) " +
      std::string(upTo ? "AND (rel_path, size, mtime) <= (?, ?, ?) " : "") +
      "      ORDER BY rel_path, size, mtime LIMIT ?) f "
      "LEFT JOIN copies c ON c.file_id = f.id AND c.status IN ('pending', 'copied') "
      "AND c.location_id IN (" +
      core::placeholders(locationIDs.size()) + ")" +
      (backupsOf != 0 ? " AND c.backup_id IN (SELECT id FROM backups WHERE ingest_id = ?)" : "");
  std::vector<row> rows;
  {
    store::Conn c = cat_.db().hold(ctx);
    SQLite::Statement st(c.db(), sql);
    core::asError([&] {
      int i = 0;
      st.bind(++i, eventID);
      st.bind(++i, cardID);
      st.bind(++i, pos.rel);
      st.bind(++i, pos.size);
      st.bind(++i, pos.mtime);
      if (upTo) {
        st.bind(++i, upTo->RelPath);
        st.bind(++i, upTo->Size);
        st.bind(++i, upTo->MTime);
      }
      st.bind(++i, page);
      for (int64_t id : locationIDs)
        st.bind(++i, id);
      if (backupsOf != 0) st.bind(++i, backupsOf);
      while (st.executeStep()) {
        row r{st.getColumn(0).getInt64(),  st.getColumn(2).getInt64(),  st.getColumn(3).getInt64(),
              st.getColumn(5).getInt64(),  st.getColumn(1).getString(), st.getColumn(4).getString(),
              st.getColumn(6).getString(), st.getColumn(7).getString()};
        pos.advance(cardID, r.relPath, r.size, r.mtime);
        if (r.location != 0) rows.push_back(std::move(r));
      }
    });
  }
  // Two files may share a path (a reformatted card): the file id keeps each
  // file's copies in one job.
  std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
    if (int c = a.relPath.compare(b.relPath); c != 0) return c < 0;
    if (a.fileID != b.fileID) return a.fileID < b.fileID;
    return a.location < b.location;
  });
  std::vector<job> jobs;
  for (row& r : rows) {
    if (jobs.empty() || jobs.back().fileID != r.fileID) {
      jobs.push_back({r.fileID,
                      std::move(r.relPath),
                      r.size,
                      r.mtime,
                      std::move(r.hash),
                      {},
                      std::move(r.destRel)});
    }
    copier::Dest d;
    d.LocationID = r.location;
    d.Path = std::move(r.destPath);
    jobs.back().dests.push_back(std::move(d));
  }
  return jobs;
}

}  // namespace quillstow::backup
