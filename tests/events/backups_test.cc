// The backup list after real backups of a card folder to two Location
// folders, with a real catalogue file; statuses set up by hand where that
// is clearer than provoking them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

// The phase of a registered backup; "" once it is not.
std::string phase(Service& s, int64_t ingestID) {
  // The lookup and the copy of the string both happen inside the callback, so no iterator or
  // pointer into the running map is used after withActivity returns.
  return s.runs().withActivity([&](Activity& a) {
    auto it = a.running.find(ingestID);
    return it == a.running.end() ? std::string() : it->second->progress.Phase;
  });
}

// Each test gets a new catalogue, two Locations, one event that uses both, and a card of three
// files; no backup has run until the test calls backUp(). A fresh catalogue also makes ids
// predictable, which is why expected paths can contain _e1 and summaries can start with 1 or 2.
class BackupsTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = store::Open(dir_.file("quillstow.db"));
    svc_ = New(db_, nullptr);
    for (const char* name : {"Red", "Blue"}) {
      fs::create_directories(volumes_ / name / "Photos");
      card::Volume v;
      v.Path = (volumes_ / name).string();
      locs_[name] =
          svc_->drives().AddDriveLocation(ctx_, "ann", name, v.Path + "/Photos", v, false).ID;
    }
    event_ = svc_->events()
                 .CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, {locs_["Red"], locs_["Blue"]})
                 .ID;
    card_.Path = (volumes_ / "EOS_DIGITAL").string();
    card_.Name = "EOS_DIGITAL";
    card_.UUID = "1234-ABCD";
    for (const auto& [rel, bytes] : photos_)
      testutil::writeFile(fs::path(card_.Path) / rel, bytes);
  }
  // A backup runs in the background, so it is given up to 30 s to end before the service it uses
  // is destroyed.
  void TearDown() override {
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 30s));
    svc_.reset();
  }
  // StartIngest returns the id while the copying is still going on; waiting for idle lets the rows
  // and files settle before a test looks at them. The outcome itself is not checked here. Called
  // again with the same card, it queues what is new or failed.
  int64_t backUp() {
    IngestRequest r;
    r.EventID = event_;
    r.Volume = card_;
    r.LocationIDs = {locs_["Red"], locs_["Blue"]};
    r.Owner = "Anna K.";
    int64_t id = svc_->ingest().StartIngest(ctx_, "ann", r);
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 60s));
    return id;
  }
  void sql(const std::string& s) { db_->hold().execScript(s); }
  std::vector<Backup> list() { return svc_->events().ListBackups(ctx_, event_); }
  // Ingest id and Location label of each backup, in list order, with its
  // status and file count: "1 Red verified 3".
  std::vector<std::string> summary() {
    std::vector<std::string> out;
    for (const Backup& b : list()) {
      out.push_back(std::to_string(b.IngestID) + " " + b.LocationLabel + " " + b.Status + " " +
                    std::to_string(b.Files));
    }
    return out;
  }
  // The result refers into bs, so the caller has to keep that vector alive and unchanged while
  // using it. A missing backup throws, which fails the test with the label instead of returning
  // something invalid.
  const Backup& on(const std::vector<Backup>& bs, int64_t ingest, const std::string& label) {
    for (const Backup& b : bs) {
      if (b.IngestID == ingest && b.LocationLabel == label) return b;
    }
    throw std::runtime_error("no backup " + label);
  }

  testutil::TempDir dir_;
  fs::path volumes_ = dir_.path() / "volumes";
  testutil::ScopedEnv env_{"QUILLSTOW_VOLUMES", (dir_.path() / "volumes").c_str()};
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  std::unique_ptr<Service> svc_;
  std::map<std::string, int64_t> locs_;
  int64_t event_ = 0;
  card::Volume card_;
  // Sizes 7000, 3000 and 1 add up to 10001, and each subset has its own sum, so a byte total tells
  // which files were counted.
  std::map<std::string, std::string> photos_ = {
      {"DCIM/100CANON/IMG_0001.CR3", std::string(7000, 'a')},
      {"DCIM/100CANON/IMG_0002.CR3", std::string(3000, 'b')},
      {"DCIM/101CANON/IMG_0003.JPG", "c"}};
};

