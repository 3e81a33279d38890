// Rate, time left and reporting of a final check's progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/page_events.h"
#include "upkeep/upkeep.h"

namespace quillstow::backup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::Json;

// A fixed start for the tests that pass their own times to the code, so seconds of progress are
// checked without waiting for them.
const Clock::time_point t0 = Clock::time_point{} + 1h;
constexpr int64_t MB = 1'000'000;

// Samples are offsets from t0 with the total bytes read by then; rate is in MB/s and eta in
// seconds, where -1 means not known.
struct EstimateCase {
  const char* name;
  std::vector<std::pair<std::chrono::milliseconds, int64_t>> samples;
  int64_t total;
  double rate;
  double eta;
};

TEST(CheckEstimate, Cases) {
  // In the "oldest within 10 s" case the last sample is at 15 s, so the base is the one at 5 s: 20
  // MB in 10 s gives 2 MB/s, and the 20 MB left take 10 s. The stalled case shows that a sample
  // exactly 10 s old still counts, as a base at 0 s would give a rate above zero.
  const EstimateCase cases[] = {
      {"no samples", {}, 10 * MB, 0, -1},
      {"one sample", {{0ms, 0}}, 10 * MB, 0, -1},
      {"no time between samples", {{0ms, 0}, {0ms, 5 * MB}}, 10 * MB, 0, -1},
      {"under 3 s a rate but no time", {{0ms, 0}, {2000ms, 4 * MB}}, 20 * MB, 2, -1},
      {"from 3 s a time", {{0ms, 0}, {4000ms, 8 * MB}}, 20 * MB, 2, 6},
      {"base is the oldest within 10 s",
       {{0ms, 0}, {4000ms, 2 * MB}, {5000ms, 10 * MB}, {15000ms, 30 * MB}},
       50 * MB,
       2,
       10},
      {"nothing read for 10 s", {{0ms, 0}, {1000ms, 5 * MB}, {11000ms, 5 * MB}}, 10 * MB, 0, -1},
      {"more read than recorded", {{0ms, 0}, {4000ms, 8 * MB}}, 5 * MB, 2, 0},
  };
  for (const auto& c : cases) {
    std::vector<byteSample> samples;
    for (const auto& [at, bytes] : c.samples)
      samples.push_back({t0 + at, bytes});
    auto [rate, eta] = checkEstimate(samples, c.total);
    EXPECT_DOUBLE_EQ(rate, c.rate) << c.name;
    EXPECT_DOUBLE_EQ(eta, c.eta) << c.name;
  }
}

TEST(CheckTracker, TimeLeftOnlyAfterThreeSeconds) {
  checkTracker t(1, 4, 40 * MB);
  CheckProgress p = t.snapshot(t0);
  EXPECT_EQ(p.EtaSeconds, -1);
  EXPECT_EQ(p.RateMBps, 0);
  // Five reads of 2 MB, half a second apart, end at 2.5 s, just short of the 3 s a time left
  // needs.
  for (int i = 1; i <= 5; ++i) {
    t.read(2 * MB);
    p = t.snapshot(t0 + i * 500ms);
    EXPECT_GT(p.RateMBps, 0) << i;
    EXPECT_EQ(p.EtaSeconds, -1) << i;
  }
  t.read(2 * MB);
  p = t.snapshot(t0 + 3s);
  EXPECT_DOUBLE_EQ(p.RateMBps, 4);
  EXPECT_DOUBLE_EQ(p.EtaSeconds, 7);  // (40 - 12) MB at 4 MB/s
}

TEST(CheckTracker, RateFallsToZeroWhenNothingIsRead) {
  checkTracker t(1, 1, 100 * MB);
  // Taken for its side effect: it gives the later snapshots a sample from before the read to
  // measure against.
  t.snapshot(t0);
  t.read(10 * MB);
  CheckProgress p = t.snapshot(t0 + 1s);
  EXPECT_GT(p.RateMBps, 0);
  // A stalled drive: ticks go on, bytes do not.
  for (auto at = t0 + 1500ms; at <= t0 + 12s; at += 500ms)
    p = t.snapshot(at);
  // At 12 s the window reaches back to 2 s, after the only read, so its samples all hold 10 MB.
  EXPECT_EQ(p.RateMBps, 0);
  EXPECT_EQ(p.EtaSeconds, -1);
  EXPECT_EQ(p.BytesDone, 10 * MB);
}

