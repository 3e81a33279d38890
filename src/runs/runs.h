// The registry of running backups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace quillstow::backup {

class runState;

// Sends one named event with one payload to the page.
using Notifier = std::function<void(const std::string& name, const core::Json& payload)>;

struct LiveLocation {
  int64_t LocationID = 0;
  std::string Label;
  double Busy = 0;             // share of the last 5 s the Location was busy, 0..1
  bool NotResponding = false;  // dropped from the run: its drive stopped answering
  double MBps = 0;             // written to it, 10^6 bytes per second, over the rate window
};
void to_json(core::Json& j, const LiveLocation& l);

// One running backup as the page sees it.
struct Progress {
  int64_t IngestID = 0;
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string CardLabel;
  std::string Phase;  // "starting", "waiting" or "copying"
  int Queue = 0;      // position among the waiting, 1 = first; 0 otherwise
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;      // read from the card
  int64_t BytesFinished = 0;  // sizes of the files finished
  int64_t BytesTotal = 0;
  std::string CurrentFile;
  int64_t Failed = 0;
  double RateMBps = 0;
  double CardMBps = 0;
  // The card's own pace: bytes read per second while the reader was not held
  // back by the drives or the finishers, so a card reader slower than the
  // drives shows as such.
  double CardReadMBps = 0;
  double EtaSeconds = -1;
  std::string LimitedBy;
  std::vector<LiveLocation> Locations;  // null in JSON when empty
};
void to_json(core::Json& j, const Progress& p);

using Clock = std::chrono::steady_clock;

// One backup running or queued, keyed by ingest id in Service::running.
struct runningIngest {
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string volumePath;
  std::vector<int64_t> locationIDs;  // where it writes
  std::function<void()> cancel;
  Progress progress;
  std::chrono::steady_clock::time_point queuedAt;
  std::shared_ptr<runState> live;  // set once copying began
};

// At most this many cards are copied at the same time.
inline constexpr int kCardSlots = 3;

}  // namespace quillstow::backup
