// Anchoring the audit chain on drives: after real backups, final checks and
// removals on Location folders (and, where the machine allows, on
// loop-mounted ext4 and exFAT drives), a cut or rewritten chain is told by
// every drive that recorded more than the chain still holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "audit/audit.h"
#include "drive_fixture.h"
#include "platform/platform.h"
#include "stallfs.h"
#include "tamper.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::HasSubstr;

// The log lines written while a test runs.
class LogCapture {
 public:
  // Sends the default logger into memory. The sink keeps the newest 2000 lines and drops older
  // ones, and the pattern leaves only the message text, with no time or level, so tests can search
  // for exact wording.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)) {
    old_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  // Puts the previous logger back, so later tests do not write into this buffer.
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::vector<std::string> lines() { return sink_->last_formatted(); }
  bool has(const std::string& text) {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> old_;
};

const DriveFixture::Files kPhotos = {{"DCIM/100CANON/IMG_0001.CR3", "one"},
                                     {"DCIM/100CANON/IMG_0002.CR3", "two two"}};

// Reads anchor files straight from the drive folders and compares them with the head of the audit
// chain, so the tests do not depend on the service's own account of what it wrote. Drives come and
// go by renaming their volume folder.
class AnchorTest : public DriveFixture {
 protected:
  // The tampering helpers take the catalogue's file path and not the open service, so this must
  // name the file that SetUp opens.
  std::string dbPath() const { return dir_.file("quillstow.db"); }
  fs::path anchorFile(const fs::path& root) const {
    return root / ".quillstow" / "audit-anchor.json";
  }
  // A missing file gives nullopt, which tests use to show that nothing was anchored. A damaged
  // file makes the parser throw and so fails the test.
  std::optional<audit::Anchor> anchorAt(const fs::path& root) {
    if (!fs::exists(anchorFile(root))) return std::nullopt;
    return Json::parse(testutil::readFile(anchorFile(root))).get<audit::Anchor>();
  }
  audit::Head head() { return audit::Latest(ctx_, *db_); }
  // Unplugged: the volume folder is no longer where the Location was.
  void unplug(const std::string& name) { fs::rename(volumes_ / name, volumes_ / (name + ".away")); }
  // The rename fails if a folder with contents has appeared at the old place meanwhile, so nothing
  // may write there while the drive is away.
  void plugIn(const std::string& name) { fs::rename(volumes_ / (name + ".away"), volumes_ / name); }
  std::map<std::string, audit::AnchorCheck> checks() {
    std::map<std::string, audit::AnchorCheck> out;
    // Moving c into the map is safe for its key: std::move is only a cast, and the key is looked
    // up before the assignment empties c. Looking up a drive that was not reported adds a default
    // entry, which is why most tests check the size first.
    for (audit::AnchorCheck& c : svc_->anchors().CheckDriveAnchors(ctx_, {}))
      out[c.Where] = std::move(c);
    return out;
  }
  // The ASSERT leaves only this helper, not the calling test; it keeps the lines after it from
  // reading an anchor that is not there. The library must match too, as it ties the anchor to this
  // catalogue.
  void expectAnchoredAt(const fs::path& root, const audit::Head& h) {
    auto a = anchorAt(root);
    ASSERT_TRUE(a) << root;
    EXPECT_EQ(a->Seq, h.Seq) << root;
    EXPECT_EQ(a->Hash, h.Hash) << root;
    EXPECT_EQ(a->Library, svc_->catalog().library()) << root;
  }

  // Built before SetUp and destroyed after TearDown, so it catches what the service logs from its
  // creation to its end.
  LogCapture log_;
};

// Where an anchor was found, as the audit screen heads it: a label that
// says "drive" already is not said twice.
TEST(DrivePlace, NamesADriveOnce) {
  // The prefix is left out only when the label starts with the whole word "drive", in any letter
  // case. "Driveway" merely starts with the same letters and gets it; an empty label gives the
  // bare prefix with its space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Red", "drive Red"},
      {"Drive A", "Drive A"},
      {"drive b", "drive b"},
      {"DRIVE 2", "DRIVE 2"},
      {"Drive", "Drive"},
      {"Driveway", "drive Driveway"},
      {"Samsung T7", "drive Samsung T7"},
      {"", "drive "},
  };
  for (const auto& [label, want] : cases)
    EXPECT_EQ(drivePlace(label), want) << label;
}

