// Re-reading a whole Location on demand, and the register of the
// verifications and repairs that run on Locations.
#include "upkeep/upkeep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "audit/audit.h"
#include "copier/copier.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "fsprobe/fsprobe.h"
#include "upkeep/internal.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

void to_json(Json& j, const VerifyResult& r) {
  j = Json{{"locationId", r.LocationID}, {"label", r.Label},           {"eventId", r.EventID},
           {"copies", r.Copies},         {"bytes", r.Bytes},           {"read", r.Read},
           {"matched", r.Matched},       {"changed", r.Changed},       {"missing", r.Missing},
           {"unreadable", r.Unreadable}, {"cancelled", r.Cancelled},   {"stopped", r.Stopped},
           {"startedAt", r.StartedAt},   {"finishedAt", r.FinishedAt}, {"duration", r.Duration}};
}

void to_json(Json& j, const RepairItem& i) {
  j = Json{{"copyId", i.CopyID},     {"file", i.File},     {"path", i.Path},
           {"repaired", i.Repaired}, {"source", i.Source}, {"reason", i.Reason}};
}

void to_json(Json& j, const RepairResult& r) {
  j = Json{{"locationId", r.LocationID},
           {"label", r.Label},
           {"repaired", r.Repaired},
           {"cancelled", r.Cancelled},
           {"items", r.Items}};
}

void to_json(Json& j, const RepairPlan& p) {
  j = Json{{"locationId", p.LocationID}, {"can", p.Can}, {"cannot", p.Cannot}};
}

void to_json(Json& j, const VerifyScope& s) {
  j = Json{{"locationId", s.LocationID},
           {"eventId", s.EventID},
           {"copies", s.Copies},
           {"bytes", s.Bytes}};
}

void to_json(Json& j, const LocationJobProgress& p) {
  j = Json{{"locationId", p.LocationID},   {"kind", p.Kind},
           {"eventId", p.EventID},         {"label", p.Label},
           {"filesDone", p.FilesDone},     {"filesTotal", p.FilesTotal},
           {"bytesDone", p.BytesDone},     {"bytesTotal", p.BytesTotal},
           {"rateMBps", p.RateMBps},       {"etaSeconds", p.EtaSeconds},
           {"currentFile", p.CurrentFile}, {"done", p.Done}};
  if (p.Done) j["result"] = p.Result;
}

// ---- the register of Location jobs ----

Upkeep::Upkeep(Catalog& catalog, Runs& runs, Drives& drives, Histories& histories, Anchors& anchors,
               ChangeObserver& changes, UpkeepObserver& observer, UpkeepOptions opts)
    : cat_(catalog),
      runs_(runs),
      drives_(drives),
      histories_(histories),
      anchors_(anchors),
      changes_(changes),
      observer_(observer),
      opts_(std::move(opts)) {}

Upkeep::~Upkeep() {
  runs_.withActivity([](Activity& a) {
    for (const auto& [id, job] : a.locationJobs) {
      if (job->ctx) job->ctx->cancel();
    }
  });
  std::map<int64_t, std::thread> jobs;
  {
    std::lock_guard l(jobMu_);
    jobs.swap(jobThreads_);
  }
  for (auto& [key, t] : jobs)
    t.join();
}

std::shared_ptr<LocationJob> Upkeep::claimLocation(const core::Ctx& ctx, int64_t id,
                                                   const std::string& kind, int64_t eventID) {
  location::Location loc = cat_.locationByID(ctx, id);
  // A working folder's files are changed on purpose: nothing to prove there.
  if (loc.ChecksOff) throw Error::wrap(loc.Label, Error(kChecksOff));
  location::Status st = location::Check(loc, opts_.probeTimeout);
  if (!st.Online) throw Error::format("{} is offline: {}", loc.Label, st.Reason);
  auto job = std::make_shared<LocationJob>();
  job->locationID = id;
  job->kind = kind;
  job->eventID = eventID;
  job->loc = loc;
  // Set before the job is registered, where a cancel reads it.
  job->ctx = core::Context::withCancel(ctx);
  runs_.withActivity([&](Activity& a) {
    auto it = a.locationJobs.find(id);
    if (it != a.locationJobs.end() && !it->second->reported) {
      throw Error::format("{} is already being {}", loc.Label,
                          it->second->kind == "verify" ? "verified" : "repaired");
    }
    // A removal deletes copies a repair would write again.
    if (kind == "repair" && (a.removals.contains(id) || a.settling.contains(id))) {
      throw Error::format("backups are being removed from {}; repair it when that has finished",
                          loc.Label);
    }
    a.locationJobs[id] = job;
  });
  return job;
}

