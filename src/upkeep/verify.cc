// Re-reading a whole Location on demand, and the register of the
// verifications and repairs that run on Locations.
#include "upkeep/upkeep.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "audit/audit.h"
#include "copier/copier.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "events/events.h"
#include "fsprobe/fsprobe.h"
#include "service/service.h"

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

// ---- the register of Location jobs ----

std::shared_ptr<Service::locationJob> Service::claimLocation(const core::Ctx& ctx, int64_t id,
                                                             const std::string& kind,
                                                             int64_t eventID) {
  location::Location loc = locationByID(ctx, id);
  // A working folder's files are changed on purpose: nothing to prove there.
  if (loc.ChecksOff) throw Error::wrap(loc.Label, Error(kChecksOff));
  location::Status st = location::Check(loc, probeTimeout_);
  if (!st.Online) throw Error::format("{} is offline: {}", loc.Label, st.Reason);
  auto job = std::make_shared<locationJob>();
  job->locationID = id;
  job->kind = kind;
  job->eventID = eventID;
  job->loc = loc;
  std::lock_guard l(mu_);
  auto it = locationJobs_.find(id);
  if (it != locationJobs_.end()) {
    throw Error::format("{} is already being {}", loc.Label,
                        it->second->kind == "verify" ? "verified" : "repaired");
  }
  // A removal deletes copies a repair would write again.
  if (kind == "repair" && (removalsRunning_.contains(id) || settling_.contains(id))) {
    throw Error::format("backups are being removed from {}; repair it when that has finished",
                        loc.Label);
  }
  locationJobs_[id] = job;
  return job;
}

void Service::releaseLocation(int64_t id) {
  std::lock_guard l(mu_);
  locationJobs_.erase(id);
}

void Service::jobProgress(const locationJob& job, Json p) {
  // The final check's tracker counts copies and bytes; its Location field
  // carries the file being read here.
  Json out{{"locationId", job.locationID},
           {"kind", job.kind},
           {"eventId", job.eventID},
           {"label", job.loc.Label},
           {"filesDone", p.value("copiesDone", 0)},
           {"filesTotal", p.value("copiesTotal", 0)},
           {"bytesDone", p.value("bytesDone", int64_t{0})},
           {"bytesTotal", p.value("bytesTotal", int64_t{0})},
           {"rateMBps", p.value("rateMBps", 0.0)},
           {"etaSeconds", p.value("etaSeconds", -1.0)},
           {"currentFile", p.value("location", std::string())},
           {"done", p.value("done", false)}};
  if (out["done"].get<bool>()) out["result"] = job.result;
  {
    std::lock_guard l(mu_);
    lastJobs_[job.locationID] = out;
  }
  notify_("location:progress", out);
}

void Service::CancelLocationJob(int64_t locationID) {
  std::lock_guard l(mu_);
  auto it = locationJobs_.find(locationID);
  if (it != locationJobs_.end() && it->second->ctx) it->second->ctx->cancel();
}

std::vector<Json> Service::LocationJobs() {
  std::lock_guard l(mu_);
  std::vector<Json> out;
  for (const auto& [id, p] : lastJobs_)
    out.push_back(p);
  return out;
}

int Service::LocationJobsRunning() {
  std::lock_guard l(mu_);
  return static_cast<int>(locationJobs_.size());
}

void Service::spawnJob(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard l(mu_);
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
      std::lock_guard l(mu_);
      finishedJobs_.push_back(key);
    });
  }
  // Each has only its last line left to run, or has run it.
  for (std::thread& t : finished)
    t.join();
}

void Service::StartVerifyLocation(const std::string& actor, int64_t id, int64_t eventID) {
  auto bg = core::Context::background();
  auto job = claimLocation(bg, id, "verify", eventID);
  job->ctx = core::Context::withCancel(bg);
  try {
    spawnJob([this, actor, job] {
      try {
        verifyClaimed(job->ctx, actor, *job);
      } catch (const std::exception& e) {
        core::logf("verify {}: {}", job->loc.Label, e.what());
        // Also when it failed before its progress began: the page waits
        // for a last event.
        job->result = Json{{"error", core::messageOf(e)}};
        jobProgress(*job, Json{{"done", true}, {"etaSeconds", 0}});
      }
      releaseLocation(job->locationID);
      notify_("data:changed", nullptr);
    });
  } catch (...) {
    releaseLocation(id);
    throw;
  }
}

