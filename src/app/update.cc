#include "app/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "core/log.h"

namespace quillstow::app {

UpdateGate::UpdateGate(Hooks hooks, std::chrono::milliseconds poll)
    : hooks_(std::move(hooks)), poll_(poll) {}

UpdateGate::~UpdateGate() {
  std::thread poller;
  std::vector<std::thread> tellers;
  {
    std::lock_guard l(mu_);
    stop_ = true;
    poller = std::move(poller_);
    tellers = std::move(told_);
    tellers.push_back(std::move(teller_));
  }
  cv_.notify_all();
  if (poller.joinable()) poller.join();
  for (auto& t : tellers)
    if (t.joinable()) t.join();
}

bool UpdateGate::ready() {
  std::unique_lock l(mu_);
  if (pending_ || stop_) return pending_;
  if (!hooks_.busy()) {
    l.unlock();
    hooks_.relaunch();
    return false;
  }
  pending_ = true;
  // The earlier poll has ended (pending_ was false); an earlier message may
  // still wait for the user and is joined at the end.
  if (poller_.joinable()) poller_.join();
  if (teller_.joinable()) told_.push_back(std::move(teller_));
  teller_ = std::thread([this] {
    if (hooks_.postponed) hooks_.postponed();
  });
  poller_ = std::thread([this] { pollLoop(); });
  return true;
}

bool UpdateGate::pending() const {
  std::lock_guard l(mu_);
  return pending_;
}

void UpdateGate::pollLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    if (cv_.wait_for(l, poll_, [&] { return stop_; })) return;
    l.unlock();
    bool busy = hooks_.busy();
    l.lock();
    if (stop_) return;
    if (!busy) break;
  }
  pending_ = false;
  l.unlock();
  hooks_.relaunch();
}

namespace {

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // Started from a file already replaced: its path is where the new one is.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

}  // namespace

const std::string& executablePath() {
  static const std::string path = selfPath();
  return path;
}

ExecutableWatch::ExecutableWatch(std::string path)
    : path_(path.empty() ? executablePath() : std::move(path)) {
  struct stat st;
  if (!path_.empty() && ::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtimeNs_ = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    known_ = true;
  }
}

bool ExecutableWatch::replaced() const {
  struct stat st;
  if (!known_ || ::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Package managers install a new file and rename it over the old one, so
  // the inode changes; an in-place rewrite shows in size or time.
  int64_t mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_ || mtime != mtimeNs_;
}

}  // namespace quillstow::app
