// The application log: one file plus standard error, lines prefixed with the
// local date and time ("2026/12/20 14:03:07 "). Rotated only at start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "core/version.h"

namespace quillstow::app {

inline constexpr const char* kVersion = core::kVersion;
inline constexpr int kBuild = 12;
inline constexpr const char* kArch = "amd64";
// A log larger than this is moved to ".1" at start.
inline constexpr long long kLogRotateBytes = 5'242'880;

// $XDG_STATE_HOME (or ~/.local/state)/Quillstow/quillstow.log; without a home
// folder, quillstow.log in $TMPDIR, or in /tmp when that is empty.
std::string logPath();

// Sets up the process-wide log once at start: creates the folder, rotates an
// oversized file, opens it for appending and writes the start-up line. Any
// failure leaves logging on standard error only; never throws.
void setupLog();

// The audit anchors of a log file's anchor lines (a time stamp and exactly
// the anchor text, nothing else on the line); nothing when the file cannot
// be opened.
std::optional<std::vector<audit::Anchor>> readLogAnchors(const std::string& path);

// The system's name for the start-up line (PRETTY_NAME of os-release).
std::string osName();

}  // namespace quillstow::app
