// A real exFAT card image, loop-mounted under a temporary volumes folder:
// detected with its facts, recognised as a camera card and scanned. Needs
// root and loop devices; skips with the reason where they are refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "card/detect.h"
#include "card/scan.h"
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

class CardImage {
 public:
  // Empty reason: mounted.
  std::string mount(const fs::path& image, const fs::path& at) {
    if (geteuid() != 0) return "loop mounts need root";
    {
      int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ftruncate(fd, kImageBytes) != 0) return "cannot create the image";
      ::close(fd);
    }
    auto mk = runCommand({"mkfs.exfat", "-L", "EOS_DIGITAL", image.string()});
    if (mk.exitStatus != 0) return "mkfs.exfat: " + mk.output;
    auto loop = runCommand({"losetup", "-f", "--show", image.string()});
    if (loop.exitStatus != 0) return "losetup refused: " + loop.output;
    device_ = trim(loop.output);
    fs::create_directories(at);
    // The kernel here has no exFAT driver; FUSE serves where it is missing.
    auto m = runCommand({"mount", "-t", "exfat", device_, at.string()});
    if (m.exitStatus != 0) m = runCommand({"mount.exfat-fuse", device_, at.string()});
    if (m.exitStatus != 0) return "mount refused: " + m.output;
    mounted_ = at;
    return "";
  }
  const std::string& device() const { return device_; }
  ~CardImage() {
    if (!mounted_.empty()) runCommand({"umount", mounted_.string()});
    if (!device_.empty()) runCommand({"losetup", "-d", device_});
  }

 private:
  std::string device_;
  fs::path mounted_;
};

TEST(CardMount, ExfatCardIsDetectedAndScanned) {
  testutil::TempDir dir;
  fs::path volumes = dir.path() / "volumes";
  fs::create_directories(volumes);
  testutil::ScopedEnv env("QUILLSTOW_VOLUMES", volumes.c_str());
  fs::path card = volumes / "EOS_DIGITAL";
  CardImage image;
  std::string why = image.mount(dir.path() / "card.img", card);
  if (!why.empty()) GTEST_SKIP() << why;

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

}  // namespace
}  // namespace quillstow::card
