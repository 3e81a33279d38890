// Time-limited probes with real threads. Hanging calls block on a gate the
// test opens, never on long sleeps.
#include "fsprobe/fsprobe.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/threads.h"
#include "testutil.h"

namespace quillstow::fsprobe {
namespace {

using namespace std::chrono_literals;

// Limit given to the probes. It is also the least time a hanging probe must take and the most a
// refused one may take.
constexpr auto kShort = 50ms;

// A call that blocks until open() is called.
struct Gate {
  std::promise<void> promise;
  // Must stay below promise, since members are initialized in order of declaration. A
  // shared_future can be waited on by several calls. The gate opens once only: a second set_value
  // would throw.
  std::shared_future<void> opened = promise.get_future().share();
  void open() { promise.set_value(); }
};

// Waits (bounded) until the volume of path is no longer refused.
bool waitFree(const std::string& path) {
  // At most 500 sleeps of 2 ms, so about one second before the test fails instead of hanging.
  for (int i = 0; i < 500 && isHung(path); ++i)
    std::this_thread::sleep_for(2ms);
  return !isHung(path);
}

// Turns the outcome into text that can be compared: the value of fn is dropped, and exceptions
// other than core::Error pass through.
std::string probeError(const std::string& path, std::function<int()> fn) {
  try {
    DoTimeout(path, kShort, fn);
    return "ok";
  } catch (const core::Error& e) {
    return e.message();
  }
}

class FsprobeTest : public testing::Test {
 protected:
  std::string vol(const std::string& rest) { return dir_ + "/" + rest; }
  std::string dir_ = "/qs-test-volumes";
  testutil::ScopedEnv env_{"QUILLSTOW_VOLUMES", "/qs-test-volumes"};
};

TEST_F(FsprobeTest, VolumeKeys) {
  struct Case {
    std::string path, want;
  };
  // Dot segments are resolved before the volume is picked, so EOS/DCIM/../../T7/Photos belongs to
  // T7. The root matches only as a whole path component: /qs-test-volumesX is outside, and its
  // path is its own key.
  const Case cases[] = {
      {vol("EOS/DCIM/100CANON"), vol("EOS")},
      {vol("EOS/PRIVATE"), vol("EOS")},
      {vol("EOS"), vol("EOS")},
      {vol("EOS/DCIM/../../T7/Photos"), vol("T7")},
      {vol("EOS//DCIM/./x"), vol("EOS")},
      {dir_, dir_},
      {"/home/ann/Pictures/../Photos/", "/home/ann/Photos"},
      {"/qs-test-volumesX/a", "/qs-test-volumesX/a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(volumeKey(c.path), c.want) << c.path;
}

TEST_F(FsprobeTest, AnswerInTimeReturnsValueOrOwnError) {
  EXPECT_EQ(DoTimeout(vol("A/x"), kShort, [] { return std::string("value"); }), "value");
  EXPECT_EQ(probeError(vol("A/x"), []() -> int { throw core::Error("permission denied"); }),
            "permission denied");
  int calls = 0;
  DoTimeout(vol("A"), kShort, [&calls] { ++calls; });  // finished before return
  EXPECT_EQ(calls, 1);
}

TEST_F(FsprobeTest, HungVolumeIsRefusedUntilTheCallReturns) {
  // Shared ownership is needed because the hung call goes on after DoTimeout has thrown, and may
  // still touch both objects when the test body ends.
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto hang = [gate, ran] {
    ++*ran;
    gate->opened.wait();
    return 1;
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probeError(vol("EOS/DCIM"), hang), "drive not responding");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kShort);

  // Another path on the same volume is refused at once, without running.
  auto refusedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(probeError(vol("EOS/PRIVATE/M4ROOT"), [] { return 2; }), "drive not responding");
  EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, kShort);
  // Still one: the count belongs to the first call.
  EXPECT_EQ(ran->load(), 1);
  // core::is needs the error object, so the lambda turns the throw into a return value. Without a
  // throw it returns an unrelated error and the check fails.
  EXPECT_TRUE(core::is(
      [&] {
        try {
          DoTimeout(vol("EOS"), kShort, [] { return 3; });
        } catch (const core::Error& e) {
          return e;
        }
        return core::Error("no error");
      }(),
      kDriveNotResponding));

  // Other volumes are not held up.
  EXPECT_EQ(DoTimeout(vol("T7"), kShort, [] { return 4; }), 4);

  gate->open();
  // Opening the gate only lets the call go on; its thread needs a moment to return, hence the wait
  // before probing again.
  ASSERT_TRUE(waitFree(vol("EOS")));
  EXPECT_EQ(DoTimeout(vol("EOS/DCIM"), kShort, [] { return 5; }), 5);
}

TEST_F(FsprobeTest, VolumeStaysRefusedWhileAnyHungCallRemains) {
  // Two probes that start before either times out both run and both hang.
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  auto a = std::async(std::launch::async, [&] {
    return probeError(vol("CARD/a"), [first] {
      first->opened.wait();
      return 0;
    });
  });
  auto b = std::async(std::launch::async, [&] {
    return probeError(vol("CARD/b"), [second] {
      second->opened.wait();
      return 0;
    });
  });
  EXPECT_EQ(a.get(), "drive not responding");
  EXPECT_EQ(b.get(), "drive not responding");

  // Once the first call has returned and let go (it no longer lingers),
  // the volume is still refused: the second has not returned.
  const int both = core::lingering();
  first->open();
  for (int i = 0; i < 5000 && core::lingering() >= both; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(core::lingering(), both - 1) << "the first call returned";
  EXPECT_TRUE(isHung(vol("CARD"))) << "the second call has not returned";
  second->open();
  EXPECT_TRUE(waitFree(vol("CARD")));
}

TEST_F(FsprobeTest, OneTimeOutGivesTheVolumeUpForEveryCallWaitingOnIt) {
  // A call with a long limit waits on the same volume as one with a short
  // limit: when the short one times out, the long one is abandoned with it.
  auto gate = std::make_shared<Gate>();
  auto longCall = std::async(std::launch::async, [&] {
    try {
      DoTimeout(vol("T7/a"), std::chrono::minutes(10), [gate] {
        gate->opened.wait();
        return 0;
      });
      return std::string("answered");
    } catch (const core::Error& e) {
      return e.message();
    }
  });
  EXPECT_EQ(probeError(vol("T7/b"),
                       [gate] {
                         gate->opened.wait();
                         return 0;
                       }),
            "drive not responding");
  ASSERT_EQ(longCall.wait_for(30s), std::future_status::ready)
      << "the long call still waits on a volume given up on";
  EXPECT_EQ(longCall.get(), "drive not responding") << "it returned before the gate opened";
  ASSERT_TRUE(givenUpSince(vol("T7")));
  EXPECT_THAT(givenUpReason(vol("T7/x")),
              testing::MatchesRegex(
                  "not responding since [0-2][0-9]:[0-5][0-9]: unplug it and plug it in again"));
  EXPECT_FALSE(givenUpSince(vol("A7"))) << "other volumes are not given up";

  // Its calls returned, it stays given up until a probe answers.
  gate->open();
  ASSERT_TRUE(waitFree(vol("T7")));
  EXPECT_TRUE(givenUpSince(vol("T7")));
  EXPECT_EQ(DoTimeout(vol("T7"), kShort, [] { return 7; }), 7);
  EXPECT_FALSE(givenUpSince(vol("T7")));
  EXPECT_EQ(givenUpReason(vol("T7")), "");
}

TEST_F(FsprobeTest, CallsAbandonedElsewhereGiveTheVolumeUpUntilTheyReturn) {
  // The copier's write that got no answer.
  abandonCall(vol("HDD/Photos/a.part"));
  EXPECT_TRUE(isHung(vol("HDD")));
  int ran = 0;
  EXPECT_EQ(probeError(vol("HDD/Photos"), [&ran] { return ++ran; }), "drive not responding");
  EXPECT_EQ(ran, 0) << "no call goes into a volume whose given-up call is still out";
  callReturned(vol("HDD/Photos/a.part"));
  EXPECT_FALSE(isHung(vol("HDD")));
  EXPECT_EQ(DoTimeout(vol("HDD"), kShort, [&ran] { return ++ran; }), 1);
  EXPECT_FALSE(givenUpSince(vol("HDD")));
}

}  // namespace
}  // namespace quillstow::fsprobe