TEST_F(BackupsTest, FinishedBackupIsVerifiedWithItsFolderAndSpeeds) {
  int64_t ingest = backUp();
  auto bs = list();
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[0].LocationLabel, "Blue") << "Location label order within one insertion";
  for (const Backup& b : bs) {
    SCOPED_TRACE(b.LocationLabel);
    EXPECT_EQ(b.IngestID, ingest);
    EXPECT_EQ(b.EventID, event_);
    EXPECT_EQ(b.LocationID, locs_[b.LocationLabel]);
    EXPECT_EQ(b.CardLabel, "EOS_DIGITAL-c1");
    EXPECT_EQ(b.Owner, "Anna K.");
    EXPECT_EQ(b.VolumeName, "EOS_DIGITAL");
    EXPECT_EQ(b.VolumeUUID, "1234-ABCD");
    // The path is built from the date, event name and id, then raw, the owner and the card label.
    // "Anna K." loses its space and full stop and becomes Anna-K.
    EXPECT_EQ(b.DestDir,
              (volumes_ / b.LocationLabel / "Photos/2026-05-01_Gala_e1/raw/Anna-K/EOS_DIGITAL-c1")
                  .string());
    EXPECT_TRUE(fs::exists(fs::path(b.DestDir) / "DCIM/101CANON/IMG_0003.JPG"));
    EXPECT_EQ(b.ChosenBy, "manual");
    EXPECT_EQ(b.IngestStatus, "done");
    EXPECT_FALSE(b.FinishedAt.empty());
    EXPECT_FALSE(b.Running);
    EXPECT_EQ(b.Status, "verified");
    EXPECT_EQ(b.Files, 3);
    EXPECT_EQ(b.Bytes, 10001);
    EXPECT_EQ(b.Verified, 3);
    EXPECT_EQ(b.VerifiedBytes, 10001);
    EXPECT_EQ(b.Pending + b.Failed + b.Removed, 0);
    ASSERT_TRUE(b.Speed.has_value());
    EXPECT_GT(b.Speed->Seconds, 0);
    EXPECT_GT(b.Speed->CardBusy, 0);
    EXPECT_LE(b.Speed->CardBusy, 1);
  }
  // Fields about errors and removal are left out of the JSON for a backup that had neither, not
  // sent as "" or 0.
  Json j = Json(bs[0]);
  for (const char* absent : {"lastError", "removedAt", "removedBy", "removedBytes"})
    EXPECT_FALSE(j.contains(absent)) << absent;
}

TEST_F(BackupsTest, LayoutsTwoAndThreeCoexistAndAnEventKeepsItsFolderNames) {
  // An event from before transliteration (layout 2) and a new one, both with
  // accents in the event's and the owner's names.
  sql("UPDATE events SET layout = 2, name = 'Clara & Tom\u00e1s Wedding'");
  // The event created now gets layout 3, while event_ was set back to 2 above. Name and date are
  // the same, so the two folders differ just by the layout's naming rule and the id.
  int64_t fresh =
      svc_->events()
          .CreateEvent(ctx_, "ann", "Clara & Tom\u00e1s Wedding", "2026-05-01", 1, {locs_["Red"]})
          .ID;
  EXPECT_EQ(svc_->events().GetEvent(ctx_, fresh).Layout, 3);
  // Both events are backed up to Red alone, so their folders can be compared side by side. event_
  // asks for two copies, which is why AcceptFewerCopies is set.
  auto backUpTo = [&](int64_t event) {
    IngestRequest r;
    r.EventID = event;
    r.Volume = card_;
    r.LocationIDs = {locs_["Red"]};
    r.AcceptFewerCopies = true;
    r.Owner = "In\u00eas Costa";
    svc_->ingest().StartIngest(ctx_, "ann", r);
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 60s));
    return svc_->events().ListBackups(ctx_, event);
  };
  const fs::path red = volumes_ / "Red/Photos";
  // Layout 2 turns a run of characters it does not keep into one hyphen: " & " becomes "-" and so
  // does the accented a, giving Clara-Tom-s, and the owner's first name becomes In-s. Layout 3
  // writes the plain letter instead: Tomas, Ines.
  const std::string oldDir =
      (red / "2026-05-01_Clara-Tom-s-Wedding_e1/raw/In-s-Costa/EOS_DIGITAL-c1").string();
  const std::string newDir =
      (red / "2026-05-01_Clara-Tomas-Wedding_e2/raw/Ines-Costa/EOS_DIGITAL-c1").string();

  auto old1 = backUpTo(event_);
  ASSERT_EQ(old1.size(), 1u);
  EXPECT_EQ(old1[0].DestDir, oldDir);
  auto new1 = backUpTo(fresh);
  ASSERT_EQ(new1.size(), 1u);
  EXPECT_EQ(new1[0].DestDir, newDir);
  EXPECT_EQ(new1[0].Status, "verified");

  // A later insertion into the old event adds to the same folder.
  testutil::writeFile(fs::path(card_.Path) / "DCIM/101CANON/IMG_0004.JPG", "d");
  auto old2 = backUpTo(event_);
  ASSERT_EQ(old2.size(), 2u);
  EXPECT_EQ(old2[0].DestDir, oldDir);
  // Files counts what this insertion queued, the one new photo, not the four now in the folder.
  // The newest backup comes first in the list.
  EXPECT_EQ(old2[0].Files, 1);
  for (const char* f : {"DCIM/100CANON/IMG_0001.CR3", "DCIM/101CANON/IMG_0004.JPG"})
    EXPECT_TRUE(fs::exists(fs::path(oldDir) / f)) << f;
  // Event 1 would get this folder under layout 3; its absence shows that the stored layout was
  // used.
  EXPECT_FALSE(fs::exists(red / "2026-05-01_Clara-Tomas-Wedding_e1"));
  EXPECT_TRUE(fs::exists(fs::path(newDir) / "DCIM/100CANON/IMG_0001.CR3"));
}

