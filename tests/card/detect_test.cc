// The poll detector over a temporary volumes folder, with real threads and
// a facts function standing in for the disk utility.
#include "card/detect.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testutil.h"

namespace quillstow::card {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Facts by folder name: "int*" volumes are internal; a name listed in
// failures fails that many reads first.
class FakeFacts {
 public:
  Volume operator()(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    std::lock_guard l(mu_);
    ++reads_[name];
    if (failures_[name] > 0) {
      --failures_[name];
      throw core::Error("diskutil: exit status 1");
    }
    Volume v;
    v.Path = path;
    v.Name = name;
    v.UUID = "uuid-" + name;
    v.Internal = name.starts_with("int");
    v.Removable = !v.Internal;
    return v;
  }
  void failFirst(const std::string& name, int n) {
    std::lock_guard l(mu_);
    failures_[name] = n;
  }
  int reads(const std::string& name) {
    std::lock_guard l(mu_);
    return reads_[name];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> reads_;
  std::map<std::string, int> failures_;
};

class DetectTest : public testing::Test {
 protected:
  void start(size_t queueSize = kEventQueueSize) {
    queue_ = std::make_unique<EventQueue>(queueSize);
    PollDetector d{dir_.path().string(), 10ms, [this](const std::string& p) { return facts_(p); }};
    runner_ = std::thread([this, d] { d.Run(ctx_, *queue_); });
  }
  void TearDown() override {
    ctx_->cancel();
    if (runner_.joinable()) runner_.join();
  }
  // The next event as "+name" or "-name", or "none" when none came in a
  // time no machine needs for one.
  std::string next() {
    auto limit = core::Context::withTimeout(ctx_, 60s);
    auto e = queue_->take(*limit);
    if (!e) return "none";
    return (e->Mounted ? "+" : "-") + e->Volume.Name;
  }
  void mkdir(const std::string& name) { fs::create_directory(dir_.path() / name); }

  testutil::TempDir dir_;
  FakeFacts facts_;
  core::Ctx ctx_ = core::Context::withCancel(core::Context::background());
  std::unique_ptr<EventQueue> queue_;
  std::thread runner_;
};

TEST_F(DetectTest, ReportsArrivalsAndDepartures) {
  for (const char* n : {"EOS", "T7", "A card", "int-disk"})
    mkdir(n);
  start();
  EXPECT_EQ(next(), "+A card");
  EXPECT_EQ(next(), "+EOS");
  EXPECT_EQ(next(), "+T7");

  mkdir("NIKON");
  EXPECT_EQ(next(), "+NIKON");
  fs::remove(dir_.path() / "EOS");
  auto limit = core::Context::withTimeout(ctx_, 60s);
  auto gone = queue_->take(*limit);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->Mounted);
  EXPECT_EQ(gone->Volume.UUID, "uuid-EOS") << "the facts read when it appeared";

  // Internal volumes are never reported: a folder that appears after it
  // (and is looked at after it, in name order) is the next event.
  fs::remove(dir_.path() / "int-disk");
  mkdir("int-disk");
  mkdir("zz-card");
  EXPECT_EQ(next(), "+zz-card") << "internal volumes are never reported";
  EXPECT_EQ(facts_.reads("T7"), 1) << "facts are read once";
}

TEST_F(DetectTest, AnotherFolderAtTheSamePathIsADepartureAndAnArrival) {
  mkdir("EOS");
  start();
  EXPECT_EQ(next(), "+EOS");
  // Both folders exist at once, so the new one cannot reuse the old inode.
  mkdir("staged");
  fs::rename(dir_.path() / "EOS", dir_.path() / "old");
  fs::rename(dir_.path() / "staged", dir_.path() / "EOS");
  fs::remove(dir_.path() / "old");
  // "staged" and "old" may come and go in between.
  std::set<std::string> seen;
  for (std::string e; !seen.contains("+EOS") && e != "none";)
    seen.insert(e = next());
  EXPECT_TRUE(seen.contains("-EOS")) << testing::PrintToString(seen);
  EXPECT_TRUE(seen.contains("+EOS")) << testing::PrintToString(seen);
  EXPECT_EQ(facts_.reads("EOS"), 2) << "read afresh";
}

TEST_F(DetectTest, RetriesFailedFactsNextPass) {
  facts_.failFirst("EOS", 2);
  mkdir("EOS");
  start();
  EXPECT_EQ(next(), "+EOS");
  EXPECT_EQ(facts_.reads("EOS"), 3);
}

TEST_F(DetectTest, CancelWhileQueueFullEndsRun) {
  for (const char* n : {"A", "B", "C"})
    mkdir(n);
  start(1);
  // The detector fills the queue with A and waits to hand over B.
  for (int i = 0; i < 200 && facts_.reads("B") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(facts_.reads("B"), 1);
  ctx_->cancel();
  runner_.join();
  EXPECT_EQ(queue_->size(), 1u);
  EXPECT_EQ(queue_->tryTake()->Volume.Name, "A");
  EXPECT_EQ(facts_.reads("C"), 0) << "Run ended while B waited";
}

TEST(VolumeEventJson, Keys) {
  VolumeEvent e{true, Volume{"/media/u/EOS", "EOS", "1234-ABCD", 64, true, false, false}, {}};
  EXPECT_EQ(core::encodeJson(e),
            R"({"mounted":true,"volume":{"path":"/media/u/EOS","name":"EOS","uuid":"1234-ABCD",)"
            R"("capacity":64,"removable":true,"internal":false,"solidState":false}})");
}

}  // namespace
}  // namespace quillstow::card
