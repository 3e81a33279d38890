// Freeing space on a drive: which backups of closed events may go, and what
// removing them deletes on the drive and records in the catalogue.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "backup/service.h"
#include "drive_fixture.h"
#include "testutil.h"

namespace quillstow::backup {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

// Backs up small cards to the Red and Blue locations of the drive fixture, closes the event, and
// frees space on one of them. SpacePlan says which backups may go and which it suggests, and
// RemoveBackups deletes their files; the tests then compare the drive, the catalogue rows and the
// audit entries. Events have to be closed after their backups are made, since only a closed
// event's backups are candidates. The last test calls removeEmptyDirs directly on a plain
// directory tree. These four files are the usual card contents.
const DriveFixture::Files kPhotos = {{"DCIM/100CANON/IMG_0001.CR3", "first photo"},
                                     {"DCIM/100CANON/IMG_0002.CR3", "second photo, longer"},
                                     {"DCIM/100CANON/IMG_0003.CR3", "third"},
                                     {"DCIM/101CANON/IMG_0004.JPG", "the fourth one"}};
// The lengths of the four contents above in the same order, 50 bytes in all; a change to a text
// has to be made here too.
constexpr int64_t kPhotoBytes = 11 + 20 + 5 + 14;

class SpacePlanTest : public DriveFixture {
 protected:
  // Returns the message of the error that the removal raises, so that a refusal can be compared as
  // text.
  std::string removeError(int64_t loc, const std::vector<int64_t>& ids, bool force = false) {
    return testutil::errorOf([&] { svc_->RemoveBackups(ctx_, "ann", loc, ids, "full", force); });
  }
  // Keeps the order of the plan, which lets tests check the sorting as well as the selection.
  std::vector<int64_t> candidateIDs(int64_t loc) {
    std::vector<int64_t> ids;
    for (const SpaceCandidate& c : svc_->SpacePlan(ctx_, loc).Candidates)
      ids.push_back(c.BackupID);
    return ids;
  }
  // Looks a copy up by location and card path alone, so it suits tests where only one card on that
  // location has the path.
  std::string copyStatus(int64_t loc, const std::string& rel) {
    return text(
        "SELECT c.status FROM copies c JOIN files f ON f.id = c.file_id WHERE "
        "c.location_id = " +
        std::to_string(loc) + " AND f.rel_path = '" + rel + "'");
  }
  // The folder is fixed to an event Gala of 2026-05-01 with id 1 and owner Anna, so a test using
  // this must create that event first. The card is given by its label, such as EOS-c1.
  fs::path galaCard(const std::string& loc, const std::string& card) {
    return root(loc) / "2026-05-01_Gala_e1/raw/Anna/" / card;
  }
};

TEST_F(SpacePlanTest, RemovesAClosedEventsBackupFromOneDrive) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t ingest = backUp(gala, card("EOS", kPhotos), "Anna");
  int64_t red = locs_[0], blue = locs_[1];
  int64_t backup = backupOf(ingest, red);
  fs::path copies = galaCard("Red", "EOS-c1");
  // A copy found missing by a check (now failed, with a difference), a copy
  // failed but still there, and a copy deleted by hand unnoticed.
  fs::remove(copies / "DCIM/100CANON/IMG_0001.CR3");
  // The check marks the missing file's copy as failed and records one difference, which the
  // removal later has to settle.
  ASSERT_EQ(svc_->CheckLocation(ctx_, "ann", red).size(), 1u);
  db_->hold().exec(
      "UPDATE copies SET status = 'failed' WHERE location_id = ? AND file_id = "
      "(SELECT id FROM files WHERE rel_path = 'DCIM/100CANON/IMG_0002.CR3')",
      red);
  // Deleted after the check, so the catalogue still calls this copy verified. The removal has to
  // cope with a file that is already gone.
  fs::remove(copies / "DCIM/100CANON/IMG_0003.CR3");
  // Not ours: stays.
  testutil::writeFile(root("Red") / "Other/keep.txt", "mine");
  fs::create_directories(root("Red") / "Empty");
  // An open event's copies cannot be freed.
  int64_t open = newEvent("Later", "2026-07-01");
  backUp(open, card("NIKON", {{"DCIM/100NIKON/DSC_0001.NEF", "nikon"}}), "Anna");
  setStatus(gala, "closed");

