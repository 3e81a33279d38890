// Time-limited calls into volumes. A drive or card that stops answering can
// hang one file-system call for minutes; DoTimeout runs the call on a thread
// of its own and waits at most a fixed time. A volume whose call timed out is
// refused at once until that call returns, so hung calls do not pile up.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "core/error.h"

namespace quillstow::fsprobe {

// "drive not responding": every probe that timed out or was refused.
extern const core::ErrorId kDriveNotResponding;

using Duration = std::chrono::steady_clock::duration;
// Listing all files of a card.
inline constexpr Duration kLongTimeout = std::chrono::seconds(30);
// Every other probe.
inline constexpr Duration kShortTimeout = std::chrono::seconds(3);

// The cleaned path; inside the volumes folder, only the volume folder (the
// volumes folder plus the next component), so every path on one volume
// shares one key.
std::string volumeKey(const std::string& path);

// Held for each verification read of a copy on the drive with this volume
// key, across every backup run, verification and repair: one read per drive
// at a time, so reads of several drives never starve one another.
std::mutex& driveReadLock(const std::string& volumeKey);

// Whether the volume of path is refused at once: a call into it was given
// up on and has not returned.
bool isHung(const std::string& path);

// A volume is given up on once: when one call into it (a probe here, or a
// copy's write or read in the copier) gets no answer in time, every other
// call waiting on it is abandoned as well, and it stays given up from that
// moment until a probe of it answers. While a call given up on has not
// returned, no new call is made into it; after that, the next probe runs and,
// if it answers, ends the given-up state.
using WallClock = std::chrono::system_clock;
// When the volume of path was given up on; nothing when it is not.
std::optional<WallClock::time_point> givenUpSince(const std::string& path);
// "not responding since 14:02: unplug it and plug it in again" (local time),
// or "" when the volume of path is not given up on.
std::string givenUpReason(const std::string& path);
// A caller gives up on its call into the volume of path: the volume is given
// up on (if it was not already) and the call counts as outstanding until
// callReturned(path) is called for it.
void abandonCall(const std::string& path);
void callReturned(const std::string& path);

namespace detail {

// What the caller and the call's thread share. The caller abandons the call
// on a time-out, or when another call gives the volume up; the call's thread,
// once it returns, frees the volume.
class CallState {
 public:
  explicit CallState(std::string key) : key_(std::move(key)) {}
  // Waits for the call; on a time-out (or the volume given up on meanwhile)
  // abandons it and returns false. epoch: the volume's, when the call began.
  bool waitFor(Duration timeout, uint64_t epoch);
  // Called by the call's thread when fn returned.
  void finish();

 private:
  std::string key_;
  std::mutex mu_;
  std::atomic<bool> done_{false};  // set under mu_ and the hung set's lock
  bool abandoned_ = false;         // guarded by mu_
};

// Refused at once (a call given up on is outstanding): nothing. Else the
// volume's epoch, which every give-up raises.
std::optional<uint64_t> admit(const std::string& key);
// The probe answered: a volume given up on is no longer.
void answered(const std::string& key);

}  // namespace detail

// Runs fn() under the time-out for path's volume and returns its value (or
// throws its error as a core::Error). Throws kDriveNotResponding at once when the volume
// is hung, or after the time-out. fn keeps running after a time-out, so it
// must own everything it uses: capture by value, never references to the
// caller's stack.
template <typename F>
auto DoTimeout(const std::string& path, Duration timeout, F fn) -> std::invoke_result_t<F> {
  using T = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  // The call's error is kept as a copy of its own: an exception object is
  // not shared between the call's thread and the caller.
  struct Result {
    std::optional<Stored> value;
    std::optional<core::Error> error;
  };

  std::string key = volumeKey(path);
  auto epoch = detail::admit(key);
  if (!epoch) throw core::Error(kDriveNotResponding);

  auto state = std::make_shared<detail::CallState>(key);
  auto result = std::make_shared<Result>();
  std::thread([state, result, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        result->value.emplace(true);
      } else {
        result->value.emplace(fn());
      }
    } catch (const core::Error& e) {
      result->error = e;
    } catch (const std::exception& e) {
      result->error = core::Error(e.what());
    } catch (...) {
      result->error = core::Error("unknown error");
    }
    state->finish();
  }).detach();

  if (!state->waitFor(timeout, *epoch)) throw core::Error(kDriveNotResponding);
  // An answer, even an error of fn's own: the volume responds again.
  detail::answered(key);
  // finish() happened before waitFor returned true, so result is complete.
  if (result->error) throw *result->error;
  if constexpr (!std::is_void_v<T>) return std::move(*result->value);
}

}  // namespace quillstow::fsprobe
