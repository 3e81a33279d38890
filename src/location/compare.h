// Comparing what the catalogue says is on a drive with what the drive holds:
// missing and resized copies, and unknown files in event folders. Reads no
// file content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"

namespace quillstow::location {

// A copy that should be on the drive.
struct Expected {
  int64_t FileID = 0;
  int64_t EventID = 0;
  std::string DestPath;
  int64_t Size = 0;
};

// An event folder to search for unknown files.
struct EventFolder {
  int64_t EventID = 0;
  std::string Path;
};

struct Diff {
  int64_t FileID = 0;  // 0 when none
  int64_t EventID = 0;
  std::string Path;
  std::string Kind;    // "missing", "size_mismatch" or "unexpected"
  std::string Detail;  // "expected N bytes, found M" for a size mismatch
  bool operator==(const Diff&) const = default;
};

// The differences in the order found: missing and resized copies first (in
// the order of expected), then unknown files folder by folder, in lexical
// order. known are further catalogue paths that are not unknown files.
// Throws the context's error when it ends, and a walk error other than a
// missing folder. When temporaries is given, it receives the paths of the
// files in the event folders whose names end in ".part" and that are no
// catalogue path: temporary copies left behind (never differences).
std::vector<Diff> Compare(const core::Ctx& ctx, const std::vector<Expected>& expected,
                          const std::vector<EventFolder>& folders,
                          const std::vector<std::string>& known,
                          std::vector<std::string>* temporaries = nullptr);

}  // namespace quillstow::location