TEST_F(BackupsTest, ReinsertionCountsReQueuedCopiesForTheLaterBackupOnly) {
  int64_t first = backUp();
  // One copy lost on Red: the next insertion queues that copy again and
  // has nothing new for Blue.
  db_->hold().exec(
      "UPDATE copies SET status = 'failed', error = 'gone' WHERE location_id = ? AND file_id = "
      "(SELECT id FROM files WHERE rel_path = 'DCIM/101CANON/IMG_0003.JPG')",
      locs_["Red"]);
  int64_t second = backUp();
  ASSERT_GT(second, first);
  // On Red the lost photo moves from the first backup to the second: 3 files become 2 + 1. Blue
  // lacks nothing, so its second backup has 0 files and the status up_to_date.
  EXPECT_EQ(summary(), (std::vector<std::string>{"2 Blue up_to_date 0", "2 Red verified 1",
                                                 "1 Blue verified 3", "1 Red verified 2"}));
  auto bs = list();
  EXPECT_EQ(on(bs, second, "Red").Bytes, 1);
  EXPECT_EQ(on(bs, first, "Red").Bytes, 10000);
}

TEST_F(BackupsTest, FailedRemovedAndIncompleteStatuses) {
  int64_t ingest = backUp();
  auto setCopy = [&](const std::string& loc, const std::string& rel, const std::string& status,
                     const std::string& err) {
    db_->hold().exec(
        "UPDATE copies SET status = ?, error = ? WHERE location_id = ? AND file_id = "
        "(SELECT id FROM files WHERE rel_path = ?)",
        status, err, locs_[loc], rel);
  };
  setCopy("Red", "DCIM/100CANON/IMG_0001.CR3", "failed", "hash mismatch");
  setCopy("Red", "DCIM/100CANON/IMG_0002.CR3", "failed", "no space left");
  setCopy("Blue", "DCIM/100CANON/IMG_0001.CR3", "copied", "");
  auto bs = list();
  const Backup& red = on(bs, ingest, "Red");
  EXPECT_EQ(red.Status, "failed");
  EXPECT_EQ(red.Failed, 2);
  // "no space left" sorts after "hash mismatch", so it is the text shown for two different errors.
  EXPECT_EQ(red.LastError, "no space left") << "the greatest error text";
  EXPECT_EQ(red.Verified, 1);
  EXPECT_EQ(red.VerifiedBytes, 1);
  const Backup& blue = on(bs, ingest, "Blue");
  // A copy written but not yet proved counts as pending; with no run left to finish it, the backup
  // is incomplete rather than copying.
  EXPECT_EQ(blue.Status, "incomplete") << "pending, not running";
  EXPECT_EQ(blue.Pending, 1);

  // Removing the files to free space wins over the failures.
  db_->hold().exec(
      "UPDATE backups SET removed_at = '2026-06-01T00:00:00Z', removed_by = 'ann', "
      "removed_reason = 'full drive', removed_files = 1, removed_bytes = 1 WHERE ingest_id = ? "
      "AND location_id = ?",
      ingest, locs_["Red"]);
  setCopy("Red", "DCIM/101CANON/IMG_0003.JPG", "removed", "");
  // Replacing bs makes the references red and blue unusable, so a new one is taken below.
  bs = list();
  const Backup& removed = on(bs, ingest, "Red");
  EXPECT_EQ(removed.Status, "removed");
  EXPECT_EQ(removed.Removed, 1);
  EXPECT_EQ(removed.Failed, 2);
  Json j = Json(removed);
  EXPECT_EQ(j["removedAt"], "2026-06-01T00:00:00Z");
  EXPECT_EQ(j["removedBy"], "ann");
  EXPECT_EQ(j["removedReason"], "full drive");
  EXPECT_EQ(j["removedBytes"], 1);
}

