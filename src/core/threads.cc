#include "core/threads.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillstow::core {

namespace {

class KeptThreads {
 public:
  // Never destroyed: idle threads wait in it until the process ends.
  static KeptThreads& instance() {
    static auto* threads = new KeptThreads;
    return *threads;
  }

  void start(std::function<void()> job) {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        w->cv.notify_one();
        return;
      }
    }
    auto w = std::make_unique<Worker>();
    w->job = std::move(job);
    std::lock_guard l(mu_);
    std::thread(&KeptThreads::loop, this, w.get()).detach();
    w.release();  // the thread owns it now
    ++threads_;
  }

 private:
  // Enough for several cards copied to several drives at once; more threads
  // than this end once their job is done.
  static constexpr size_t kKeepIdle = 64;

  struct Worker {
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu_
  };

  void loop(Worker* w) {
    std::unique_lock l(mu_);
    for (;;) {
      std::function<void()> job = std::move(w->job);
      w->job = nullptr;
      l.unlock();
      job();
      job = nullptr;  // its captures go before the thread is offered again
      l.lock();
      if (idle_.size() >= kKeepIdle) break;
      idle_.push_back(w);
      // A thread idle this long ends: the work that reuses threads (a
      // run's files) hands them jobs far more often, and threads kept
      // between runs would only hold their stacks and malloc arenas.
      if (!w->cv.wait_for(l, idleTime_, [w] { return w->job != nullptr; })) {
        std::erase(idle_, w);
        break;
      }
    }
    --threads_;
    bool last = threads_ == 0;
    std::vector<std::function<void()>> hooks = last ? idleHooks_ : decltype(idleHooks_){};
    l.unlock();
    delete w;
    if (!last) return;
    // The work is over: what was kept for it goes, and the pages it freed
    // go back to the system (glibc keeps them in each thread's arena).
    for (const auto& h : hooks)
      h();
    malloc_trim(0);
  }

 public:
  int threads() {
    std::lock_guard l(mu_);
    return threads_;
  }
  void setIdleTime(std::chrono::milliseconds t) {
    std::lock_guard l(mu_);
    idleTime_ = t;
  }
  void whenIdle(std::function<void()> hook) {
    std::lock_guard l(mu_);
    idleHooks_.push_back(std::move(hook));
  }

 private:
  std::mutex mu_;
  std::vector<Worker*> idle_;                     // guarded by mu_
  int threads_ = 0;                               // guarded by mu_: busy and idle
  std::chrono::milliseconds idleTime_{2000};      // guarded by mu_
  std::vector<std::function<void()>> idleHooks_;  // guarded by mu_
};

}  // namespace

void startThread(std::function<void()> job) {
  KeptThreads::instance().start(std::move(job));
}

int keptThreads() {
  return KeptThreads::instance().threads();
}

void setKeptIdleTime(std::chrono::milliseconds t) {
  KeptThreads::instance().setIdleTime(t);
}

void whenIdle(std::function<void()> hook) {
  KeptThreads::instance().whenIdle(std::move(hook));
}

void tuneAllocator() {
  // Fixed thresholds: glibc otherwise raises both after freeing a large
  // block (up to 32 and 64 MiB), after which a card's worth of lists is
  // taken from, and kept in, the arenas of the threads that built them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Two arenas instead of one per thread (up to 8 per core): a backup runs
  // some fifty threads, and each arena kept its own freed pages after the
  // run (10,000 files: 12 MiB above idle 10 s after, against 8 with two).
  mallopt(M_ARENA_MAX, 2);
}

void parallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;           // guarded by mu
    std::exception_ptr first;  // guarded by mu
  };
  auto st = std::make_shared<State>();
  st->left = n;
  // fn outlives every call: this function returns only when all are done.
  auto one = [st, &fn](size_t i) {
    std::exception_ptr e;
    try {
      fn(i);
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard l(st->mu);
    if (e && !st->first) st->first = std::move(e);  // this thread keeps no hold on it
    if (--st->left == 0) st->cv.notify_all();
  };
  std::vector<size_t> here;
  here.reserve(n);
  for (size_t i = 1; i < n; ++i) {
    try {
      startThread([one, i] { one(i); });
    } catch (...) {
      here.push_back(i);  // no thread for it: it runs here, after the others started
    }
  }
  one(0);
  for (size_t i : here)
    one(i);
  std::exception_ptr first;
  {
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return st->left == 0; });
    // Taken out: a kept thread may drop the last hold of the state at any
    // time, and the exception must not go with it.
    first = std::move(st->first);
  }
  if (first) std::rethrow_exception(first);
}

namespace {
std::atomic<int> gLingering{0};
}  // namespace

void lingerBegin() {
  gLingering.fetch_add(1, std::memory_order_relaxed);
}
void lingerEnd() {
  gLingering.fetch_sub(1, std::memory_order_acq_rel);
}
int lingering() {
  return gLingering.load(std::memory_order_acquire);
}

}  // namespace quillstow::core