TEST_F(AnchorTest, BackupsFinalChecksAndRemovalsMoveEveryConnectedDrivesAnchorForward) {
  ASSERT_FALSE(anchorAt(root("Red"))) << "adding a Location anchors nothing yet";
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t ingest = backUp(gala, card("EOS", kPhotos), "Anna");
  // backUp waits until the run is idle, so this head already includes the entries the backup
  // added.
  audit::Head afterBackup = head();
  expectAnchoredAt(root("Red"), afterBackup);
  expectAnchoredAt(root("Blue"), afterBackup);
  EXPECT_TRUE(log_.has("audit anchor: entry " + std::to_string(afterBackup.Seq) + ", hash " +
                       afterBackup.Hash + ", library " + svc_->catalog().library()));
  // Parsing the file and encoding it again must give back the same bytes, which pins indentation,
  // key order and the lack of a final newline at once.
  EXPECT_EQ(testutil::readFile(anchorFile(root("Red"))),
            core::encodeJsonIndent(Json::parse(testutil::readFile(anchorFile(root("Red"))))))
      << "indented like the marker";
  EXPECT_FALSE(fs::exists(anchorFile(root("Red")).string() + ".part"));

  // Blue is away during the final check: only Red records it.
  unplug("Blue");
  svc_->events().RequestClose(ctx_, "ann", gala);
  svc_->events().FinalCheck(ctx_, "ann", gala);
  audit::Head afterCheck = head();
  // Without a new entry the two heads would be equal, and the checks below could not tell a moved
  // anchor from one left alone.
  ASSERT_GT(afterCheck.Seq, afterBackup.Seq);
  expectAnchoredAt(root("Red"), afterCheck);
  // The final check must not create a folder for an absent drive; plugIn also needs that place
  // free.
  EXPECT_FALSE(fs::exists(volumes_ / "Blue"));
  plugIn("Blue");
  expectAnchoredAt(root("Blue"), afterBackup);

  // An anchor from long ago still verifies: the chain holds that entry.
  auto found = checks();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found["drive Red"].Status, "matched");
  EXPECT_EQ(found["drive Red"].Seq, afterCheck.Seq);
  EXPECT_EQ(found["drive Blue"].Status, "matched");
  EXPECT_EQ(found["drive Blue"].Seq, afterBackup.Seq);
  EXPECT_EQ(found["drive Blue"].Problem, "");
  EXPECT_EQ(found["drive Blue"].Path, anchorFile(root("Blue")).string());

  // Writes the status straight into the events table, past the service's own closing steps, so
  // that the removal starts from a closed event.
  setStatus(gala, "closed");
  svc_->upkeep().RemoveBackups(ctx_, "ann", locs_[0], {backupOf(ingest, locs_[0])}, "delivered",
                               false, true);
  audit::Head afterRemoval = head();
  ASSERT_GT(afterRemoval.Seq, afterCheck.Seq);
  // Only Red's copy was removed, yet Blue must move forward as well: anchors go to the connected
  // drives, not just to the one that was worked on.
  expectAnchoredAt(root("Red"), afterRemoval);
  expectAnchoredAt(root("Blue"), afterRemoval);
  EXPECT_EQ(audit::List(ctx_, *db_, "", 1).at(0).Action, "backup.remove");
}

