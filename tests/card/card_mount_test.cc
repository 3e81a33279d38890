// Real exFAT card images, loop-mounted under a temporary volumes folder:
// detected with their facts, recognised as camera cards and scanned; mounts
// and unmounts at a folder that stays are arrivals and departures. Needs
// root and loop devices; skips with the reason where they are refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "card/detect.h"
#include "card/scan.h"
#include "loopimage.h"
#include "platform/platform.h"
#include "testutil.h"

namespace quillstow::card {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::runCommand;

constexpr int64_t kImageBytes = 32 << 20;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

TEST(CardMount, ExfatCardIsDetectedAndScanned) {
  testutil::TempDir dir;
  fs::path volumes = dir.path() / "volumes";
  fs::create_directories(volumes);
  testutil::ScopedEnv env("QUILLSTOW_VOLUMES", volumes.c_str());
  fs::path card = volumes / "EOS_DIGITAL";
  testutil::LoopImage image;
  if (auto why = image.make(dir.path() / "card.img", "exfat", "EOS_DIGITAL", kImageBytes);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (auto why = image.mount(card); !why.empty()) GTEST_SKIP() << why;

  // Photos with an odd second and a fraction: FAT-family times are coarse.
  const int64_t shot = 1'700'000'001'500'000'000;
  for (const char* name : {"DCIM/100CANON/IMG_0001.CR3", "DCIM/100CANON/IMG_0002.CR3"}) {
    testutil::writeFile(card / name, std::string(1000, 'x'));
    struct timespec t[2] = {{shot / 1'000'000'000, shot % 1'000'000'000},
                            {shot / 1'000'000'000, shot % 1'000'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (card / name).c_str(), t, 0), 0);
  }
  testutil::writeFile(card / "DCIM/100CANON/._IMG_0001.CR3", "resource fork");

  auto ctx = core::Context::withCancel(core::Context::background());
  EventQueue queue(kEventQueueSize);
  PollDetector detector{volumes.string(), 50ms, platform::volumeInfo};
  std::thread runner([&] { detector.Run(ctx, queue); });
  auto limit = core::Context::withTimeout(ctx, 10s);
  auto event = queue.take(*limit);
  ctx->cancel();
  runner.join();

  ASSERT_TRUE(event);
  EXPECT_TRUE(event->Mounted);
  const Volume& v = event->Volume;
  EXPECT_EQ(v.Path, card.string());
  EXPECT_EQ(v.Name, "EOS_DIGITAL");
  auto uuid = runCommand({"blkid", "-p", "-s", "UUID", "-o", "value", image.device()});
  EXPECT_EQ(v.UUID, trim(uuid.output));
  EXPECT_FALSE(v.UUID.empty());
  EXPECT_EQ(v.Capacity, kImageBytes);
  EXPECT_TRUE(v.Removable);
  EXPECT_FALSE(v.Internal);

  EXPECT_TRUE(IsCameraCard(card.string()));
  auto entries = Scan(card.string());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].RelPath, "DCIM/100CANON/IMG_0001.CR3");
  EXPECT_EQ(entries[1].RelPath, "DCIM/100CANON/IMG_0002.CR3");
  for (const Entry& e : entries) {
    EXPECT_EQ(e.Size, 1000);
    EXPECT_LE(std::llabs(e.MTime - shot), 2'000'000'000LL) << "within the 2-second resolution";
  }
}

// Automounters make the folder first and mount onto it, and a plain unmount
// leaves it: what is mounted there is the volume. The pass interval is an
// hour, so every change after the first pass is noticed through the mount
// table alone.
TEST(CardMount, MountsAtAFolderThatStaysAreArrivalsAndDepartures) {
  testutil::TempDir dir;
  fs::path volumes = dir.path() / "volumes";
  fs::path at = volumes / "EOS_DIGITAL";
  fs::create_directories(at);
  testutil::ScopedEnv env("QUILLSTOW_VOLUMES", volumes.c_str());
  testutil::LoopImage first, second;
  for (auto [image, file, label, bytes] :
       {std::tuple{&first, "first.img", "EOS_DIGITAL", kImageBytes},
        std::tuple{&second, "second.img", "NIKON D850", 2 * kImageBytes}}) {
    if (auto why = image->make(dir.path() / file, "exfat", label, bytes); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  auto ctx = core::Context::withCancel(core::Context::background());
  EventQueue queue(kEventQueueSize);
  PollDetector detector{volumes.string(), std::chrono::hours(1), platform::volumeInfo};
  std::thread runner([&] { detector.Run(ctx, queue); });
  struct Stop {
    core::Ctx ctx;
    std::thread& t;
    ~Stop() {
      ctx->cancel();
      t.join();
    }
  } stop{ctx, runner};
  // The next event as "+name uuid capacity" or "-name uuid capacity".
  auto next = [&] {
    auto limit = core::Context::withTimeout(ctx, 10s);
    auto e = queue.take(*limit);
    if (!e) return std::string("none");
    EXPECT_EQ(e->Volume.Path, at.string());
    return (e->Mounted ? "+" : "-") + e->Volume.Name + " " + e->Volume.UUID + " " +
           std::to_string(e->Volume.Capacity);
  };
  struct statvfs fs {};
  ASSERT_EQ(statvfs(volumes.c_str(), &fs), 0);
  const std::string folder =
      "EOS_DIGITAL  " + std::to_string(static_cast<int64_t>(fs.f_blocks * fs.f_frsize));
  const std::string a = "EOS_DIGITAL " + first.uuid() + " " + std::to_string(kImageBytes);
  const std::string b = "NIKON D850 " + second.uuid() + " " + std::to_string(2 * kImageBytes);

  EXPECT_EQ(next(), "+" + folder) << "the empty folder stands in for a volume";
  if (auto why = first.mount(at); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(next(), "-" + folder);
  EXPECT_EQ(next(), "+" + a);
  ASSERT_EQ(first.unmount(), "");
  EXPECT_EQ(next(), "-" + a) << "the facts read when it arrived";
  EXPECT_EQ(next(), "+" + folder);
  ASSERT_EQ(second.mount(at), "");
  EXPECT_EQ(next(), "-" + folder);
  EXPECT_EQ(next(), "+" + b) << "its own facts, read afresh";
}

// In the system's media folder only mounts are volumes: the folder before
// the mount and after the unmount is not announced.
TEST(CardMount, WithoutPlainFoldersOnlyTheMountsAtAFolderAreVolumes) {
  testutil::TempDir dir;
  fs::path volumes = dir.path() / "volumes";
  fs::path at = volumes / "EOS_DIGITAL";
  fs::create_directories(at);
  fs::create_directories(volumes / "Stale");
  testutil::LoopImage image;
  if (auto why = image.make(dir.path() / "card.img", "exfat", "EOS_DIGITAL", kImageBytes);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto ctx = core::Context::withCancel(core::Context::background());
  EventQueue queue(kEventQueueSize);
  PollDetector detector{volumes.string(), 50ms, platform::volumeInfo, false};
  std::thread runner([&] { detector.Run(ctx, queue); });
  struct Stop {
    core::Ctx ctx;
    std::thread& t;
    ~Stop() {
      ctx->cancel();
      t.join();
    }
  } stop{ctx, runner};
  auto next = [&](std::chrono::milliseconds wait) {
    auto limit = core::Context::withTimeout(ctx, wait);
    auto e = queue.take(*limit);
    if (!e) return std::string("none");
    return (e->Mounted ? "+" : "-") + e->Volume.Path + " " + e->Volume.Name;
  };
  EXPECT_EQ(next(300ms), "none") << "several passes over the plain folders";
  if (auto why = image.mount(at); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(next(10s), "+" + at.string() + " EOS_DIGITAL");
  ASSERT_EQ(image.unmount(), "");
  EXPECT_EQ(next(10s), "-" + at.string() + " EOS_DIGITAL");
  EXPECT_EQ(next(300ms), "none") << "the folder left behind is not a volume";
}

}  // namespace
}  // namespace quillstow::card
