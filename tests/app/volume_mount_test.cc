// The running application with real mounts: exFAT cards and an ext4 drive
// on loop devices under a temporary volumes folder, noticed by the real
// detector and volume watcher. Needs root and loop devices; each test skips
// with the reason where they are refused.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/applog.h"
#include "app_fixture.h"
#include "audit/audit.h"
#include "loopimage.h"
#include "service/service.h"
#include "stallfs.h"
#include "testutil.h"

namespace quillstow::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testutil::LoopImage;

constexpr int64_t kCardBytes = 32 << 20;

// An exFAT card holding a photo, as a camera leaves it: filled at a staging
// folder and unmounted again, ready to be mounted where the test wants.
std::string makeCard(LoopImage& image, const fs::path& dir, const std::string& name,
                     const std::string& label, int64_t bytes) {
  if (auto why = image.make(dir / (name + ".img"), "exfat", label, bytes); !why.empty()) return why;
  fs::path staging = dir / (name + ".staging");
  if (auto why = image.mount(staging); !why.empty()) return why;
  testutil::writeFile(staging / "DCIM/100CANON/IMG_0001.CR3", testutil::randomBytes(65536, 1));
  return image.unmount();
}

class VolumeMountTest : public testing::Test, public AppFixture {
 protected:
  void SetUp() override {
    opts.watchVolumes = true;
    // The pass that notices plain folders; mounts are noticed through the
    // mount table at once.
    opts.detectInterval = std::chrono::milliseconds(100);
  }
  backup::Service& svc() { return *app->service(); }
};

// Automounters make the folder first and mount onto it; a plain unmount
// leaves the folder behind; the next card is mounted at the same path.
TEST_F(VolumeMountTest, CardsComeAndGoAtAFolderThatStays) {
  const fs::path at = volumes / "EOS_DIGITAL";
  fs::create_directories(at);  // before the program starts
  LoopImage first, second;
  if (auto why = makeCard(first, dir.path(), "first", "EOS_DIGITAL", kCardBytes); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(makeCard(second, dir.path(), "second", "NIKON D850", 2 * kCardBytes), "");
  start();

  ASSERT_EQ(first.mount(at), "");
  ASSERT_TRUE(events.waitFor("card:inserted", 1));
  Json card = events.payloads("card:inserted")[0];
  EXPECT_EQ(card["path"], at.string());
  EXPECT_EQ(card["name"], "EOS_DIGITAL");
  EXPECT_EQ(card["uuid"], first.uuid());
  EXPECT_EQ(card["capacity"], kCardBytes);

  ASSERT_EQ(first.unmount(), "");
  ASSERT_TRUE(events.waitFor("card:removed", 1));
  EXPECT_EQ(events.payloads("card:removed")[0]["uuid"], first.uuid());
  EXPECT_TRUE(call("MountedCards").empty());
  EXPECT_TRUE(fs::is_directory(at));

  ASSERT_EQ(second.mount(at), "");
  ASSERT_TRUE(events.waitFor("card:inserted", 2));
  card = events.payloads("card:inserted")[1];
  EXPECT_EQ(card["path"], at.string());
  EXPECT_EQ(card["name"], "NIKON D850");
  EXPECT_EQ(card["uuid"], second.uuid());
  EXPECT_NE(card["uuid"], first.uuid());
  EXPECT_EQ(card["capacity"], 2 * kCardBytes);
  Json cards = call("MountedCards");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["uuid"], second.uuid()) << "not the first card's facts";
}

