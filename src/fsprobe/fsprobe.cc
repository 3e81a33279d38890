#include "fsprobe/fsprobe.h"

#include <map>

#include "core/threads.h"
#include "platform/platform.h"

namespace quillstow::fsprobe {

const core::ErrorId kDriveNotResponding{"drive not responding"};

namespace {

// Keys of volumes with calls that timed out and have not returned, with the
// number of such calls: the volume stays refused until the last returns.
// Never destroyed: such a call may return while the process exits.
struct HungSet {
  std::mutex mu;
  std::map<std::string, int> keys;  // guarded by mu
};
HungSet& hungSet() {
  static auto* set = new HungSet();
  return *set;
}

}  // namespace

std::string volumeKey(const std::string& path) {
  std::string clean = platform::cleanPath(path);
  std::string volumes = platform::cleanPath(platform::volumesDir());
  std::string prefix = volumes == "/" ? "/" : volumes + "/";
  if (clean.size() <= prefix.size() || clean.compare(0, prefix.size(), prefix) != 0) return clean;
  size_t end = clean.find('/', prefix.size());
  return end == std::string::npos ? clean : clean.substr(0, end);
}

bool isHung(const std::string& path) {
  return detail::hungKey(volumeKey(path));
}

namespace detail {

bool hungKey(const std::string& key) {
  HungSet& h = hungSet();
  std::lock_guard l(h.mu);
  return h.keys.contains(key);
}

bool CallState::waitFor(Duration timeout) {
  std::unique_lock l(mu_);
  if (cv_.wait_for(l, timeout, [&] { return done_; })) return true;
  abandoned_ = true;
  core::lingerBegin();
  HungSet& h = hungSet();
  std::lock_guard hl(h.mu);
  ++h.keys[key_];
  return false;
}

void CallState::finish() {
  std::lock_guard l(mu_);
  done_ = true;
  if (abandoned_) {
    HungSet& h = hungSet();
    std::lock_guard hl(h.mu);
    if (--h.keys[key_] <= 0) h.keys.erase(key_);
    core::lingerEnd();
  }
  cv_.notify_all();
}

}  // namespace detail

}  // namespace quillstow::fsprobe