void Upkeep::releaseLocation(const std::shared_ptr<LocationJob>& job) {
  // Only its own claim: a next job may hold the drive already.
  runs_.withActivity([&](Activity& a) {
    auto it = a.locationJobs.find(job->locationID);
    if (it != a.locationJobs.end() && it->second == job) a.locationJobs.erase(it);
  });
}

void Upkeep::runClaimed(const core::Ctx& ctx, int64_t id, const std::string& kind, int64_t eventID,
                        const std::function<void(LocationJob&)>& fn) {
  auto job = claimLocation(ctx, id, kind, eventID);
  struct release {
    Upkeep* u;
    std::shared_ptr<LocationJob> job;
    ~release() { u->releaseLocation(job); }
  } r{this, job};
  fn(*job);
}

void Upkeep::jobProgress(LocationJob& job, const CheckProgress& p) {
  // The final check's tracker counts copies and bytes; its Location field
  // carries the file being read here.
  LocationJobProgress out;
  out.LocationID = job.locationID;
  out.Kind = job.kind;
  out.EventID = job.eventID;
  out.Label = job.loc.Label;
  out.FilesDone = p.CopiesDone;
  out.FilesTotal = p.CopiesTotal;
  out.BytesDone = p.BytesDone;
  out.BytesTotal = p.BytesTotal;
  out.RateMBps = p.RateMBps;
  out.EtaSeconds = p.EtaSeconds;
  out.CurrentFile = p.Location;
  out.Done = p.Done;
  if (out.Done) out.Result = job.result;
  {
    std::lock_guard l(jobMu_);
    lastJobs_[job.locationID] = out;
  }
  if (out.Done) job.reported = true;
  observer_.locationJobProgress(out);
}

void Upkeep::CancelLocationJob(int64_t locationID) {
  runs_.withActivity([&](Activity& a) {
    auto it = a.locationJobs.find(locationID);
    if (it != a.locationJobs.end() && it->second->ctx) it->second->ctx->cancel();
  });
}

std::vector<Json> Upkeep::LocationJobs() {
  std::lock_guard l(jobMu_);
  std::vector<Json> out;
  for (const auto& [id, p] : lastJobs_)
    out.emplace_back(p);
  return out;
}

int Upkeep::LocationJobsRunning() {
  return runs_.withActivity([](Activity& a) { return static_cast<int>(a.locationJobs.size()); });
}

void Upkeep::spawnJob(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard l(jobMu_);
    for (int64_t key : finishedJobs_) {
      auto it = jobThreads_.find(key);
      if (it == jobThreads_.end()) continue;
      finished.push_back(std::move(it->second));
      jobThreads_.erase(it);
    }
    finishedJobs_.clear();
    int64_t key = ++jobSerial_;
    jobThreads_[key] = std::thread([this, key, fn = std::move(fn)] {
      fn();
      std::lock_guard l(jobMu_);
      finishedJobs_.push_back(key);
    });
  }
  // Each has only its last line left to run, or has run it.
  for (std::thread& t : finished)
    t.join();
}

