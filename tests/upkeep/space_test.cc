// Freeing space on a drive: which backups of closed events may go, and what
// removing them deletes on the drive and records in the catalogue.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "copier/copier.h"
#include "drive_fixture.h"
#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

const DriveFixture::Files kPhotos = {{"DCIM/100CANON/IMG_0001.CR3", "first photo"},
                                     {"DCIM/100CANON/IMG_0002.CR3", "second photo, longer"},
                                     {"DCIM/100CANON/IMG_0003.CR3", "third"},
                                     {"DCIM/101CANON/IMG_0004.JPG", "the fourth one"}};
constexpr int64_t kPhotoBytes = 11 + 20 + 5 + 14;

class SpacePlanTest : public DriveFixture {
 protected:
  // Minimum 1 unless given: one verified copy on another drive is then all
  // a removal needs. The minimum's own rules have their tests below.
  int64_t newEvent(const std::string& name, const std::string& date, int minCopies = 1) {
    return svc_->events().CreateEvent(ctx_, "ann", name, date, minCopies, locs_).ID;
  }
  std::string removeError(int64_t loc, const std::vector<int64_t>& ids, bool force = false) {
    return testutil::errorOf(
        [&] { svc_->upkeep().RemoveBackups(ctx_, "ann", loc, ids, "full", force); });
  }
  std::vector<int64_t> candidateIDs(int64_t loc) {
    std::vector<int64_t> ids;
    for (const SpaceCandidate& c : svc_->upkeep().SpacePlan(ctx_, loc).Candidates)
      ids.push_back(c.BackupID);
    return ids;
  }
  std::string copyStatus(int64_t loc, const std::string& rel) {
    return text(
        "SELECT c.status FROM copies c JOIN files f ON f.id = c.file_id WHERE "
        "c.location_id = " +
        std::to_string(loc) + " AND f.rel_path = '" + rel + "'");
  }
  fs::path galaCard(const std::string& loc, const std::string& card) {
    return root(loc) / "2026-05-01_Gala_e1/raw/Anna/" / card;
  }
  std::string copyError(int64_t loc, const std::string& rel) {
    return text(
        "SELECT c.error FROM copies c JOIN files f ON f.id = c.file_id WHERE "
        "c.location_id = " +
        std::to_string(loc) + " AND f.rel_path = '" + rel + "'");
  }
  // The start-up repair's audit entries (actor "system"), added up.
  std::string repaired() {
    return text(
        "SELECT sum(json_extract(payload, '$.gone')) || ' gone, ' || "
        "sum(json_extract(payload, '$.deleted')) || ' deleted, ' || "
        "sum(json_extract(payload, '$.restored')) || ' restored, ' || "
        "sum(json_extract(payload, '$.failed')) || ' failed, ' || "
        "sum(json_extract(payload, '$.left')) || ' left' "
        "FROM audit_log WHERE action = 'backup.remove_repaired' AND actor = 'system'");
  }
  int64_t countStatus(int64_t loc, const std::string& status) {
    return num("SELECT count(*) FROM copies WHERE location_id = " + std::to_string(loc) +
               " AND status = '" + status + "'");
  }

  // Adds n files to the card of the ingest as its backup leaves them:
  // written to both drives and recorded verified there.
  void addVerifiedFiles(int64_t ingest, int n) {
    store::Tx tx = db_->begin(ctx_);
    int64_t eventID = 0, cardID = 0;
    std::string label;
    std::map<int64_t, std::pair<std::string, int64_t>> dirs;  // Location -> card folder, backup
    auto rows = tx.query(
        "SELECT f.event_id, f.card_id, f.card_label, f.rel_path, c.dest_path, c.location_id, "
        "c.backup_id FROM files f JOIN copies c ON c.file_id = f.id "
        "JOIN backups b ON b.id = c.backup_id WHERE b.ingest_id = ?",
        ingest);
    while (rows.next()) {
      eventID = rows.i64(0);
      cardID = rows.i64(1);
      label = rows.text(2);
      std::string dest = rows.text(4);
      dirs[rows.i64(5)] = {dest.substr(0, dest.size() - rows.text(3).size()), rows.i64(6)};
    }
    for (int i = 0; i < n; ++i) {
      std::string rel = fmt::format("DCIM/200CANON/IMG_{:05d}.JPG", i);
      std::string bytes = fmt::format("photo number {:05d}", i);
      std::string hash = copier::hashText(bytes.data(), bytes.size());
      tx.exec(
          "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime, "
          "hash) VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
          eventID, cardID, label, rel, rel, static_cast<int64_t>(bytes.size()), hash);
      int64_t file = tx.lastInsertId();
      for (const auto& [loc, dir] : dirs) {
        testutil::writeFile(dir.first + rel, bytes);
        tx.exec(
            "INSERT INTO copies (file_id, location_id, dest_path, status, verified_hash, "
            "updated_at, backup_id) VALUES (?, ?, ?, 'verified', ?, '2026-05-01T10:00:00Z', ?)",
            file, loc, dir.first + rel, hash, dir.second);
      }
    }
    tx.commit();
  }

  // Removes the backups from loc in a process of its own, killed with
  // SIGKILL once it has deleted first (it waits there to be killed). False
  // when it was not killed part-way (it ended by itself, or never deleted
  // first).
  bool removeAndKill(int64_t loc, const std::vector<int64_t>& backups, bool force,
                     const fs::path& first) {
    std::vector<std::string> args = {REMOVE_CHILD,        "--pause-after",
                                     first.string(),      dir_.file("quillstow.db"),
                                     std::to_string(loc), force ? "1" : "0"};
    for (int64_t b : backups)
      args.push_back(std::to_string(b));
    std::string said;
    pid_t child = testutil::spawnUntilSaid(args, said);
    if (child == 0) return false;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && said.starts_with("paused ") && !fs::exists(first);
  }
};

