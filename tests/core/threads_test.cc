// Kept threads and parallelFor, with real threads.
#include "core/threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quillstow::core {
namespace {

// Every index runs at the same time: each waits until all have begun, which
// would never happen if any two shared a thread.
TEST(Threads, ParallelForRunsEveryIndexAtOnce) {
  constexpr size_t kN = 6;
  std::mutex mu;
  std::condition_variable cv;
  size_t begun = 0;  // guarded by mu
  std::vector<std::thread::id> ids(kN);
  std::vector<int> ran(kN, 0);
  parallelFor(kN, [&](size_t i) {
    std::unique_lock l(mu);
    ++begun;
    cv.notify_all();
    cv.wait(l, [&] { return begun == kN; });
    ids[i] = std::this_thread::get_id();
    ++ran[i];
  });
  for (size_t i = 0; i < kN; ++i) {
    EXPECT_EQ(ran[i], 1) << i;
    for (size_t k = 0; k < i; ++k)
      EXPECT_NE(ids[i], ids[k]) << i << " and " << k;
  }
  parallelFor(0, [&](size_t) { ADD_FAILURE() << "no index to run"; });
}

// The first failure is rethrown, but only after every index has returned:
// the caller's state that the others use must not go away under them.
TEST(Threads, ParallelForRethrowsAfterAllReturned) {
  std::atomic<int> finished{0};
  try {
    parallelFor(4, [&](size_t i) {
      if (i == 2) throw std::runtime_error("index 2 failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++finished;
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "index 2 failed");
  }
  EXPECT_EQ(finished, 3);
}

// Many more jobs than kept threads, started from several threads at once:
// each runs exactly once.
TEST(Threads, StartThreadRunsEveryJobOnce) {
  constexpr int kStarters = 4, kJobs = 200;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;  // guarded by mu
  std::vector<std::atomic<int>> runs(kStarters * kJobs);
  {
    std::vector<std::jthread> starters;
    for (int s = 0; s < kStarters; ++s) {
      starters.emplace_back([&, s] {
        for (int j = 0; j < kJobs; ++j) {
          startThread([&, k = s * kJobs + j] {
            ++runs[k];
            std::lock_guard l(mu);
            ++done;
            cv.notify_all();
          });
        }
      });
    }
  }
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done == kStarters * kJobs; });
  for (size_t k = 0; k < runs.size(); ++k)
    ASSERT_EQ(runs[k], 1) << k;
}

int tasks() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Threads kept for a run's files end once idle: none is left holding its
// stack and arena after the work, and a later job still gets a thread.
TEST(Threads, IdleKeptThreadsEnd) {
  setKeptIdleTime(std::chrono::milliseconds(50));
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The kept threads of the tests before end first; the threads left are
  // the process's own (a sanitizer's among them).
  while (keptThreads() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(keptThreads(), 0);
  std::thread([] {}).join();  // a sanitizer starts its own thread at the first
  const int before = tasks();
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> ran{0};
    parallelFor(8, [&](size_t) { ++ran; });
    EXPECT_EQ(ran, 8);
    EXPECT_GT(keptThreads(), 0);
    give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((keptThreads() > 0 || tasks() > before) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(keptThreads(), 0) << round;
    EXPECT_LE(tasks(), before) << round;
  }
  setKeptIdleTime(std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace quillstow::core