// ---- verification ----

namespace {

// One verified copy to read again.
struct verifyRow {
  int64_t fileID = 0;
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string rel;
  std::string destRel;
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string hash;  // the file's recorded hash
};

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

}  // namespace

VerifyResult Service::VerifyLocation(const core::Ctx& ctx, const std::string& actor, int64_t id,
                                     int64_t eventID) {
  auto job = claimLocation(ctx, id, "verify", eventID);
  job->ctx = core::Context::withCancel(ctx);
  struct release {
    Service* s;
    int64_t id;
    ~release() { s->releaseLocation(id); }
  } r{this, id};
  VerifyResult out = verifyClaimed(job->ctx, actor, *job);
  notify_("data:changed", nullptr);
  return out;
}

backup::VerifyScope Service::VerifyScope(const core::Ctx& ctx, int64_t id, int64_t eventID) {
  backup::VerifyScope s;
  s.LocationID = id;
  s.EventID = eventID;
  store::Conn c = db_->hold(ctx);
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

VerifyResult Service::verifyClaimed(const core::Ctx& ctx, const std::string& actor,
                                    locationJob& job) {
  const location::Location& loc = job.loc;
  auto start = std::chrono::steady_clock::now();
  VerifyResult r;
  r.LocationID = loc.ID;
  r.Label = loc.Label;
  r.EventID = job.eventID;
  r.StartedAt = core::Now();
  // Copies whose folder an owner change cut short moved are read where they
  // now are, never found missing.
  try {
    settleOwnerMoves(ctx, loc.ID);
  } catch (const std::exception& e) {
    if (ctx->done()) throw;
    core::logf("owner change repair: {}: {}", loc.Label, core::messageOf(e));
  }

  std::vector<verifyRow> rows;
  {
    store::Conn c = db_->hold(ctx);
    // In path order: a drive reads a folder's files fastest one after the
    // other, and each card folder's copies come together.
    auto q = c.query(
        "SELECT c.file_id, f.event_id, f.card_id, f.rel_path, f.dest_rel, c.dest_path, f.size, "
        "       f.mtime, CASE WHEN f.hash <> '' THEN f.hash ELSE c.verified_hash END "
        "FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE c.location_id = ?1 AND c.status = 'verified' AND (?2 <= 0 OR f.event_id = ?2) "
        "ORDER BY c.dest_path",
        loc.ID, job.eventID);
    while (q.next()) {
      rows.push_back({q.i64(0), q.i64(1), q.i64(2), q.text(3), q.text(4), q.text(5), q.i64(6),
                      q.i64(7), q.text(8)});
      ++r.Copies;
      r.Bytes += rows.back().size;
    }
  }

  // The differences recorded here belong to a check row of their own,
  // written first so that each result is stored as soon as it is known.
  int64_t checkID = 0;
  {
    store::Conn c = db_->hold(ctx);
    c.exec("INSERT INTO location_checks (location_id, deep, started_at) VALUES (?, 1, ?)", loc.ID,
           r.StartedAt);
    checkID = c.lastInsertId();
  }
  int inserted = 0;
  // Never cancelled: a copy read just before a cancellation keeps what was
  // learned of it.
  auto record = [&](const verifyRow& c, const std::string& kind, const std::string& detail,
                    const std::string& err, const std::string& hash) {
    withTx(core::Context::background(), [&](store::Tx& tx) {
      // Only a copy still verified: a removal, a repair or another check
      // may have settled it meanwhile.
      if (tx.exec("UPDATE copies SET status = 'failed', "
                  "verified_hash = CASE WHEN ? <> '' THEN ? ELSE verified_hash END, "
                  "error = ?, updated_at = ? "
                  "WHERE file_id = ? AND location_id = ? AND status = 'verified'",
                  hash, hash, err, core::Now(), c.fileID, loc.ID) == 0) {
        return;
      }
      if (kind.empty()) return;
      // Raised again only once the earlier one was dealt with: the copy was
      // verified since (repaired, say), so this is a new fault.
      if (tx.queryInt("SELECT 1 FROM discrepancies WHERE location_id = ? AND path = ? AND kind = ? "
                      "AND acknowledged_at IS NULL",
                      loc.ID, c.path, kind)) {
        return;
      }
      tx.exec(
          "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind, "
          "detail) VALUES (?, ?, ?, ?, ?, ?, ?)",
          checkID, loc.ID, c.fileID, c.eventID, c.path, kind, detail);
      ++inserted;
    });
  };

  std::map<std::string, size_t> folderAt;
  std::vector<CopyCheck> histories;  // every copy read, for the card folders' histories
  auto keep = [&](const verifyRow& c, VerifiedCopy v) {
    histories.push_back({loc.ID, c.path, c.destRel, c.size, c.mtime, v.Hash, v.ReadAt, v.Matched});
    std::string folder = cardFolder(c.path, c.destRel);
    auto [it, fresh] = folderAt.try_emplace(folder, r.Folders.size());
    if (fresh) r.Folders.push_back({c.eventID, c.cardID, folder, {}});
    r.Folders[it->second].Copies.push_back(std::move(v));
  };

  checkTracker tracker(job.eventID, r.Copies, r.Bytes);
  reporterStop stop{reportCheck(
      tracker, [this, &job](const std::string&, const Json& p) { jobProgress(job, p); },
      liveEvery_)};
  try {
    for (const verifyRow& c : rows) {
      if (ctx->done()) {
        r.Cancelled = true;
        break;
      }
      tracker.file(c.rel);
      int64_t read = 0;
      copier::Verified v;
      {
        std::lock_guard one(driveReadLock(fsprobe::volumeKey(c.path)));
        v = copier::VerifyProgress(c.path, c.hash,
                                   [&](int64_t n) {
                                     read += n;
                                     tracker.read(n);
                                   },
                                   {ctx, stallTimeout_});
      }
      tracker.copyDone(c.size, read);
      if (v.Err && core::is(*v.Err, fsprobe::kDriveNotResponding)) {
        // Given up on, not a verdict on the copy: it keeps its status.
        if (ctx->done()) {
          r.Cancelled = true;
        } else {
          r.Stopped = fmt::format("{} stopped answering: {}", loc.Label, v.Err->message());
        }
        break;
      }
      VerifiedCopy vc{c.fileID, c.rel, c.path, c.size, c.mtime, v.Hash, core::Now(), !v.Err, ""};
      ++r.Read;
      if (!v.Err) {
        ++r.Matched;
      } else if (core::is(*v.Err, copier::ErrHashMismatch)) {
        ++r.Changed;
        vc.Problem = "changed";
        std::string detail = fmt::format("content changed: hash {}, expected {}", v.Hash, c.hash);
        record(c, "changed", detail, detail, v.Hash);
      } else if (isGone(c.path, probeTimeout_)) {
        ++r.Missing;
        vc.Problem = "missing";
        record(c, "missing", "", "location check: missing", "");
      } else {
        ++r.Unreadable;
        vc.Problem = "unreadable";
        record(c, "", "", "location verify: " + v.Err->message(), "");
      }
      keep(c, std::move(vc));
    }

    r.FinishedAt = core::Now();
    r.Duration = core::since(start);
    // Each card folder read gets a generation: "verified" or "failed" for
    // each copy, also when the reading was cancelled or stopped part-way.
    AppendHistories(actor, r.StartedAt, fmt::format("verification of drive {}", loc.Label),
                    histories);
    Json payload{{"copies", r.Copies},       {"read", r.Read},       {"matched", r.Matched},
                 {"changed", r.Changed},     {"missing", r.Missing}, {"unreadable", r.Unreadable},
                 {"cancelled", r.Cancelled}, {"new", inserted},      {"bytes", r.Bytes}};
    if (job.eventID > 0) payload["eventId"] = job.eventID;
    if (!r.Stopped.empty()) payload["stopped"] = r.Stopped;
    auto bg = core::Context::background();
    withTx(bg, [&](store::Tx& tx) {
      tx.exec("UPDATE location_checks SET finished_at = ?, discrepancy_count = ? WHERE id = ?",
              r.FinishedAt, inserted, checkID);
      audit::Append(bg, tx, actor, "location.verify", core::entity("location", loc.ID), payload);
    });
    job.result = r;
  } catch (const std::exception& e) {
    job.result = Json{{"error", core::messageOf(e)}};
    throw;
  }
  stop();
  AnchorAudit();
  return r;
}

}  // namespace quillstow::backup