int64_t regularFiles(const fs::path& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    // The card folder's hash list history is not a copy.
    if (it->is_directory() && it->path().filename() == "ascmhl") it.disable_recursion_pending();
    if (it->is_regular_file()) ++n;
  }
  return n;
}

const CardSummary& onlyCard(const EventOverview& o) {
  EXPECT_EQ(o.Cards.size(), 1u);
  return o.Cards.at(0);
}

TEST_F(SpacePlanTest, RemovesAClosedEventsBackupFromOneDrive) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t ingest = backUp(gala, card("EOS", kPhotos), "Anna");
  int64_t red = locs_[0], blue = locs_[1];
  int64_t backup = backupOf(ingest, red);
  fs::path copies = galaCard("Red", "EOS-c1");
  // A copy found missing by a check (now failed, with a difference), a copy
  // failed but still there, and a copy deleted by hand unnoticed.
  fs::remove(copies / "DCIM/100CANON/IMG_0001.CR3");
  ASSERT_EQ(svc_->upkeep().CheckLocation(ctx_, "ann", red).size(), 1u);
  db_->hold().exec(
      "UPDATE copies SET status = 'failed' WHERE location_id = ? AND file_id = "
      "(SELECT id FROM files WHERE rel_path = 'DCIM/100CANON/IMG_0002.CR3')",
      red);
  fs::remove(copies / "DCIM/100CANON/IMG_0003.CR3");
  // Not ours: stays.
  testutil::writeFile(root("Red") / "Other/keep.txt", "mine");
  fs::create_directories(root("Red") / "Empty");
  // An open event's copies cannot be freed below its minimum.
  int64_t open = newEvent("Later", "2026-07-01", 2);
  backUp(open, card("NIKON", {{"DCIM/100NIKON/DSC_0001.NEF", "nikon"}}), "Anna");
  setStatus(gala, "closed");

  SpacePlan plan = svc_->upkeep().SpacePlan(ctx_, red);
  EXPECT_EQ(core::encodeJson(plan.Candidates.at(0)),
            R"({"backupId":1,"ingestId":1,"eventId":1,"eventName":"Gala","eventDate":"2026-05-01",)"
            R"("closedAt":"2026-06-01T10:00:00Z","cardLabel":"EOS-c1","startedAt":")" +
                text("SELECT started_at FROM ingests WHERE id = 1") +
                R"(","files":2,"bytes":19,"lastCopyFiles":0,"otherLocations":["Blue"],)"
                R"("suggested":true,"eventStatus":"closed","minCopies":1,"belowMinimumFiles":0,)"
                R"("belowMinimum":[]})");
  EXPECT_EQ(plan.Candidates.size(), 1u);
  EXPECT_EQ(plan.SuggestedBytes, 19);
  EXPECT_EQ(plan.OpenEventBytes, 5);
  EXPECT_TRUE(plan.Status.Online);

  // Every copy is marked removed, but only IMG_0004 was on the drive and
  // held the file: the failed and the vanished copies freed nothing.
  RemoveResult r =
      svc_->upkeep().RemoveBackups(ctx_, "ann", red, {backup}, "card season over", false);
  EXPECT_EQ(core::encodeJson(r),
            R"({"backups":1,"files":1,"bytes":14,"lastCopyFiles":0,"belowMinimumFiles":0,)"
            R"("errors":[]})");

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
            "ann|card season over|1|14|1");
  for (const Backup& b : svc_->events().ListBackups(ctx_, gala)) {
    if (b.ID != backup) continue;
    EXPECT_EQ(b.Removed, 2) << "the failed copies were not on Red";
    EXPECT_EQ(core::encodeJson(core::Json(b)["removedFiles"]), "1");
    EXPECT_EQ(b.RemovedBytes, 14);
  }
  EXPECT_EQ(text("SELECT acknowledged_by || '|' || note || '|' || (acknowledged_at IS NOT NULL) "
                 "FROM discrepancies"),
            "ann|files removed to free space|1");
  auto entries = audit::List(ctx_, *db_, "backup:1", 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "backup.remove");
  EXPECT_EQ(entries[0].Payload,
            R"({"location":"Red","locationId":1,"eventId":1,"event":"Gala","card":"EOS-c1",)"
            R"("files":1,"bytes":14,"lastCopyFiles":0,"belowMinimumFiles":0,)"
            R"("belowMinimum":false,"reason":"card season over","complete":true,"errors":0})");
  audit::Verify(ctx_, *db_);
  EXPECT_THAT(notified(), testing::Contains("location:changed"));

  EXPECT_THAT(candidateIDs(red), IsEmpty()) << "removed backups are no candidates";
  SpacePlan onBlue = svc_->upkeep().SpacePlan(ctx_, blue);
  ASSERT_EQ(onBlue.Candidates.size(), 1u);
  EXPECT_EQ(onBlue.Candidates[0].LastCopyFiles, 4) << "Red no longer holds them";
  EXPECT_FALSE(onBlue.Candidates[0].Suggested);
  EXPECT_THAT(onBlue.Candidates[0].OtherLocations, IsEmpty());
  EXPECT_EQ(onBlue.SuggestedBytes, 0);
}

