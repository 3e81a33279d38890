// Running backups: bookkeeping of a run (busy counters, statistics, batched
// outcomes) and the run itself.
#include "engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "audit/audit.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/timefmt.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "mhl/mhl.h"
#include "service/service.h"

namespace quillstow::backup {

using core::Json;

const char* const kContentDiffers = "source content differs from earlier read of this file";

namespace {

int64_t ns(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

void to_json(Json& j, const LiveLocation& l) {
  j = Json{{"locationId", l.LocationID},
           {"label", l.Label},
           {"busy", l.Busy},
           {"notResponding", l.NotResponding},
           {"mbps", l.MBps}};
}

void to_json(Json& j, const Progress& p) {
  j = Json{{"ingestId", p.IngestID},     {"eventId", p.EventID},
           {"cardId", p.CardID},         {"cardLabel", p.CardLabel},
           {"phase", p.Phase},           {"queue", p.Queue},
           {"filesDone", p.FilesDone},   {"filesTotal", p.FilesTotal},
           {"bytesDone", p.BytesDone},   {"bytesFinished", p.BytesFinished},
           {"bytesTotal", p.BytesTotal}, {"currentFile", p.CurrentFile},
           {"failed", p.Failed},         {"rateMBps", p.RateMBps},
           {"cardMBps", p.CardMBps},     {"cardReadMBps", p.CardReadMBps},
           {"etaSeconds", p.EtaSeconds}, {"limitedBy", p.LimitedBy}};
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
    tx.commit();
    demoted_ += demoted;
    for (const copyOutcome& o : copies_)
      ++(o.status == "verified" ? recordedVerified_ : recordedFailed_);
    recordedVerified_ -= demoted;
    recordedFailed_ += demoted;
  } catch (const std::exception& e) {
    // The copies stay "pending" and the next backup of the card takes them
    // up; the run is told, so it neither goes on nor reports them.
    if (!writeError_) writeError_ = core::messageOf(e);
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
    double progressNew = (newest.read + newest.finished) / 2.0;
    double progressOld = (rateFrom.read + rateFrom.finished) / 2.0;
    p.RateMBps = (progressNew - progressOld) / 1e6 / t;
    p.CardMBps = (newest.read - rateFrom.read) / 1e6 / t;
    double reading = t - duration<double>(newest.wait - rateFrom.wait).count();
    if (reading > 0.01 * t) p.CardReadMBps = (newest.read - rateFrom.read) / 1e6 / reading;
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
    double share =
        ns(value - (before == busyFrom.drive.end() ? Clock::duration{0} : before->second)) / w;
    if (share > 1) share = 1;
    auto label = labels.find(loc);
    LiveLocation l{loc, label == labels.end() ? "" : label->second, share,
                   newest.notResponding.contains(loc)};
    if (t > 0) {
      auto now = newest.wrote.find(loc);
      auto then = rateFrom.wrote.find(loc);
      int64_t bytes = (now == newest.wrote.end() ? 0 : now->second) -
                      (then == rateFrom.wrote.end() ? 0 : then->second);
      l.MBps = bytes / 1e6 / t;
    }
    if (share > highest) {
      highest = share;
      highestLabel = l.Label;
    }
    p.Locations.push_back(std::move(l));
  }
  std::stable_sort(p.Locations.begin(), p.Locations.end(),
                   [](const LiveLocation& a, const LiveLocation& b) { return a.Label < b.Label; });
  if (newest.read == busyFrom.read && newest.finished == busyFrom.finished) return;
  double waitShare = ns(newest.wait - busyFrom.wait) / w;
  if (waitShare < 0.25) {
    p.LimitedBy = "card";
  } else if (highest >= 0.5) {
    p.LimitedBy = highestLabel;
  }
}

// ---- the run ----

namespace {

struct finishJob {
  job j;
  std::unique_ptr<copier::Written> w;
};

// A hand-off without a buffer of its own: put waits until a finisher is
// free, and returns as soon as one is, without waiting for that finisher to
// wake up and take the item (per small file, that wake-up cost the reader
// more than the read).
class handoff {
 public:
  void put(finishJob item) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return items_.size() < idle_; });
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  std::optional<finishJob> take() {
    std::unique_lock l(mu_);
    ++idle_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !items_.empty() || closed_; });
    --idle_;
    if (items_.empty()) return std::nullopt;
    finishJob item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<finishJob> items_;  // each reserved for one idle finisher
  size_t idle_ = 0;              // finishers waiting in take
  bool closed_ = false;
};

