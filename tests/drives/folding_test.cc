// A drive that takes two card files' names for one: exFAT (through a loop
// image, skipped with the reason where mounting is refused) holding the
// copies of a card with IMG_CASE.JPG and img_case.jpg. Each copy must keep
// its own bytes there; the second gets a recorded name of its own, or, where
// its name was fixed before the drive was chosen, fails without touching the
// first.
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drive_fixture.h"
#include "loopimage.h"
#include "mhl/mhl_tools.h"
#include "platform/platform.h"

namespace quillstow::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const DriveFixture::Files kCaseCard = {
    {"DCIM/100CANON/IMG_CASE.JPG", "the upper-case shot"},
    {"DCIM/100CANON/img_case.jpg", "the lower-case shot, other bytes"},
};

// And a folder the card spells in two ways.
const DriveFixture::Files kMixedCard = {
    {"DCIM/100CANON/IMG_CASE.JPG", "the upper-case shot"},
    {"DCIM/100CANON/img_case.jpg", "the lower-case shot, other bytes"},
    {"dcim/100canon/IMG_0002.JPG", "a shot in the lower-case folder"},
};

class FoldingDriveTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    std::string why = drive_.make(dir_.path() / "sandisk.img", "exfat", "SANDISK", 64 << 20);
    if (why.empty()) why = drive_.mount(volumes_ / "SanDisk");
    if (!why.empty()) GTEST_SKIP() << why;
    card::Volume v = platform::volumeInfo((volumes_ / "SanDisk").string());
    sandisk_ = svc_->drives().AddDriveLocation(ctx_, "ann", "SanDisk", v.Path, v, false).ID;
    event_ =
        svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, {locs_[0], sandisk_}).ID;
  }

  fs::path cardDir() const { return volumes_ / "SanDisk/2026-05-01_Gala_e1/raw/Anna-K/EOS-c1"; }
  std::set<std::string> onDrive() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(cardDir() / "DCIM/100CANON"))
      names.insert(e.path().filename().string());
    return names;
  }
  struct CopyRow {
    std::string relPath, destRel, destPath, status, error;
  };
  std::vector<CopyRow> copiesAt(int64_t location) {
    std::vector<CopyRow> out;
    auto rows = db_->hold().query(
        "SELECT f.rel_path, f.dest_rel, c.dest_path, c.status, c.error FROM copies c "
        "JOIN files f ON f.id = c.file_id WHERE c.location_id = ? ORDER BY f.rel_path",
        location);
    while (rows.next())
      out.push_back({rows.text(0), rows.text(1), rows.text(2), rows.text(3), rows.text(4)});
    return out;
  }

  testutil::LoopImage drive_;  // unmounted before the fixture's folders go
  int64_t sandisk_ = 0;
  int64_t event_ = 0;
};