TEST_F(BackupsTest, WaitingBackupIsCopyingUntilItsCopiesAreVerified) {
  // With every card slot taken, the backup has to stop in its waiting phase before it copies,
  // which holds the state still for the checks.
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  IngestRequest r;
  r.EventID = event_;
  r.Volume = card_;
  r.LocationIDs = {locs_["Red"], locs_["Blue"]};
  r.Owner = "Anna K.";
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", r);
  // The run reaches that phase on its own thread, so it is polled for at most 500 x 2 ms, about a
  // second.
  for (int i = 0; i < 500 && phase(*svc_, ingest) != "waiting"; ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(phase(*svc_, ingest), "waiting");

  auto bs = list();
  ASSERT_EQ(bs.size(), 2u);
  for (const Backup& b : bs) {
    EXPECT_TRUE(b.Running);
    EXPECT_EQ(b.Status, "copying");
    EXPECT_EQ(b.Pending, 3);
    EXPECT_EQ(b.IngestStatus, "copying");
    EXPECT_FALSE(Json(b).contains("finishedAt"));
    EXPECT_FALSE(b.Speed.has_value()) << "no timing before the run ends";
  }
  EXPECT_FALSE(Json(bs[0]).contains("runVerified")) << "nothing recorded yet";
  // Every copy proved while the insertion is still registered; the rows
  // come with what the run had counted of them as they were read.
  sql("UPDATE copies SET status = 'verified'");
  // Red gets a count of 3 and Blue gets no entry, which must read as 0.
  svc_->runs().setProgress(ingest, [&](Progress& p) { p.VerifiedAt[locs_["Red"]] = 3; });
  for (const Backup& b : list()) {
    EXPECT_TRUE(b.Running);
    // Status follows the copy rows, so it can be verified while Running is still true.
    EXPECT_EQ(b.Status, "verified");
    EXPECT_EQ(b.RunVerified, b.LocationID == locs_["Red"] ? 3 : 0) << b.LocationLabel;
  }

  // The run is stopped before the slots are given back; in the other order it could take one and
  // start to copy.
  svc_->runs().StopVolume(core::Context::withTimeout(ctx_, 10s), card_.Path);
  for (int i = 0; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
  for (const Backup& b : list())
    EXPECT_FALSE(b.Running);
}

TEST_F(BackupsTest, SpeedsFromTheTimingRows) {
  int64_t ingest = backUp();
  auto bs = list();
  int64_t red = on(bs, ingest, "Red").ID;
  int64_t blue = on(bs, ingest, "Blue").ID;
  {
    store::Conn c = db_->hold();
    // Rates are bytes over time in units of a million: 50 MB in 2 s is 25 MB/s, 30 MB in 1 s is
    // 30.
    c.exec(
        "UPDATE backup_stats SET bytes_written = 50000000, write_ns = 2000000000, "
        "verify_bytes = 30000000, verify_ns = 1000000000 WHERE backup_id = ?",
        red);
    // A time of 0 or below must give a rate of 0, not a division by zero or a negative speed.
    c.exec("UPDATE backup_stats SET write_ns = 0, verify_ns = -5 WHERE backup_id = ?", blue);
    // 12 MB in 4 s is 3 MB/s. The card was read for 4 s of a 2.5 s run, which is 1.6 and is capped
    // at 1.
    c.exec(
        "UPDATE ingest_stats SET source_bytes = 12000000, source_ns = 4000000000, "
        "wall_ns = 2500000000 WHERE ingest_id = ?",
        ingest);
  }
  bs = list();
  ASSERT_TRUE(on(bs, ingest, "Red").Speed);
  BackupSpeed s = *on(bs, ingest, "Red").Speed;
  EXPECT_DOUBLE_EQ(s.WriteMBps, 25);
  EXPECT_DOUBLE_EQ(s.VerifyMBps, 30);
  EXPECT_DOUBLE_EQ(s.CardMBps, 3);
  EXPECT_DOUBLE_EQ(s.Seconds, 2.5);
  EXPECT_DOUBLE_EQ(s.CardBusy, 1) << "card read longer than the wall time";
  BackupSpeed b = *on(bs, ingest, "Blue").Speed;
  EXPECT_EQ(b.WriteMBps, 0);
  EXPECT_EQ(b.VerifyMBps, 0);
  EXPECT_DOUBLE_EQ(b.CardMBps, 3) << "the card's figures are the insertion's";

  // Without the insertion's timing row there is no speed at all.
  sql("DELETE FROM ingest_stats");
  for (const Backup& b : list()) {
    EXPECT_FALSE(b.Speed.has_value());
    EXPECT_FALSE(Json(b).contains("speed"));
  }
}

TEST_F(BackupsTest, UnknownEventAndEventWithoutBackups) {
  // An unknown id is an error, while an event with no backups gives an empty JSON array and not
  // null.
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().ListBackups(ctx_, 99); }), "not found");
  int64_t other =
      svc_->events().CreateEvent(ctx_, "ann", "Other", "2026-05-02", 1, {locs_["Red"]}).ID;
  backUp();
  EXPECT_EQ(core::encodeJson(Json(svc_->events().ListBackups(ctx_, other))), "[]");
  EXPECT_EQ(list().size(), 2u) << "only the event's own backups";
}

}  // namespace
}  // namespace quillstow::backup
