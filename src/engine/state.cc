// A run's bookkeeping: busy counters, statistics, the batched outcomes and
// the run's shared state.
#include <fmt/format.h>

#include <algorithm>

#include "core/helpers.h"
#include "core/timefmt.h"
#include "engine/internal.h"

namespace quillstow::backup {

using core::Json;
using detail::ns;

const char* const kContentDiffers = "source content differs from earlier read of this file";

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
  if (active_ == 0) since_ = now;
  ++active_;
}

void busy::end(Clock::time_point now) {
  if (active_ <= 0) return;
  if (--active_ == 0) total_ += now - since_;
}

Clock::duration busy::value(Clock::time_point now) const {
  return active_ > 0 ? total_ + (now - since_) : total_;
}

// ---- resultBatch ----

void resultBatch::maybeFlush(Clock::time_point now) {
  if (copies_.size() >= 64 || now - flushed_ >= std::chrono::seconds(1)) flush(now);
}

void resultBatch::flush(Clock::time_point now) {
  flushed_ = now;
  if (copies_.empty() && hashes_.empty()) return;
  std::string ts = core::Now();
  try {
    // Never cancelled: outcomes of finished copies are recorded even while
    // the run is being stopped.
    store::Tx tx = db_.begin(core::Context::background());
    for (const auto& [file, hash] : hashes_) {
      tx.exec("UPDATE files SET hash = ? WHERE id = ? AND hash = ''", hash, file);
    }
    int64_t demoted = 0;
    std::vector<std::pair<int64_t, int64_t>> demotedKeys;
    for (const copyOutcome& o : copies_) {
      std::string status = o.status;
      std::string err = o.err;
      if (status == "verified") {
        // A file has one hash, fixed by its first complete read: a copy that
        // reads back anything else is not a copy of it, whatever it matched.
        tx.exec("UPDATE files SET hash = ? WHERE id = ? AND hash = ''", o.hash, o.fileID);
        if (tx.queryText("SELECT hash FROM files WHERE id = ?", o.fileID).value_or("") != o.hash) {
          status = "failed";
          err = kContentDiffers;
          ++demoted;
          demotedKeys.emplace_back(o.fileID, o.locID);
        }
      }
      tx.exec(
          "UPDATE copies SET status = ?, "
          "verified_hash = CASE WHEN ? <> '' THEN ? ELSE verified_hash END, "
          "error = ?, updated_at = ? WHERE file_id = ? AND location_id = ?",
          status, o.hash, o.hash, err, ts, o.fileID, o.locID);
      if (status == "verified") {
        // What a check found wrong with this copy is mended by it.
        tx.exec(
            "UPDATE discrepancies SET acknowledged_by = 'system', acknowledged_at = ?1, "
            "note = ?2 WHERE file_id = ?3 AND location_id = ?4 AND acknowledged_at IS NULL "
            "AND kind <> 'unexpected' "
            "AND path = (SELECT dest_path FROM copies WHERE file_id = ?3 AND location_id = ?4)",
            ts, kResolvedByCopy, o.fileID, o.locID);
      }
    }
    // The counts are of the rows as committed: demoted copies are not
    // verified, and a file counts once it reached the minimum here.
    recordedCounts counts;
    std::map<int64_t, int64_t> verifiedHere;  // file id -> copies
    for (const copyOutcome& o : copies_) {
      if (o.status != "verified" || std::find(demotedKeys.begin(), demotedKeys.end(),
                                              std::pair{o.fileID, o.locID}) != demotedKeys.end())
        continue;
      ++counts.verifiedAt[o.locID];
      ++verifiedHere[o.fileID];
    }
    for (const copyOutcome& o : copies_) {
      auto size = tx.queryInt("SELECT size FROM files WHERE id = ?", o.fileID);
      if (size) counts.bytesAt[o.locID] += *size;
    }
    for (const auto& [file, here] : verifiedHere) {
      auto r = tx.query(
          "SELECT (SELECT count(*) FROM copies c WHERE c.file_id = f.id AND c.status = "
          "'verified'), "
          "e.min_copies FROM files f JOIN events e ON e.id = f.event_id WHERE f.id = ?",
          file);
      if (!r.next()) continue;
      int64_t now = r.i64(0), minCopies = r.i64(1);
      if (now >= minCopies && now - here < minCopies) ++counts.filesAtMinimum;
    }
    tx.commit();
    if (onRecorded) onRecorded(counts);
    demoted_ += demoted;
    for (const copyOutcome& o : copies_)
      ++(o.status == "verified" ? recordedVerified_ : recordedFailed_);
    recordedVerified_ -= demoted;
    recordedFailed_ += demoted;
    notHeld_.insert(demotedKeys.begin(), demotedKeys.end());
  } catch (const std::exception& e) {
    // The copies stay "pending" and the next backup of the card takes them
    // up; the run is told, so it neither goes on nor reports them.
    if (!writeError_) writeError_ = core::messageOf(e);
    for (const copyOutcome& o : copies_) {
      if (o.status == "verified") notHeld_.emplace(o.fileID, o.locID);
    }
  }
  copies_.clear();
  hashes_.clear();
}