TEST_F(VolumeMountTest, CardEjectedByAPlainUnmountIsRemovedAtOnce) {
  // Where the disk utility is installed the program's eject would use it;
  // the plain unmount is then given directly.
  fakeEject = false;
  if (platform::onPath("udisksctl")) {
    opts.eject = [](const std::string& path) {
      return platform::EjectResult{platform::runCommand({"umount", path}), "umount", ""};
    };
  }
  const fs::path at = volumes / "EOS_DIGITAL";
  fs::create_directories(at);
  LoopImage image;
  if (auto why = makeCard(image, dir.path(), "card", "EOS_DIGITAL", kCardBytes); !why.empty()) {
    GTEST_SKIP() << why;
  }
  start();
  ASSERT_EQ(image.mount(at), "");
  ASSERT_TRUE(events.waitFor("card:inserted"));

  call("EjectCard", Json::array({at.string()}));
  image.unmounted();
  // Once, from the eject or from the watcher that saw the unmount first
  // (whichever takes the card off the list tells it).
  ASSERT_TRUE(events.waitFor("card:removed"));
  auto removed = events.payloads("card:removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["uuid"], image.uuid());
  EXPECT_TRUE(call("MountedCards").empty());
  EXPECT_TRUE(fs::is_directory(at)) << "the folder stays";
  for (const auto& m : platform::mounts())
    EXPECT_NE(m.mountPoint, at.string()) << "still mounted";
}

// The seen case: udisks installed but its daemon not reachable (a headless
// machine), the card mounted with mount(8). The stand-in udisksctl first on
// PATH answers as udisksctl does then; the eject falls back to a plain
// unmount and says so to the page and in the log.
TEST_F(VolumeMountTest, EjectWithoutAReachableUdisksUnmountsAndSaysSo) {
  fakeEject = false;
  testutil::TempDir bin;
  testutil::writeFile(bin.file("udisksctl"),
                      "#!/bin/sh\necho 'Error connecting to the udisks daemon: Could not "
                      "connect: No such file or directory' >&2\nexit 1\n");
  fs::permissions(bin.file("udisksctl"), fs::perms::owner_all);
  const std::string withFake = bin.path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  testutil::ScopedEnv path("PATH", withFake.c_str());
  const fs::path at = volumes / "EOS_DIGITAL";
  fs::create_directories(at);
  LoopImage image;
  if (auto why = makeCard(image, dir.path(), "card", "EOS_DIGITAL", kCardBytes); !why.empty()) {
    GTEST_SKIP() << why;
  }
  start();
  ASSERT_EQ(image.mount(at), "");
  ASSERT_TRUE(events.waitFor("card:inserted"));

  const std::string why =
      "udisks is not reachable (Error connecting to the udisks daemon: Could not connect: No "
      "such file or directory)";
  EXPECT_EQ(call("EjectCard", Json::array({at.string()})),
            Json({{"method", "umount"}, {"why", why}}));
  image.unmounted();
  for (const auto& m : platform::mounts())
    EXPECT_NE(m.mountPoint, at.string()) << "still mounted";
  // Told once, by the eject or by the watcher that saw the unmount first.
  ASSERT_TRUE(events.waitFor("card:removed"));
  EXPECT_EQ(events.payloads("card:removed").size(), 1u);
  EXPECT_THAT(testutil::readFile(logPath()),
              testing::HasSubstr("card ejected: " + at.string() + " (plain unmount: " + why + ")"));
}

// The reported case: a drive turned into a Location with "Use this drive",
// unmounted while a backup runs, and plugged in again.
TEST_F(VolumeMountTest, DriveAddedDuringTheRunIsWatched) {
  const fs::path at = volumes / "T7";
  LoopImage drive;
  if (auto why = drive.make(dir.path() / "drive.img", "ext4", "T7", kCardBytes); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (auto why = drive.mount(at); !why.empty()) GTEST_SKIP() << why;
  const fs::path card = volumes / "CARD";
  testutil::writeFile(card / "DCIM/100CANON/IMG_0001.CR3", testutil::randomBytes(65536, 2));
  start();
  ASSERT_TRUE(events.waitFor("card:inserted"));

  Json loc = call("UseDrive", Json::array({at.string(), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-06-01", 1, Json::array({loc["id"]})}));
  // The backup is held before its first file while the drive goes away.
  struct Slots {
    backup::Service& svc;
    int held = 0;
    void release() {
      for (; held > 0; --held)
        svc.runs().cardSlots().release();
    }
    ~Slots() { release(); }
  } slots{svc()};
  for (; slots.held < backup::kCardSlots; ++slots.held)
    ASSERT_TRUE(svc().runs().cardSlots().tryAcquire());
  call("StartBackup",
       Json::array({ev["id"], card.string(), false, Json::array({loc["id"]}), true, "Anna"}));
  ASSERT_EQ(svc().runs().RunningCount(), 1);

  ASSERT_EQ(drive.unmount(), "");
  ASSERT_TRUE(events.waitFor("location:disconnected"));
  EXPECT_EQ(svc().runs().RunningCount(), 1) << "told while the backup runs";
  EXPECT_EQ(events.payloads("location:disconnected")[0]["locationId"], loc["id"]);
  EXPECT_FALSE(call("ListLocations")[0]["status"]["online"]);

  slots.release();
  ASSERT_TRUE(events.waitFor("ingest:finished"));

  // The watcher may have seen the new drive connect before it went away;
  // that connection's check can end after the unmount and fail. What counts
  // is the connection and check that follow the reconnection.
  const size_t connectedBefore = events.payloads("location:connected").size();
  ASSERT_EQ(drive.mount(at), "");
  ASSERT_TRUE(events.waitFor("location:connected", connectedBefore + 1, std::chrono::seconds(60)));
  auto connected = events.payloads("location:connected");
  EXPECT_EQ(connected.size(), connectedBefore + 1) << "told once";
  EXPECT_EQ(connected.back()["locationId"], loc["id"]);
  ASSERT_TRUE(events.waitFor("location:checked", connectedBefore + 1, std::chrono::seconds(60)));
  Json checked = events.payloads("location:checked").back();
  EXPECT_EQ(checked["locationId"], loc["id"]);
  EXPECT_FALSE(checked.contains("error")) << checked["error"];
  EXPECT_TRUE(call("ListLocations")[0]["status"]["online"]);
}

// The audit log's entries on cards and drives coming and going, oldest first.
std::vector<audit::Entry> comingsAndGoings(backup::Service& s) {
  std::vector<audit::Entry> out;
  for (const audit::Entry& e : audit::List(core::Context::background(), s.catalog().db(), "", 0)) {
    if ((e.Action.starts_with("card.") && e.Action != "card.owner") ||
        e.Action.starts_with("location.connected") || e.Action == "location.disconnected") {
      out.insert(out.begin(), e);
    }
  }
  return out;
}

std::vector<std::string> actionsOf(const std::vector<audit::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.Action);
  return out;
}

// A card's day: in its reader before the program started (no insertion of
// the day), pulled out, inserted again, ejected through the program,
// inserted once more.
TEST_F(VolumeMountTest, TheAuditLogTellsACardInsertedPulledAndEjected) {
  fakeEject = false;
  if (platform::onPath("udisksctl")) {
    opts.eject = [](const std::string& path) {
      return platform::EjectResult{platform::runCommand({"umount", path}), "umount", ""};
    };
  }
  const fs::path at = volumes / "EOS_R6";
  LoopImage image;
  if (auto why = makeCard(image, dir.path(), "card", "EOS_R6", kCardBytes); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(image.mount(at), "");
  start();
  ASSERT_TRUE(events.waitFor("card:inserted"));
  EXPECT_TRUE(comingsAndGoings(svc()).empty()) << "there before the start";

  ASSERT_EQ(image.unmount(true), "");
  ASSERT_TRUE(events.waitFor("card:removed"));
  ASSERT_EQ(image.mount(at), "");
  ASSERT_TRUE(events.waitFor("card:inserted", 2));
  call("EjectCard", Json::array({at.string()}));
  image.unmounted();
  // The watcher has handled the departure once the next arrival is told.
  ASSERT_EQ(image.mount(at), "");
  ASSERT_TRUE(events.waitFor("card:inserted", 3));

  auto entries = comingsAndGoings(svc());
  EXPECT_THAT(actionsOf(entries), testing::ElementsAre("card.removed", "card.inserted",
                                                       "card.ejected", "card.inserted"));
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.Actor, e.Action == "card.ejected" ? app->actor() : "system") << e.Action;
    EXPECT_EQ(e.Entity, "app") << "a card never backed up";
    Json p = Json::parse(e.Payload);
    EXPECT_EQ(p["card"], "EOS_R6");
    EXPECT_EQ(p["path"], at.string());
    EXPECT_EQ(p["uuid"], image.uuid());
  }
  EXPECT_EQ(Json::parse(entries[0].Payload)["interrupted"], Json::array());
  EXPECT_EQ(Json::parse(entries[2].Payload)["stopped"], Json::array());
}

// A drive pulled while a backup copies to it and to another: its entry
// names the backup it cut short, with its backup on that drive; its return
// is logged as a connection.
TEST_F(VolumeMountTest, DrivePulledMidBackupIsLoggedWithTheBackupItInterrupted) {
  LoopImage redImage, blueImage;
  if (auto why = redImage.make(dir.path() / "red.img", "ext4", "Red", kCardBytes); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(blueImage.make(dir.path() / "blue.img", "ext4", "Blue", kCardBytes), "");
  ASSERT_EQ(redImage.mount(volumes / "Red"), "");
  ASSERT_EQ(blueImage.mount(volumes / "Blue"), "");
  // The card's reads wait while the test pulls the drive: the backup is
  // under way, reading its first file.
  testutil::StallFs card(dir.path() / "card", volumes / "EOS_R6");
  if (!card.why().empty()) GTEST_SKIP() << card.why();
  testutil::writeFile(dir.path() / "card/DCIM/100CANON/IMG_0001.CR3",
                      testutil::randomBytes(65536, 3));
  start();
  ASSERT_TRUE(events.waitFor("card:inserted"));
  const std::string cardPath = (volumes / "EOS_R6").string();
  Json red = call("UseDrive", Json::array({(volumes / "Red").string(), "Red"}));
  Json blue = call("UseDrive", Json::array({(volumes / "Blue").string(), "Blue"}));
  Json ev = call("CreateEvent",
                 Json::array({"Gala", "2026-06-01", 1, Json::array({red["id"], blue["id"]})}));
  card.stallOnly("read");
  call("StartBackup", Json::array({ev["id"], cardPath, false, Json::array({red["id"], blue["id"]}),
                                   true, "Anna"}));
  auto running = svc().runs().RunningOnVolume(cardPath);
  ASSERT_EQ(running.size(), 1u);
  const int64_t ingest = running.begin()->first;
  for (int i = 0; i < 1000 && card.held().find("read") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(card.held().find("read"), std::string::npos) << "the backup reads the card";

  ASSERT_EQ(blueImage.unmount(true), "");
  ASSERT_TRUE(events.waitFor("location:disconnected"));
  EXPECT_EQ(svc().runs().RunningCount(), 1) << "pulled while the backup runs";
  card.resume();
  ASSERT_TRUE(events.waitFor("ingest:finished", 1, std::chrono::seconds(60)));

  int64_t blueBackup = 0;
  for (const Json& b : call("ListBackups", Json::array({ev["id"]})))
    if (b["locationId"] == blue["id"]) blueBackup = b["id"];
  ASSERT_NE(blueBackup, 0);
  // Red's own recognition may be logged too, as the watcher's first look
  // at it can come after it became a drive: only Blue's comings and goings
  // are this test's.
  const std::string blueEntity = "location:" + std::to_string(blue["id"].get<int64_t>());
  auto blues = [&] {
    auto all = comingsAndGoings(svc());
    std::erase_if(all, [&](const audit::Entry& e) { return e.Entity != blueEntity; });
    return all;
  };
  auto entries = blues();
  ASSERT_THAT(actionsOf(entries), testing::ElementsAre("location.disconnected"));
  EXPECT_EQ(entries[0].Actor, "system");
  EXPECT_EQ(entries[0].Entity, blueEntity);
  Json p = Json::parse(entries[0].Payload);
  EXPECT_EQ(p["label"], "Blue");
  EXPECT_EQ(p["mount"], (volumes / "Blue").string());
  EXPECT_EQ(p["interrupted"], Json::array({Json{{"ingestId", ingest},
                                                {"backupId", blueBackup},
                                                {"eventId", ev["id"]},
                                                {"event", "Gala"},
                                                {"card", running.begin()->second}}}));

  // Plugged in again: recognised, and logged under its name.
  ASSERT_EQ(blueImage.mount(volumes / "Blue"), "");
  // Red's own connection may have been told already: Blue's entry is waited for.
  for (int i = 0; i < 6000 && blues().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  entries = blues();
  ASSERT_THAT(actionsOf(entries),
              testing::ElementsAre("location.disconnected", "location.connected"));
  EXPECT_EQ(Json::parse(entries[1].Payload)["label"], "Blue");
}

// In the system's media folder the desktop mounts every drive: the folder an
// unmount leaves there is no drive, and using it would fill the system disk.
TEST_F(VolumeMountTest, FolderLeftByAnUnmountInTheMediaFolderIsNoDrive) {
  opts.plainFolderVolumes = false;
  const fs::path at = volumes / "T7";
  LoopImage drive;
  if (auto why = drive.make(dir.path() / "drive.img", "ext4", "T7", kCardBytes); !why.empty()) {
    GTEST_SKIP() << why;
  }
  fs::create_directories(volumes / "Stale");  // left from an earlier unmount
  if (auto why = drive.mount(at); !why.empty()) GTEST_SKIP() << why;
  start();
  auto listed = [&] {
    std::vector<std::string> paths;
    for (const Json& row : call("ExternalDrives"))
      paths.push_back(row["path"]);
    return paths;
  };
  EXPECT_THAT(listed(), testing::ElementsAre(at.string()));

  ASSERT_EQ(drive.unmount(), "");
  EXPECT_TRUE(fs::is_directory(at));
  EXPECT_THAT(listed(), testing::IsEmpty());
  for (const fs::path& p : {at, volumes / "Stale"}) {
    try {
      call("UseDrive", Json::array({p.string(), "Red"}));
      ADD_FAILURE() << "used " << p;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("nothing is mounted at " + p.string()));
    }
  }
  EXPECT_FALSE(fs::exists(at / "Quillstow")) << "nothing written to the system disk";
  EXPECT_TRUE(call("ListLocations").empty());

  ASSERT_EQ(drive.mount(at), "");
  Json loc = call("UseDrive", Json::array({at.string(), "Red"}));
  EXPECT_EQ(loc["rootPath"], (at / "Quillstow").string());
}

}  // namespace
}  // namespace quillstow::app