  SpacePlan plan = svc_->SpacePlan(ctx_, red);
  // The plan counts only copies still marked verified: the third and fourth files, 5 + 14 = 19
  // bytes. The two failed ones are left out here.
  EXPECT_EQ(core::encodeJson(plan.Candidates.at(0)),
            R"({"backupId":1,"ingestId":1,"eventId":1,"eventName":"Gala","eventDate":"2026-05-01",)"
            R"("closedAt":"2026-06-01T10:00:00Z","cardLabel":"EOS-c1","startedAt":")" +
                text("SELECT started_at FROM ingests WHERE id = 1") +
                R"(","files":2,"bytes":19,"lastCopyFiles":0,"otherLocations":["Blue"],)"
                R"("suggested":true})");
  EXPECT_EQ(plan.Candidates.size(), 1u);
  EXPECT_EQ(plan.SuggestedBytes, 19);
  // The five bytes of the open event's single file, which are on the drive but cannot be freed
  // yet.
  EXPECT_EQ(plan.OpenEventBytes, 5);
  EXPECT_TRUE(plan.Status.Online);

  RemoveResult r = svc_->RemoveBackups(ctx_, "ann", red, {backup}, "card season over", false);
  // The removal covers all four copies, whatever their status, so it reports 4 files and 50 bytes
  // where the plan showed 2 and 19.
  EXPECT_EQ(core::encodeJson(r), R"({"backups":1,"files":4,"bytes":)" +
                                     std::to_string(kPhotoBytes) +
                                     R"(,"lastCopyFiles":0,"errors":[]})");

  EXPECT_FALSE(fs::exists(root("Red") / "2026-05-01_Gala_e1")) << "the emptied event folder";
  EXPECT_TRUE(fs::exists(root("Red") / ".quillstow/location.json"));
  EXPECT_TRUE(fs::exists(root("Red") / "Other/keep.txt"));
  EXPECT_TRUE(fs::is_directory(root("Red") / "Empty"));
  EXPECT_TRUE(fs::is_directory(root("Red") / "2026-07-01_Later_e2/raw/Anna/NIKON-c2"));
  EXPECT_EQ(testutil::readFile(galaCard("Blue", "EOS-c1") / "DCIM/100CANON/IMG_0001.CR3"),
            "first photo");
  for (const auto& [rel, bytes] : kPhotos) {
    EXPECT_EQ(copyStatus(red, rel), "removed") << rel;
    EXPECT_EQ(copyStatus(blue, rel), "verified") << rel;
  }
  EXPECT_EQ(text("SELECT removed_by || '|' || removed_reason || '|' || removed_files || '|' || "
                 "removed_bytes || '|' || (removed_at IS NOT NULL) FROM backups WHERE id = 1"),
            "ann|card season over|4|" + std::to_string(kPhotoBytes) + "|1");
  // The difference found by the check is closed by the removal, in the name of the user who
  // removed the files; otherwise it would stay open for a file nobody expects any more.
  EXPECT_EQ(text("SELECT acknowledged_by || '|' || note || '|' || (acknowledged_at IS NOT NULL) "
                 "FROM discrepancies"),
            "ann|files removed to free space|1");
  auto entries = audit::List(ctx_, *db_, "backup:1", 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "backup.remove");
  EXPECT_EQ(entries[0].Payload,
            R"({"location":"Red","locationId":1,"eventId":1,"event":"Gala","card":"EOS-c1",)"
            R"("files":4,"bytes":)" +
                std::to_string(kPhotoBytes) +
                R"(,"lastCopyFiles":0,"reason":"card season over","complete":true,"errors":0})");
  // The removal's entry must continue the chain like any other.
  audit::Verify(ctx_, *db_);
  EXPECT_EQ(notified().back(), "data:changed");

  EXPECT_THAT(candidateIDs(red), IsEmpty()) << "removed backups are no candidates";
  SpacePlan onBlue = svc_->SpacePlan(ctx_, blue);
  ASSERT_EQ(onBlue.Candidates.size(), 1u);
  // What may go from one drive depends on the others: once Red's copies are removed, all four on
  // Blue are the last ones. Blue's backup is still a candidate but no longer suggested.
  EXPECT_EQ(onBlue.Candidates[0].LastCopyFiles, 4) << "Red no longer holds them";
  EXPECT_FALSE(onBlue.Candidates[0].Suggested);
  EXPECT_THAT(onBlue.Candidates[0].OtherLocations, IsEmpty());
  EXPECT_EQ(onBlue.SuggestedBytes, 0);
}

