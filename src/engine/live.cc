// The live figures of a running backup: its progress record as the page
// sees it, and the speeds, time left and busy shares from its samples.
#include <algorithm>

#include "engine/internal.h"

namespace quillstow::backup {

using core::Json;
using detail::ns;

void to_json(Json& j, const LiveLocation& l) {
  j = Json{{"locationId", l.LocationID},
           {"label", l.Label},
           {"busy", l.Busy},
           {"notResponding", l.NotResponding},
           {"mbps", l.MBps}};
}

void to_json(Json& j, const Progress& p) {
  j = Json{{"ingestId", p.IngestID},
           {"eventId", p.EventID},
           {"cardId", p.CardID},
           {"cardLabel", p.CardLabel},
           {"volumePath", p.VolumePath},
           {"phase", p.Phase},
           {"queue", p.Queue},
           {"filesDone", p.FilesDone},
           {"filesTotal", p.FilesTotal},
           {"bytesDone", p.BytesDone},
           {"bytesFinished", p.BytesFinished},
           {"bytesTotal", p.BytesTotal},
           {"currentFile", p.CurrentFile},
           {"failed", p.Failed},
           {"rateMBps", p.RateMBps},
           {"cardMBps", p.CardMBps},
           {"cardReadMBps", p.CardReadMBps},
           {"etaSeconds", p.EtaSeconds},
           {"limitedBy", p.LimitedBy}};
  j["locations"] = p.Locations.empty() ? Json(nullptr) : Json(p.Locations);
  j["filesAtMinimum"] = p.FilesAtMinimum;
  core::JsonMap verifiedAt = core::JsonMap::object();
  for (const auto& [id, n] : p.VerifiedAt)
    verifiedAt[std::to_string(id)] = n;
  j["verifiedAt"] = verifiedAt;
  core::JsonMap finishedBytesAt = core::JsonMap::object();
  for (const auto& [id, n] : p.FinishedBytesAt)
    finishedBytesAt[std::to_string(id)] = n;
  j["finishedBytesAt"] = finishedBytesAt;
}

void liveProgress(Progress& p, const std::vector<liveSample>& samples,
                  const std::map<int64_t, std::string>& labels) {
  using std::chrono::duration;
  p.EtaSeconds = -1;
  if (samples.size() < 2) return;
  const liveSample& newest = samples.back();
  auto oldestWithin = [&](Clock::duration window) -> const liveSample& {
    for (const liveSample& s : samples) {
      if (newest.at - s.at <= window) return s;
    }
    return newest;
  };
  const liveSample& rateFrom = oldestWithin(std::chrono::seconds(10));
  double t = duration<double>(newest.at - rateFrom.at).count();
  if (t > 0) {
    double progressNew = (newest.read + newest.finished) / 2.0;
    double progressOld = (rateFrom.read + rateFrom.finished) / 2.0;
    p.RateMBps = (progressNew - progressOld) / 1e6 / t;
    p.CardMBps = (newest.read - rateFrom.read) / 1e6 / t;
    double reading = t - duration<double>(newest.wait - rateFrom.wait).count();
    if (reading > 0.01 * t) p.CardReadMBps = (newest.read - rateFrom.read) / 1e6 / reading;
    if (t >= 3 && p.RateMBps > 0) {
      p.EtaSeconds = (p.BytesTotal - progressNew) / 1e6 / p.RateMBps;
    }
  }
  const liveSample& busyFrom = oldestWithin(std::chrono::seconds(5));
  double w = static_cast<double>(ns(newest.at - busyFrom.at));
  if (w <= 0) return;
  double highest = -1;
  std::string highestLabel;
  for (const auto& [loc, value] : newest.drive) {
    auto before = busyFrom.drive.find(loc);
    double share =
        ns(value - (before == busyFrom.drive.end() ? Clock::duration{0} : before->second)) / w;
    if (share > 1) share = 1;
    auto label = labels.find(loc);
    LiveLocation l{loc, label == labels.end() ? "" : label->second, share,
                   newest.notResponding.contains(loc)};
    if (t > 0) {
      auto now = newest.wrote.find(loc);
      auto then = rateFrom.wrote.find(loc);
      int64_t bytes = (now == newest.wrote.end() ? 0 : now->second) -
                      (then == rateFrom.wrote.end() ? 0 : then->second);
      l.MBps = bytes / 1e6 / t;
    }
    if (share > highest) {
      highest = share;
      highestLabel = l.Label;
    }
    p.Locations.push_back(std::move(l));
  }
  std::stable_sort(p.Locations.begin(), p.Locations.end(),
                   [](const LiveLocation& a, const LiveLocation& b) { return a.Label < b.Label; });
  if (newest.read == busyFrom.read && newest.finished == busyFrom.finished) return;
  double waitShare = ns(newest.wait - busyFrom.wait) / w;
  if (waitShare < 0.25) {
    p.LimitedBy = "card";
  } else if (highest >= 0.5) {
    p.LimitedBy = highestLabel;
  }
}

namespace detail {

namespace {

// A run's live figures for the registry's reporter, from its samples of the
// last 11 s.
class runLive : public LiveFigures {
 public:
  explicit runLive(std::shared_ptr<runState> rs) : rs_(std::move(rs)) {}
  void fill(Progress& p) override {
    samples_.push_back(rs_->sample(p));
    while (samples_.size() > 1 &&
           samples_.back().at - samples_.front().at > std::chrono::seconds(11))
      samples_.erase(samples_.begin());
    liveProgress(p, samples_, rs_->labels);
  }

 private:
  std::shared_ptr<runState> rs_;
  std::vector<liveSample> samples_;  // the reporter's thread only
};

}  // namespace

std::shared_ptr<LiveFigures> liveFiguresOf(std::shared_ptr<runState> rs) {
  return std::make_shared<runLive>(std::move(rs));
}

}  // namespace detail

}  // namespace quillstow::backup
