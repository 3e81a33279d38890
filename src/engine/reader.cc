// The card reader: the run's reads of the card on a thread of their own,
// and the loop that queues each file on it and hands each read file to the
// finishers.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/helpers.h"
#include "core/log.h"
#include "core/threads.h"
#include "engine/internal.h"
#include "engine/media.h"
#include "fsprobe/fsprobe.h"

namespace quillstow::backup {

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
  // kept, when given, sees the file's bytes as they are read.
  void start(const std::string& src, const std::vector<copier::Dest>& dests,
             std::shared_ptr<detail::mediaBytes> kept = nullptr) {
    auto t = std::make_shared<task>();
    auto st = st_;
    t->run = [st, ctx = ctx_, src, dests, kept] {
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
          },
          kept ? std::function<void(const char*, size_t)>(
                     [kept](const char* data, size_t n) { kept->take(data, n); })
               : nullptr);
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

namespace {

// The destinations a file can go to now, with the run's hooks; the others
// fail at once with the reason.
job usableDests(detail::runParts& parts, const job& jb, copier::Nanos stall) {
  runState* rs = parts.rs.get();
  job usable = jb;
  usable.dests.clear();
  for (const copier::Dest& d : jb.dests) {
    auto it = parts.dests.find(d.LocationID);
    std::string refused;
    bool hung = false;
    {
      std::lock_guard l(rs->mu);
      // Given up on in this run, or by any call into its drive since.
      if (it != parts.dests.end() && fsprobe::isHung(it->second.loc.RootPath)) {
        rs->notResponding.insert(d.LocationID);
      }
      hung = rs->notResponding.contains(d.LocationID);
    }
    if (it == parts.dests.end()) {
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
      usable.dests.back().Stall = stall;
      // Synced before the copy is read back: one sync then serves every copy
      // renamed into the folder meanwhile.
      usable.dests.back().DeferFolderSync = true;
      usable.dests.back().Folders = parts.folders;
    } else {
      std::lock_guard l(rs->mu);
      rs->recordFailed(jb.fileID, d.LocationID, "", refused);
    }
  }
  for (copier::Dest& d : usable.dests) {
    d.Busy = [rs = parts.rs, loc = d.LocationID](bool on) {
      std::lock_guard l(rs->mu);
      if (on) {
        rs->opBegin(rs->writing, loc);
      } else {
        rs->opEnd(rs->writing, loc);
      }
    };
    d.Wrote = [rs = parts.rs, loc = d.LocationID](int64_t n) {
      std::lock_guard l(rs->mu);
      rs->wrote[loc] += n;
    };
  }
  return usable;
}

// Counts a file read whole and says why its copies are not wanted, if so:
// empty when they go on to be finished.
std::string judgeRead(detail::runParts& parts, const job& usable, copier::Written& w) {
  {
    std::lock_guard l(parts.rs->mu);
    parts.rs->stats.Files += 1;
    parts.rs->stats.SourceBytes += w.stats().SourceBytes;
    parts.rs->stats.SourceTime += w.stats().SourceTime;
    parts.rs->stats.WaitTime += w.stats().WaitTime;
  }
  if (w.Err() ? core::is(*w.Err(), copier::ErrSourceChanged)
              : w.stats().SourceBytes != usable.size || w.MTime() != usable.mtime) {
    // Read whole, but not the file the card showed when it was scanned:
    // its copies would be verified against a file nobody chose to keep.
    return copier::ErrSourceChanged.message();
  }
  if (!usable.hash.empty() && !w.SourceHash().empty() && w.SourceHash() != usable.hash) {
    return kContentDiffers;
  }
  if (auto it = parts.cardHashes.find(usable.relPath);
      it != parts.cardHashes.end() && !w.SourceHash().empty() && it->second != w.SourceHash()) {
    // Copied as it is now: the card's own list then records the change.
    parts.changedOnCard.push_back(usable.relPath);
  }
  return "";
}

// The device of the card's folder now; nothing when the folder is gone.
// Throws when the card does not answer.
std::optional<uint64_t> cardDeviceNow(const std::string& volumePath, fsprobe::Duration timeout) {
  return fsprobe::DoTimeout(volumePath, timeout, [volumePath]() -> std::optional<uint64_t> {
    struct stat st {};
    if (::stat(volumePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_dev);
  });
}

// Whether a read that failed did so because the card was taken out: its
// folder is gone, or is no longer on the card's device (a mount folder left
// behind). A card that does not answer is not "taken out": the stall rule
// gives up on it.
bool cardGone(const detail::runParts& parts, const copier::Written& w, fsprobe::Duration timeout) {
  if (!w.Err() || core::is(*w.Err(), copier::ErrSourceChanged)) return false;
  try {
    auto dev = cardDeviceNow(parts.plan.volumePath, timeout);
    return !dev || (parts.cardDevice != 0 && *dev != parts.cardDevice);
  } catch (const std::exception&) {
    return false;
  }
}

void failAll(runState& rs, const job& j, const std::string& why) {
  std::lock_guard l(rs.mu);
  for (const copier::Dest& d : j.dests)
    rs.recordFailed(j.fileID, d.LocationID, "", why);
}

}  // namespace

void Engine::readCard(const core::Ctx& ctx, detail::runParts& parts, RunObserver& obs) {
  const int64_t ingestID = parts.plan.ingestID;
  const RunPlan& plan = parts.plan;
  auto rs = parts.rs;
  cardReader reader(
      ctx, opts_.stallTimeout,
      [&obs, ingestID](int64_t n) {
        obs.progress(ingestID, [n](Progress& p) { p.BytesDone += n; });
      },
      [rs](bool on) { rs->wait(on); });
  // Outcomes that cannot be recorded are not worth making: the run ends.
  auto unrecorded = [&rs] {
    std::lock_guard l(rs->mu);
    return rs->batch.writeError().has_value();
  };
  try {
    parts.cardDevice = cardDeviceNow(parts.plan.volumePath, opts_.probeTimeout).value_or(0);
  } catch (const std::exception&) {
    // Not known: only a card folder that is gone counts as taken out.
  }
  std::deque<job> reading;  // queued on the reader, in order
  // Each one's bytes kept for its metadata (null for none), in that order.
  std::deque<std::shared_ptr<detail::mediaBytes>> kept;
  std::optional<detail::mediaRecorder> media;
  if (opts_.readMedia) media.emplace(cat_, ingestID);
  // The plan, a page at a time from the catalogue: what the run holds grows
  // with the page, not the card.
  std::deque<job> page;
  filePos pos;
  int64_t taken = 0;                      // jobs taken from the plan so far
  std::optional<PlanFeed::Bound> readTo;  // every file up to it was read
  const int pageSize = std::min(cat_.filePage(), detail::kRunPage);
  // mayWait: with no file in flight, waits for the start to record more
  // when it has not yet; else gives nothing for now.
  auto nextJob = [&](bool mayWait) -> std::optional<job> {
    while (page.empty()) {
      // While the start still records the card's files, only those up to
      // the last recorded are read: a known file's copies may not be queued
      // again yet, and it must not be passed over for that.
      PlanFeed::Bound upTo;
      upTo.closed = true;
      if (plan.feed) upTo = plan.feed->bound();
      if (readTo && *readTo == upTo) {
        // Every file up to there is read: wait for more, if more may come.
        if (upTo.closed || ctx->done() || !mayWait) break;
        {
          // Outcomes waiting meanwhile are recorded on time, not only with
          // the next file's.
          std::lock_guard l(rs->mu);
          rs->batch.maybeFlush();
        }
        plan.feed->waitPast(upTo.last, ctx, std::chrono::milliseconds(250));
        continue;
      }
      if (!pos.next()) {
        readTo = upTo;
        pos.first = true;  // once more is recorded, read on from there
        continue;
      }
      const card::Entry* bound = upTo.closed || !upTo.last ? nullptr : &*upTo.last;
      std::vector<job> more = pendingPage(ctx, plan.eventID, plan.cardID, plan.locationIDs, pos,
                                          pageSize, plan.ingestID, bound);
      page.assign(std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    if (page.empty()) return std::nullopt;
    job j = std::move(page.front());
    page.pop_front();
    ++taken;
    return j;
  };
  for (;;) {
    // One file queued behind the one being read.
    while (reading.size() < 2 && !ctx->done() && !unrecorded()) {
      std::optional<job> j = nextJob(reading.empty());
      if (!j) break;
      job usable = usableDests(parts, *j, opts_.stallTimeout);
      if (usable.dests.empty()) continue;
      // Counted now, so the next file's free-space check sees this one.
      for (const copier::Dest& d : usable.dests)
        parts.dests.at(d.LocationID).written += usable.size;
      auto bytes = media ? detail::mediaBytes::For(usable.relPath, usable.size) : nullptr;
      reader.start(parts.plan.volumePath + "/" + usable.relPath, usable.dests, bytes);
      reading.push_back(std::move(usable));
      kept.push_back(std::move(bytes));
    }
    if (reading.empty() || ctx->done() || unrecorded()) break;
    job usable = std::move(reading.front());
    reading.pop_front();
    std::shared_ptr<detail::mediaBytes> bytes = std::move(kept.front());
    kept.pop_front();
    obs.progress(ingestID, [&](Progress& p) { p.CurrentFile = usable.relPath; });
    std::unique_ptr<copier::Written> w;
    auto read = reader.next(w);
    if (read == cardReader::outcome::stalled) {
      // The card gives nothing: its later files would hang the same way.
      failAll(*rs, usable, kCardNotResponding);
      break;
    }
    if (read == cardReader::outcome::cancelled) break;  // nothing recorded: stays pending
    if (ctx->done()) {
      // A completed read still completes its copies; they are not recorded
      // and stay pending for the next backup of the card.
      w->Finish();
      break;
    }
    if (cardGone(parts, *w, opts_.probeTimeout)) {
      // Not a fault of each file: the rest stays pending for the card's
      // next insertion, and the run ends with one reason for them all.
      core::logf("ingest {}: card {} removed: {}", ingestID, parts.plan.cardLabel,
                 w->Err()->what());
      w->Discard(core::Error(core::kCanceled));
      w->Finish();
      parts.cardRemoved = true;
      parts.filesLeft =
          std::max<int64_t>(plan.filesTotal - taken, 0) + static_cast<int64_t>(reading.size()) + 1;
      break;
    }
    if (std::string why = judgeRead(parts, usable, *w); !why.empty()) {
      w->Discard(core::Error(why));
      w->Finish();
      failAll(*rs, usable, why);
      continue;
    }
    if (media && bytes) media->add(usable.fileID, std::move(bytes));
    parts.pipe->put({std::move(usable), std::move(w)});
  }
  // A file queued after a stop, or after a card that stopped answering, is
  // not recorded: it stays pending.
  reader.settle();
  if (media) media->finish(std::chrono::seconds(10));
  // Taken before the run's lock: the reader calls into the run's state
  // with its own lock held.
  const Clock::duration idle = reader.idleTime();
  std::lock_guard l(rs->mu);
  rs->stats.WaitTime += idle;
}

}  // namespace quillstow::backup
