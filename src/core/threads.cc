#include "core/threads.h"

#include <atomic>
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
    std::thread(&KeptThreads::loop, this, w.get()).detach();
    w.release();  // the thread owns it now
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
      w->cv.wait(l, [w] { return w->job != nullptr; });
    }
    l.unlock();
    delete w;
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;  // guarded by mu_
};

}  // namespace

void startThread(std::function<void()> job) {
  KeptThreads::instance().start(std::move(job));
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