TEST_F(SpacePlanTest, Refusals) {
  int64_t open = newEvent("Open", "2026-05-01");
  int64_t closing = newEvent("Closing", "2026-05-02");
  int64_t a = backupOf(backUp(open, card("A", kPhotos), "Anna"), locs_[0]);
  int64_t b = backupOf(backUp(closing, card("B", kPhotos), "Anna"), locs_[0]);
  // Closing is not closed: this event's backups are refused like those of the open one, and its
  // bytes count towards the 2 * 50 below.
  setStatus(closing, "closing");

  EXPECT_THAT(candidateIDs(locs_[0]), IsEmpty());
  EXPECT_EQ(svc_->SpacePlan(ctx_, locs_[0]).OpenEventBytes, 2 * kPhotoBytes);
  const std::string notCandidate =
      " can't be removed from Red: not on it, already removed, or its event is not closed";
  EXPECT_EQ(removeError(locs_[0], {a}), "B" + std::to_string(a) + notCandidate);
  // The confirmation is for last copies only and does not make a backup of an unclosed event
  // removable.
  EXPECT_EQ(removeError(locs_[0], {b}, true), "B" + std::to_string(b) + notCandidate);
  EXPECT_EQ(removeError(locs_[0], {77}), "B77" + notCandidate);
  EXPECT_EQ(removeError(locs_[0], {}), "no backups selected");
  EXPECT_EQ(removeError(99, {a}), "not found");
  // Renaming the volume makes the location offline, so this comes after the other refusals. The
  // same backup now gets the offline message, which shows that this is checked before the
  // candidates are.
  fs::rename(volumes_ / "Red", volumes_ / "Gone");
  EXPECT_EQ(removeError(locs_[0], {a}), "Red is offline: not mounted");
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE status = 'removed'"), 0);
}

TEST_F(SpacePlanTest, LastCopiesNeedConfirmation) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t red = locs_[0];
  // Backed up to Red only: every file is a last copy.
  int64_t a =
      backupOf(backUp(gala, card("A", {{"DCIM/100CANON/A_1.CR3", "a1"}}), "Anna", {red}), red);
  int64_t b = backupOf(
      backUp(gala, card("B", {{"DCIM/100CANON/B_1.CR3", "b1"}, {"DCIM/100CANON/B_2.CR3", "b2"}}),
             "Anna", {red}),
      red);
  setStatus(gala, "closed");

  try {
    svc_->RemoveBackups(ctx_, "ann", red, {a, b}, "", false);
    ADD_FAILURE() << "removed without confirmation";
  } catch (const core::Error& e) {
    // Callers can recognise this refusal by its kind and ask for confirmation, without comparing
    // the text.
    EXPECT_TRUE(core::is(e, kLastCopies));
    EXPECT_EQ(e.message(),
              "some files have no verified copy on any other location (3 files); confirm to "
              "delete them anyway");
  }
  // The refusal covers the whole request and comes before anything is deleted.
  EXPECT_TRUE(fs::exists(galaCard("Red", "A-c1") / "DCIM/100CANON/A_1.CR3"));

  // Naming a backup twice removes and counts it once.
  RemoveResult r = svc_->RemoveBackups(ctx_, "ann", red, {a, b, a}, "", true);
  EXPECT_EQ(r.Backups, 2);
  EXPECT_EQ(r.Files, 3);
  EXPECT_EQ(r.LastCopyFiles, 3);
  EXPECT_FALSE(fs::exists(root("Red") / "2026-05-01_Gala_e1"));
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE status = 'removed'"), 3);
  // One audit entry for each backup removed, not one for each call or each time an id is named.
  EXPECT_EQ(num("SELECT count(*) FROM audit_log WHERE action = 'backup.remove'"), 2);
}

