// Time texts of the catalogue and duration texts.
#include "core/timefmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillstow::core {
namespace {

using namespace std::chrono;

TEST(TimeText, FormatsUtcWithTrimmedFraction) {
  auto base = sys_days{year{2026} / 12 / 20} + 14h + 3min + 7s;
  struct Case {
    nanoseconds frac;
    const char* want;
  };
  // Trailing zeros are trimmed: 120us is 000120000 in nine digits and prints as .00012, and a zero
  // fraction loses its point too.
  const Case cases[] = {
      {0ns, "2026-12-20T14:03:07Z"},           {500ms, "2026-12-20T14:03:07.5Z"},
      {120us, "2026-12-20T14:03:07.00012Z"},   {123456789ns, "2026-12-20T14:03:07.123456789Z"},
      {1ns, "2026-12-20T14:03:07.000000001Z"},
  };
  for (const Case& c : cases) {
    // The sum counts nanoseconds; the cast brings it to the clock's own tick, which may be coarser
    // and would otherwise not convert.
    EXPECT_EQ(formatTime(system_clock::time_point(
                  duration_cast<system_clock::duration>(base.time_since_epoch() + c.frac))),
              c.want);
  }
  EXPECT_THAT(Now(),
              testing::MatchesRegex(
                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]*[1-9])?Z"));
}

TEST(DurationText, RoundsToMilliseconds) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Halves round up before the units are chosen: 999499us stays 999ms, but 999500us becomes 1000ms
  // and prints as 1s.
  const Case cases[] = {
      {0ns, "0s"},
      {400us, "0s"},
      {500us, "1ms"},
      {850ms, "850ms"},
      {999499us, "999ms"},
      {999500us, "1s"},
      {45100ms, "45.1s"},
      {2min + 3250ms, "2m3.25s"},
      {1h, "1h0m0s"},
      {1h + 5s, "1h0m5s"},
      {26h + 1min + 1001ms, "26h1m1.001s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
  // The clock moves on between the two readings, so up to 999 ms beyond 1m30s is accepted.
  EXPECT_THAT(since(steady_clock::now() - 90s), testing::MatchesRegex("1m30([.][0-9]{1,3})?s"));
}

}  // namespace
}  // namespace quillstow::core