void Upkeep::runJob(const std::string& what, std::shared_ptr<LocationJob> job,
                    std::function<std::set<int64_t>()> run) {
  try {
    spawnJob([this, what, job, run = std::move(run)] {
      // Not knowing which events' copies a failed job changed, all of
      // them may have.
      std::set<int64_t> events{0};
      try {
        events = run();
      } catch (const std::exception& e) {
        core::logf("{} {}: {}", what, job->loc.Label, e.what());
        // Also when it failed before its progress began: the page waits
        // for a last event.
        job->result = Json{{"error", core::messageOf(e)}};
        CheckProgress last;
        last.Done = true;
        last.EtaSeconds = 0;
        jobProgress(*job, last);
      }
      releaseLocation(job);
      told(job->locationID, events);
    });
  } catch (...) {
    releaseLocation(job);
    throw;
  }
}

void Upkeep::told(int64_t locationID, const std::set<int64_t>& events) {
  // 0 stands for events in general: it says all.
  if (events.contains(0)) {
    changes_.eventChanged(0);
  } else {
    for (int64_t e : events)
      changes_.eventChanged(e);
  }
  changes_.locationChanged(locationID);
}

// ---- verification ----

namespace {

constexpr const char* kCopyColumns =
    "SELECT c.file_id, f.event_id, f.card_id, f.card_label, f.rel_path, f.dest_rel, "
    "       c.dest_path, f.size, f.mtime, f.hash, c.verified_hash "
    "FROM copies c JOIN files f ON f.id = c.file_id ";

template <typename Q>
std::vector<detail::copyRow> copyRows(Q& q) {
  std::vector<detail::copyRow> out;
  while (q.next()) {
    out.push_back({q.i64(0), q.i64(1), q.i64(2), q.text(3), q.text(4), q.text(5), q.text(6),
                   q.i64(7), q.i64(8), q.text(9), q.text(10)});
  }
  return out;
}

}  // namespace

std::vector<detail::copyRow> detail::copiesOn(store::DB& db, const core::Ctx& ctx,
                                              int64_t locationID, int64_t eventID,
                                              const std::string& status) {
  store::Conn c = db.hold(ctx);
  auto q =
      c.query(std::string(kCopyColumns) +
                  "WHERE c.location_id = ?1 AND c.status = ?3 AND (?2 <= 0 OR f.event_id = ?2) "
                  "ORDER BY c.dest_path",
              locationID, eventID, status);
  return copyRows(q);
}

std::vector<detail::copyRow> detail::copiesAfter(store::DB& db, const core::Ctx& ctx,
                                                 int64_t locationID, int64_t eventID,
                                                 const std::string& status,
                                                 const std::string& afterPath, int64_t afterID,
                                                 int limit) {
  store::Conn c = db.hold(ctx);
  auto q =
      c.query(std::string(kCopyColumns) +
                  "WHERE c.location_id = ?1 AND c.status = ?3 AND (?2 <= 0 OR f.event_id = ?2) "
                  "  AND (c.dest_path > ?4 OR (c.dest_path = ?4 AND c.file_id > ?5)) "
                  "ORDER BY c.dest_path, c.file_id LIMIT ?6",
              locationID, eventID, status, afterPath, afterID, limit);
  return copyRows(q);
}

