#include "fsprobe/fsprobe.h"

#include <map>

#include "platform/platform.h"

namespace quillstow::fsprobe {

const core::ErrorId kDriveNotResponding{"drive not responding"};

namespace {

// Keys of volumes with calls that timed out and have not returned, with the
// number of such calls: the volume stays refused until the last returns.
std::mutex hungMu;
std::map<std::string, int> hung;  // guarded by hungMu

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
  std::lock_guard l(hungMu);
  return hung.contains(key);
}

bool CallState::waitFor(Duration timeout) {
  std::unique_lock l(mu_);
  if (cv_.wait_for(l, timeout, [&] { return done_; })) return true;
  abandoned_ = true;
  std::lock_guard h(hungMu);
  ++hung[key_];
  return false;
}

void CallState::finish() {
  std::lock_guard l(mu_);
  done_ = true;
  if (abandoned_) {
    std::lock_guard h(hungMu);
    if (--hung[key_] <= 0) hung.erase(key_);
  }
  cv_.notify_all();
}

}  // namespace detail

}  // namespace quillstow::fsprobe
