// Records of closing an event: the result of a final check, the per-card
// verdicts it was judged by, and the running totals of a check in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backup/locations.h"
#include "core/error.h"
#include "core/json.h"

namespace quillstow::backup {

// "event is not closing; request close first"
extern const core::ErrorId kEventNotClosing;

struct CloseCard {
  int64_t CardID = 0;
  std::string Label;
  int Files = 0;
  int64_t Bytes = 0;
  std::map<int64_t, int> VerifiedAt;
  int MeetsMinFiles = 0;
  bool OK = false;
};
void to_json(core::Json& j, const CloseCard& c);

struct CloseSummary {
  int64_t EventID = 0;
  std::string CheckedAt;
  std::string Duration;
  std::vector<CloseCard> Cards;         // null when empty
  std::vector<LocationView> Locations;  // as read after the re-reading
  std::vector<std::string> Problems;    // [] when empty
  bool AllGood = false;
  int Reverified = 0;
  std::string SummaryHash;
};
void to_json(core::Json& j, const CloseSummary& s);

// SHA-256 (lower-case hex) of the summary without its duration, hash and
// live drive figures: what ties a close to the check it relied on.
std::string summaryHash(const CloseSummary& s);

// The payload of every "close:progress" event.
struct CheckProgress {
  int64_t EventID = 0;
  int CopiesDone = 0;
  int CopiesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double RateMBps = 0;
  double EtaSeconds = -1;
  std::string Location;
  bool Done = false;
};
void to_json(core::Json& j, const CheckProgress& p);

struct byteSample {
  std::chrono::steady_clock::time_point at;
  int64_t bytes = 0;
};

// Read rate (MB/s) over the last 10 s of samples and seconds left of total;
// the time left is -1 while there is no estimate.
std::pair<double, double> checkEstimate(const std::vector<byteSample>& samples, int64_t total);

// Running totals of one final check. Thread-safe: the check's thread adds,
// the reporter takes snapshots.
class checkTracker {
 public:
  checkTracker(int64_t eventID, int copiesTotal, int64_t bytesTotal);
  void file(const std::string& label);
  void read(int64_t n);
  // size - read is added when positive: the unread part of a failed copy.
  void copyDone(int64_t size, int64_t read);
  CheckProgress snapshot(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  CheckProgress p_;                  // guarded by mu_
  std::vector<byteSample> samples_;  // guarded by mu_, oldest first
};

// Calls stop once: when called, or else on every way out of the scope, so
// the page always gets a check's last progress event.
struct reporterStop {
  std::function<void()> stop;
  void operator()() {
    if (!stop) return;
    auto fn = std::move(stop);
    stop = nullptr;
    fn();
  }
  ~reporterStop() {
    try {
      (*this)();
    } catch (const std::exception&) {
      // Only progress is lost.
    }
  }
};

// Emits "close:progress" at once and then every interval until the returned
// stop operation is called; stopping emits one last snapshot marked done.
std::function<void()> reportCheck(checkTracker& t,
                                  std::function<void(const std::string&, const core::Json&)> notify,
                                  std::chrono::milliseconds interval);

}  // namespace quillstow::backup