namespace {

using detail::copyRow;

// The card folder of a copy: its path less the file's path below the card
// folder.
std::string cardFolder(const std::string& path, const std::string& destRel) {
  if (!destRel.empty() && path.size() > destRel.size() + 1 && path.ends_with("/" + destRel)) {
    return path.substr(0, path.size() - destRel.size() - 1);
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

// Whether nothing is at path any more (as opposed to a file that could not
// be read), asked under the probe time-out.
bool isGone(const std::string& path, fsprobe::Duration timeout) {
  try {
    return fsprobe::DoTimeout(path, timeout, [path] {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) return false;
      return errno == ENOENT || errno == ENOTDIR;
    });
  } catch (const std::exception&) {
    return false;
  }
}

// The events with a copy the verification found at fault: those copies
// became failed.
std::set<int64_t> changedEvents(const VerifyResult& r) {
  std::set<int64_t> out;
  for (const CardFolderCopies& f : r.Folders)
    out.insert(f.EventID);
  return out;
}

// What one verification gathers as it reads. Matched copies are only
// counted: what is kept is the copies at fault and the reads of the card
// folder being read, whose generation is written once its copies are done
// (they come together in path order).
struct verifyRun {
  VerifyResult r;
  int64_t checkID = 0;  // its check row: written first, so each result is stored when known
  int inserted = 0;     // differences raised
  std::string folder;   // the card folder being read
  std::vector<CopyCheck> histories;                    // its copies read so far
  std::function<void(std::vector<CopyCheck>&)> flush;  // writes a folder's generation

  void keep(int64_t locationID, const copyRow& c, VerifiedCopy v) {
    std::string at = cardFolder(c.path, c.destRel);
    if (at != folder) {
      endFolder();
      folder = at;
    }
    histories.push_back(
        {locationID, c.path, c.destRel, c.size, c.mtime, v.Hash, v.ReadAt, v.Matched});
    if (v.Matched) return;
    if (r.Folders.empty() || r.Folders.back().Folder != folder) {
      r.Folders.push_back({c.eventID, c.cardID, folder, {}});
    }
    r.Folders.back().Copies.push_back(std::move(v));
  }
  void endFolder() {
    if (!histories.empty() && flush) flush(histories);
    histories.clear();
    histories.shrink_to_fit();
  }
};

// Fails the copy, if still verified, and raises its difference (kind not
// empty) unless one is open already. Never cancelled: a copy read just
// before a cancellation keeps what was learned of it.
void recordFault(Catalog& cat, int64_t locationID, verifyRun& run, const copyRow& c,
                 const std::string& kind, const std::string& detail, const std::string& err,
                 const std::string& hash) {
  cat.withTx(core::Context::background(), [&](store::Tx& tx) {
    // Only a copy still verified: a removal, a repair or another check
    // may have settled it meanwhile.
    if (tx.exec("UPDATE copies SET status = 'failed', "
                "verified_hash = CASE WHEN ? <> '' THEN ? ELSE verified_hash END, "
                "error = ?, updated_at = ? "
                "WHERE file_id = ? AND location_id = ? AND status = 'verified'",
                hash, hash, err, core::Now(), c.fileID, locationID) == 0) {
      return;
    }
    if (kind.empty()) return;
    // Raised again only once the earlier one was dealt with: the copy was
    // verified since (repaired, say), so this is a new fault.
    if (tx.queryInt("SELECT 1 FROM discrepancies WHERE location_id = ? AND path = ? AND kind = ? "
                    "AND acknowledged_at IS NULL",
                    locationID, c.path, kind)) {
      return;
    }
    tx.exec(
        "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind, "
        "detail) VALUES (?, ?, ?, ?, ?, ?, ?)",
        run.checkID, locationID, c.fileID, c.eventID, c.path, kind, detail);
    ++run.inserted;
  });
}

// Records what one copy's read showed; false when the reading must stop
// (the drive stopped answering, or ctx ended in the read).
bool settleOne(const core::Ctx& ctx, Catalog& cat, const location::Location& loc, const copyRow& c,
               const copier::BatchVerified& read, checkTracker& tracker, verifyRun& run,
               const UpkeepOptions& opts) {
  VerifyResult& r = run.r;
  const copier::Verified& v = read.V;
  tracker.copyDone(c.size, read.Read);
  if (v.Err && core::is(*v.Err, fsprobe::kDriveNotResponding)) {
    // Given up on, not a verdict on the copy: it keeps its status.
    if (ctx->done()) {
      r.Cancelled = true;
    } else {
      r.Stopped = fmt::format("{} stopped answering: {}", loc.Label, v.Err->message());
    }
    return false;
  }
  VerifiedCopy vc{c.fileID, c.rel, c.path, c.size, c.mtime, v.Hash, core::Now(), !v.Err, ""};
  ++r.Read;
  if (!v.Err) {
    ++r.Matched;
  } else if (core::is(*v.Err, copier::ErrHashMismatch)) {
    ++r.Changed;
    vc.Problem = "changed";
    std::string detail = fmt::format("content changed: hash {}, expected {}", v.Hash, c.want());
    recordFault(cat, loc.ID, run, c, "changed", detail, detail, v.Hash);
  } else if (isGone(c.path, opts.probeTimeout)) {
    ++r.Missing;
    vc.Problem = "missing";
    recordFault(cat, loc.ID, run, c, "missing", "", "location check: missing", "");
  } else {
    ++r.Unreadable;
    vc.Problem = "unreadable";
    recordFault(cat, loc.ID, run, c, "", "", "location verify: " + v.Err->message(), "");
  }
  run.keep(loc.ID, c, std::move(vc));
  return true;
}

// Copies read back in one hand-off to the reading thread: a few small ones
// together, as each hand-off costs two thread wake-ups; few enough that the
// drive's read lock, held for the group, is soon free for the verification
// of a backup on the same drive.
constexpr size_t kGroupCopies = 16;
constexpr int64_t kGroupBytes = 16 << 20;

// Reads the copies [from, to) of batch back, one group at a time, and
// records what each showed; false when the reading must stop.
bool verifyGroup(const core::Ctx& ctx, Catalog& cat, const location::Location& loc,
                 const std::vector<copyRow>& batch, size_t from, size_t to, checkTracker& tracker,
                 verifyRun& run, const UpkeepOptions& opts, int& met, int64_t& metBytes) {
  std::vector<copier::VerifyItem> items;
  items.reserve(to - from);
  for (size_t k = from; k < to; ++k)
    items.push_back({batch[k].path, batch[k].want()});
  tracker.file(batch[from].rel);
  std::vector<copier::BatchVerified> reads;
  {
    std::lock_guard one(fsprobe::driveReadLock(fsprobe::volumeKey(batch[from].path)));
    reads =
        copier::VerifyBatch(items, [&](int64_t n) { tracker.read(n); }, {ctx, opts.stallTimeout});
  }
  for (size_t k = 0; k < reads.size(); ++k) {
    const copyRow& c = batch[from + k];
    ++met;
    metBytes += c.size;
    if (!settleOne(ctx, cat, loc, c, reads[k], tracker, run, opts)) return false;
  }
  if (reads.size() < items.size()) {
    // Stopped between two copies: the rest keep their status.
    run.r.Cancelled = true;
    return false;
  }
  return true;
}

// Ends the check row and audits the verification.
void recordVerified(Catalog& cat, const std::string& actor, const location::Location& loc,
                    int64_t eventID, const verifyRun& run) {
  const VerifyResult& r = run.r;
  Json payload{{"copies", r.Copies},       {"read", r.Read},       {"matched", r.Matched},
               {"changed", r.Changed},     {"missing", r.Missing}, {"unreadable", r.Unreadable},
               {"cancelled", r.Cancelled}, {"new", run.inserted},  {"bytes", r.Bytes}};
  if (eventID > 0) payload["eventId"] = eventID;
  if (!r.Stopped.empty()) payload["stopped"] = r.Stopped;
  auto bg = core::Context::background();
  cat.withTx(bg, [&](store::Tx& tx) {
    tx.exec("UPDATE location_checks SET finished_at = ?, discrepancy_count = ? WHERE id = ?",
            r.FinishedAt, run.inserted, run.checkID);
    audit::Append(bg, tx, actor, "location.verify", core::entity("location", loc.ID), payload);
  });
}

}  // namespace

VerifyResult Upkeep::VerifyLocation(const core::Ctx& ctx, const std::string& actor, int64_t id,
                                    int64_t eventID) {
  VerifyResult out;
  runClaimed(ctx, id, "verify", eventID,
             [&](LocationJob& job) { out = verifyClaimed(job.ctx, actor, job); });
  told(id, changedEvents(out));
  return out;
}

void Upkeep::StartVerifyLocation(const std::string& actor, int64_t id, int64_t eventID) {
  auto bg = core::Context::background();
  auto job = claimLocation(bg, id, "verify", eventID);
  runJob("verify", job,
         [this, actor, job] { return changedEvents(verifyClaimed(job->ctx, actor, *job)); });
}

backup::VerifyScope Upkeep::VerifyScope(const core::Ctx& ctx, int64_t id, int64_t eventID) {
  backup::VerifyScope s;
  s.LocationID = id;
  s.EventID = eventID;
  store::Conn c = cat_.db().hold(ctx);
  auto rows = c.query(
      "SELECT count(*), coalesce(sum(f.size), 0) FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE c.location_id = ?1 AND c.status = 'verified' AND (?2 <= 0 OR f.event_id = ?2)",
      id, eventID);
  if (rows.next()) {
    s.Copies = static_cast<int>(rows.i64(0));
    s.Bytes = rows.i64(1);
  }
  return s;
}

VerifyResult Upkeep::verifyClaimed(const core::Ctx& ctx, const std::string& actor,
                                   LocationJob& job) {
  const location::Location& loc = job.loc;
  auto start = std::chrono::steady_clock::now();
  verifyRun run;
  VerifyResult& r = run.r;
  r.LocationID = loc.ID;
  r.Label = loc.Label;
  r.EventID = job.eventID;
  r.StartedAt = core::Now();
  // Copies whose folder an owner change cut short moved are read where they
  // now are, never found missing.
  try {
    drives_.settleOwnerMoves(ctx, loc.ID);
  } catch (const std::exception& e) {
    if (ctx->done()) throw;
    core::logf("owner change repair: {}: {}", loc.Label, core::messageOf(e));
  }

  // The totals first, then the copies in batches: a drive of many copies
  // never has all of them in memory.
  backup::VerifyScope scope = VerifyScope(ctx, loc.ID, job.eventID);
  r.Copies = scope.Copies;
  r.Bytes = scope.Bytes;
  {
    store::Conn c = cat_.db().hold(ctx);
    c.exec("INSERT INTO location_checks (location_id, deep, started_at) VALUES (?, 1, ?)", loc.ID,
           r.StartedAt);
    run.checkID = c.lastInsertId();
  }
  // Each card folder read gets a generation: "verified" or "failed" for
  // each copy, also when the reading was cancelled or stopped part-way.
  const std::string comment = fmt::format("verification of drive {}", loc.Label);
  run.flush = [&](std::vector<CopyCheck>& reads) {
    histories_.AppendHistories(actor, r.StartedAt, comment, reads);
  };

  checkTracker tracker(job.eventID, r.Copies, r.Bytes);
  reporterStop stop{reportCheck(
      tracker, [this, &job](const CheckProgress& p) { jobProgress(job, p); }, opts_.progressEvery)};
  try {
    std::string afterPath;
    int64_t afterID = 0;
    int met = 0;  // copies met, beyond the count when a backup verified more meanwhile
    int64_t metBytes = 0;
    bool reading = true;
    while (reading) {
      // A page of the catalogue's at a time.
      std::vector<copyRow> batch = detail::copiesAfter(
          cat_.db(), ctx, loc.ID, job.eventID, "verified", afterPath, afterID, cat_.filePage());
      if (batch.empty()) break;
      afterPath = batch.back().path;
      afterID = batch.back().fileID;
      for (size_t k = 0; k < batch.size() && reading;) {
        if (ctx->done()) {
          r.Cancelled = true;
          reading = false;
          break;
        }
        size_t end = k + 1;
        int64_t bytes = batch[k].size;
        while (end < batch.size() && end - k < kGroupCopies &&
               bytes + batch[end].size <= kGroupBytes) {
          bytes += batch[end].size;
          ++end;
        }
        reading = verifyGroup(ctx, cat_, loc, batch, k, end, tracker, run, opts_, met, metBytes);
        k = end;
      }
    }
    r.Copies = std::max(r.Copies, met);
    r.Bytes = std::max(r.Bytes, metBytes);
    r.FinishedAt = core::Now();
    r.Duration = core::since(start);
    run.endFolder();
    recordVerified(cat_, actor, loc, job.eventID, run);
    job.result = r;
  } catch (const std::exception& e) {
    job.result = Json{{"error", core::messageOf(e)}};
    throw;
  }
  stop();
  anchors_.AnchorAudit();
  return r;
}

}  // namespace quillstow::backup
