// The update gate's postponement rule and noticing a replaced executable.
#include "app/update.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testutil.h"

namespace quillstow::app {
namespace {

using namespace std::chrono_literals;

// Tests UpdateGate, which holds a restart back while the program is busy, and ExecutableWatch,
// which notices a new file at its path. Probe plays the program: its hooks report the busy flag
// and count messages and relaunches. The hooks point into the Probe, so it is declared before the
// gate and outlives it.
struct Probe {
  std::atomic<bool> busy{false};
  std::atomic<int> told{0};
  std::atomic<int> relaunched{0};
  std::atomic<bool> busyAtRelaunch{false};
  std::mutex mu;
  std::condition_variable cv;

  UpdateGate::Hooks hooks() {
    return {[this] { return busy.load(); }, [this] { ++told; },
            [this] {
              // Stored before the count rises, so a waiter that sees the relaunch also sees this
              // value.
              busyAtRelaunch = busy.load();
              {
                // The count is atomic, yet it is raised under the lock: otherwise the signal could
                // fall between a waiter's check and its sleep and be lost.
                std::lock_guard l(mu);
                ++relaunched;
              }
              cv.notify_all();
            }};
  }
  bool waitRelaunch(std::chrono::milliseconds t) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return relaunched.load() > 0; });
  }
};

TEST(UpdateGate, IdleRestartsAtOnceWithoutTelling) {
  Probe p;
  UpdateGate gate(p.hooks(), 10ms);
  // False means not postponed; the relaunch has already happened when the call returns.
  EXPECT_FALSE(gate.ready());
  EXPECT_EQ(p.relaunched, 1);
  EXPECT_EQ(p.told, 0);
  EXPECT_FALSE(gate.pending());
}

TEST(UpdateGate, BusyPostponesOnceAndRestartsWhenIdle) {
  Probe p;
  p.busy = true;
  // With a poll every 10 ms, the 80 ms wait below spans about eight of them.
  UpdateGate gate(p.hooks(), 10ms);
  EXPECT_TRUE(gate.ready());
  EXPECT_TRUE(gate.ready()) << "a second notice while waiting changes nothing";
  // Several polls pass while busy: no restart.
  EXPECT_FALSE(p.waitRelaunch(80ms));
  EXPECT_TRUE(gate.pending());
  p.busy = false;
  ASSERT_TRUE(p.waitRelaunch(5s));
  EXPECT_FALSE(p.busyAtRelaunch);
  EXPECT_EQ(p.relaunched, 1);
  EXPECT_FALSE(gate.pending());
}

TEST(UpdateGate, TellsTheUserOnce) {
  Probe p;
  p.busy = true;
  {
    UpdateGate gate(p.hooks(), 10ms);
    gate.ready();
    gate.ready();
  }  // destroyed while still busy: no restart, the message thread joined
  EXPECT_EQ(p.told, 1);
  EXPECT_EQ(p.relaunched, 0);
}

TEST(ExecutableWatch, NoticesAReplacedFile) {
  testutil::TempDir dir;
  std::string exe = dir.file("quillstow");
  testutil::writeFile(exe, "version 1");
  ExecutableWatch w(exe);
  EXPECT_FALSE(w.replaced());
  // A package upgrade writes the new file beside the old one and renames it.
  testutil::writeFile(dir.file("quillstow.new"), "version 2");
  // The rename swaps the file in one step, so the path is never empty in between.
  std::filesystem::rename(dir.file("quillstow.new"), exe);
  EXPECT_TRUE(w.replaced());
  std::filesystem::remove(exe);
  EXPECT_FALSE(w.replaced()) << "mid-upgrade, no file: not yet";
}

}  // namespace
}  // namespace quillstow::app
