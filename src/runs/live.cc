// The live loop: one progress line per running backup, twice a second and
// at once when something changes.
#include <algorithm>
#include <map>
#include <set>

#include "runs/runs.h"

namespace quillstow::backup {

void Runs::startLive() {
  std::thread old;
  bool started = false;
  {
    std::lock_guard l(mu_);
    if (!liveOn_ && !stopping_) {
      liveOn_ = true;
      started = true;
      // A loop that ended itself has nothing left to do but return.
      old = std::move(liveThread_);
      liveThread_ = std::thread([this] { liveLoop(); });
    }
  }
  if (old.joinable()) old.join();
  if (!started) kickLive();
}

void Runs::kickLive() {
  liveKick_.tryPut(core::Token{});
}

void Runs::liveLoop() {
  struct entry {
    int64_t id;
    Progress p;
    std::shared_ptr<LiveFigures> live;
    Clock::time_point queuedAt;
  };
  auto background = core::Context::background();
  auto next = Clock::now();
  for (bool first = true;; first = false) {
    if (!first) {
      // A tick or a kick, whichever comes first; kicks coalesce.
      next += opts_.liveEvery;
      auto now = Clock::now();
      if (next < now) next = now;
      auto until = core::Context::withDeadline(background, next);
      if (liveKick_.take(*until)) next = Clock::now();
    }
    std::vector<entry> entries;
    {
      std::lock_guard l(mu_);
      if (activity_.running.empty()) {
        liveOn_ = false;
        break;
      }
      for (const auto& [id, ri] : activity_.running)
        entries.push_back({id, ri->progress, ri->live, ri->queuedAt});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const entry& a, const entry& b) { return a.queuedAt < b.queuedAt; });
    int waitingPosition = 0;
    std::vector<Progress> out;
    for (entry& e : entries) {
      if (e.live) {
        e.live->fill(e.p);
      } else {
        if (e.p.Phase == "waiting") e.p.Queue = ++waitingPosition;
        e.p.EtaSeconds = -1;
      }
      out.push_back(e.p);
    }
    observer_.backupsProgress(out);
  }
  // The last picture: nothing runs.
  observer_.backupsProgress({});
}

}  // namespace quillstow::backup
