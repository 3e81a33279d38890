// Noticing volumes that appear in and disappear from the volumes folder. A
// volume is what is mounted at a path there (or the plain folder standing in
// for one), so a mount over an existing folder arrives, an unmount that
// leaves the folder departs, and another card at the same path is a
// departure and an arrival. The detector reads each new volume's facts once
// and reports every external volume's arrival and departure on a queue;
// deciding what a volume is (card or drive) is the volume watcher's job.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "core/queue.h"
#include "platform/platform.h"

namespace quillstow::card {

using Volume = platform::Volume;

struct VolumeEvent {
  bool Mounted = false;     // false: the volume went away
  platform::Volume Volume;  // for a departure, the facts read when it appeared
  // What was at the path when the facts were read (not part of the JSON);
  // a reader that finds something else there knows the event is stale.
  std::optional<platform::VolumeId> Id;
  // Found by the detector's first look: there before the program started
  // watching, so not an arrival the user made (not part of the JSON).
  bool AtStart = false;
};
void to_json(core::Json& j, const VolumeEvent& e);

using EventQueue = core::BoundedQueue<VolumeEvent>;
// The queue the application gives the detector.
inline constexpr size_t kEventQueueSize = 16;

// Reads a volume's facts; throws when they cannot be read.
using InfoFunc = std::function<Volume(const std::string& path)>;

struct PollDetector {
  std::string Dir;
  std::chrono::milliseconds Interval{1000};
  InfoFunc Info;
  // False: only mounts in Dir are volumes, not the plain folders there.
  bool PlainFolders = true;

  // Looks at Dir every Interval and at once whenever the mount table
  // changes, until ctx ends, putting events on queue; waits (never drops)
  // when the queue is full. Runs on the caller's thread.
  void Run(const core::Ctx& ctx, EventQueue& queue) const;
};

}  // namespace quillstow::card