TEST(CheckTracker, CopiesAccountTheirWholeSize) {
  checkTracker t(3, 3, 12 * MB);
  t.file("Red");
  t.read(1 * MB);
  // The second argument is what read() has already counted, so only the missing 4 MB are added and
  // the copy stands at its full 5 MB.
  t.copyDone(5 * MB, 1 * MB);  // failed after the first megabyte
  CheckProgress p = t.snapshot(t0);
  EXPECT_EQ(p.BytesDone, 5 * MB);
  EXPECT_EQ(p.CopiesDone, 1);
  EXPECT_EQ(p.Location, "Red");

  // A file that grew on the drive: more read than recorded, nothing taken off.
  t.file("Blue");
  t.read(8 * MB);
  // Here 8 MB were read of a recorded 7, so the total becomes 5 + 8 = 13 MB, past the 12 MB
  // expected, and the time left stops at 0 instead of going negative.
  t.copyDone(7 * MB, 8 * MB);
  p = t.snapshot(t0 + 4s);
  EXPECT_EQ(p.BytesDone, 13 * MB);
  EXPECT_GT(p.BytesDone, p.BytesTotal);
  EXPECT_EQ(p.EtaSeconds, 0);
  EXPECT_EQ(p.CopiesDone, 2);
  EXPECT_EQ(p.EventID, 3);
  EXPECT_EQ(p.CopiesTotal, 3);
}

// Collects the events a reporter sends, from its thread and the caller's.
class Sink {
 public:
  // Name and payload are stored under one lock, so the two lists stay in step.
  void operator()(const std::string& name, const Json& payload) {
    std::lock_guard l(mu_);
    names_.push_back(name);
    events_.push_back(payload);
    cv_.notify_all();
  }
  // Returns a copy, so a test can look through it without holding the lock.
  std::vector<Json> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> names() {
    std::lock_guard l(mu_);
    return names_;
  }
  // Gives up with false after 10 s, so a silent reporter fails the test instead of hanging it.
  // Events that came before the call count too.
  bool waitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<Json> events_;
};

TEST(ReportCheck, NothingToReadGivesTwoEvents) {
  checkTracker t(7, 0, 0);
  Sink sink;
  // Passed by reference because the mutex makes Sink uncopyable, and the test reads the events
  // from this very object.
  app::PageEvents page(std::ref(sink));
  // With an hour between ticks, the two events can only be the one sent at the start and the one
  // sent by stop().
  auto stop = reportCheck(
      t, [&](const CheckProgress& p) { page.checkProgress(p); }, 1h);
  ASSERT_TRUE(sink.waitFor(1));
  stop();
  stop();  // a second stop sends nothing more
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(sink.names(), testing::Each("close:progress"));
  EXPECT_EQ(events[0].dump(),
            R"({"eventId":7,"copiesDone":0,"copiesTotal":0,"bytesDone":0,"bytesTotal":0,)"
            R"("rateMBps":0.0,"etaSeconds":-1.0,"location":"","done":false})");
  EXPECT_EQ(events[1]["done"], true);
  EXPECT_EQ(events[1]["etaSeconds"], 0.0);
  EXPECT_EQ(events[1]["eventId"], 7);
}

TEST(ReportCheck, DoneIsLastUnderAShortInterval) {
  checkTracker t(2, 50, 50 * MB);
  Sink sink;
  app::PageEvents page(std::ref(sink));
  auto stop = reportCheck(
      t, [&](const CheckProgress& p) { page.checkProgress(p); }, 1ms);
  // Each round reads half a megabyte and copyDone adds the other half, so 50 rounds come to
  // exactly 50 MB.
  for (int i = 0; i < 50; ++i) {
    t.file(i % 2 ? "Blue" : "Red");
    t.read(MB / 2);
    t.copyDone(MB, MB / 2);
    // Holds the work half-way until five events are in, so with the final one from stop() there
    // are at least six.
    if (i == 25) {
      ASSERT_TRUE(sink.waitFor(5)) << "the reporter ticks";
    }
  }
  stop();
  auto events = sink.events();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.back()["done"], true);
  EXPECT_EQ(events.back()["copiesDone"], 50);
  EXPECT_EQ(events.back()["bytesDone"], 50 * MB);
  int64_t lastBytes = 0;
  // Leaves out the last event, the only one that may say done; bytes may stand still between ticks
  // but not go back.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["done"], false) << i;
    EXPECT_GE(events[i]["bytesDone"].get<int64_t>(), lastBytes) << i;
    lastBytes = events[i]["bytesDone"].get<int64_t>();
  }
}

}  // namespace
}  // namespace quillstow::backup