// The device holding path; 0 when it cannot be examined in time.
uint64_t deviceOf(const std::string& path, Clock::duration timeout) {
  try {
    return fsprobe::DoTimeout(path, timeout, [path]() -> uint64_t {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return 0;
      return static_cast<uint64_t>(st.st_dev);
    });
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void destState::refresh() {
  st = location::Check(loc, timeout);
  at = Clock::now();
  written = 0;
  device = st.Online ? deviceOf(loc.RootPath, timeout) : 0;
  deviceAt = Clock::now();
}

std::string destState::status(int64_t size) {
  const auto now = Clock::now();
  if (now - at > std::chrono::seconds(2)) {
    refresh();
  } else if (st.Online && now - deviceAt >= deviceEvery) {
    deviceAt = now;
    if (deviceOf(loc.RootPath, timeout) != device) refresh();
  }
  if (st.Online && st.Usable - written < size && written > 0) refresh();
  if (st.Online && st.Usable - written >= size) return "";
  if (st.Online) return "not enough free space";
  return "location offline: " + st.Reason;
}

// A drive reads fastest one file after another, and each read holds a
// 4 MiB buffer, so this also bounds memory by the number of drives.
std::mutex& driveReadLock(const std::string& volumeKey) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // guarded by mu
  std::lock_guard l(mu);
  auto& m = locks[volumeKey];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

namespace {

// A file whose copies are finished, on its way through the verification
// reads of its drives; recorded once the last of them is done.
struct verifying {
  job j;
  std::unique_ptr<copier::Written> w;
  std::vector<copier::DestResult> results;
  std::vector<verifyOutcome> outcomes;
  std::atomic<int> left{0};  // verification reads still to come
};

// The run's verification reads: one thread per Location, fed by the
// finishers, so a finisher is free for the next file as soon as its copies
// are durable instead of waiting for their reads. Copies on one drive are
// still re-read one after the other (the drive's read lock, shared with
// every other run and check), drives in parallel. At most backlog files
// wait for their reads: a finisher that would add one more waits, so
// verification never falls far behind the reading and the files waiting
// hold no buffers meanwhile (a read takes its buffer when it starts).
class verifiers {
 public:
  using ReadOne = std::function<void(verifying&, size_t)>;
  using Done = std::function<void(verifying&)>;

  verifiers(int backlog, ReadOne readOne, Done done)
      : limit_(std::max(1, backlog)), readOne_(std::move(readOne)), done_(std::move(done)) {}
  ~verifiers() { drain(); }
  verifiers(const verifiers&) = delete;
  verifiers& operator=(const verifiers&) = delete;

  // Queues the reads of f's finished copies; f is recorded (done) on the
  // thread that ends its last read, or here when it has nothing to read.
  void add(std::shared_ptr<verifying> f) {
    std::vector<size_t> reads;
    for (size_t i = 0; i < f->results.size(); ++i) {
      if (!f->results[i].Err) reads.push_back(i);
    }
    f->outcomes.resize(f->results.size());
    if (reads.empty()) {
      done_(*f);
      return;
    }
    f->left = static_cast<int>(reads.size());
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return backlog_ < limit_; });
    ++backlog_;
    for (size_t i : reads) {
      lane& ln = lanes_[f->results[i].LocationID];
      ln.items.emplace_back(f, i);
      if (!ln.thread.joinable()) {
        ln.thread = std::thread([this, &ln] { work(ln); });
      }
    }
    cv_.notify_all();
  }

  // Waits for every queued read and recording; no more are added after.
  void drain() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    for (auto& [loc, ln] : lanes_) {
      if (ln.thread.joinable()) ln.thread.join();
    }
  }

 private:
  struct lane {
    std::deque<std::pair<std::shared_ptr<verifying>, size_t>> items;  // guarded by mu_
    std::thread thread;
  };

  void work(lane& ln) {
    for (;;) {
      std::pair<std::shared_ptr<verifying>, size_t> item;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !ln.items.empty() || closed_; });
        if (ln.items.empty()) return;
        item = std::move(ln.items.front());
        ln.items.pop_front();
      }
      verifying& f = *item.first;
      try {
        readOne_(f, item.second);
      } catch (const std::exception& e) {
        f.outcomes[item.second] = {"", core::Error(core::messageOf(e)), {}};
      }
      if (f.left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        done_(f);
        std::lock_guard l(mu_);
        --backlog_;
        cv_.notify_all();
      }
    }
  }

  const int limit_;
  ReadOne readOne_;
  Done done_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ (a lane's thread is started under it, joined after closing).
  std::map<int64_t, lane> lanes_;
  int backlog_ = 0;
  bool closed_ = false;
};

}  // namespace

namespace {

// The run's reads of the card, on a thread of their own: a card that stops
// answering holds that thread, never the run, which can still be stopped or
// give up on the card. One thread for the whole run, so the copier's bound on
// the chunks a reader has in flight holds across its files. The next file
// can be queued while one is read, so the card goes on to it at once while
// the run hands the file before to the finishers.
class cardReader {
 public:
  enum class outcome { read, cancelled, stalled };

