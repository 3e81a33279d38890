/*
 * Tracks, for the whole process, which volumes have stopped answering, and lets callers wait on a
 * call with a deadline. A probe is admitted with its volume's epoch, waits in waitFor, and reports
 * through finish when its thread returns. Giving up on any call raises the epoch and wakes every
 * waiter, so the others on that volume give up too. The volume then refuses probes until its
 * outstanding count is back to 0, and a later answer removes its entry. Where both locks are
 * needed, a call's own mutex is taken before the shared set's.
 */
#include "fsprobe/fsprobe.h"

#include <ctime>
#include <map>

#include "core/threads.h"
#include "platform/platform.h"

namespace quillstow::fsprobe {

const core::ErrorId kDriveNotResponding{"drive not responding"};

namespace {

// Volumes given up on. Never destroyed: a call given up on may return while
// the process exits.
struct Volume {
  int outstanding = 0;                         // calls given up on that have not returned
  std::optional<WallClock::time_point> since;  // given up on, until a probe answers
  uint64_t epoch = 0;                          // raised by every give-up
};
struct HungSet {
  std::mutex mu;
  std::condition_variable cv;             // signalled at every give-up
  std::map<std::string, Volume> volumes;  // guarded by mu
};
HungSet& hungSet() {
  static auto* set = new HungSet();
  return *set;
}

// With the set's lock held.
void giveUp(HungSet& h, const std::string& key) {
  Volume& v = h.volumes[key];
  ++v.outstanding;
  // Later give-ups keep the first time, so the reported moment does not move while more calls are
  // abandoned.
  if (!v.since) v.since = WallClock::now();
  ++v.epoch;
  h.cv.notify_all();
}

}  // namespace

std::mutex& driveReadLock(const std::string& volumeKey) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // guarded by mu
  std::lock_guard l(mu);
  // Entries are never erased and each mutex has its own allocation, so the returned reference
  // stays valid as the map grows.
  auto& m = locks[volumeKey];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// With /Volumes as the volumes folder, /Volumes/CARD/DCIM/a.jpg gives /Volumes/CARD. The folder
// itself, or a path outside it, is its own key.
std::string volumeKey(const std::string& path) {
  std::string clean = platform::cleanPath(path);
  std::string volumes = platform::cleanPath(platform::volumesDir());
  std::string prefix = volumes == "/" ? "/" : volumes + "/";
  if (clean.size() <= prefix.size() || clean.compare(0, prefix.size(), prefix) != 0) return clean;
  size_t end = clean.find('/', prefix.size());
  return end == std::string::npos ? clean : clean.substr(0, end);
}

bool isHung(const std::string& path) {
  HungSet& h = hungSet();
  std::lock_guard l(h.mu);
  auto it = h.volumes.find(volumeKey(path));
  return it != h.volumes.end() && it->second.outstanding > 0;
}

// Can still hold a time when isHung is already false: returning calls lower the count, but only an
// answered probe erases the entry.
std::optional<WallClock::time_point> givenUpSince(const std::string& path) {
  HungSet& h = hungSet();
  std::lock_guard l(h.mu);
  auto it = h.volumes.find(volumeKey(path));
  if (it == h.volumes.end()) return std::nullopt;
  return it->second.since;
}

std::string givenUpReason(const std::string& path) {
  auto since = givenUpSince(path);
  if (!since) return "";
  std::time_t t = WallClock::to_time_t(*since);
  std::tm local{};
  localtime_r(&t, &local);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &local);
  return std::string("not responding since ") + hhmm + ": unplug it and plug it in again";
}

void abandonCall(const std::string& path) {
  HungSet& h = hungSet();
  std::lock_guard l(h.mu);
  giveUp(h, volumeKey(path));
}

void callReturned(const std::string& path) {
  HungSet& h = hungSet();
  std::lock_guard l(h.mu);
  auto it = h.volumes.find(volumeKey(path));
  if (it != h.volumes.end() && it->second.outstanding > 0) --it->second.outstanding;
}

namespace detail {

std::optional<uint64_t> admit(const std::string& key) {
  HungSet& h = hungSet();
  std::lock_guard l(h.mu);
  auto it = h.volumes.find(key);
  // Matches the epoch a new entry starts with; the first give-up makes it 1, which waiters see as
  // a change.
  if (it == h.volumes.end()) return 0;
  if (it->second.outstanding > 0) return std::nullopt;
  return it->second.epoch;
}

void answered(const std::string& key) {
  HungSet& h = hungSet();
  std::lock_guard l(h.mu);
  auto it = h.volumes.find(key);
  // Another call may have been given up on meanwhile; the entry must then stay, or its count would
  // be lost.
  if (it != h.volumes.end() && it->second.outstanding == 0) h.volumes.erase(it);
}

bool CallState::waitFor(Duration timeout, uint64_t epoch) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HungSet& h = hungSet();
  {
    // Woken by the call's end and by every give-up: one of this volume since
    // the call began abandons it too.
    std::unique_lock hl(h.mu);
    for (;;) {
      if (done_.load()) return true;
      auto it = h.volumes.find(key_);
      if (it != h.volumes.end() && it->second.epoch != epoch) break;
      // A time-out that coincides with the call's end loops once more and returns true.
      if (h.cv.wait_until(hl, deadline) == std::cv_status::timeout && !done_.load()) break;
    }
  }
  std::lock_guard l(mu_);
  // Asked again because the call may have finished after the set's lock was released. Holding mu_
  // from here on means finish sees abandoned_ either fully recorded or not at all.
  if (done_.load()) return true;
  abandoned_ = true;
  core::lingerBegin();
  std::lock_guard hl(h.mu);
  giveUp(h, key_);
  return false;
}

void CallState::finish() {
  std::lock_guard l(mu_);
  HungSet& h = hungSet();
  std::lock_guard hl(h.mu);
  // Set under the set's lock, so a waiter cannot check it, miss the notification below and then
  // sleep until its deadline.
  done_.store(true);
  if (abandoned_) {
    auto it = h.volumes.find(key_);
    if (it != h.volumes.end() && it->second.outstanding > 0) --it->second.outstanding;
    core::lingerEnd();
  }
  h.cv.notify_all();
}

}  // namespace detail

}  // namespace quillstow::fsprobe