TEST_F(SpacePlanTest, CandidatesSuggestedFirstThenByDateThenBackup) {
  int64_t red = locs_[0];
  int64_t march = newEvent("March", "2026-03-01");
  int64_t january = newEvent("January", "2026-01-01");
  auto one = [&](const std::string& name) {
    return card(name, {{"DCIM/100CANON/" + name + ".CR3", "x"}});
  };
  int64_t c1 = backupOf(backUp(march, one("C1"), "Anna"), red);
  int64_t c2 = backupOf(backUp(march, one("C2"), "Anna", {red}), red);  // last copies
  int64_t c3 = backupOf(backUp(march, one("C3"), "Anna"), red);
  int64_t c4 = backupOf(backUp(january, one("C4"), "Anna"), red);
  setStatus(march, "closed");
  setStatus(january, "closed");

  // Suggested backups come first, by event date: c4 of January, then c1 and c3 of March in order
  // of backup. c2 is older than c3 but holds last copies, so it is not suggested and comes at the
  // end.
  EXPECT_THAT(candidateIDs(red), ElementsAre(c4, c1, c3, c2));
  // The three suggested backups hold one byte each; c2 adds nothing.
  EXPECT_EQ(svc_->SpacePlan(ctx_, red).SuggestedBytes, 3);
}

TEST_F(SpacePlanTest, PathsOutsideTheLocationAreReportedAndKept) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t red = locs_[0];
  int64_t backup = backupOf(backUp(gala, card("EOS", kPhotos), "Anna"), red);
  setStatus(gala, "closed");
  // A neighbour whose name starts like the root, and a way out through "..".
  const std::string sibling = root("Red").string() + "2/IMG_0001.CR3";
  // This path does begin with the root and a slash, and only resolving the two dots shows that it
  // leads out.
  const std::string dotdot = root("Red").string() + "/../Outside/IMG_0002.CR3";
  for (const std::string& p : {sibling, dotdot})
    testutil::writeFile(p, "not to be deleted");
  // Points the first two copies at the outside files and leaves the other two as they were, so one
  // removal meets both kinds.
  db_->hold().exec(
      "UPDATE copies SET dest_path = CASE (SELECT rel_path FROM files WHERE id = file_id) "
      "WHEN 'DCIM/100CANON/IMG_0001.CR3' THEN ? WHEN 'DCIM/100CANON/IMG_0002.CR3' THEN ? "
      "ELSE dest_path END WHERE location_id = ?",
      sibling, dotdot, red);
  const std::vector<std::string> lines = {sibling + ": outside the location folder, not deleted",
                                          dotdot + ": outside the location folder, not deleted"};

  RemoveResult r = svc_->RemoveBackups(ctx_, "ann", red, {backup}, "", false);
  // The backup counts as worked on because two of its files went, yet it is not marked as removed:
  // removed_at stays empty and the audit entry says complete is false.
  EXPECT_EQ(r.Backups, 1);
  EXPECT_EQ(r.Files, 2);
  EXPECT_EQ(r.Errors, lines);
  EXPECT_EQ(testutil::readFile(sibling), "not to be deleted");
  EXPECT_EQ(testutil::readFile(dotdot), "not to be deleted");
  EXPECT_EQ(copyStatus(red, "DCIM/100CANON/IMG_0003.CR3"), "removed");
  // A copy that was not deleted keeps its status, which is what leaves the backup among the
  // candidates below.
  EXPECT_EQ(copyStatus(red, "DCIM/100CANON/IMG_0001.CR3"), "verified");
  EXPECT_EQ(text("SELECT coalesce(removed_at, 'none') FROM backups WHERE id = 1"), "none");
  EXPECT_THAT(audit::List(ctx_, *db_, "backup:", 10).at(0).Payload,
              testing::HasSubstr(R"("complete":false,"errors":2})"));

  // Still a candidate with what is left; with only those copies left,
  // removing records nothing.
  SpacePlan plan = svc_->SpacePlan(ctx_, red);
  ASSERT_EQ(plan.Candidates.size(), 1u);
  EXPECT_EQ(plan.Candidates[0].Files, 2);
  int64_t entries = num("SELECT count(*) FROM audit_log");
  r = svc_->RemoveBackups(ctx_, "ann", red, {backup}, "", false);
  EXPECT_EQ(r.Backups, 0);
  EXPECT_EQ(r.Files, 0);
  EXPECT_EQ(r.Errors, lines);
  EXPECT_EQ(num("SELECT count(*) FROM audit_log"), entries);
  EXPECT_THAT(candidateIDs(red), ElementsAre(backup));
}

