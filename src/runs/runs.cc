// The registry of running backups: their records, the starts in progress,
// the runs' threads, cancelling and waiting.
#include "runs/runs.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/error.h"

namespace quillstow::backup {

// Keeps the table of registered backups and the threads that run them, both guarded by mu_. A
// backup enters the table through add, gets its thread from spawnRun and leaves through remove.
// Changes that may free a waiter are followed by changed(), which makes waitFor test its predicate
// again. Cancelling only calls the record's cancel function; the record stays until remove.
Runs::Runs(ChangeObserver& observer, RunsOptions opts) : observer_(observer), opts_(opts) {}

Runs::~Runs() {
  std::map<int64_t, std::thread> runs;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    for (const auto& [id, ri] : activity_.running) {
      if (ri->cancel) ri->cancel();
    }
    // Taken out under the lock but joined outside it, since each thread locks mu_ as it ends. With
    // stopping_ already set, spawnRun adds no thread that this swap would miss.
    runs.swap(runThreads_);
  }
  for (auto& [id, t] : runs)
    t.join();
  std::thread live;
  {
    std::lock_guard l(mu_);
    live = std::move(liveThread_);
  }
  if (live.joinable()) {
    // The loop ends only when it finds no backup registered, so every run must be removed by now.
    // The kick spares waiting for its next tick.
    kickLive();
    live.join();
  }
}

void Runs::changed() {
  changed_.notify_all();
}

void Runs::waitFor(const core::Ctx& ctx, const std::function<bool(const Activity&)>& pred) {
  std::unique_lock l(mu_);
  // pred runs with mu_ held, so it must not call a Runs method that locks it.
  if (!ctx->waitOn(changed_, l, [&] { return pred(activity_); })) ctx->check();
}

void Runs::add(int64_t ingestID, std::shared_ptr<runningIngest> ri) {
  {
    std::unique_lock l(mu_);
    // A Location check may be removing a temporary file on one of these
    // drives at this moment; registered, the run may create its own, so it
    // waits for that removal (bounded, as a drive may hang).
    changed_.wait_for(l, opts_.probeTimeout, [&] {
      return std::none_of(ri->locationIDs.begin(), ri->locationIDs.end(),
                          [&](int64_t id) { return activity_.removingTemp.contains(id); });
    });
    // Reached on a time-out too, so a hanging removal delays the backup but does not stop it.
    activity_.running[ingestID] = std::move(ri);
  }
  changed();
}

void Runs::remove(int64_t ingestID) {
  {
    std::lock_guard l(mu_);
    auto it = activity_.running.find(ingestID);
    if (it == activity_.running.end()) return;
    activity_.running.erase(it);
  }
  changed();
}

std::shared_ptr<runningIngest> Runs::find(int64_t ingestID) {
  std::lock_guard l(mu_);
  auto it = activity_.running.find(ingestID);
  // The shared pointer keeps the record alive after remove, but its progress is still written
  // under mu_.
  return it == activity_.running.end() ? nullptr : it->second;
}

void Runs::setProgress(int64_t ingestID, const std::function<void(Progress&)>& update) {
  std::lock_guard l(mu_);
  auto it = activity_.running.find(ingestID);
  if (it != activity_.running.end()) update(it->second->progress);
}

void Runs::CancelIngest(int64_t ingestID) {
  std::lock_guard l(mu_);
  auto it = activity_.running.find(ingestID);
  if (it != activity_.running.end() && it->second->cancel) it->second->cancel();
}

std::map<int64_t, std::string> Runs::RunningOnVolume(const std::string& volumePath) {
  std::map<int64_t, std::string> out;
  std::lock_guard l(mu_);
  for (const auto& [id, ri] : activity_.running) {
    // Compared as text: "/media/a/" does not match "/media/a".
    if (ri->volumePath == volumePath) out[id] = ri->progress.CardLabel;
  }
  return out;
}

void Runs::StopVolume(const core::Ctx& ctx, const std::string& volumePath) {
  // The ids are fixed here: one that ends before its cancel is ignored there and already counts as
  // gone in the wait.
  auto ids = RunningOnVolume(volumePath);
  for (const auto& [id, label] : ids)
    CancelIngest(id);
  waitFor(ctx, [&](const Activity& a) {
    return std::none_of(ids.begin(), ids.end(),
                        [&](const auto& kv) { return a.running.contains(kv.first); });
  });
}

void Runs::WaitIdle(const core::Ctx& ctx) {
  waitFor(ctx, [](const Activity& a) { return a.running.empty(); });
}

int Runs::RunningCount() {
  std::lock_guard l(mu_);
  return static_cast<int>(activity_.running.size());
}

bool Runs::claimStart(const std::string& key) {
  std::lock_guard l(mu_);
  return activity_.starting.insert(key).second;
}

void Runs::releaseStart(const std::string& key) {
  {
    std::lock_guard l(mu_);
    activity_.starting.erase(key);
  }
  changed();
}

bool Runs::isRunning(int64_t eventID) {
  std::lock_guard l(mu_);
  return std::any_of(activity_.running.begin(), activity_.running.end(),
                     [&](const auto& kv) { return kv.second->eventID == eventID; });
}

bool Runs::writingTo(int64_t locationID) {
  std::lock_guard l(mu_);
  return std::any_of(activity_.running.begin(), activity_.running.end(), [&](const auto& kv) {
    const std::vector<int64_t>& ids = kv.second->locationIDs;
    return std::find(ids.begin(), ids.end(), locationID) != ids.end();
  });
}

void Runs::spawnRun(int64_t ingestID, std::function<void()> fn) {
  std::vector<std::thread> finished;
  std::exception_ptr failed;
  {
    std::lock_guard l(mu_);
    for (int64_t id : finishedRuns_) {
      auto it = runThreads_.find(id);
      if (it == runThreads_.end()) continue;
      // A std::thread must be joined before it is destroyed, so it is moved out before its entry
      // is erased.
      finished.push_back(std::move(it->second));
      runThreads_.erase(it);
    }
    finishedRuns_.clear();
    try {
      if (stopping_) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
      // Made under the lock: the thread's own end, which takes it, cannot
      // come before its entry is there.
      runThreads_[ingestID] = std::thread([this, ingestID, fn = std::move(fn)] {
        // A thread cannot join itself, so on leaving the lambda it only lists its id for a later
        // join.
        struct Finished {
          Runs& r;
          int64_t id;
          ~Finished() {
            std::lock_guard l(r.mu_);
            r.finishedRuns_.push_back(id);
          }
        } finished{*this, ingestID};
        fn();
      });
    } catch (const std::system_error&) {
      // Held back until the finished threads are joined: unwinding past them while joinable would
      // terminate the program.
      failed = std::current_exception();
    }
  }
  for (std::thread& t : finished)
    t.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace quillstow::backup