  cardReader(core::Ctx ctx, copier::Nanos stall, std::function<void(int64_t)> onChunk,
             std::function<void(bool)> wait)
      : st_(std::make_shared<state>()), ctx_(std::move(ctx)), stall_(stall) {
    st_->onChunk = std::move(onChunk);
    st_->wait = std::move(wait);
    std::thread([st = st_] { loop(*st); }).detach();
  }
  ~cardReader() { settle(); }
  cardReader(const cardReader&) = delete;
  cardReader& operator=(const cardReader&) = delete;

  // Queues the copy of src to dests, read after those queued before it.
  void start(const std::string& src, const std::vector<copier::Dest>& dests) {
    auto t = std::make_shared<task>();
    auto st = st_;
    t->run = [st, ctx = ctx_, src, dests] {
      return copier::WriteHooks(
          ctx, src, dests,
          [st](int64_t n) {
            std::lock_guard l(st->mu);
            st->answered = Clock::now();
            if (!st->abandoned && st->onChunk) st->onChunk(n);
          },
          [st](bool on) {
            std::lock_guard l(st->mu);
            st->waiting = on;
            st->answered = Clock::now();
            if (!st->abandoned && st->wait) st->wait(on);
          });
    };
    std::lock_guard l(st->mu);
    st->todo.push_back(t);
    st->queued.push_back(std::move(t));
    st->cv.notify_all();
  }

  // Reads queued and not yet taken by next.
  size_t pending() const {
    std::lock_guard l(st_->mu);
    return st_->queued.size();
  }

  // How long the card waited for the run to queue its next file.
  Clock::duration idleTime() const {
    std::lock_guard l(st_->mu);
    return st_->idle;
  }

  // Waits for the oldest queued copy. Gives up when the run is cancelled and
  // the read has not ended kCancelGrace later, or when the card gave nothing
  // for the stall time while the drives were not what held the read back.
  // After giving up, the callbacks are not called again, the reads queued
  // after it never start, and the read under way, once it returns, discards
  // its copies itself.
  outcome next(std::unique_ptr<copier::Written>& out) {
    auto st = st_;
    std::unique_lock l(st->mu);
    if (st->abandoned || st->queued.empty()) return outcome::stalled;
    std::shared_ptr<task> t = st->queued.front();
    std::optional<Clock::time_point> cancelled;
    while (!t->done) {
      if (!cancelled && ctx_->done()) cancelled = Clock::now();
      // Only the read under way can stall: one still queued has not begun.
      bool stalled = t->begun && !st->waiting && Clock::now() - st->answered >= stall_;
      if (stalled || (cancelled && Clock::now() - *cancelled >= copier::kCancelGrace)) {
        st->abandoned = true;
        // The read under way ends its linger when it returns.
        if (t->begun) core::lingerBegin();
        st->onChunk = nullptr;
        st->wait = nullptr;
        st->todo.clear();
        st->queued.clear();
        st->cv.notify_all();
        return cancelled ? outcome::cancelled : outcome::stalled;
      }
      st->cv.wait_for(l, std::chrono::milliseconds(50));
    }
    st->queued.pop_front();
    out = std::move(t->result);
    return outcome::read;
  }

  // Drops the reads not begun and waits for the one under way (given up on
  // as in next); its copies are discarded, not recorded, so its file stays
  // pending for the next backup of the card.
  void settle() {
    {
      std::lock_guard l(st_->mu);
      st_->todo.clear();
      while (!st_->queued.empty() && !st_->queued.back()->begun)
        st_->queued.pop_back();
      st_->quit = true;
      st_->cv.notify_all();
    }
    while (pending() > 0) {
      std::unique_ptr<copier::Written> w;
      if (next(w) != outcome::read) break;
      if (w) {
        w->Discard(core::Error(core::kCanceled));
        w->Finish();
      }
    }
  }

 private:
  struct task {
    std::function<std::unique_ptr<copier::Written>()> run;
    // Guarded by state::mu.
    bool begun = false;
    bool done = false;
    std::unique_ptr<copier::Written> result;
  };
  struct state {
    mutable std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu.
    std::deque<std::shared_ptr<task>> todo;    // not begun, in order
    std::deque<std::shared_ptr<task>> queued;  // not yet taken by next, in order
    std::function<void(int64_t)> onChunk;
    std::function<void(bool)> wait;
    Clock::time_point answered;
    bool waiting = false;  // held back by the drives, not by the card
    bool abandoned = false;
    bool quit = false;
    Clock::duration idle{0};  // waiting for the next file to be queued
  };