// A backup whose drive stopped answering part-way: some copies verified,
// the others failed or never written. Removed, only the verified ones were
// on the drive; the others are no removed copies anywhere, and a later
// backup of the card to that drive copies their files again.
TEST_F(SpacePlanTest, CopiesNeverOnTheDriveAreNotCountedRemoved) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  card::Volume eos = card("EOS", kPhotos);
  int64_t ingest = backUp(gala, eos, "Anna");
  int64_t red = locs_[0], blue = locs_[1];
  int64_t backup = backupOf(ingest, red);
  const fs::path copies = galaCard("Red", "EOS-c1");
  const std::string failed = "DCIM/100CANON/IMG_0003.CR3", pending = "DCIM/101CANON/IMG_0004.JPG";
  for (const auto& [rel, status] :
       std::vector<std::pair<std::string, std::string>>{{failed, "failed"}, {pending, "pending"}}) {
    db_->hold().exec(
        "UPDATE copies SET status = ?, error = ? WHERE location_id = ? AND file_id = "
        "(SELECT id FROM files WHERE rel_path = ?)",
        status, status == "failed" ? "drive not responding" : "", red, rel);
    fs::remove(copies / rel);
  }

  // The event is open: Blue keeps each file's one required copy.
  RemoveResult r = svc_->upkeep().RemoveBackups(ctx_, "ann", red, {backup}, "drive full", false);
  EXPECT_EQ(r.Files, 2);
  EXPECT_EQ(r.Bytes, 11 + 20);
  EXPECT_EQ(copyStatus(red, failed), "removed");
  EXPECT_EQ(copyError(red, failed), "not on the drive when removed");
  EXPECT_EQ(copyError(red, pending), "not on the drive when removed");
  EXPECT_FALSE(fs::exists(copies));

  bool listed = false;
  for (const Backup& b : svc_->events().ListBackups(ctx_, gala)) {
    if (b.ID != backup) continue;
    listed = true;
    EXPECT_EQ(b.Status, "removed");
    EXPECT_EQ(b.Removed, 2) << "the copies that were on Red";
    EXPECT_EQ(b.RemovedFiles, 2);
    EXPECT_EQ(b.RemovedBytes, 11 + 20);
    EXPECT_EQ(b.Failed, 0);
    EXPECT_EQ(b.Pending, 0);
  }
  EXPECT_TRUE(listed);
  {
    const EventOverview o = svc_->events().EventOverview(ctx_, gala);
    const CardSummary& c = onlyCard(o);
    EXPECT_EQ(c.RemovedAt.at(red), 2);
    EXPECT_FALSE(c.VerifiedAt.contains(red));
    EXPECT_FALSE(c.FailedAt.contains(red));
    EXPECT_EQ(c.VerifiedAt.at(blue), 4);
    EXPECT_EQ(c.FailedCopies, 0);
    EXPECT_EQ(c.PendingCopies, 0);
    EXPECT_EQ(c.State, "full");
    EXPECT_TRUE(c.SafeToFormat);
    EXPECT_THAT(o.Problems, IsEmpty());
  }
  EXPECT_EQ(svc_->events().ListEvents(ctx_).at(0).Health, "ok");
  // The report says what became of each copy on Red.
  const std::string csv = svc_->events().ExportReport(ctx_, gala, "csv");
  for (const auto& [rel, status] :
       std::vector<std::pair<std::string, std::string>>{{"DCIM/100CANON/IMG_0001.CR3", "removed"},
                                                        {"DCIM/100CANON/IMG_0002.CR3", "removed"},
                                                        {failed, "failed"},
                                                        {pending, "failed"}}) {
    // Blue's status and path, then Red's.
    EXPECT_THAT(csv, testing::ContainsRegex(rel + ",[0-9]+,[0-9a-f]+,verified,[^,]+," + status +
                                            ",[^,]+\n"))
        << rel;
  }

  // New photos on the card, backed up to Red: the files whose copies never
  // reached Red are copied there; those removed to free space are not.
  testutil::writeFile(fs::path(eos.Path) / "DCIM/101CANON/IMG_0005.JPG", "the fifth");
  backUp(gala, eos, "Anna", {red});
  EXPECT_EQ(copyStatus(red, failed), "verified");
  EXPECT_EQ(copyStatus(red, pending), "verified");
  EXPECT_EQ(copyStatus(red, "DCIM/101CANON/IMG_0005.JPG"), "verified");
  EXPECT_EQ(copyStatus(red, "DCIM/100CANON/IMG_0001.CR3"), "removed");
  EXPECT_EQ(testutil::readFile(copies / failed), "third");
  EXPECT_EQ(testutil::readFile(copies / pending), "the fourth one");
  EXPECT_EQ(onlyCard(svc_->events().EventOverview(ctx_, gala)).VerifiedAt.at(red), 3);
}

TEST_F(SpacePlanTest, Refusals) {
  int64_t open = newEvent("Open", "2026-05-01", 2);
  int64_t closing = newEvent("Closing", "2026-05-02", 2);
  int64_t a = backupOf(backUp(open, card("A", kPhotos), "Anna"), locs_[0]);
  int64_t b = backupOf(backUp(closing, card("B", kPhotos), "Anna"), locs_[0]);
  setStatus(closing, "closing");

  EXPECT_THAT(candidateIDs(locs_[0]), IsEmpty());
  EXPECT_EQ(svc_->upkeep().SpacePlan(ctx_, locs_[0]).OpenEventBytes, 2 * kPhotoBytes);
  const std::string notCandidate =
      " can't be removed from Red: not on it, already removed, or its event is not closed";
  const std::string belowOpen =
      " can't be removed from Red: its event is not closed and its files would keep fewer than "
      "2 verified copies";
  EXPECT_EQ(removeError(locs_[0], {a}), "B" + std::to_string(a) + belowOpen);
  EXPECT_EQ(removeError(locs_[0], {b}, true), "B" + std::to_string(b) + belowOpen);
  EXPECT_EQ(removeError(locs_[0], {77}), "B77" + notCandidate);
  EXPECT_EQ(removeError(locs_[0], {}), "no backups selected");
  EXPECT_EQ(removeError(99, {a}), "not found");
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
    svc_->upkeep().RemoveBackups(ctx_, "ann", red, {a, b}, "", false);
    ADD_FAILURE() << "removed without confirmation";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::is(e, kLastCopies));
    EXPECT_EQ(e.message(),
              "some files have no verified copy on any other location (3 files); confirm to "
              "delete them anyway");
  }
  EXPECT_TRUE(fs::exists(galaCard("Red", "A-c1") / "DCIM/100CANON/A_1.CR3"));

  // Last copies leave their files below the minimum too, which needs its
  // own confirmation.
  try {
    svc_->upkeep().RemoveBackups(ctx_, "ann", red, {a, b}, "", true);
    ADD_FAILURE() << "removed below the minimum without confirmation";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::is(e, kBelowMinimum));
    EXPECT_EQ(e.message(),
              "some files would keep fewer verified copies than their event requires (3 files); "
              "confirm to delete them anyway");
  }
  EXPECT_TRUE(fs::exists(galaCard("Red", "A-c1") / "DCIM/100CANON/A_1.CR3"));

  // Naming a backup twice removes and counts it once.
  RemoveResult r = svc_->upkeep().RemoveBackups(ctx_, "ann", red, {a, b, a}, "", true, true);
  EXPECT_EQ(r.Backups, 2);
  EXPECT_EQ(r.Files, 3);
  EXPECT_EQ(r.LastCopyFiles, 3);
  EXPECT_FALSE(fs::exists(root("Red") / "2026-05-01_Gala_e1"));
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE status = 'removed'"), 3);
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

  EXPECT_THAT(candidateIDs(red), ElementsAre(c4, c1, c3, c2));
  EXPECT_EQ(svc_->upkeep().SpacePlan(ctx_, red).SuggestedBytes, 3);
}