TEST_F(AnchorTest, CutChainIsToldByEveryDriveAndTheirAnchorsAreKept) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  backUp(gala, card("EOS", kPhotos), "Anna");
  audit::Head anchored = head();
  // Drops the last entry: with an anchor at entry 9 the chain now ends at 8. The entries left
  // still link up correctly, so Verify finds nothing and only the drives know that there was a
  // ninth.
  testutil::cutAuditLog(dbPath(), anchored.Seq - 1);
  EXPECT_NO_THROW(audit::Verify(ctx_, *db_)) << "the chain alone cannot tell";

  auto found = checks();
  ASSERT_EQ(found.size(), 2u);
  for (const char* drive : {"Red", "Blue"}) {
    const audit::AnchorCheck& c = found["drive " + std::string(drive)];
    EXPECT_EQ(c.Status, "differs");
    EXPECT_EQ(c.Seq, anchored.Seq);
    EXPECT_EQ(c.Problem,
              fmt::format("the audit log ends at entry {}, but drive {} recorded entry {}",
                          anchored.Seq - 1, drive, anchored.Seq));
  }

  // The program goes on and the chain grows past the cut again; the next
  // anchoring must not paper over what the drives recorded.
  backUp(gala, card("NIKON", {{"DCIM/100NIKON/DSC_0001.NEF", "nikon"}}), "Anna");
  // The chain must reach past the anchored number for the verdict to change: that entry exists
  // again, but with other contents, so the complaint turns from a missing entry into a differing
  // hash.
  ASSERT_GT(head().Seq, anchored.Seq);
  // Both drives still hold the old anchor although a backup has just run. Replacing it would
  // destroy the only evidence of the cut.
  expectAnchoredAt(root("Red"), anchored);
  expectAnchoredAt(root("Blue"), anchored);
  EXPECT_TRUE(log_.has("audit anchor on Red kept: entry " + std::to_string(anchored.Seq) +
                       " of the audit log has another hash than drive Red recorded"));
  EXPECT_EQ(checks()["drive Red"].Problem,
            fmt::format("entry {} of the audit log has another hash than drive Red recorded",
                        anchored.Seq));
}

TEST_F(AnchorTest, RewrittenTailWithFreshHashesIsTold) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  backUp(gala, card("EOS", kPhotos), "Anna");
  audit::Head anchored = head();
  // Blue is away during the rewrite, so its anchor can only be compared once it returns.
  unplug("Blue");
  testutil::rewriteAuditTail(dbPath(), anchored.Seq - 3);
  EXPECT_NO_THROW(audit::Verify(ctx_, *db_)) << "the chain alone cannot tell";
  // The length is unchanged, so counting entries cannot reveal the rewrite; only the recorded hash
  // can.
  EXPECT_EQ(head().Seq, anchored.Seq);

  auto found = checks();
  // An absent drive is left out of the result altogether and is not listed as unreadable.
  ASSERT_EQ(found.size(), 1u) << "Blue is not connected";
  EXPECT_EQ(found["drive Red"].Problem,
            fmt::format("entry {} of the audit log has another hash than drive Red recorded",
                        anchored.Seq));
  plugIn("Blue");
  EXPECT_EQ(checks()["drive Blue"].Status, "differs") << "told as soon as it is connected";
}

TEST_F(AnchorTest, AnchorsOfAnotherCatalogueAreIgnoredAndUnreadableOnesAreNoVerdict) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  backUp(gala, card("EOS", kPhotos), "Anna");
  // Red was used by another installation that got further; Blue's anchor
  // is damaged.
  testutil::writeFile(
      anchorFile(root("Red")),
      core::encodeJsonIndent(Json(audit::Anchor{"ffffffffffffffffffffffffffffffff", 999999,
                                                std::string(64, 'e'), "2020-01-01T00:00:00Z"})));
  // Cut off in the middle of a member, so it cannot be parsed.
  testutil::writeFile(anchorFile(root("Blue")), "{\"seq\": ");

  auto found = checks();
  // Red is not listed at all. Its entry 999999 lies far past this chain and would look like a cut
  // if the library were not compared first.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found["drive Blue"].Status, "unreadable");
  // Only the start is pinned, since the rest of the message tells the particular reading error.
  EXPECT_THAT(found["drive Blue"].Problem,
              HasSubstr("the audit anchor on drive Blue cannot be read: "));

  // Neither records anything of this chain: the next anchoring replaces both.
  svc_->anchors().AnchorAudit();
  // Unlike after a cut, overwriting loses nothing here: neither file held a readable record of
  // this catalogue's chain.
  expectAnchoredAt(root("Red"), head());
  expectAnchoredAt(root("Blue"), head());
  for (const auto& [where, c] : checks())
    EXPECT_EQ(c.Status, "matched") << where;
}

