// The run's drives: what each can take now, the drives' read locks, the
// read back of a finished copy, and the watch on drives that stop answering.
#include <sys/stat.h>

#include "core/timefmt.h"
#include "engine/internal.h"
#include "fsprobe/fsprobe.h"

namespace quillstow::backup {

namespace {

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

namespace detail {

void readBack(runState& rs, verifying& f, size_t i, const std::map<int64_t, std::string>& roots,
              const std::function<void(const std::string&)>& hook) {
  const copier::DestResult& r = f.results[i];
  std::lock_guard one(driveReadLock(fsprobe::volumeKey(r.Path)));
  if (hook) hook(r.Path);
  {
    std::lock_guard l(rs.mu);
    rs.opBegin(rs.checking, r.LocationID);
  }
  copier::Watch watch = rs.watch;
  if (auto root = roots.find(r.LocationID); root != roots.end()) watch.Drive = root->second;
  copier::Verified v =
      copier::VerifyProgress(r.Path, f.w->SourceHash(), nullptr, watch, r.FolderSync);
  {
    std::lock_guard l(rs.mu);
    rs.opEnd(rs.checking, r.LocationID);
  }
  f.outcomes[i] = {v.Hash, v.Err, core::Now()};
}

// A drive busy without a pause for longer than a probe may take is asked,
// under the probe's limit, whether it still answers: one that does not is
// given up at once, and every call waiting on it with it, so the other
// drives and the card are not held for the copy's own (much longer) limit.
// A drive that is only slow answers the probe.
driveWatch::driveWatch(std::shared_ptr<runState> rs, std::vector<location::Location> watched,
                       Clock::duration timeout)
    : done_(core::Context::withCancel(core::Context::background())) {
  thread_ = std::thread([rs, watched = std::move(watched), timeout, done = done_] {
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

driveWatch::~driveWatch() {
  done_->cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace detail

}  // namespace quillstow::backup