TEST_F(SpacePlanTest, PathsOutsideTheLocationAreReportedAndKept) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t red = locs_[0];
  int64_t backup = backupOf(backUp(gala, card("EOS", kPhotos), "Anna"), red);
  setStatus(gala, "closed");
  // A neighbour whose name starts like the root, and a way out through "..".
  const std::string sibling = root("Red").string() + "2/IMG_0001.CR3";
  const std::string dotdot = root("Red").string() + "/../Outside/IMG_0002.CR3";
  for (const std::string& p : {sibling, dotdot})
    testutil::writeFile(p, "not to be deleted");
  db_->hold().exec(
      "UPDATE copies SET dest_path = CASE (SELECT rel_path FROM files WHERE id = file_id) "
      "WHEN 'DCIM/100CANON/IMG_0001.CR3' THEN ? WHEN 'DCIM/100CANON/IMG_0002.CR3' THEN ? "
      "ELSE dest_path END WHERE location_id = ?",
      sibling, dotdot, red);
  const std::vector<std::string> lines = {sibling + ": outside the location folder, not deleted",
                                          dotdot + ": outside the location folder, not deleted"};

  RemoveResult r = svc_->upkeep().RemoveBackups(ctx_, "ann", red, {backup}, "", false);
  EXPECT_EQ(r.Backups, 1);
  EXPECT_EQ(r.Files, 2);
  EXPECT_EQ(r.Errors, lines);
  EXPECT_EQ(testutil::readFile(sibling), "not to be deleted");
  EXPECT_EQ(testutil::readFile(dotdot), "not to be deleted");
  EXPECT_EQ(copyStatus(red, "DCIM/100CANON/IMG_0003.CR3"), "removed");
  EXPECT_EQ(copyStatus(red, "DCIM/100CANON/IMG_0001.CR3"), "verified");
  EXPECT_EQ(text("SELECT coalesce(removed_at, 'none') FROM backups WHERE id = 1"), "none");
  EXPECT_THAT(audit::List(ctx_, *db_, "backup:", 10).at(0).Payload,
              testing::HasSubstr(R"("complete":false,"errors":2})"));

  // Still a candidate with what is left; with only those copies left,
  // removing records nothing.
  SpacePlan plan = svc_->upkeep().SpacePlan(ctx_, red);
  ASSERT_EQ(plan.Candidates.size(), 1u);
  EXPECT_EQ(plan.Candidates[0].Files, 2);
  int64_t entries = num("SELECT count(*) FROM audit_log");
  r = svc_->upkeep().RemoveBackups(ctx_, "ann", red, {backup}, "", false);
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

  svc_->upkeep().RemoveBackups(ctx_, "ann", red, {a}, "", false);
  EXPECT_FALSE(fs::exists(galaCard("Red", "A-c1")));
  EXPECT_EQ(testutil::readFile(galaCard("Red", "B-c2") / "DCIM/100CANON/B.CR3"), "b");
  svc_->upkeep().RemoveBackups(ctx_, "ann", red, {b}, "", false);
  EXPECT_FALSE(fs::exists(root("Red") / "2026-05-01_Gala_e1"));
  EXPECT_TRUE(fs::is_directory(root("Red")));
  EXPECT_TRUE(fs::is_directory(galaCard("Blue", "A-c1")));
}

