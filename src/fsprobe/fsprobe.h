// Time-limited calls into volumes. A drive or card that stops answering can
// hang one file-system call for minutes; DoTimeout runs the call on a thread
// of its own and waits at most a fixed time. A volume whose call timed out is
// refused at once until that call returns, so hung calls do not pile up.
// Thread-safe.
#pragma once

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

// Whether the volume of path is refused because a probe of it hangs.
bool isHung(const std::string& path);

namespace detail {

// What the caller and the call's thread share. The caller abandons the call
// on a time-out; the call's thread, once it returns, frees the volume.
class CallState {
 public:
  explicit CallState(std::string key) : key_(std::move(key)) {}
  // Waits for the call; on a time-out marks the key hung and returns false.
  bool waitFor(Duration timeout);
  // Called by the call's thread when fn returned.
  void finish();

 private:
  std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;       // guarded by mu_
  bool abandoned_ = false;  // guarded by mu_
};

bool hungKey(const std::string& key);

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
  if (detail::hungKey(key)) throw core::Error(kDriveNotResponding);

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

  if (!state->waitFor(timeout)) throw core::Error(kDriveNotResponding);
  // finish() happened before waitFor returned true, so result is complete.
  if (result->error) throw *result->error;
  if constexpr (!std::is_void_v<T>) return std::move(*result->value);
}

}  // namespace quillstow::fsprobe
