// The live figures of a running backup: its progress record as the page
// sees it, and the speeds, time left and busy shares from its samples.
#include <algorithm>
#include <cmath>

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
           {"counting", p.Counting},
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

namespace {

// Progress bytes: the mean of read and finished bytes, the measure of the
// progress bar, so the rate and the time left agree with it.
double progressOf(const liveSample& s) {
  return (s.read + s.finished) / 2.0;
}

double secondsBetween(const liveSample& from, const liveSample& to) {
  return std::chrono::duration<double>(to.at - from.at).count();
}

// Whether two rates are the same pace: within a quarter of the larger.
bool samePace(double a, double b) {
  return std::abs(a - b) <= 0.25 * std::max(std::abs(a), std::abs(b));
}

// Where the rate window begins: the last 10 s, less whatever came before the
// pace last changed. The last 3 s give the pace now; an older stretch of the
// window whose own rate is not that pace lies before a change and is left
// out, so a slowdown shows in the time left within a few seconds instead of
// being averaged with the old pace for 10 s. A steady pace keeps the whole
// window, and with it the smoother figure.
size_t rateStart(const std::vector<liveSample>& samples) {
  const liveSample& newest = samples.back();
  size_t oldest = 0;
  while (oldest + 1 < samples.size() && newest.at - samples[oldest].at > std::chrono::seconds(10))
    ++oldest;
  // The youngest sample at least 3 s old; without one the window is short
  // anyway and gives no time left.
  size_t recent = samples.size();
  for (size_t i = samples.size(); i-- > oldest;) {
    if (newest.at - samples[i].at >= std::chrono::seconds(3)) {
      recent = i;
      break;
    }
  }
  if (recent == samples.size() || recent == oldest) return oldest;
  const double now =
      (progressOf(newest) - progressOf(samples[recent])) / secondsBetween(samples[recent], newest);
  for (size_t i = oldest; i < recent; ++i) {
    double t = secondsBetween(samples[i], samples[recent]);
    if (t <= 0) continue;
    double before = (progressOf(samples[recent]) - progressOf(samples[i])) / t;
    if (samePace(before, now)) return i;
  }
  return recent;
}

}  // namespace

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
  const liveSample& rateFrom = samples[rateStart(samples)];
  double t = secondsBetween(rateFrom, newest);
  if (t > 0) {
    double progressNew = progressOf(newest);
    p.RateMBps = (progressNew - progressOf(rateFrom)) / 1e6 / t;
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
    p.Locations.push_back(std::move(l));
  }
  std::stable_sort(p.Locations.begin(), p.Locations.end(),
                   [](const LiveLocation& a, const LiveLocation& b) { return a.Label < b.Label; });
  // The drive that waited least for data: the one most likely to hold the
  // card back. One given up on holds nothing back (the run goes on without
  // it), however long its last call has been running. Drives about as idle
  // as it give the first by label, so the name does not flit between drives
  // that are equally busy.
  double leastIdle = 2;
  for (const LiveLocation& l : p.Locations) {
    if (!l.NotResponding) leastIdle = std::min(leastIdle, 1 - l.Busy);
  }
  std::string leastIdleLabel;
  for (const LiveLocation& l : p.Locations) {
    if (!l.NotResponding && 1 - l.Busy <= leastIdle + 0.02) {
      leastIdleLabel = l.Label;
      break;
    }
  }
  if (newest.read == busyFrom.read && newest.finished == busyFrom.finished) return;
  // Each side of the hand-over waits for the other when the other is the
  // slower: the reader held back by the drives (their queues full, or every
  // finisher busy) means a drive sets the pace; a drive with nothing of the
  // run to write, flush or read back is waiting for data, and then the card
  // does. The side that waited clearly less is the one holding the run back
  // (about even: the card, which then reads most of the time); when both
  // waited half the time or more, neither did (the run's own work did).
  double readerWaited = ns(newest.wait - busyFrom.wait) / w;
  if (readerWaited > 1) readerWaited = 1;
  if (leastIdle + 0.05 < readerWaited && leastIdle < 0.5) {
    p.LimitedBy = leastIdleLabel;
  } else if (readerWaited < 0.5) {
    p.LimitedBy = "card";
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
