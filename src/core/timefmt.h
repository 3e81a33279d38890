// Time and duration texts stored in the catalogue and shown to the user.
#pragma once

#include <chrono>
#include <string>

namespace quillstow::core {

// UTC in RFC 3339 form with up to nine fraction digits, trailing zeros
// removed, no point when the fraction is zero, ending in "Z".
std::string formatTime(std::chrono::system_clock::time_point t);
// The current time in that form; the time text of every catalogue row.
std::string Now();

// A duration rounded to the nearest millisecond: "0s", "850ms", "45.1s",
// "2m3.25s", "1h0m5s".
std::string durationText(std::chrono::nanoseconds d);
// The time elapsed since start, as durationText.
std::string since(std::chrono::steady_clock::time_point start);

}  // namespace quillstow::core
