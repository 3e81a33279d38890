// Running backups: bookkeeping of a run (busy counters, statistics, batched
// outcomes) and the run itself.
#include "backup/run.h"

#include <fmt/format.h>

#include "core/timefmt.h"

namespace quillstow::backup {

using core::Json;

namespace {

// Measures a running backup and records what became of its copies. Each busy counter adds up the
// time in which at least one operation was active, and runState keeps such counters per location
// and kind of work. Outcomes gather in resultBatch and reach the database in groups. For the live
// display, sample freezes the counters and liveProgress compares samples to get rates, time left
// and the limiting part; finalStats and saveRunStats do the closing figures. Of the runState
// methods here, wait and sample lock mu themselves, while the others take no lock.
int64_t ns(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

void to_json(Json& j, const LiveLocation& l) {
  j = Json{{"locationId", l.LocationID}, {"label", l.Label}, {"busy", l.Busy}};
}

void to_json(Json& j, const Progress& p) {
  j = Json{{"ingestId", p.IngestID},     {"eventId", p.EventID},
           {"cardId", p.CardID},         {"cardLabel", p.CardLabel},
           {"phase", p.Phase},           {"queue", p.Queue},
           {"filesDone", p.FilesDone},   {"filesTotal", p.FilesTotal},
           {"bytesDone", p.BytesDone},   {"bytesFinished", p.BytesFinished},
           {"bytesTotal", p.BytesTotal}, {"currentFile", p.CurrentFile},
           {"failed", p.Failed},         {"rateMBps", p.RateMBps},
           {"cardMBps", p.CardMBps},     {"etaSeconds", p.EtaSeconds},
           {"limitedBy", p.LimitedBy}};
  j["locations"] = p.Locations.empty() ? Json(nullptr) : Json(p.Locations);
}

void to_json(Json& j, const LocationRunStats& s) {
  j = Json{
      {"files", s.Files},         {"bytesWritten", s.BytesWritten}, {"writeNs", ns(s.WriteTime)},
      {"syncNs", ns(s.SyncTime)}, {"verifyBytes", s.VerifyBytes},   {"verifyNs", ns(s.VerifyTime)}};
}

void to_json(Json& j, const RunStats& s) {
  j = Json{{"files", s.Files},
           {"sourceBytes", s.SourceBytes},
           {"sourceNs", ns(s.SourceTime)},
           {"waitNs", ns(s.WaitTime)},
           {"wallNs", ns(s.Wall)}};
  core::JsonMap locations = core::JsonMap::object();
  for (const auto& [id, l] : s.Locations)
    locations[std::to_string(id)] = Json(l);
  j["locations"] = locations;
}

// ---- busy ----

void busy::begin(Clock::time_point now) {
  // Only the first of several overlapping operations starts the clock. One from 0 to 3 s and
  // another from 2 to 5 s add 5 s, not 6.
  if (active_ == 0) since_ = now;
  ++active_;
}

void busy::end(Clock::time_point now) {
  // An end without a matching begin is ignored, so the count cannot go negative and spoil later
  // stretches.
  if (active_ <= 0) return;
  if (--active_ == 0) total_ += now - since_;
}

// Includes the stretch still open at now, so a figure can be read in the middle of an operation.
Clock::duration busy::value(Clock::time_point now) const {
  return active_ > 0 ? total_ + (now - since_) : total_;
}

// ---- resultBatch ----

void resultBatch::maybeFlush(Clock::time_point now) {
  // The one-second limit takes effect only when a caller gets here; no timer stands behind it.
  // Waiting hashes do not count towards the 64.
  if (copies_.size() >= 64 || now - flushed_ >= std::chrono::seconds(1)) flush(now);
}

void resultBatch::flush(Clock::time_point now) {
  // Set even when there is nothing to write, so an idle batch starts a new second too.
  flushed_ = now;
  if (copies_.empty() && hashes_.empty()) return;
  std::string ts = core::Now();
  try {
    // Never cancelled: outcomes of finished copies are recorded even while
    // the run is being stopped.
    store::Tx tx = db_.begin(core::Context::background());
    for (const auto& [file, hash] : hashes_) {
      // The condition on an empty hash keeps a hash that was recorded earlier.
      tx.exec("UPDATE files SET hash = ? WHERE id = ? AND hash = ''", hash, file);
    }
    for (const copyOutcome& o : copies_) {
      // The hash is bound twice, for the test and for the value: an outcome without a hash keeps
      // the verified_hash already stored.
      tx.exec(
          "UPDATE copies SET status = ?, "
          "verified_hash = CASE WHEN ? <> '' THEN ? ELSE verified_hash END, "
          "error = ?, updated_at = ? WHERE file_id = ? AND location_id = ?",
          o.status, o.hash, o.hash, o.err, ts, o.fileID, o.locID);
    }
    tx.commit();
  } catch (const std::exception&) {
    // Dropped on purpose: the copies stay "pending" and the next backup of
    // the card takes them up.
  }
  copies_.clear();
  hashes_.clear();
}

void saveRunStats(store::Conn& tx, int64_t ingestID, const RunStats& s) {
  tx.exec(
      "INSERT OR REPLACE INTO ingest_stats (ingest_id, files, source_bytes, source_ns, wait_ns, "
      "wall_ns) VALUES (?, ?, ?, ?, ?, ?)",
      ingestID, s.Files, s.SourceBytes, ns(s.SourceTime), ns(s.WaitTime), ns(s.Wall));
  for (const auto& [loc, l] : s.Locations) {
    auto backup = tx.queryInt("SELECT id FROM backups WHERE ingest_id = ? AND location_id = ?",
                              ingestID, loc);
    // A location without a backup row in this run has nothing to attach its figures to and is
    // skipped.
    if (!backup) continue;
    tx.exec(
        "INSERT OR REPLACE INTO backup_stats (backup_id, files, bytes_written, write_ns, sync_ns, "
        "verify_bytes, verify_ns) VALUES (?, ?, ?, ?, ?, ?, ?)",
        *backup, l.Files, l.BytesWritten, ns(l.WriteTime), ns(l.SyncTime), l.VerifyBytes,
        ns(l.VerifyTime));
  }
}

// Returns the path itself when free, else puts a number before the extension: with "DCIM/A.JPG"
// taken it tries "DCIM/A (2).JPG", then "DCIM/A (3).JPG". The dot is sought in the name alone, so
// one in a folder name does no harm. The caller must add the result to used before asking again.
std::string uniqueRel(const std::string& relPath, const std::set<std::string>& used) {
  if (!used.contains(relPath)) return relPath;
  size_t slash = relPath.rfind('/');
  std::string folder = slash == std::string::npos ? "" : relPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? relPath : relPath.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}{} ({}){}", folder, stem, n, ext);
    if (!used.contains(candidate)) return candidate;
  }
}

// ---- runState ----

runState::runState(store::DB& db, int64_t id, std::map<int64_t, std::string> l,
                   Clock::time_point started)
    : ingestID(id), labels(std::move(l)), batch(db, started) {
  stats.Started = started;
}

void runState::wait(bool on) {
  std::lock_guard lock(mu);
  if (on) {
    waiting.begin();
  } else {
    waiting.end();
  }
}

// Counts the operation under its own kind and under drive, so overlapping writes and checks on one
// location count once in the drive's busy time. Each call needs an opEnd with the same kind and
// location.
void runState::opBegin(std::map<int64_t, busy>& kind, int64_t loc, Clock::time_point now) {
  kind[loc].begin(now);
  drive[loc].begin(now);
}

void runState::opEnd(std::map<int64_t, busy>& kind, int64_t loc, Clock::time_point now) {
  kind[loc].end(now);
  drive[loc].end(now);
}

void runState::snapshot(Clock::time_point now) {
  stats.Wall = now - stats.Started;
}

// Counts the failure at once, but the row may wait in the batch; when a flush is due, the calling
// thread does the database write.
void runState::recordFailed(int64_t fileID, int64_t loc, const std::string& hash,
                            const std::string& err) {
  batch.add({fileID, loc, "failed", hash, err});
  ++failed;
  batch.maybeFlush();
}

// Fills a copy of the statistics and leaves the counters running, so operations still open are
// counted up to now. A location known only from its busy time gets an entry here.
RunStats runState::finalStats(Clock::time_point now) {
  snapshot(now);
  RunStats out = stats;
  for (auto* kind : {&writing, &syncing, &checking}) {
    for (const auto& [loc, b] : *kind) {
      LocationRunStats& l = out.Locations[loc];
      if (kind == &writing) l.WriteTime = b.value(now);
      if (kind == &syncing) l.SyncTime = b.value(now);
      if (kind == &checking) l.VerifyTime = b.value(now);
    }
  }
  return out;
}

liveSample runState::sample(const Progress& p) {
  std::lock_guard lock(mu);
  liveSample s;
  // One clock reading serves all counters, so their differences between two samples cover the same
  // span.
  s.at = Clock::now();
  s.read = p.BytesDone;
  s.finished = p.BytesFinished;
  s.wait = waiting.value(s.at);
  for (const auto& [loc, b] : drive)
    s.drive[loc] = b.value(s.at);
  return s;
}

// ---- live figures ----

void liveProgress(Progress& p, const std::vector<liveSample>& samples,
                  const std::map<int64_t, std::string>& labels) {
  using std::chrono::duration;
  p.EtaSeconds = -1;
  if (samples.size() < 2) return;
  const liveSample& newest = samples.back();
  auto oldestWithin = [&](Clock::duration window) -> const liveSample& {
    for (const liveSample& s : samples) {
      if (newest.at - s.at <= window) return s;
    }
    return newest;
  };
  const liveSample& rateFrom = oldestWithin(std::chrono::seconds(10));
  double t = duration<double>(newest.at - rateFrom.at).count();
  if (t > 0) {
    // A byte counts half when read and half when finished. With 600 MB read and 400 finished,
    // progress is 500 MB; if 10 s ago it was 200 and 100, so 150, the rate is 35 MB/s and the
    // card's 40. Of 2250 MB in total, 1750 remain, which is 50 s.
    double progressNew = (newest.read + newest.finished) / 2.0;
    double progressOld = (rateFrom.read + rateFrom.finished) / 2.0;
    p.RateMBps = (progressNew - progressOld) / 1e6 / t;
    p.CardMBps = (newest.read - rateFrom.read) / 1e6 / t;
    // Less than 3 s of samples, or no progress, leaves the time left at -1.
    if (t >= 3 && p.RateMBps > 0) {
      p.EtaSeconds = (p.BytesTotal - progressNew) / 1e6 / p.RateMBps;
    }
  }
  const liveSample& busyFrom = oldestWithin(std::chrono::seconds(5));
  double w = static_cast<double>(ns(newest.at - busyFrom.at));
  if (w <= 0) return;
  double highest = -1;
  std::string highestLabel;
  for (const auto& [loc, value] : newest.drive) {
    auto before = busyFrom.drive.find(loc);
    // A drive missing from the older sample had no busy time yet, so it counts from zero.
    double share =
        ns(value - (before == busyFrom.drive.end() ? Clock::duration{0} : before->second)) / w;
    if (share > 1) share = 1;
    auto label = labels.find(loc);
    LiveLocation l{loc, label == labels.end() ? "" : label->second, share};
    // On equal shares the lower location id stays in front, as the map is walked in id order.
    if (share > highest) {
      highest = share;
      highestLabel = l.Label;
    }
    p.Locations.push_back(std::move(l));
  }
  std::stable_sort(p.Locations.begin(), p.Locations.end(),
                   [](const LiveLocation& a, const LiveLocation& b) { return a.Label < b.Label; });
  // Without any movement in the window there is nothing to blame, so LimitedBy keeps its value.
  if (newest.read == busyFrom.read && newest.finished == busyFrom.finished) return;
  double waitShare = ns(newest.wait - busyFrom.wait) / w;
  // Over 5 s, 1 s of waiting is a share of 0.2 and names the card. With 2 s of waiting, 0.4, the
  // busiest drive is named if it was busy for at least 2.5 s; otherwise neither is.
  if (waitShare < 0.25) {
    p.LimitedBy = "card";
  } else if (highest >= 0.5) {
    p.LimitedBy = highestLabel;
  }
}

}  // namespace quillstow::backup
