// Running totals, rate and time left of a final check, reported twice a
// second.
#include <condition_variable>
#include <thread>

#include "core/error.h"
#include "upkeep/upkeep.h"

namespace quillstow::backup {

using core::Json;
using Clock = std::chrono::steady_clock;

void to_json(Json& j, const CheckProgress& p) {
  j = Json{
      {"eventId", p.EventID},       {"copiesDone", p.CopiesDone}, {"copiesTotal", p.CopiesTotal},
      {"bytesDone", p.BytesDone},   {"bytesTotal", p.BytesTotal}, {"rateMBps", p.RateMBps},
      {"etaSeconds", p.EtaSeconds}, {"location", p.Location},     {"done", p.Done}};
}

std::pair<double, double> checkEstimate(const std::vector<byteSample>& samples, int64_t total) {
  if (samples.size() < 2) return {0, -1};
  const byteSample& newest = samples.back();
  const byteSample* base = &newest;
  for (const byteSample& s : samples) {
    if (newest.at - s.at <= std::chrono::seconds(10)) {
      base = &s;
      break;
    }
  }
  double span = std::chrono::duration<double>(newest.at - base->at).count();
  if (span <= 0) return {0, -1};
  double rate = static_cast<double>(newest.bytes - base->bytes) / 1e6 / span;
  double eta = -1;
  // A rate over less than 3 s swings too much to promise a time.
  if (span >= 3 && rate > 0) {
    eta = static_cast<double>(total - newest.bytes) / 1e6 / rate;
    if (eta < 0) eta = 0;
  }
  return {rate, eta};
}

checkTracker::checkTracker(int64_t eventID, int copiesTotal, int64_t bytesTotal) {
  p_.EventID = eventID;
  p_.CopiesTotal = copiesTotal;
  p_.BytesTotal = bytesTotal;
  p_.EtaSeconds = -1;
}

void checkTracker::file(const std::string& label) {
  std::lock_guard l(mu_);
  p_.Location = label;
}

void checkTracker::read(int64_t n) {
  std::lock_guard l(mu_);
  p_.BytesDone += n;
}

void checkTracker::copyDone(int64_t size, int64_t read) {
  std::lock_guard l(mu_);
  ++p_.CopiesDone;
  if (size > read) p_.BytesDone += size - read;
}

CheckProgress checkTracker::snapshot(Clock::time_point now) {
  std::lock_guard l(mu_);
  samples_.push_back({now, p_.BytesDone});
  while (samples_.size() > 1 && now - samples_.front().at > std::chrono::seconds(11)) {
    samples_.erase(samples_.begin());
  }
  CheckProgress out = p_;
  auto [rate, eta] = checkEstimate(samples_, p_.BytesTotal);
  out.RateMBps = rate;
  out.EtaSeconds = eta;
  return out;
}

namespace {

using Report = std::function<void(const CheckProgress&)>;

void emit(const Report& report, const CheckProgress& p) {
  if (!report) return;
  try {
    report(p);
  } catch (const std::exception&) {
    // A page that cannot be told must not end the check.
  }
}

// The reporter thread and how to stop it. Owned by the stop operation; a
// reporter dropped without being stopped is still ended and joined.
struct reporter {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
  bool stopped = false;
  std::thread thread;

  void halt() {
    {
      std::lock_guard l(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
  ~reporter() { halt(); }
};

}  // namespace

std::function<void()> reportCheck(checkTracker& t, Report report,
                                  std::chrono::milliseconds interval) {
  auto r = std::make_shared<reporter>();
  r->thread = std::thread([&t, report, interval, rp = r.get()] {
    emit(report, t.snapshot(Clock::now()));
    auto next = Clock::now();
    for (;;) {
      next += interval;
      {
        std::unique_lock l(rp->mu);
        if (rp->cv.wait_until(l, next, [rp] { return rp->stop; })) return;
      }
      auto now = Clock::now();
      // A late tick is not made up for: the next one counts from now.
      if (next < now - interval) next = now;
      emit(report, t.snapshot(now));
    }
  });
  return [r, &t, report] {
    if (r->stopped) return;
    r->stopped = true;
    r->halt();
    // Emitted after the reporter ended, so no tick can follow it.
    CheckProgress last = t.snapshot(Clock::now());
    last.Done = true;
    last.EtaSeconds = 0;
    emit(report, last);
  };
}

}  // namespace quillstow::backup