  static void loop(state& st) {
    for (;;) {
      std::shared_ptr<task> t;
      {
        std::unique_lock l(st.mu);
        if (st.todo.empty() && !st.quit && !st.abandoned) {
          // Nothing to read: the card waits for the run (its finishers).
          auto since = Clock::now();
          if (st.wait) st.wait(true);
          st.cv.wait(l, [&] { return !st.todo.empty() || st.quit || st.abandoned; });
          if (st.wait) st.wait(false);
          if (!st.quit) st.idle += Clock::now() - since;
        }
        if (st.todo.empty() || st.abandoned) return;
        t = std::move(st.todo.front());
        st.todo.pop_front();
        t->begun = true;
        st.answered = Clock::now();
        st.waiting = false;
      }
      auto w = t->run();
      std::unique_lock l(st.mu);
      if (st.abandoned) {
        l.unlock();
        w.reset();  // no one takes it: its copies are discarded here
        core::lingerEnd();
        return;
      }
      t->result = std::move(w);
      t->done = true;
      st.cv.notify_all();
    }
  }

  std::shared_ptr<state> st_;
  core::Ctx ctx_;
  copier::Nanos stall_;
};

}  // namespace

void Service::run(core::Ctx ctx, std::string actor, int64_t ingestID, std::string volumePath,
                  std::vector<int64_t> locationIDs) {
  bool haveSlot = false;
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } atExit{[&] {
    if (haveSlot) cardSlot_.release();
    {
      std::lock_guard l(mu_);
      auto it = running_.find(ingestID);
      if (it != running_.end()) {
        if (it->second->cancel) it->second->cancel();
        running_.erase(it);
      }
      finishedRuns_.push_back(ingestID);
    }
    kickLive();
    notify_("data:changed", nullptr);
  }};

  try {
    std::vector<job> jobs;
    try {
      jobs = pendingJobs(ctx, ingestID, locationIDs);
    } catch (const std::exception& e) {
      core::logf("ingest {}: {}", ingestID, e.what());
      finishIngest(actor, ingestID, ctx->done() ? "cancelled" : "failed", 0, 0, std::nullopt);
      return;
    }
    int64_t totalBytes = 0;
    for (const job& j : jobs)
      totalBytes += j.size;
    setProgress(ingestID, [&](Progress& p) {
      p.FilesTotal = static_cast<int64_t>(jobs.size());
      p.BytesTotal = totalBytes;
    });

    if (!cardSlot_.tryAcquire()) {
      setProgress(ingestID, [](Progress& p) { p.Phase = "waiting"; });
      kickLive();
      if (!cardSlot_.acquire(*ctx)) {
        finishIngest(actor, ingestID, "cancelled", 0, 0, std::nullopt);
        return;
      }
    }
    haveSlot = true;
    setProgress(ingestID, [](Progress& p) { p.Phase = "copying"; });

    std::map<int64_t, destState> dests;
    std::map<int64_t, std::string> labels;
    for (int64_t id : locationIDs) {
      try {
        destState d{locationByID(ctx, id), {}, {}, 0, probeTimeout_};
        d.deviceEvery = deviceEvery_;
        d.refresh();
        labels[id] = d.loc.Label;
        dests.emplace(id, std::move(d));
      } catch (const std::exception&) {
        // Left out: its copies fail with "location not found".
      }
    }
    auto rs = std::make_shared<runState>(*db_, ingestID, labels);
    rs->watch = {ctx, stallTimeout_};
    // A drive busy without a pause for longer than a probe may take is
    // asked, under the probe's limit, whether it still answers: one that
    // does not is given up at once, and every call waiting on it with it,
    // so the other drives and the card are not held for the copy's own
    // (much longer) limit. A drive that is only slow answers the probe.
    core::Ctx watchDone = core::Context::withCancel(core::Context::background());
    std::thread driveWatch;
    {
      std::vector<location::Location> watched;
      for (const auto& [id, d] : dests)
        watched.push_back(d.loc);
      driveWatch = std::thread([rs, watched, timeout = probeTimeout_, done = watchDone] {
        std::map<int64_t, Clock::time_point> asked;
        while (!done->waitFor(std::chrono::milliseconds(250))) {
          for (const location::Location& loc : watched) {
            std::optional<Clock::time_point> since;
            {
              std::lock_guard l(rs->mu);
              if (rs->notResponding.contains(loc.ID)) continue;
              if (auto it = rs->drive.find(loc.ID); it != rs->drive.end())
                since = it->second.activeSince();
            }
            const auto now = Clock::now();
            if (!since || now - *since < timeout) continue;
            if (auto a = asked.find(loc.ID); a != asked.end() && now - a->second < 2 * timeout)
              continue;
            asked[loc.ID] = now;
            // The status probe can be answered from the kernel's caches of
            // a drive that froze; the marker read past them cannot.
            if (location::Check(loc, timeout).Online) (void)location::DeviceAnswers(loc, timeout);
          }
        }
      });
    }
    struct JoinWatch {
      core::Ctx& done;
      std::thread& t;
      ~JoinWatch() {
        done->cancel();
        if (t.joinable()) t.join();
      }
    } joinWatch{watchDone, driveWatch};
    {
      std::lock_guard l(mu_);
      auto it = running_.find(ingestID);
      if (it != running_.end()) it->second->live = rs;
    }

    // A history the card carries (written on it by another tool): each file
    // read is compared with it, and it is copied into the card folders.
    // It is read and checked once, and what was checked is what the drives
    // get: a card is untrusted, and may answer a second read otherwise.
    std::map<std::string, std::string> cardHashes;
    std::shared_ptr<const mhl::History> cardHistory;
    std::vector<std::string> historyNotes;
    try {
      auto history = std::make_shared<const mhl::History>(fsprobe::DoTimeout(
          volumePath, scanTimeout_, [volumePath] { return mhl::LoadHistory(volumePath); }));
      cardHashes = mhl::LatestHashes(history->Generations);
      if (!history->Generations.empty()) cardHistory = std::move(history);
    } catch (const std::exception& e) {
      core::logf("ingest {}: the card's own ASC MHL history is not used: {}", ingestID, e.what());
      if (const auto* err = dynamic_cast<const core::Error*>(&e);
          err != nullptr && core::is(*err, mhl::kDamaged)) {
        historyNotes.push_back(kCardHistoryDamaged);
      }
    }
    std::vector<std::string> changedOnCard;

    // Each Location's folder: a read that stalls there gives up its drive.
    std::map<int64_t, std::string> roots;
    for (const auto& [id, d] : dests)
      roots[id] = d.loc.RootPath;
    // Declared before the finishers, which feed it: drained after them on
    // every way out.
    verifiers verifyReads(
        verifyBacklog_,
        [this, rs, roots](verifying& f, size_t i) {
          const copier::DestResult& r = f.results[i];
          std::lock_guard one(driveReadLock(fsprobe::volumeKey(r.Path)));
          if (verifyHook_) verifyHook_(r.Path);
          {
            std::lock_guard l(rs->mu);
            rs->opBegin(rs->checking, r.LocationID);
          }
          copier::Watch watch = rs->watch;
          if (auto root = roots.find(r.LocationID); root != roots.end()) watch.Drive = root->second;
          copier::Verified v = copier::VerifyProgress(r.Path, f.w->SourceHash(), nullptr, watch);
          {
            std::lock_guard l(rs->mu);
            rs->opEnd(rs->checking, r.LocationID);
          }
          f.outcomes[i] = {v.Hash, v.Err, core::Now()};
        },
        [this, rs, ingestID](verifying& f) {
          try {
            recordFile(*rs, f.j, *f.w, f.results, f.outcomes);
          } catch (const std::exception& e) {
            core::logf("ingest {}: recording {}: {}", ingestID, f.j.relPath, e.what());
            std::lock_guard l(rs->mu);
            for (const copier::Dest& d : f.j.dests)
              rs->recordFailed(f.j.fileID, d.LocationID, "", core::messageOf(e));
          }
        });
    handoff queue;
    // Closed and joined on every way out, so no finisher outlives the run.
    struct Finishers {
      handoff& q;
      std::vector<std::thread> threads;
      void drain() {
        q.close();
        for (std::thread& t : threads) {
          if (t.joinable()) t.join();
        }
      }
      ~Finishers() { drain(); }
    } finishers{queue, {}};
    for (int i = 0; i < 4; ++i) {
      finishers.threads.emplace_back([&] {
        while (auto item = queue.take()) {
          try {
            auto f = std::make_shared<verifying>();
            f->results = finishCopies(*rs, item->j, *item->w);
            f->j = item->j;
            f->w = std::move(item->w);
            verifyReads.add(std::move(f));
          } catch (const std::exception& e) {
            // Every thread catches at its top: the file's copies fail, the
            // run and the process go on.
            core::logf("ingest {}: finishing {}: {}", ingestID, item->j.relPath, e.what());
            std::lock_guard l(rs->mu);
            for (const copier::Dest& d : item->j.dests)
              rs->recordFailed(item->j.fileID, d.LocationID, "", core::messageOf(e));
          }
        }
      });
    }

    // The destinations a file can go to now, with the run's hooks; the others
    // fail at once with the reason.
    auto usableDests = [&](const job& jb) {
      job usable = jb;
      usable.dests.clear();
      for (const copier::Dest& d : jb.dests) {
        auto it = dests.find(d.LocationID);
        std::string refused;
        bool hung = false;
        {
          std::lock_guard l(rs->mu);
          // Given up on in this run, or by any call into its drive since.
          if (it != dests.end() && fsprobe::isHung(it->second.loc.RootPath)) {
            rs->notResponding.insert(d.LocationID);
          }
          hung = rs->notResponding.contains(d.LocationID);
        }
        if (it == dests.end()) {
          refused = "location not found";
        } else if (hung) {
          refused = fmt::format("{} — {} stopped answering during this backup",
                                fsprobe::kDriveNotResponding.message(), it->second.loc.Label);
        } else {
          refused = it->second.status(jb.size);
        }
        if (refused.empty()) {
          usable.dests.push_back(d);
          usable.dests.back().Device = it->second.device;
          usable.dests.back().Root = it->second.loc.RootPath;
          usable.dests.back().Stall = stallTimeout_;
        } else {
          std::lock_guard l(rs->mu);
          rs->recordFailed(jb.fileID, d.LocationID, "", refused);
        }
      }
      for (copier::Dest& d : usable.dests) {
        d.Busy = [rs, loc = d.LocationID](bool on) {
          std::lock_guard l(rs->mu);
          if (on) {
            rs->opBegin(rs->writing, loc);
          } else {
            rs->opEnd(rs->writing, loc);
          }
        };
        d.Wrote = [rs, loc = d.LocationID](int64_t n) {
          std::lock_guard l(rs->mu);
          rs->wrote[loc] += n;
        };
      }
      return usable;
    };

    cardReader reader(
        ctx, stallTimeout_,
        [this, ingestID](int64_t n) {
          setProgress(ingestID, [n](Progress& p) { p.BytesDone += n; });
        },
        [rs](bool on) { rs->wait(on); });
    // Outcomes that cannot be recorded are not worth making: the run ends.
    auto unrecorded = [&rs] {
      std::lock_guard l(rs->mu);
      return rs->batch.writeError().has_value();
    };
    std::deque<job> reading;  // queued on the reader, in order
    size_t nextJob = 0;
    for (;;) {
      // One file queued behind the one being read.
      while (reading.size() < 2 && nextJob < jobs.size() && !ctx->done() && !unrecorded()) {
        job usable = usableDests(jobs[nextJob++]);
        if (usable.dests.empty()) continue;
        // Counted now, so the next file's free-space check sees this one.
        for (const copier::Dest& d : usable.dests)
          dests.at(d.LocationID).written += usable.size;
        reader.start(volumePath + "/" + usable.relPath, usable.dests);
        reading.push_back(std::move(usable));
      }
      if (reading.empty() || ctx->done() || unrecorded()) break;
      job usable = std::move(reading.front());
      reading.pop_front();
      setProgress(ingestID, [&](Progress& p) { p.CurrentFile = usable.relPath; });
      std::unique_ptr<copier::Written> w;
      auto read = reader.next(w);
      if (read == cardReader::outcome::stalled) {
        // The card gives nothing: its later files would hang the same way.
        std::lock_guard l(rs->mu);
        for (const copier::Dest& d : usable.dests)
          rs->recordFailed(usable.fileID, d.LocationID, "", kCardNotResponding);
        break;
      }
      if (read == cardReader::outcome::cancelled) break;  // nothing recorded: stays pending
      if (ctx->done()) {
        // A completed read still completes its copies; they are not recorded
        // and stay pending for the next backup of the card.
        w->Finish();
        break;
      }
      {
        std::lock_guard l(rs->mu);
        rs->stats.Files += 1;
        rs->stats.SourceBytes += w->stats().SourceBytes;
        rs->stats.SourceTime += w->stats().SourceTime;
        rs->stats.WaitTime += w->stats().WaitTime;
      }
      std::string why;
      if (w->Err() ? core::is(*w->Err(), copier::ErrSourceChanged)
                   : w->stats().SourceBytes != usable.size || w->MTime() != usable.mtime) {
        // Read whole, but not the file the card showed when it was scanned:
        // its copies would be verified against a file nobody chose to keep.
        why = copier::ErrSourceChanged.message();
      } else if (!usable.hash.empty() && !w->SourceHash().empty() &&
                 w->SourceHash() != usable.hash) {
        why = kContentDiffers;
      }
      if (!why.empty()) {
        w->Discard(core::Error(why));
        w->Finish();
        std::lock_guard l(rs->mu);
        for (const copier::Dest& d : usable.dests)
          rs->recordFailed(usable.fileID, d.LocationID, "", why);
        continue;
      }
      if (auto it = cardHashes.find(usable.relPath);
          it != cardHashes.end() && !w->SourceHash().empty() && it->second != w->SourceHash()) {
        // Copied as it is now: the card's own list then records the change.
        changedOnCard.push_back(usable.relPath);
      }
      queue.put({std::move(usable), std::move(w)});
    }
    // A file queued after a stop, or after a card that stopped answering, is
    // not recorded: it stays pending.
    reader.settle();
    // Taken before the run's lock: the reader calls into the run's state
    // with its own lock held.
    const Clock::duration idle = reader.idleTime();
    {
      std::lock_guard l(rs->mu);
      rs->stats.WaitTime += idle;
    }

    finishers.drain();
    verifyReads.drain();
    RunStats stats;
    int64_t verified = 0;
    int64_t failed = 0;
    std::optional<std::string> writeError;
    std::vector<CopyCheck> checks;
    {
      std::lock_guard l(rs->mu);
      rs->batch.flush();
      stats = rs->finalStats();
      // What the catalogue holds, never more: a copy whose outcome was not
      // recorded is pending there, whatever its read back said.
      verified = rs->batch.recordedVerified();
      failed = rs->batch.recordedFailed();
      writeError = rs->batch.writeError();
      checks = std::move(rs->checks);
      if (rs->batch.demoted() > 0 || writeError) {
        // Recorded as failed after all (the file's hash was fixed by another
        // read meanwhile), or not recorded: only what the catalogue holds as
        // verified goes into the histories.
        store::Conn c = db_->hold();
        std::erase_if(checks, [&](const CopyCheck& k) {
          return c.queryText("SELECT status FROM copies WHERE location_id = ? AND dest_path = ?",
                             k.LocationID, k.DestPath)
                     .value_or("") != "verified";
        });
      }
    }
    if (!changedOnCard.empty()) {
      core::logf("ingest {}: {} files changed on the card since its history was written", ingestID,
                 changedOnCard.size());
    }
    HistoryResult written = writeHistories(actor, ingestID, checks, cardHistory);
    std::set<std::string> leftOut;
    for (const mhl::LeftOut& l : written.LeftOut) {
      if (leftOut.insert(l.Path).second) {
        historyNotes.push_back(fmt::format("{} is left out of the ASC MHL history: {}",
                                           mhl::Printable(l.Path), l.Why));
      }
    }
    std::string status = ctx->done() ? "cancelled" : failed > 0 ? "failed" : "done";
    std::string reason;
    if (writeError) {
      int64_t copies = 0;
      for (const job& j : jobs)
        copies += static_cast<int64_t>(j.dests.size());
      status = "failed";
      reason = catalogueFailure(*writeError, copies - verified - failed);
      core::logf("ingest {}: {}: {}", ingestID, reason, *writeError);
    }
    finishIngest(actor, ingestID, status, verified, failed, stats, changedOnCard, historyNotes,
                 reason);
    // Backups cut short before, on drives that were not connected then:
    // after the run's end is told, which they do not change, and with the
    // card slot given back, so the next card does not wait on their drives.
    if (haveSlot) {
      cardSlot_.release();
      haveSlot = false;
    }
    completePending(core::Context::background(), ingestID);
  } catch (const std::exception& e) {
    // Every thread catches at its top: the ingest is ended, never left running.
    core::logf("ingest {}: {}", ingestID, e.what());
    finishIngest(actor, ingestID, "failed", 0, 0, std::nullopt);
  }
}

