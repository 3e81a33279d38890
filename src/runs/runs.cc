// The registry of running backups.
#include "service/service.h"

#include <algorithm>

#include "core/error.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

void Service::setProgress(int64_t ingestID, const std::function<void(Progress&)>& update) {
  std::lock_guard l(mu_);
  auto it = running_.find(ingestID);
  if (it != running_.end()) update(it->second->progress);
}

// ---- control ----

void Service::CancelIngest(int64_t ingestID) {
  std::lock_guard l(mu_);
  auto it = running_.find(ingestID);
  if (it != running_.end() && it->second->cancel) it->second->cancel();
}

std::map<int64_t, std::string> Service::RunningOnVolume(const std::string& volumePath) {
  std::map<int64_t, std::string> out;
  std::lock_guard l(mu_);
  for (const auto& [id, ri] : running_) {
    if (ri->volumePath == volumePath) out[id] = ri->progress.CardLabel;
  }
  return out;
}

void Service::StopVolume(const core::Ctx& ctx, const std::string& volumePath) {
  auto ids = RunningOnVolume(volumePath);
  for (const auto& [id, label] : ids)
    CancelIngest(id);
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (std::none_of(ids.begin(), ids.end(),
                       [&](const auto& kv) { return running_.contains(kv.first); })) {
        return;
      }
    }
    if (ctx->waitFor(std::chrono::milliseconds(50))) ctx->check();
  }
}

void Service::WaitIdle(const core::Ctx& ctx) {
  for (;;) {
    if (RunningCount() == 0) return;
    if (ctx->waitFor(std::chrono::milliseconds(20))) ctx->check();
  }
}

int Service::RunningCount() {
  std::lock_guard l(mu_);
  return static_cast<int>(running_.size());
}

bool Service::claimStart(const std::string& key) {
  std::lock_guard l(mu_);
  return starting_.insert(key).second;
}

void Service::releaseStart(const std::string& key) {
  std::lock_guard l(mu_);
  starting_.erase(key);
}

bool Service::isRunning(int64_t eventID) {
  std::lock_guard l(mu_);
  for (const auto& [id, ri] : running_) {
    if (ri->eventID == eventID) return true;
  }
  return false;
}

bool Service::writingTo(int64_t locationID) {
  std::lock_guard l(mu_);
  for (const auto& [id, ri] : running_) {
    if (std::find(ri->locationIDs.begin(), ri->locationIDs.end(), locationID) !=
        ri->locationIDs.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace quillstow::backup
