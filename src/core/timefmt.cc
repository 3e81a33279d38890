/*
 * Turns clock values into text, using integer arithmetic throughout. Time points are split into
 * whole seconds and nanoseconds, durations into hours, minutes, seconds and milliseconds; both
 * pass the remainder to fractionDigits, which pads it before trimming.
 */
#include "core/timefmt.h"

#include <time.h>

#include <fmt/format.h>

namespace quillstow::core {

namespace {

// Digits of a fraction with trailing zeros removed; empty for zero.
std::string fractionDigits(long long value, int width) {
  // The padding keeps leading zeros: 50 with width 3 becomes "050", then "05".
  if (value == 0) return "";
  std::string s = fmt::format("{:0{}d}", value, width);
  while (!s.empty() && s.back() == '0')
    s.pop_back();
  return s;
}

}  // namespace

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. One
  // nanosecond before the epoch becomes second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string f = fractionDigits(frac, 9);
  if (!f.empty()) out += "." + f;
  out += "Z";
  return out;
}

std::string Now() {
  return formatTime(std::chrono::system_clock::now());
}

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  long long ns = d.count();
  bool negative = ns < 0;
  // Negating in unsigned arithmetic also holds for the smallest value, whose magnitude does not
  // fit in a signed long long.
  unsigned long long mag = negative ? 0ULL - static_cast<unsigned long long>(ns) : ns;
  // Round half away from zero to whole milliseconds.
  unsigned long long ms = (mag + 500'000) / 1'000'000;
  // Tested after rounding, so a tiny negative duration gets no sign.
  if (ms == 0) return "0s";
  std::string sign = negative ? "-" : "";
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  unsigned long long h = ms / 3'600'000;
  unsigned long long m = (ms / 60'000) % 60;
  unsigned long long s = (ms / 1000) % 60;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  // Zero minutes are kept after hours: 3605000 ms gives "1h0m5s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}", s);
  std::string f = fractionDigits(static_cast<long long>(ms % 1000), 3);
  if (!f.empty()) out += "." + f;
  out += "s";
  return out;
}

std::string since(std::chrono::steady_clock::time_point start) {
  return durationText(std::chrono::steady_clock::now() - start);
}

}  // namespace quillstow::core