std::vector<copier::DestResult> Service::finishCopies(runState& rs, const job& j,
                                                      copier::Written& w) {
  if (finishFault_) finishFault_(j);
  size_t n = w.Dests();
  std::vector<copier::DestResult> results(n);
  core::parallelFor(n, [&](size_t i) {
    int64_t loc = j.dests[i].LocationID;
    {
      std::lock_guard l(rs.mu);
      rs.opBegin(rs.writing, loc);
      rs.opBegin(rs.syncing, loc);
    }
    results[i] = w.FinishDest(i);
    // An earlier attempt at this copy, as a rule; never silently.
    if (results[i].Replaced) {
      core::logf("ingest {}: copy replaced the file already at {}", rs.ingestID, results[i].Path);
    }
    std::lock_guard l(rs.mu);
    rs.opEnd(rs.syncing, loc);
    rs.opEnd(rs.writing, loc);
  });
  return results;
}

void Service::recordFile(runState& rs, const job& j, const copier::Written& w,
                         const std::vector<copier::DestResult>& results,
                         const std::vector<verifyOutcome>& outcomes) {
  const size_t n = results.size();
  std::lock_guard l(rs.mu);
  // The first complete read fixes the file's hash, whatever its
  // destinations did: a later read that differs is then refused instead of
  // being verified against itself.
  if (j.hash.empty() && !w.Err() && !w.SourceHash().empty()) {
    rs.batch.addHash(j.fileID, w.SourceHash());
  }
  for (size_t i = 0; i < n; ++i) {
    const copier::DestResult& r = results[i];
    LocationRunStats& entry = rs.stats.Locations[r.LocationID];
    const std::optional<core::Error>& err = r.Err ? r.Err : outcomes[i].err;
    if (err && core::is(*err, fsprobe::kDriveNotResponding)) rs.notResponding.insert(r.LocationID);
    if (r.Err) {
      rs.batch.add({j.fileID, r.LocationID, "failed", "", r.Err->message()});
      ++rs.failed;
      continue;
    }
    entry.Files += 1;
    entry.BytesWritten += j.size;
    if (outcomes[i].err) {
      rs.batch.add({j.fileID, r.LocationID, "failed", outcomes[i].got, outcomes[i].err->message()});
      ++rs.failed;
    } else {
      entry.VerifyBytes += j.size;
      rs.batch.add({j.fileID, r.LocationID, "verified", outcomes[i].got, ""});
      ++rs.verified;
      rs.checks.push_back({r.LocationID, r.Path, j.destRel, j.size, j.mtime, outcomes[i].got,
                           outcomes[i].at, true});
    }
  }
  int64_t failedNow = rs.failed;
  setProgress(rs.ingestID, [&](Progress& p) {
    p.FilesDone += 1;
    p.BytesFinished += j.size;
    p.Failed = failedNow;
  });
  rs.snapshot();
  rs.batch.maybeFlush();
}