// A removal killed part-way: what it deleted and what it had yet to delete
// count as gone on every plan and summary until the drive is seen again.
TEST_F(SpacePlanTest, RemovalKilledPartWayCountsItsCopiesAsGoneUntilSettled) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t ingest = backUp(gala, card("EOS", kPhotos), "Anna");
  constexpr int kMore = 3000;
  constexpr int kTotal = 4 + kMore;
  addVerifiedFiles(ingest, kMore);
  setStatus(gala, "closed");
  int64_t red = locs_[0], blue = locs_[1];
  int64_t onRed = backupOf(ingest, red), onBlue = backupOf(ingest, blue);
  const fs::path cardDir = galaCard("Red", "EOS-c1");

  ASSERT_TRUE(removeAndKill(red, {onRed}, false, cardDir / "DCIM/200CANON/IMG_00050.JPG"));
  const int64_t left = regularFiles(cardDir);
  ASSERT_GT(left, 0) << "the removal finished before it was killed";
  ASSERT_LT(left, kTotal);
  EXPECT_EQ(countStatus(red, "removing"), kTotal) << "marked before the first deletion";
  EXPECT_EQ(countStatus(red, "verified"), 0);

  // Red is unplugged; Blue now holds the only copies, and says so.
  fs::rename(volumes_ / "Red", volumes_ / "Red-away");
  SpacePlan plan = svc_->upkeep().SpacePlan(ctx_, blue);
  ASSERT_EQ(plan.Candidates.size(), 1u);
  EXPECT_EQ(plan.Candidates[0].LastCopyFiles, kTotal);
  EXPECT_FALSE(plan.Candidates[0].Suggested);
  EXPECT_THAT(plan.Candidates[0].OtherLocations, IsEmpty());
  EXPECT_EQ(removeError(blue, {onBlue}),
            fmt::format("some files have no verified copy on any other location ({} files); "
                        "confirm to delete them anyway",
                        kTotal));
  EXPECT_THAT(candidateIDs(red), IsEmpty()) << "nothing of it counts as still on Red";
  // The summaries count Red's copies as removed, not verified: Blue's one
  // copy each is the minimum.
  const EventOverview overview = svc_->events().EventOverview(ctx_, gala);
  const CardSummary& c = onlyCard(overview);
  EXPECT_EQ(c.State, "full");
  EXPECT_EQ(c.FewestVerified, 1);
  EXPECT_EQ(c.RemovedAt.at(red), kTotal);
  EXPECT_FALSE(c.VerifiedAt.contains(red));
  EXPECT_EQ(svc_->events().ListEvents(ctx_).at(0).Health, "ok");
  for (const Backup& b : svc_->events().ListBackups(ctx_, gala)) {
    EXPECT_EQ(b.Status, b.LocationID == red ? "removing" : "verified");
  }
  // The start-up repair leaves an offline drive's copies as they are.
  svc_->upkeep().RecoverRemovals(ctx_);
  EXPECT_EQ(countStatus(red, "removing"), kTotal);

  // Plugged in again: its check finishes the removal (every file still has
  // its copy on Blue) and reports no copy as missing.
  fs::rename(volumes_ / "Red-away", volumes_ / "Red");
  EXPECT_THAT(svc_->upkeep().CheckLocation(ctx_, "system", red), IsEmpty());
  EXPECT_EQ(countStatus(red, "removed"), kTotal);
  EXPECT_FALSE(fs::exists(root("Red") / "2026-05-01_Gala_e1"));
  EXPECT_EQ(regularFiles(galaCard("Blue", "EOS-c1")), kTotal);
  EXPECT_EQ(text("SELECT removed_by || '|' || removed_reason || '|' || removed_files FROM "
                 "backups WHERE id = " +
                 std::to_string(onRed)),
            "ann|drive full|" + std::to_string(kTotal));
  auto entries = audit::List(ctx_, *db_, "backup:" + std::to_string(onRed), 0);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.back().Action, "backup.remove_start");
  EXPECT_EQ(entries.back().Actor, "ann");
  EXPECT_EQ(entries.front().Action, "backup.remove_repaired");
  EXPECT_EQ(entries.front().Actor, "system");
  EXPECT_THAT(entries.front().Payload, HasSubstr(R"("complete":true)"));
  EXPECT_EQ(repaired(),
            fmt::format("{} gone, {} deleted, 0 restored, 0 failed, 0 left", kTotal - left, left));
  audit::Verify(ctx_, *db_);
  EXPECT_EQ(svc_->upkeep().SpacePlan(ctx_, blue).Candidates.at(0).LastCopyFiles, kTotal);
}

// The fault as it was seen: Red's removal killed, Red unplugged, Blue's
// backup removed (now only with the user's confirmation). Red's files that
// survived are proved again and kept: they are the only copies left.
TEST_F(SpacePlanTest, SurvivorsOfAKilledRemovalAreKeptWhenTheyAreTheLastCopies) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t ingest = backUp(gala, card("EOS", kPhotos), "Anna");
  constexpr int kMore = 3000;
  constexpr int kTotal = 4 + kMore;
  addVerifiedFiles(ingest, kMore);
  setStatus(gala, "closed");
  int64_t red = locs_[0], blue = locs_[1];
  int64_t onRed = backupOf(ingest, red), onBlue = backupOf(ingest, blue);
  const fs::path cardDir = galaCard("Red", "EOS-c1");

  ASSERT_TRUE(removeAndKill(red, {onRed}, false, cardDir / "DCIM/200CANON/IMG_00050.JPG"));
  const int64_t left = regularFiles(cardDir);
  ASSERT_GT(left, 1) << "the removal finished before it was killed";
  fs::rename(volumes_ / "Red", volumes_ / "Red-away");
  RemoveResult r = svc_->upkeep().RemoveBackups(ctx_, "ann", blue, {onBlue}, "", true, true);
  EXPECT_EQ(r.Files, kTotal);
  EXPECT_EQ(r.LastCopyFiles, kTotal);
  // One survivor changed on the drive meanwhile (same size).
  const std::string changed = fmt::format("DCIM/200CANON/IMG_{:05d}.JPG", kMore - 1);
  const fs::path changedPath =
      volumes_ / "Red-away/Photos/2026-05-01_Gala_e1/raw/Anna/EOS-c1" / changed;
  ASSERT_TRUE(fs::exists(changedPath)) << "the last file is the last to be deleted";
  testutil::writeFile(changedPath, fmt::format("photo NUMBER {:05d}", kMore - 1));
  fs::rename(volumes_ / "Red-away", volumes_ / "Red");

  svc_->upkeep().RecoverRemovals(ctx_);
  EXPECT_EQ(countStatus(red, "removing"), 0);
  EXPECT_EQ(countStatus(red, "verified"), left - 1);
  EXPECT_EQ(countStatus(red, "removed"), kTotal - left);
  EXPECT_EQ(copyStatus(red, changed), "failed");
  EXPECT_EQ(copyError(red, changed),
            "removal check: hash mismatch: " + (cardDir / changed).string());
  EXPECT_EQ(regularFiles(cardDir), left) << "the repair deleted nothing";
  // Every copy counted verified is on the drive.
  auto rows = db_->hold().query(
      "SELECT dest_path FROM copies WHERE location_id = ? AND status = 'verified'", red);
  int64_t present = 0;
  while (rows.next())
    present += fs::exists(rows.text(0)) ? 1 : 0;
  EXPECT_EQ(present, left - 1);
  EXPECT_EQ(
      text("SELECT coalesce(removed_at, 'none') FROM backups WHERE id = " + std::to_string(onRed)),
      "none");
  SpacePlan plan = svc_->upkeep().SpacePlan(ctx_, red);
  ASSERT_EQ(plan.Candidates.size(), 1u);
  EXPECT_EQ(plan.Candidates[0].Files, left - 1);
  EXPECT_EQ(plan.Candidates[0].LastCopyFiles, left - 1);
  EXPECT_EQ(repaired(), fmt::format("{} gone, 0 deleted, {} restored, 1 failed, 0 left",
                                    kTotal - left, left - 1));
  audit::Verify(ctx_, *db_);
}

