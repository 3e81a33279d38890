#include "card/detect.h"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <vector>

namespace quillstow::card {

void to_json(core::Json& j, const VolumeEvent& e) {
  j = core::Json{{"mounted", e.Mounted}, {"volume", e.Volume}};
}

namespace {

using Clock = std::chrono::steady_clock;

// Entry names of a folder in name order; an unreadable folder has none.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return names;
  while (struct dirent* e = readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Known {
  platform::VolumeId id;
  Volume volume;
};

}  // namespace

void PollDetector::Run(const core::Ctx& ctx, EventQueue& queue) const {
  platform::MountWatch watch;
  std::stop_callback wakeOnCancel(ctx->token(), [&watch] { watch.wake(); });

  // Every volume read, internal ones too, so their facts are read once.
  std::map<std::string, Known> known;
  // Entries whose facts could not be read, with the identity they had:
  // tried again at every tick, and at once when that identity changes.
  std::map<std::string, platform::VolumeId> failed;

  bool first = true;  // the first pass, which finds what was there before
  auto hand = [&](bool mounted, const Known& k) {
    return k.volume.Internal || queue.put(*ctx, VolumeEvent{mounted, k.volume, k.id, first});
  };

  // One look at the folder; false when ctx ended while handing over.
  auto pass = [&](bool tick) {
    const auto table = platform::mounts();
    std::set<std::string> present;
    for (const std::string& name : listNames(Dir)) {
      std::string path = Dir + "/" + name;
      platform::VolumeId id;
      try {
        id = platform::volumeId(path, table);
      } catch (const std::exception&) {
        continue;  // gone since the listing
      }
      if (!id.Mount && !PlainFolders) continue;  // as if absent: a departure
      present.insert(path);
      if (auto it = known.find(path); it != known.end()) {
        if (it->second.id == id) continue;
        // Something else is there now: the old volume went first.
        Known gone = std::move(it->second);
        known.erase(it);
        if (!hand(false, gone)) return false;
      }
      if (auto f = failed.find(path); !tick && f != failed.end() && f->second == id) continue;
      Volume v;
      try {
        v = Info(path);
      } catch (const std::exception&) {
        failed[path] = id;
        continue;
      }
      // The facts are those of this identity only if nothing was mounted or
      // unmounted there while they were read; otherwise that change wakes
      // another pass, which reads them again.
      try {
        if (platform::volumeId(path, platform::mounts()) != id) continue;
      } catch (const std::exception&) {
        continue;
      }
      failed.erase(path);
      Known& k = known[path] = Known{id, std::move(v)};
      if (!hand(true, k)) return false;
    }
    std::erase_if(failed, [&](const auto& f) { return !present.contains(f.first); });
    for (auto it = known.begin(); it != known.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      Known gone = std::move(it->second);
      it = known.erase(it);
      if (!hand(false, gone)) return false;
    }
    return true;
  };

  auto next = Clock::now();
  bool tick = true;
  while (!ctx->done()) {
    if (!pass(tick)) return;
    first = false;
    if (tick) {
      // A periodic tick: a slow pass skips the ticks it missed.
      auto now = Clock::now();
      next += Interval;
      if (next < now) next = now + Interval;
    }
    // Until the next tick, or sooner when the mount table changes.
    tick = true;
    for (;;) {
      if (ctx->done()) return;
      auto now = Clock::now();
      if (now >= next) break;
      auto until = next;
      if (auto deadline = ctx->deadline(); deadline && *deadline < until) until = *deadline;
      if (watch.wait(std::chrono::ceil<std::chrono::milliseconds>(until - now))) {
        tick = false;
        break;
      }
    }
  }
}

}  // namespace quillstow::card