TEST_F(SpacePlanTest, EventFolderStaysUntilItsLastBackupIsRemoved) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t red = locs_[0];
  int64_t a = backupOf(backUp(gala, card("A", {{"DCIM/100CANON/A.CR3", "a"}}), "Anna"), red);
  int64_t b = backupOf(backUp(gala, card("B", {{"DCIM/100CANON/B.CR3", "b"}}), "Anna"), red);
  setStatus(gala, "closed");

  // Only A's own folder is empty now. The folders above it still lead to card B, so the clean-up
  // has to stop there.
  svc_->RemoveBackups(ctx_, "ann", red, {a}, "", false);
  EXPECT_FALSE(fs::exists(galaCard("Red", "A-c1")));
  EXPECT_EQ(testutil::readFile(galaCard("Red", "B-c2") / "DCIM/100CANON/B.CR3"), "b");
  svc_->RemoveBackups(ctx_, "ann", red, {b}, "", false);
  EXPECT_FALSE(fs::exists(root("Red") / "2026-05-01_Gala_e1"));
  // With B gone the event folder goes as well, but the location's root stays.
  EXPECT_TRUE(fs::is_directory(root("Red")));
  EXPECT_TRUE(fs::is_directory(galaCard("Blue", "A-c1")));
}

TEST(RemoveEmptyDirs, NeverTheRootNorAnythingOutsideIt) {
  testutil::TempDir d;
  fs::path root = d.path() / "root";
  for (const char* p : {"root/a/b/c", "root/keep/x", "rootX/y", "outside/z"})
    fs::create_directories(d.path() / p);
  // Keeps root/keep from being empty, so the climb from keep/x has to end there.
  testutil::writeFile(root / "keep/file", "f");
  // Besides two real candidates, the set has the root with and without a slash, two directories
  // outside it, a path with dots that resolves to keep, and one that does not exist. None of these
  // may be removed or stop the others from being handled.
  std::set<std::string> dirs = {(root / "a/b/c").string(),
                                (root / "keep/x").string(),
                                root.string(),
                                root.string() + "/",
                                (d.path() / "rootX/y").string(),
                                (root / "../outside/z").string(),
                                (root / "a/b/../../keep").string(),
                                (root / "never-there").string()};

  // The root is passed with its closing slash, which keeps rootX from looking like a directory
  // beneath it.
  removeEmptyDirs(dirs, root.string() + "/", std::chrono::seconds(3));

  EXPECT_FALSE(fs::exists(root / "a")) << "the empty chain goes up to the root";
  EXPECT_FALSE(fs::exists(root / "keep/x"));
  EXPECT_TRUE(fs::exists(root / "keep/file"));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_directory(d.path() / "rootX/y"));
  EXPECT_TRUE(fs::is_directory(d.path() / "outside/z"));
}

}  // namespace
}  // namespace quillstow::backup