TEST_F(AnchorTest, FolderWithoutThisLocationsMarkerGetsNoAnchor) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  // Another drive mounted where Blue was: its marker is not Blue's.
  unplug("Blue");
  // The folder is back at the same path and can be written to, with a marker that even bears the
  // label Blue, but its library is not this catalogue's.
  fs::create_directories(root("Blue") / ".quillstow");
  testutil::writeFile(root("Blue") / ".quillstow" / "location.json",
                      R"({"locationId": 2, "label": "Blue", "library": "00"})");
  // Names Red alone, so the run does not need the drive that was swapped.
  backUp(gala, card("EOS", kPhotos), "Anna", {locs_[0]});
  expectAnchoredAt(root("Red"), head());
  EXPECT_FALSE(anchorAt(root("Blue")));
}

TEST_F(AnchorTest, DriveThatStopsAnsweringNeverHoldsTheAnchoring) {
  // A file system that can be told to stop answering, mounted among the volumes. Where the machine
  // cannot provide it, why() gives the reason and the test is skipped.
  testutil::StallFs hung(dir_.path() / "hung-backing", volumes_ / "Hung");
  if (!hung.why().empty()) GTEST_SKIP() << hung.why();
  // Long enough that the answering drives answer on a loaded machine.
  ServiceOptions opts;
  opts.probeTimeout = 1s;
  // Red and Blue are stored in the catalogue, so the new service still knows them; only the
  // time-out changes.
  restart(opts);
  card::Volume v;
  v.Path = (volumes_ / "Hung").string();
  // Added while the drive still answers; the stall must begin only once the Location exists.
  svc_->drives().AddDriveLocation(ctx_, "ann", "Hung", v.Path, v, false);

  hung.stall();
  auto start = std::chrono::steady_clock::now();
  svc_->anchors().AnchorAudit();
  auto took = std::chrono::steady_clock::now() - start;
  // The probe may take 1 s, so 5 s leaves room for a slow machine and still fails if the call
  // waits for the stalled drive.
  EXPECT_LT(took, 5s) << "bounded by the probe time-out, not by the drive";
  expectAnchoredAt(root("Red"), head());
  expectAnchoredAt(root("Blue"), head());
  EXPECT_TRUE(log_.has("audit anchor: Hung: drive not responding"));
  EXPECT_TRUE(checks().contains("drive Red")) << "reading anchors is not held either";

  hung.resume();
  // Waits up to 300 times 10 ms, about 3 s, for the drive to stop counting as hung. Anchoring
  // before that could pass it over again.
  for (int i = 0; i < 300 && fsprobe::isHung(v.Path); ++i)
    std::this_thread::sleep_for(10ms);
  svc_->anchors().AnchorAudit();
  expectAnchoredAt(volumes_ / "Hung", head());
}