// Copies left "removing" (as by a removal cut short right after it marked
// them), settled one by one.
TEST_F(SpacePlanTest, InterruptedRemovalsAreSettledCopyByCopy) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t red = locs_[0], blue = locs_[1];
  const Files a = {{"DCIM/100CANON/A_1.CR3", "gone by now"},
                   {"DCIM/100CANON/A_2.CR3", "has a copy on Blue"},
                   {"DCIM/100CANON/A_3.CR3", "the last good copy"},
                   {"DCIM/100CANON/A_4.CR3", "changed on the drive"},
                   {"DCIM/100CANON/A_5.CR3", "a link in its place"}};
  int64_t ingestA = backUp(gala, card("A", a), "Anna");
  int64_t ingestB = backUp(gala, card("B", {{"DCIM/100CANON/B_1.CR3", "confirmed"}}), "Anna");
  setStatus(gala, "closed");
  const fs::path dirA = galaCard("Red", "A-c1") / "DCIM/100CANON";
  const fs::path outside = dir_.path() / "outside.CR3";
  testutil::writeFile(outside, "not on the drive");
  db_->hold().exec("UPDATE copies SET status = 'removing' WHERE location_id = ?", red);
  // Blue's copies of all but A_2 have failed since.
  db_->hold().exec(
      "UPDATE copies SET status = 'failed' WHERE location_id = ? AND file_id IN "
      "(SELECT id FROM files WHERE rel_path <> 'DCIM/100CANON/A_2.CR3')",
      blue);
  fs::remove(dirA / "A_1.CR3");
  testutil::writeFile(dirA / "A_4.CR3", "CHANGED on the drive");
  fs::remove(dirA / "A_5.CR3");
  fs::create_symlink(outside, dirA / "A_5.CR3");
  // B's removal was confirmed although it deleted last copies.
  audit::Append(ctx_, *db_, "ann", "backup.remove_start",
                "backup:" + std::to_string(backupOf(ingestB, red)),
                core::Json{{"lastCopyFiles", 1}, {"force", true}, {"reason", "old"}});

  fs::rename(volumes_ / "Red", volumes_ / "Red-away");
  svc_->upkeep().RecoverRemovals(ctx_);
  EXPECT_EQ(countStatus(red, "removing"), 6) << "offline: left for later";
  fs::rename(volumes_ / "Red-away", volumes_ / "Red");
  svc_->upkeep().RecoverRemovals(ctx_);

  struct Want {
    std::string rel, status, error;
    bool onDrive;
  };
  const std::string linkError = "not removed: leads outside the drive location through a link";
  for (const Want& w : std::vector<Want>{
           {"DCIM/100CANON/A_1.CR3", "removed", "", false},
           {"DCIM/100CANON/A_2.CR3", "removed", "", false},
           {"DCIM/100CANON/A_3.CR3", "verified", "", true},
           {"DCIM/100CANON/A_4.CR3", "failed",
            "removal check: hash mismatch: " + (dirA / "A_4.CR3").string(), true},
           {"DCIM/100CANON/A_5.CR3", "failed", linkError, true},
           {"DCIM/100CANON/B_1.CR3", "removed", "", false},
       }) {
    SCOPED_TRACE(w.rel);
    EXPECT_EQ(copyStatus(red, w.rel), w.status);
    EXPECT_EQ(copyError(red, w.rel), w.error);
    fs::path p = galaCard("Red", w.rel.find("B_") != std::string::npos ? "B-c2" : "A-c1") / w.rel;
    EXPECT_EQ(fs::symlink_status(p).type() != fs::file_type::not_found, w.onDrive);
  }
  EXPECT_EQ(testutil::readFile(outside), "not on the drive");
  EXPECT_EQ(testutil::readFile(dirA / "A_3.CR3"), "the last good copy");
  // B's backup is removed for good, as its user asked; A's stays a candidate.
  EXPECT_EQ(text("SELECT removed_by || '|' || removed_reason || '|' || removed_files FROM "
                 "backups WHERE id = " +
                 std::to_string(backupOf(ingestB, red))),
            "ann|old|1");
  EXPECT_EQ(text("SELECT coalesce(removed_at, 'none') FROM backups WHERE id = " +
                 std::to_string(backupOf(ingestA, red))),
            "none");
  EXPECT_EQ(num("SELECT count(*) FROM audit_log WHERE action = 'backup.remove_repaired' "
                "AND actor = 'system'"),
            2);
  audit::Verify(ctx_, *db_);
  // Settled: a second pass has nothing to do.
  int64_t entries = num("SELECT count(*) FROM audit_log");
  svc_->upkeep().RecoverRemovals(ctx_);
  EXPECT_EQ(num("SELECT count(*) FROM audit_log"), entries);
}

TEST_F(SpacePlanTest, ACopyWhoseOtherCopyIsBeingRemovedMeanwhileNeedsConfirmation) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t red = locs_[0], blue = locs_[1];
  backUp(gala, card("EOS", kPhotos), "Anna");
  setStatus(gala, "closed");
  SpaceCandidate k = svc_->upkeep().SpacePlan(ctx_, red).Candidates.at(0);
  ASSERT_TRUE(k.Suggested);
  // A removal of the same files from Blue marked them after Red's plan.
  db_->hold().exec("UPDATE copies SET status = 'removing' WHERE location_id = ?", blue);
  location::Location loc = svc_->catalog().locationByID(ctx_, red);
  EXPECT_EQ(testutil::errorOf([&] { svc_->upkeep().removeBackup(ctx_, "ann", "", loc, k, false); }),
            "some files have no verified copy on any other location (4 files); confirm to "
            "delete them anyway");
  EXPECT_EQ(countStatus(red, "verified"), 4);
  EXPECT_EQ(regularFiles(galaCard("Red", "EOS-c1")), 4);
}

