// Cancellation contexts: a tree of cancellable scopes with optional deadlines.
// Cancelling a context cancels all of its children. A deadline is checked
// whenever the context is asked (done, err, wait) and then cancels it, so no
// timer thread is needed. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/error.h"

namespace quillstow::core {

extern const ErrorId kCanceled;          // "context canceled"
extern const ErrorId kDeadlineExceeded;  // "context deadline exceeded"

class Context;
using Ctx = std::shared_ptr<Context>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled by itself.
  static Ctx background();
  static Ctx withCancel(const Ctx& parent);
  static Ctx withDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx withTimeout(const Ctx& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children; later calls do nothing.
  void cancel();
  bool done() const;
  // Why the context ended (kCanceled or kDeadlineExceeded), or nothing.
  std::optional<Error> err() const;
  // Throws err() when the context has ended.
  void check() const;
  // Waits until the context ends or the time-out passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Requested when the context is cancelled (including a deadline observed
  // to have passed), for std::jthread and std::condition_variable_any.
  std::stop_token token() const { return source_.get_token(); }

  // Waits on cv under lock until pred() holds or the context ends; returns
  // pred(). Honours the deadline.
  template <typename Lock, typename Pred>
  bool waitOn(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    if (deadline_) {
      cv.wait_until(lock, source_.get_token(), *deadline_, pred);
    } else {
      cv.wait(lock, source_.get_token(), pred);
    }
    if (pred()) return true;
    (void)done();  // records a passed deadline
    return false;
  }

 private:
  explicit Context(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  static Ctx child(const Ctx& parent, std::optional<Clock::time_point> deadline);
  void cancelWith(const ErrorId& cause) const;

  std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable const ErrorId* cause_ = nullptr;  // guarded by mu_
  mutable std::stop_source source_;
  // Last member: destroyed first, so the callback never sees a dead context.
  std::optional<std::stop_callback<std::function<void()>>> onParent_;
};

}  // namespace quillstow::core