// Real drives: an ext4 image and an exFAT image (through FUSE where the
// kernel has no driver), loop-mounted in the volumes folder.
class MountedDrive {
 public:
  // Creates, formats, attaches and mounts an image. Returns an empty string on success and
  // otherwise the reason, which the caller uses to skip the test on machines that lack root, loop
  // devices or the tools.
  std::string mount(const std::string& type, const fs::path& image, const fs::path& at) {
    if (geteuid() != 0) return "loop mounts need root";
    {
      int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Sets the length to 64 shifted left by 20, that is 67108864 bytes or 64 MiB, without
      // writing any data.
      bool sized = fd >= 0 && ftruncate(fd, 64 << 20) == 0;
      if (fd >= 0) ::close(fd);
      if (!sized) return "cannot create the image";
    }
    // The -F makes mkfs.ext4 accept a plain file in place of a block device.
    auto mk = type == "ext4" ? platform::runCommand({"mkfs.ext4", "-q", "-F", image.string()})
                             : platform::runCommand({"mkfs.exfat", image.string()});
    if (mk.exitStatus != 0) return "mkfs." + type + ": " + mk.output;
    auto loop = platform::runCommand({"losetup", "-f", "--show", image.string()});
    if (loop.exitStatus != 0) return "losetup refused: " + loop.output;
    // losetup prints the device it chose followed by a newline, which must not become part of the
    // name. The field is set only after success, as the destructor takes a non-empty name to mean
    // that there is a device to detach.
    device_ = loop.output.substr(0, loop.output.find('\n'));
    at_ = at;
    return remount();
  }
  // Serves both the first mount and later ones. It uses the loop device that is still attached, so
  // what was written before an unmount is there again.
  std::string remount() {
    fs::create_directories(at_);
    auto m = platform::runCommand({"mount", device_, at_.string()});
    // Falls back to the FUSE program when the kernel cannot mount the image. If both fail, the
    // reason returned is that of the fallback.
    if (m.exitStatus != 0) m = platform::runCommand({"mount.exfat-fuse", device_, at_.string()});
    if (m.exitStatus != 0) return "mount refused: " + m.output;
    mounted_ = true;
    return "";
  }
  // May be called repeatedly: the flag turns a second call into nothing, which the destructor
  // relies on after a test has unmounted the drive itself.
  void unmount() {
    if (mounted_) platform::runCommand({"umount", at_.string()});
    mounted_ = false;
  }
  // Unmounts first, because a mounted device is still in use. Detaching is then tried up to 20
  // times with 100 ms between tries, about 2 s; with no device the loop does not run.
  ~MountedDrive() {
    unmount();
    for (int i = 0; !device_.empty() && i < 20; ++i) {
      if (platform::runCommand({"losetup", "-d", device_}).exitStatus == 0) break;
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  std::string device_;
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(AnchorTest, LoopMountedDrivesKeepTheirAnchorAcrossUnmountAndTellACut) {
  // Locals of the test body, so both are unmounted and detached before the fixture's temporary
  // folder, which holds their images and mount points, goes away. This also holds when the test is
  // skipped halfway.
  MountedDrive ext4, exfat;
  std::string why = ext4.mount("ext4", dir_.path() / "ext4.img", volumes_ / "T7");
  if (why.empty()) why = exfat.mount("exfat", dir_.path() / "exfat.img", volumes_ / "SanDisk");
  if (!why.empty()) GTEST_SKIP() << why;
  // Asks the kernel what is mounted there, so the test cannot pass on plain folders of the
  // temporary directory.
  auto fsType = [&](const char* name) {
    struct statfs st {};
    EXPECT_EQ(::statfs((volumes_ / name).c_str(), &st), 0);
    return static_cast<unsigned long>(st.f_type);
  };
  EXPECT_EQ(fsType("T7"), 0xEF53ul) << "ext4";
  EXPECT_THAT(fsType("SanDisk"), testing::AnyOf(0x2011BAB0ul, 0x65735546ul)) << "exFAT or FUSE";
  std::vector<int64_t> drives;
  for (const char* name : {"T7", "SanDisk"}) {
    card::Volume v = platform::volumeInfo((volumes_ / name).string());
    drives.push_back(svc_->drives().AddDriveLocation(ctx_, "ann", name, v.Path, v, false).ID);
  }
  // The event is made here and not with newEvent, which would give it Red and Blue as its
  // Locations.
  int64_t gala = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, drives).ID;
  backUp(gala, card("EOS", kPhotos), "Anna", drives);
  audit::Head first = head();
  expectAnchoredAt(volumes_ / "T7", first);
  expectAnchoredAt(volumes_ / "SanDisk", first);

  // The exFAT drive goes home; the ext4 one stays for the next card, whose
  // anchor replaces the old file on it.
  exfat.unmount();
  backUp(gala, card("NIKON", {{"DCIM/100NIKON/DSC_0001.NEF", "nikon"}}), "Anna", {drives[0]});
  audit::Head second = head();
  expectAnchoredAt(volumes_ / "T7", second);
  // The expected text is empty because remount returns a reason only on failure. The test stops
  // here if it fails, as the drive's folder would then be empty.
  ASSERT_EQ(exfat.remount(), "");
  // The first anchor survived the unmount, and the backup made while the drive was away could not
  // change it.
  expectAnchoredAt(volumes_ / "SanDisk", first);
  for (auto& [where, c] : checks())
    EXPECT_EQ(c.Status, "matched") << where;

  // Both a cut below the old anchor and the newer one are told, each in its
  // own words.
  testutil::cutAuditLog(dbPath(), first.Seq - 1);
  auto found = checks();
  EXPECT_EQ(found["drive SanDisk"].Problem,
            fmt::format("the audit log ends at entry {}, but drive SanDisk recorded entry {}",
                        first.Seq - 1, first.Seq));
  EXPECT_EQ(found["drive T7"].Problem,
            fmt::format("the audit log ends at entry {}, but drive T7 recorded entry {}",
                        first.Seq - 1, second.Seq));
}

}  // namespace
}  // namespace quillstow::backup