// Links planted on a drive: a card folder replaced by a link to a folder
// elsewhere, and a copy replaced by a link to a file elsewhere.
TEST_F(SpacePlanTest, NothingIsDeletedThroughALinkPlantedOnTheDrive) {
  int64_t gala = newEvent("Gala", "2026-05-01");
  int64_t red = locs_[0], blue = locs_[1];
  int64_t eos = backupOf(backUp(gala, card("EOS", kPhotos), "Anna"), red);
  int64_t nikon = backupOf(backUp(gala,
                                  card("NIKON", {{"DCIM/100NIKON/DSC_0001.NEF", "n1"},
                                                 {"DCIM/100NIKON/DSC_0002.NEF", "n2"}}),
                                  "Anna"),
                           red);
  setStatus(gala, "closed");
  // EOS's folder on Red is now a link to a folder outside the drive that
  // holds files of the same names.
  const fs::path outsideDir = dir_.path() / "outside/EOS";
  const fs::path eosDir = galaCard("Red", "EOS-c1");
  fs::create_directories(outsideDir.parent_path());
  fs::copy(eosDir, outsideDir, fs::copy_options::recursive);
  fs::remove_all(eosDir);
  fs::create_directory_symlink(outsideDir, eosDir);
  // One of NIKON's copies is a link to a file outside.
  const fs::path outsideFile = dir_.path() / "outside/keep.NEF";
  testutil::writeFile(outsideFile, "keep me");
  const fs::path linked = galaCard("Red", "NIKON-c2") / "DCIM/100NIKON/DSC_0002.NEF";
  fs::remove(linked);
  fs::create_symlink(outsideFile, linked);

  RemoveResult r = svc_->upkeep().RemoveBackups(ctx_, "ann", red, {eos, nikon}, "", false);
  std::vector<std::string> want;
  for (const auto& [rel, bytes] : kPhotos) {
    want.push_back((eosDir / rel).string() +
                   ": not removed: leads outside the drive location through a link");
  }
  want.push_back(linked.string() +
                 ": not removed: leads outside the drive location through a link");
  EXPECT_THAT(r.Errors, testing::UnorderedElementsAreArray(want));
  EXPECT_EQ(r.Files, 1);
  EXPECT_EQ(r.Backups, 1) << "NIKON removed one file";
  for (const auto& [rel, bytes] : kPhotos) {
    EXPECT_EQ(testutil::readFile(outsideDir / rel), bytes) << rel;
    EXPECT_EQ(copyStatus(red, rel), "failed") << "it is no copy on Red";
    EXPECT_EQ(copyError(red, rel), "not removed: leads outside the drive location through a link");
  }
  EXPECT_EQ(testutil::readFile(outsideFile), "keep me");
  EXPECT_TRUE(fs::is_symlink(linked)) << "the planted link is left for the user to see";
  EXPECT_TRUE(fs::is_symlink(eosDir));
  EXPECT_EQ(copyStatus(red, "DCIM/100NIKON/DSC_0001.NEF"), "removed");
  EXPECT_EQ(copyStatus(red, "DCIM/100NIKON/DSC_0002.NEF"), "failed");
  EXPECT_EQ(num("SELECT count(*) FROM backups WHERE removed_at IS NOT NULL"), 0);
  // Blue now holds the only good copies, and its plan says so.
  EXPECT_EQ(svc_->upkeep().SpacePlan(ctx_, blue).Candidates.at(0).LastCopyFiles +
                svc_->upkeep().SpacePlan(ctx_, blue).Candidates.at(1).LastCopyFiles,
            6);
}

