#include "card/detect.h"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace quillstow::card {

void to_json(core::Json& j, const VolumeEvent& e) {
  j = core::Json{{"mounted", e.Mounted}, {"volume", e.Volume}};
}

namespace {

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

}  // namespace

void PollDetector::Run(const core::Ctx& ctx, EventQueue& queue) const {
  // Every volume read, internal ones too, so their facts are read once.
  std::map<std::string, Volume> known;
  auto next = std::chrono::steady_clock::now();
  while (!ctx->done()) {
    std::set<std::string> present;
    for (const std::string& name : listNames(Dir)) {
      std::string path = Dir + "/" + name;
      present.insert(path);
      if (known.contains(path)) continue;
      Volume v;
      try {
        v = Info(path);
      } catch (const std::exception&) {
        continue;  // not remembered: tried again next pass
      }
      known[path] = v;
      if (!v.Internal && !queue.put(*ctx, VolumeEvent{true, v})) return;
    }
    for (auto it = known.begin(); it != known.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      Volume v = it->second;
      it = known.erase(it);
      if (!v.Internal && !queue.put(*ctx, VolumeEvent{false, v})) return;
    }

    // A periodic tick: a slow pass skips the ticks it missed.
    auto now = std::chrono::steady_clock::now();
    next += Interval;
    if (next < now) next = now + Interval;
    if (ctx->waitFor(next - now)) return;
  }
}

}  // namespace quillstow::card
