// A bounded first-in, first-out queue between threads, like a buffered
// channel: put waits for room, take waits for an item, and both give up when
// their context ends. Thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace quillstow::core {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false (and the item not queued) when ctx ended first.
  bool put(const Context& ctx, T item) {
    std::unique_lock l(mu_);
    if (!ctx.waitOn(cv_, l, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  bool tryPut(T item) {
    std::lock_guard l(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  // Waits for an item; nothing when ctx ended first.
  std::optional<T> take(const Context& ctx) {
    std::unique_lock l(mu_);
    if (!ctx.waitOn(cv_, l, [&] { return !items_.empty(); })) return std::nullopt;
    return popLocked();
  }
  std::optional<T> tryTake() {
    std::lock_guard l(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }
  size_t size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  T popLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
};

// An empty token, for queues used as counting semaphores.
struct Token {};

// A counting semaphore that serves waiters in the order they began to wait.
// Thread-safe.
class FairSlots {
 public:
  explicit FairSlots(int slots) : free_(slots) {}
  // Takes a slot at once if one is free and nobody waits.
  bool tryAcquire() {
    std::lock_guard l(mu_);
    if (free_ == 0 || !waiters_.empty()) return false;
    --free_;
    return true;
  }
  // Waits in line for a slot; false when ctx ended first.
  bool acquire(const Context& ctx) {
    std::unique_lock l(mu_);
    uint64_t ticket = next_++;
    waiters_.push_back(ticket);
    bool got = ctx.waitOn(cv_, l, [&] { return free_ > 0 && waiters_.front() == ticket; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
    if (got) --free_;
    cv_.notify_all();
    return got;
  }
  void release() {
    std::lock_guard l(mu_);
    ++free_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;                      // guarded by mu_
  uint64_t next_ = 0;             // guarded by mu_
  std::deque<uint64_t> waiters_;  // guarded by mu_
};

}  // namespace quillstow::core