HistoryResult Service::writeHistories(const std::string& actor, int64_t ingestID,
                                      const std::vector<CopyCheck>& checks,
                                      std::shared_ptr<const mhl::History> card) {
  HistoryResult result;
  try {
    if (!checks.empty()) {
      std::string started, comment;
      {
        store::Conn c = db_->hold();
        auto row = c.query(
            "SELECT i.started_at, i.card_label, e.name FROM ingests i JOIN events e ON e.id = "
            "i.event_id WHERE i.id = ?",
            ingestID);
        if (!row.next()) return result;
        started = row.text(0);
        comment = fmt::format("{}: backup of card {}", row.text(2), row.text(1));
      }
      result = AppendHistories(actor, started, comment, checks, std::move(card));
      if (!result.Complete) {
        // Completed at the next start or the end of a later backup.
        store::Conn c = db_->hold();
        c.exec("INSERT OR IGNORE INTO meta (key, value) VALUES (?, '1')",
               "mhl_pending:" + std::to_string(ingestID));
      }
    }
  } catch (const std::exception& e) {
    core::logf("ingest {}: ASC MHL histories not written: {}", ingestID, e.what());
  }
  return result;
}

void Service::finishIngest(const std::string& actor, int64_t ingestID, const std::string& status,
                           int64_t verified, int64_t failed, const std::optional<RunStats>& stats,
                           const std::vector<std::string>& changedOnCard,
                           const std::vector<std::string>& historyNotes,
                           const std::string& reason) {
  try {
    // Never cancelled: the end of a stopped backup is recorded too.
    auto ctx = core::Context::background();
    withTx(ctx, [&](store::Tx& tx) {
      tx.exec("UPDATE ingests SET status = ?, finished_at = ? WHERE id = ?", status, core::Now(),
              ingestID);
      if (stats) saveRunStats(tx, ingestID, *stats);
      Json payload{{"status", status}, {"verifiedCopies", verified}, {"failedCopies", failed}};
      if (!changedOnCard.empty()) payload["changedOnCard"] = changedOnCard;
      if (!historyNotes.empty()) payload["historyNotes"] = historyNotes;
      if (!reason.empty()) payload["reason"] = reason;
      audit::Append(ctx, tx, actor, "ingest.finish", core::entity("ingest", ingestID), payload);
    });
  } catch (const std::exception& e) {
    core::logf("ingest {}: cannot record its end: {}", ingestID, e.what());
  }
  AnchorAudit();
  Json payload{
      {"ingestId", ingestID}, {"status", status}, {"verified", verified}, {"failed", failed}};
  if (!changedOnCard.empty()) payload["changedOnCard"] = changedOnCard;
  if (!historyNotes.empty()) payload["historyNotes"] = historyNotes;
  // Why it failed, when the copies' outcomes do not say it.
  if (!reason.empty()) payload["reason"] = reason;
  {
    // Which card it was, for the notices and the page's offer to eject it.
    std::lock_guard l(mu_);
    if (auto it = running_.find(ingestID); it != running_.end()) {
      payload["eventId"] = it->second->eventID;
      payload["cardId"] = it->second->cardID;
      payload["volumePath"] = it->second->volumePath;
    }
  }
  notify_("ingest:finished", payload);
}

}  // namespace quillstow::backup