namespace {

// 11700 as "11,700".
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace

std::string catalogueFailure(const std::string& error, int64_t notRecorded) {
  const std::string copies =
      fmt::format("{} {} not recorded", grouped(notRecorded), notRecorded == 1 ? "copy" : "copies");
  // SQLite's words for SQLITE_FULL, whatever ran out (the disk, a quota).
  if (error.find("database or disk is full") != std::string::npos) {
    return fmt::format(
        "the catalogue's disk is full: {}; free space on the system disk and insert the card "
        "again",
        copies);
  }
  return fmt::format("the catalogue could not be written ({}): {}; insert the card again", error,
                     copies);
}

void saveRunStats(store::Conn& tx, int64_t ingestID, const RunStats& s) {
  tx.exec(
      "INSERT OR REPLACE INTO ingest_stats (ingest_id, files, source_bytes, source_ns, wait_ns, "
      "wall_ns) VALUES (?, ?, ?, ?, ?, ?)",
      ingestID, s.Files, s.SourceBytes, ns(s.SourceTime), ns(s.WaitTime), ns(s.Wall));
  for (const auto& [loc, l] : s.Locations) {
    auto backup = tx.queryInt("SELECT id FROM backups WHERE ingest_id = ? AND location_id = ?",
                              ingestID, loc);
    if (!backup) continue;
    tx.exec(
        "INSERT OR REPLACE INTO backup_stats (backup_id, files, bytes_written, write_ns, sync_ns, "
        "verify_bytes, verify_ns) VALUES (?, ?, ?, ?, ?, ?, ?)",
        *backup, l.Files, l.BytesWritten, ns(l.WriteTime), ns(l.SyncTime), l.VerifyBytes,
        ns(l.VerifyTime));
  }
}

namespace {

template <class Set>
std::string uniqueRelIn(const std::string& relPath, const Set& used) {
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

}  // namespace

std::string uniqueRel(const std::string& relPath, const std::set<std::string>& used) {
  return uniqueRelIn(relPath, used);
}

std::string uniqueRel(const std::string& relPath, const std::set<std::string_view>& used) {
  return uniqueRelIn(relPath, used);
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

void runState::recordFailed(int64_t fileID, int64_t loc, const std::string& hash,
                            const std::string& err) {
  batch.add({fileID, loc, "failed", hash, err});
  ++failed;
  batch.maybeFlush();
}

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
  s.at = Clock::now();
  s.read = p.BytesDone;
  s.finished = p.BytesFinished;
  s.wait = waiting.value(s.at);
  for (const auto& [loc, b] : drive)
    s.drive[loc] = b.value(s.at);
  s.wrote = wrote;
  s.notResponding = notResponding;
  return s;
}

}  // namespace quillstow::backup