TEST_F(FoldingDriveTest, EachFileKeepsItsBytesUnderARecordedNameOfItsOwn) {
  backUp(event_, card("EOS", kMixedCard), "Anna K.", {locs_[0], sandisk_});

  auto copies = copiesAt(sandisk_);
  ASSERT_EQ(copies.size(), 3u);
  for (const CopyRow& c : copies) {
    SCOPED_TRACE(c.relPath);
    EXPECT_EQ(c.status, "verified");
    EXPECT_EQ(testutil::readFile(c.destPath), kMixedCard.at(c.relPath));
  }
  EXPECT_EQ(copies[0].destRel, "DCIM/100CANON/IMG_CASE.JPG");
  EXPECT_EQ(copies[1].destRel, "DCIM/100CANON/img_case~2.jpg");
  EXPECT_EQ(copies[1].destPath, (cardDir() / "DCIM/100CANON/img_case~2.jpg").string());
  EXPECT_EQ(copies[2].destRel, "DCIM/100CANON/IMG_0002.JPG") << "spelt as the drive shows it";
  EXPECT_EQ(onDrive(), (std::set<std::string>{"IMG_0002.JPG", "IMG_CASE.JPG", "img_case~2.jpg"}));
  EXPECT_THAT(svc_->upkeep().CheckLocation(ctx_, "ann", sandisk_), ::testing::IsEmpty());
  // One name for the file on every drive of the event.
  EXPECT_EQ(
      copiesAt(locs_[0])[1].destPath,
      (root("Red") / "2026-05-01_Gala_e1/raw/Anna-K/EOS-c1/DCIM/100CANON/img_case~2.jpg").string());

  // The report tells where the file is stored.
  core::Json report = core::Json::parse(svc_->events().ExportReport(ctx_, event_, "json"));
  EXPECT_EQ(report["files"][1]["path"], "DCIM/100CANON/img_case.jpg");
  EXPECT_EQ(report["files"][1]["storedAs"], "DCIM/100CANON/img_case~2.jpg");
  EXPECT_FALSE(report["files"][0].contains("storedAs"));

  // The drive's history names the copy as it is stored, and matches the drive.
  if (std::string why = mhltest::missingTools(); !why.empty()) GTEST_SKIP() << why;
  std::string manifests;
  for (const auto& e : fs::directory_iterator(cardDir() / "ascmhl"))
    if (e.path().extension() == ".mhl") manifests += testutil::readFile(e.path());
  EXPECT_THAT(manifests, HasSubstr("DCIM/100CANON/img_case~2.jpg"));
  auto diff = mhltest::ascmhl({"diff", cardDir().string()});
  EXPECT_EQ(diff.exitStatus, 0) << diff.output;
}

// After a restart the drive is asked again when it is recognised.
TEST_F(FoldingDriveTest, RecognisedDriveIsAskedAgainAfterARestart) {
  svc_->runs().WaitIdle(ctx_);
  svc_ = New(db_, nullptr);
  card::Volume drive = platform::volumeInfo((volumes_ / "SanDisk").string());
  Recognition found = svc_->drives().RecognizeVolume(ctx_, drive);
  ASSERT_FALSE(found.Err);
  ASSERT_EQ(found.Found.size(), 1u);
  EXPECT_EQ(svc_->drives().foldingOf(ctx_, sandisk_), (location::Folding{true, false}));
  EXPECT_EQ(svc_->drives().foldingOf(ctx_, locs_[0]), location::Folding{});

  backUp(event_, card("EOS", kCaseCard), "Anna K.", {sandisk_});
  EXPECT_EQ(onDrive(), (std::set<std::string>{"IMG_CASE.JPG", "img_case~2.jpg"}));
}

// The card went to a drive that keeps case apart first, so both files have
// their names; on exFAT the second to reach the drive fails and the first
// keeps its bytes.
TEST_F(FoldingDriveTest, NameFixedBeforeTheDriveWasChosenFailsInsteadOfReplacing) {
  card::Volume v = card("EOS", kCaseCard);
  backUp(event_, v, "Anna K.", {locs_[0]});
  ASSERT_EQ(copiesAt(locs_[0])[1].destRel, "DCIM/100CANON/img_case.jpg");

  IngestRequest r;
  r.EventID = event_;
  r.Volume = v;
  r.LocationIDs = {sandisk_};
  r.AcceptFewerCopies = true;
  r.Owner = "Anna K.";
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", r);
  svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, std::chrono::seconds(60)));
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(ingest)), "failed");

  int verified = 0;
  for (const CopyRow& c : copiesAt(sandisk_)) {
    SCOPED_TRACE(c.relPath);
    if (c.status == "verified") {
      ++verified;
      EXPECT_EQ(testutil::readFile(c.destPath), kCaseCard.at(c.relPath));
    } else {
      EXPECT_EQ(c.status, "failed");
      // Named when the drive still lists the other file; the other copy's
      // temporary file may be gone by the time it looks.
      EXPECT_THAT(c.error,
                  testing::AnyOf(HasSubstr("which it takes for the same name; not copied over it"),
                                 HasSubstr("a file it takes for this name (it does not tell such "
                                           "names apart); not copied over it")));
    }
  }
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(onDrive().size(), 1u);
}

}  // namespace
}  // namespace quillstow::backup