// A small travel drive beside two others during an open event: what its
// files have above the minimum can go, not while a backup writes to it,
// and the final check afterwards takes the freed copies for what they are.
TEST_F(SpacePlanTest, OpenEventsFreeWhatIsAboveTheirMinimum) {
  fs::create_directories(volumes_ / "Travel" / "Photos");
  card::Volume tv;
  tv.Path = (volumes_ / "Travel").string();
  int64_t travel =
      svc_->drives().AddDriveLocation(ctx_, "ann", "Travel", tv.Path + "/Photos", tv, false).ID;
  int64_t red = locs_[0], blue = locs_[1];
  int64_t day =
      svc_->events().CreateEvent(ctx_, "ann", "Day", "2026-05-01", 2, {red, blue, travel}).ID;
  card::Volume eosCard = card("EOS", kPhotos);
  int64_t ingest = backUp(day, eosCard, "Anna", {red, blue, travel});
  // Only on Red and Travel: Travel's copy of it is needed for the minimum.
  card::Volume nikon = card("NIKON", {{"DCIM/100NIKON/DSC_0001.NEF", "nikon"}});
  int64_t short2 = backUp(day, nikon, "Anna", {red, travel});

  SpacePlan plan = svc_->upkeep().SpacePlan(ctx_, travel);
  ASSERT_EQ(plan.Candidates.size(), 1u) << "what would go below the minimum is held back";
  const SpaceCandidate k = plan.Candidates[0];
  EXPECT_EQ(k.BackupID, backupOf(ingest, travel));
  EXPECT_TRUE(k.Suggested);
  EXPECT_EQ(k.EventStatus, "open");
  EXPECT_EQ(plan.OpenEventBytes, 5) << "NIKON's copy stays";
  EXPECT_EQ(removeError(travel, {backupOf(short2, travel)}, true),
            fmt::format("B{} can't be removed from Travel: its event is not closed and its files "
                        "would keep fewer than 2 verified copies",
                        backupOf(short2, travel)));

  // A backup waiting to write to Travel holds every copy of the open event.
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  testutil::writeFile(fs::path(nikon.Path) / "DCIM/100NIKON/DSC_0002.NEF", "more");
  IngestRequest req;
  req.EventID = day;
  req.Volume = nikon;
  req.LocationIDs = {travel};
  req.AcceptFewerCopies = true;
  req.Owner = "Anna";
  svc_->ingest().StartIngest(ctx_, "ann", req);
  plan = svc_->upkeep().SpacePlan(ctx_, travel);
  EXPECT_TRUE(plan.Writing);
  EXPECT_THAT(plan.Candidates, IsEmpty());
  EXPECT_EQ(removeError(travel, {k.BackupID}),
            fmt::format("B{} can't be removed from Travel while a backup writes to it; try again "
                        "when it has finished",
                        k.BackupID));
  EXPECT_EQ(countStatus(travel, "removed"), 0);
  for (int i = 0; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
  svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 30s));

  RemoveResult r =
      svc_->upkeep().RemoveBackups(ctx_, "ann", travel, {k.BackupID}, "travel drive full", false);
  EXPECT_EQ(r.Files, 4);
  EXPECT_EQ(r.Bytes, kPhotoBytes);
  EXPECT_EQ(r.BelowMinimumFiles, 0);
  EXPECT_FALSE(fs::exists(root("Travel") / "2026-05-01_Day_e1/raw/Anna/EOS-c1"));
  const CardSummary eos = svc_->events().EventOverview(ctx_, day).Cards.at(0);
  EXPECT_EQ(eos.Label, "EOS-c1");
  EXPECT_TRUE(eos.SafeToFormat) << "Red and Blue keep two copies of each";
  EXPECT_EQ(eos.State, "full");

  // IMG_0001 is lost on Red since: backed up to Travel again, that file is
  // copied there again, and the others, still at their minimum, are not.
  const std::string lost = "DCIM/100CANON/IMG_0001.CR3";
  ASSERT_TRUE(fs::remove(root("Red") / "2026-05-01_Day_e1/raw/Anna/EOS-c1" / lost));
  svc_->upkeep().CheckLocation(ctx_, "ann", red);
  ASSERT_EQ(copyStatus(red, lost), "failed");
  backUp(day, eosCard, "Anna", {travel});
  EXPECT_EQ(copyStatus(travel, lost), "verified");
  EXPECT_EQ(testutil::readFile(root("Travel") / "2026-05-01_Day_e1/raw/Anna/EOS-c1" / lost),
            "first photo");
  EXPECT_EQ(countStatus(travel, "removed"), 3);
  EXPECT_TRUE(svc_->events().EventOverview(ctx_, day).Cards.at(0).SafeToFormat);

  // The final check reads what is on the drives and nothing that was freed.
  svc_->events().RequestClose(ctx_, "ann", day);
  CloseSummary check = svc_->events().FinalCheck(ctx_, "ann", day);
  EXPECT_THAT(check.Problems, testing::Each(testing::Not(HasSubstr("Travel"))));
  EXPECT_THAT(check.Problems,
              testing::Contains("NIKON-c2: 1 of 2 files have fewer than 2 verified copies"));
  EXPECT_EQ(countStatus(travel, "removed"), 3);
  EXPECT_EQ(countStatus(travel, "failed"), 0);
}

TEST(RemoveEmptyDirs, NeverTheRootNorAnythingOutsideIt) {
  testutil::TempDir d;
  fs::path root = d.path() / "root";
  for (const char* p : {"root/a/b/c", "root/keep/x", "rootX/y", "outside/z"})
    fs::create_directories(d.path() / p);
  testutil::writeFile(root / "keep/file", "f");
  std::set<std::string> dirs = {(root / "a/b/c").string(),
                                (root / "keep/x").string(),
                                root.string(),
                                root.string() + "/",
                                (d.path() / "rootX/y").string(),
                                (root / "../outside/z").string(),
                                (root / "a/b/../../keep").string(),
                                (root / "never-there").string()};

  // A folder on the way that is a link to an empty folder elsewhere.
  fs::create_directories(d.path() / "elsewhere/e");
  fs::create_directory_symlink(d.path() / "elsewhere", root / "l");
  dirs.insert((root / "l/e").string());

  EXPECT_THAT(removeEmptyDirs(dirs, root.string() + "/", std::chrono::seconds(3)),
              ElementsAre((root / "l/e").string() +
                          ": not removed: leads outside the drive location through a link"));

  EXPECT_FALSE(fs::exists(root / "a")) << "the empty chain goes up to the root";
  EXPECT_FALSE(fs::exists(root / "keep/x"));
  EXPECT_TRUE(fs::exists(root / "keep/file"));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_directory(d.path() / "rootX/y"));
  EXPECT_TRUE(fs::is_directory(d.path() / "outside/z"));
  EXPECT_TRUE(fs::is_directory(d.path() / "elsewhere/e"));
  EXPECT_TRUE(fs::is_symlink(root / "l"));

  // The owner change tidies below an event folder of the Location: one that
  // is a link itself leads nowhere either.
  fs::create_directories(d.path() / "elsewhere2/owner/card");
  fs::create_directory_symlink(d.path() / "elsewhere2", root / "event");
  EXPECT_THAT(removeEmptyDirs({(root / "event/owner/card").string()}, (root / "event").string(),
                              std::chrono::seconds(3), root.string()),
              ElementsAre((root / "event/owner/card").string() +
                          ": not removed: leads outside the drive location through a link"));
  EXPECT_TRUE(fs::is_directory(d.path() / "elsewhere2/owner/card"));
  fs::remove(root / "event");
  fs::create_directories(root / "event/owner/card");
  EXPECT_THAT(removeEmptyDirs({(root / "event/owner/card").string()}, (root / "event").string(),
                              std::chrono::seconds(3), root.string()),
              IsEmpty());
  EXPECT_FALSE(fs::exists(root / "event/owner"));
  EXPECT_TRUE(fs::is_directory(root / "event"));
}

}  // namespace
}  // namespace quillstow::backup
