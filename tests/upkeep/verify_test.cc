// Verifying a Location on demand by re-reading every copy from the drive,
// and repairing what it found from another drive or the inserted card,
// after a real backup into real folders (and a loop-mounted ext4 drive).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/page_events.h"
#include "audit/audit.h"
#include "loopimage.h"
#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::HasSubstr;
using testutil::randomBytes;

// Gives each test a database, a service, a fake card and a volumes folder inside one temporary
// directory. Plain folders play the drives, while backup, verify and repair run through the real
// service. Progress events for the page are collected in progress_, so a test can wait until a
// background job reaches a known point.
class VerifyTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = store::Open(dir_.file("quillstow.db"));
    svc_ = New(db_, &page_);
    card_.Path = (volumes_ / "EOS_DIGITAL").string();
    card_.Name = "EOS_DIGITAL";
    card_.UUID = "1234-ABCD";
    // The first photo is 1,048,581 bytes, well over the 4096 that damageInPlace overwrites, so
    // damage there leaves its size alone. The second argument differs per photo and keeps their
    // contents apart.
    photos_ = {{"DCIM/100CANON/IMG_0001.CR3", randomBytes(1024 * 1024 + 5, 1)},
               {"DCIM/100CANON/IMG_0002.CR3", randomBytes(200 * 1024, 2)},
               {"DCIM/101CANON/IMG_0003.JPG", randomBytes(300 * 1024, 3)}};
    for (const auto& [rel, bytes] : photos_)
      testutil::writeFile(fs::path(card_.Path) / rel, bytes);
  }
  // Runs get up to 30 seconds to finish, then the service goes first, while the database, the
  // event sink and the temporary directory it works with still exist.
  void TearDown() override {
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 30s));
    svc_.reset();
  }

  // Makes a folder under volumes_ to act as the drive's root and registers its Photos subfolder as
  // the Location. Returns the Location's ID, which the other helpers and the service calls take.
  int64_t addLocation(const std::string& name) {
    fs::create_directories(volumes_ / name / "Photos");
    card::Volume v;
    v.Path = (volumes_ / name).string();
    return svc_->drives().AddDriveLocation(ctx_, "ann", name, v.Path + "/Photos", v, false).ID;
  }
  // A real backup of the card into a new event at the Locations.
  int64_t backUp(const std::vector<int64_t>& locs) {
    // The number of copies asked for equals the number of Locations, so with Red and Blue every
    // photo ends up on both.
    int64_t ev =
        svc_->events()
            .CreateEvent(ctx_, "ann", "Gala", "2026-05-01", static_cast<int>(locs.size()), locs)
            .ID;
    IngestRequest r;
    r.EventID = ev;
    r.Volume = card_;
    r.LocationIDs = locs;
    r.Owner = "Anna K.";
    svc_->ingest().StartIngest(ctx_, "ann", r);
    // The ingest runs in the background; without this wait the copies would not be there to look
    // at.
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 60s));
    // DISTINCT folds the whole table into one word only if all rows agree. A single failed copy
    // would add a second word, and an empty table would give "<null>".
    EXPECT_EQ(text("SELECT group_concat(DISTINCT status) FROM copies"), "verified");
    return ev;
  }
  // Looks up where the backup put a photo, as the tests don't know the folder layout. value()
  // throws if that Location has no copy of the file.
  std::string copyPath(int64_t loc, const std::string& rel) {
    return db_->hold()
        .queryText(
            "SELECT c.dest_path FROM copies c JOIN files f ON f.id = c.file_id "
            "WHERE c.location_id = ? AND f.rel_path = ?",
            loc, rel)
        .value();
  }
  int64_t fileID(const std::string& rel) {
    return db_->hold().queryInt("SELECT id FROM files WHERE rel_path = ?", rel).value();
  }
  // Joins status and error in one string, so one comparison covers both: "verified|" is a verified
  // copy with an empty error, "failed|location check: missing" a failed one with its reason.
  std::string copyState(int64_t loc, const std::string& rel) {
    return db_->hold()
        .queryText(
            "SELECT c.status || '|' || c.error FROM copies c JOIN files f ON f.id = c.file_id "
            "WHERE c.location_id = ? AND f.rel_path = ?",
            loc, rel)
        .value();
  }
  // For one-value queries; a query without a value reads as "<null>" and so shows up in the
  // failure message instead of throwing.
  std::string text(const std::string& q) { return db_->hold().queryText(q).value_or("<null>"); }
  // Payloads of one action among at most 100 audit entries of the Location. Tests parse them as
  // JSON or check that there are none.
  std::vector<std::string> audits(int64_t loc, const std::string& action) {
    std::vector<std::string> out;
    for (const auto& e : audit::List(ctx_, *db_, "location:" + std::to_string(loc), 100)) {
      if (e.Action == action) out.push_back(e.Payload);
    }
    return out;
  }
  // Overwrites 4 KB at the start of the file in place and puts its size and
  // time back as they were: only its bytes tell.
  static void damageInPlace(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Opened without O_TRUNC, so the file keeps its length and everything past the first 4096
    // bytes.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string junk(4096, 'Z');
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), 4096);
    ::fsync(fd);
    // Must come after the write, which itself moves the modification time.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after {};
    // Proves the disguise worked; otherwise a quick check could notice the file by size or time
    // and the test would show nothing about reading bytes.
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  // Hands out a copy made under the lock, as a job on another thread may append an event while the
  // test is looking.
  std::vector<Json> progress() {
    std::lock_guard l(mu_);
    return progress_;
  }
  // Searches the whole tree for temporary .part files, so a test can tell that a repair left none
  // behind, wherever it was working.
  static std::vector<std::string> partFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().string().ends_with(".part")) out.push_back(e.path().string());
    }
    return out;
  }

  // Declaration order matters from here on: volumes_ and env_ are built from dir_, and members are
  // destroyed in reverse, so the directory outlives everything that uses it.
  testutil::TempDir dir_;
  fs::path volumes_ = dir_.path() / "volumes";
  testutil::ScopedEnv env_{"QUILLSTOW_VOLUMES", (dir_.path() / "volumes").c_str()};
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  // Guards progress_, which is written by whichever thread sends the event. It is not recursive,
  // so don't hold it across a service call that may send one.
  std::mutex mu_;
  std::vector<Json> progress_;
  // Declared after mu_ and progress_, which its callback uses, and before svc_, which is given its
  // address. Events other than location:progress are dropped.
  app::PageEvents page_{[this](const std::string& n, const Json& payload) {
    std::lock_guard l(mu_);
    if (n == "location:progress") progress_.push_back(payload);
  }};
  std::unique_ptr<Service> svc_;
  card::Volume card_;
  std::map<std::string, std::string> photos_;
  const std::string first_ = "DCIM/100CANON/IMG_0001.CR3";
};

// Damages one copy on Red so that only its bytes differ, then follows the fault through everything
// a verify leaves behind: counts, copy status, discrepancy, check row, audit entry, results per
// folder and progress events.
TEST_F(VerifyTest, ChangedInPlaceIsFoundByVerifyAndNotByTheQuickCheck) {
  int64_t red = addLocation("Red");
  int64_t blue = addLocation("Blue");
  backUp({red, blue});
  std::string damaged = copyPath(red, first_);
  damageInPlace(damaged);

  EXPECT_TRUE(svc_->upkeep().CheckLocation(ctx_, "ann", red).empty())
      << "names and sizes are the same";
  EXPECT_EQ(copyState(red, first_), "verified|");

  VerifyResult r = svc_->upkeep().VerifyLocation(ctx_, "ann", red);
  // Only Red's three copies count, though the backup made six. Of those read, 2 matched and 1
  // changed, which adds up to 3.
  EXPECT_EQ(r.Copies, 3);
  EXPECT_EQ(r.Read, 3);
  EXPECT_EQ(r.Matched, 2);
  EXPECT_EQ(r.Changed, 1);
  EXPECT_EQ(r.Missing, 0);
  EXPECT_FALSE(r.Cancelled);
  // The expected hash is worked out from the photo in memory and the other from the damaged file,
  // so the message is checked against values the verify did not supply.
  std::string want = copier::hashText(photos_[first_].data(), photos_[first_].size());
  std::string got = copier::HashFileProgress(damaged);
  EXPECT_EQ(copyState(red, first_), "failed|content changed: hash " + got + ", expected " + want);
  EXPECT_EQ(copyState(red, "DCIM/100CANON/IMG_0002.CR3"), "verified|");
  EXPECT_EQ(copyState(blue, first_), "verified|") << "copies on other drives are not touched";

  // With true as the last field only discrepancies nobody has acknowledged are listed; with false
  // the acknowledged ones come too.
  auto ds = svc_->drives().ListDiscrepancies(ctx_, {red, 0, true});
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Kind, "changed");
  EXPECT_EQ(ds[0].Path, damaged);
  EXPECT_EQ(ds[0].FileID, fileID(first_));
  EXPECT_EQ(ds[0].Detail, "content changed: hash " + got + ", expected " + want);
  // The newest row is the verify's own: deep is 1, one discrepancy counted, and a finishing time
  // set.
  EXPECT_EQ(text("SELECT deep || '|' || discrepancy_count || '|' || (finished_at IS NOT NULL) "
                 "FROM location_checks ORDER BY id DESC LIMIT 1"),
            "1|1|1");
  auto entries = audits(red, "location.verify");
  ASSERT_EQ(entries.size(), 1u);
  Json a = Json::parse(entries[0]);
  EXPECT_EQ(a["read"], 3);
  EXPECT_EQ(a["changed"], 1);
  EXPECT_EQ(a["missing"], 0);
  EXPECT_EQ(a["cancelled"], false);

  // The results per card folder keep only the copy at fault; the matched
  // ones are counted.
  ASSERT_EQ(r.Folders.size(), 1u) << "one card, one card folder";
  const CardFolderCopies& f = r.Folders[0];
  EXPECT_THAT(damaged, testing::Not(HasSubstr(f.Folder + "/DCIM/101CANON")));
  ASSERT_EQ(f.Copies.size(), 1u);
  EXPECT_EQ(f.Copies[0].Path, damaged);
  // rfind with position 0 can match only at the start, so this says the path begins with the card
  // folder.
  EXPECT_EQ(f.Copies[0].Path.rfind(f.Folder + "/", 0), 0u);
  EXPECT_FALSE(f.Copies[0].Matched);
  EXPECT_EQ(f.Copies[0].Problem, "changed");
  EXPECT_FALSE(f.Copies[0].ReadAt.empty());

  // The page's progress: the last event is done and carries the result.
  auto events = progress();
  // An ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["done"], true);
  EXPECT_EQ(events.back()["kind"], "verify");
  EXPECT_EQ(events.back()["filesDone"], 3);
  EXPECT_EQ(events.back()["result"]["changed"], 1);

  // The copy now failed is not read again; a second verify finds nothing new.
  VerifyResult again = svc_->upkeep().VerifyLocation(ctx_, "ann", red);
  // 3 copies less the failed one leaves 2 to read.
  EXPECT_EQ(again.Copies, 2);
  EXPECT_EQ(again.Changed, 0);
}

// A copy that is gone counts as missing, not changed, and gets the quick check's error text. The
// other two are still read and matched.
TEST_F(VerifyTest, MissingCopyIsRecordedAsTheQuickCheckDoes) {
  int64_t red = addLocation("Red");
  backUp({red});
  fs::remove(copyPath(red, first_));
  VerifyResult r = svc_->upkeep().VerifyLocation(ctx_, "ann", red);
  EXPECT_EQ(r.Missing, 1);
  EXPECT_EQ(r.Matched, 2);
  EXPECT_EQ(copyState(red, first_), "failed|location check: missing");
  auto ds = svc_->drives().ListDiscrepancies(ctx_, {red, 0, true});
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Kind, "missing");
  EXPECT_EQ(ds[0].Detail, "");
  // The quick check afterwards raises nothing new for it.
  EXPECT_EQ(svc_->upkeep().CheckLocation(ctx_, "ann", red).size(), 1u);
}

TEST_F(VerifyTest, Refusals) {
  int64_t red = addLocation("Red");
  backUp({red});
  // Moving the volume's folder away makes the drive look unplugged; its copies and database rows
  // stay as they were.
  fs::rename(volumes_ / "Red", volumes_ / "Red.away");
  EXPECT_THAT(testutil::errorOf([&] { svc_->upkeep().VerifyLocation(ctx_, "ann", red); }),
              testing::StartsWith("Red is offline: "));
  EXPECT_THAT(testutil::errorOf([&] { svc_->upkeep().RepairCopies(ctx_, "ann", red, {}, {}); }),
              testing::StartsWith("Red is offline: "));
  fs::rename(volumes_ / "Red.away", volumes_ / "Red");
  EXPECT_EQ(testutil::errorOf([&] { svc_->upkeep().VerifyLocation(ctx_, "ann", 999); }),
            "not found");
  // A refused verify leaves no trace: no audit entry and no check row, not even an unfinished one.
  EXPECT_TRUE(audits(red, "location.verify").empty());
  EXPECT_EQ(text("SELECT count(*) FROM location_checks"), "0");
}

// A named pipe in place of the first copy holds the verification in its
// read, so the test can refuse a second one and cancel this one part-way.
TEST_F(VerifyTest, CancelledPartWayKeepsTheRestVerifiedAndSaysSo) {
  int64_t red = addLocation("Red");
  backUp({red});
  std::string first =
      text("SELECT dest_path FROM copies WHERE location_id = " + std::to_string(red) +
           " ORDER BY dest_path LIMIT 1");
  fs::remove(first);
  ASSERT_EQ(mkfifo(first.c_str(), 0644), 0);
  // Opening the pipe for reading and writing does not block on Linux, and it keeps a writer open,
  // so the verify's read waits for more instead of seeing the end of the file.
  int fd = open(first.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not the photo", 13), 13);

  svc_->upkeep().StartVerifyLocation("ann", red, 0);
  // Polls for up to 10 seconds (2000 times 5 ms). Once bytesDone is 13, the verify has taken in
  // all that was written and can only wait for more.
  for (int i = 0; i < 2000; ++i) {
    auto p = progress();
    if (!p.empty() && p.back()["bytesDone"] == 13) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(progress().back()["bytesDone"], 13) << "never read the first copy";
  EXPECT_EQ(svc_->upkeep().LocationJobsRunning(), 1);
  // Verify and repair share one slot per Location, so while the job hangs in its read both are
  // turned away with the same words.
  EXPECT_EQ(testutil::errorOf([&] { svc_->upkeep().VerifyLocation(ctx_, "ann", red); }),
            "Red is already being verified");
  EXPECT_EQ(testutil::errorOf([&] { svc_->upkeep().RepairCopies(ctx_, "ann", red, {}, {}); }),
            "Red is already being verified");
  // Cancel comes before the close. The other way round, the verify could run on through the
  // remaining copies before it heard of it.
  svc_->upkeep().CancelLocationJob(red);
  close(fd);  // the read ends
  for (int i = 0; i < 2000 && svc_->upkeep().LocationJobsRunning() > 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(svc_->upkeep().LocationJobsRunning(), 0);

  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "2")
      << "the copies not read keep their status";
  // The copy being read was still judged: its 13 bytes ended normally and don't hash to the photo.
  // Hence read is 1 of 3 copies and the other two stay verified.
  EXPECT_THAT(text("SELECT error FROM copies WHERE dest_path = '" + first + "'"),
              HasSubstr("content changed"));
  auto entries = audits(red, "location.verify");
  ASSERT_EQ(entries.size(), 1u);
  Json a = Json::parse(entries[0]);
  EXPECT_EQ(a["cancelled"], true);
  EXPECT_EQ(a["read"], 1);
  EXPECT_EQ(a["copies"], 3);
  // A finished job stays in the list with its result, so the page can still show how it ended.
  auto jobs = svc_->upkeep().LocationJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["done"], true);
  EXPECT_EQ(jobs[0]["result"]["cancelled"], true);
}

// The full round: damage, verify, plan, repair from Blue, then damage again. The verify has to
// come first, since it marks the copy as failed and a repair works from that.
TEST_F(VerifyTest, RepairFromAnotherDrive) {
  int64_t red = addLocation("Red");
  int64_t blue = addLocation("Blue");
  backUp({red, blue});
  std::string damaged = copyPath(red, first_);
  damageInPlace(damaged);
  svc_->upkeep().VerifyLocation(ctx_, "ann", red);

  RepairPlan plan = svc_->upkeep().RepairPlan(ctx_, red, 0, {});
  ASSERT_EQ(plan.Can.size(), 1u);
  EXPECT_EQ(plan.Can[0].Source, "Blue");
  EXPECT_TRUE(plan.Cannot.empty());

  // With no file IDs given, the repair still takes up the failed copy; with no cards given, only
  // other drives can serve as source.
  RepairResult r = svc_->upkeep().RepairCopies(ctx_, "ann", red, {}, {});
  EXPECT_EQ(r.Repaired, 1);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_TRUE(r.Items[0].Repaired) << r.Items[0].Reason;
  EXPECT_EQ(r.Items[0].Source, "Blue");
  EXPECT_EQ(testutil::readFile(damaged), photos_[first_]) << "byte for byte";
  EXPECT_EQ(copyState(red, first_), "verified|");
  EXPECT_TRUE(partFiles(volumes_ / "Red").empty());

  auto repairs = audits(red, "copy.repair");
  ASSERT_EQ(repairs.size(), 1u);
  Json a = Json::parse(repairs[0]);
  EXPECT_EQ(a["fileId"], fileID(first_));
  EXPECT_EQ(a["source"]["label"], "Blue");
  EXPECT_EQ(a["source"]["locationId"], blue);
  EXPECT_EQ(a["path"], damaged);
  // A repair closes the discrepancy by acknowledging it in the user's name with a note, so it
  // remains in the full list and leaves the open one.
  auto ds = svc_->drives().ListDiscrepancies(ctx_, {red, 0, false});
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].AcknowledgedBy, "ann");
  EXPECT_EQ(ds[0].Note, "repaired from Blue");
  EXPECT_TRUE(svc_->drives().ListDiscrepancies(ctx_, {red, 0, true}).empty());

  // Changed again later, it is a new fault and raised again.
  damageInPlace(damaged);
  EXPECT_EQ(svc_->upkeep().VerifyLocation(ctx_, "ann", red).Changed, 1);
  // The earlier acknowledgement does not cover the new damage: the open list goes from empty back
  // to one.
  EXPECT_EQ(svc_->drives().ListDiscrepancies(ctx_, {red, 0, true}).size(), 1u);
}

// A file whose card was never read whole has no hash a source could be
// proven by: the plan says so in words, with what to do.
TEST_F(VerifyTest, RepairPlanOfAFileNeverReadWholeSaysToInsertTheCard) {
  int64_t red = addLocation("Red");
  backUp({red});
  fs::remove(copyPath(red, first_));
  svc_->upkeep().VerifyLocation(ctx_, "ann", red);
  std::string label = text("SELECT card_label FROM files LIMIT 1");
  const int64_t file = fileID(first_);
  // Emptying the hash stands in for a card never read whole. The card is offered to the plan below
  // and still refused, because its bytes could not be compared with anything.
  db_->hold().exec("UPDATE files SET hash = '' WHERE id = ?", file);

  RepairPlan plan = svc_->upkeep().RepairPlan(ctx_, red, 0, {card_});
  ASSERT_EQ(plan.Cannot.size(), 1u);
  EXPECT_EQ(plan.Cannot[0].Reason, "this file was never read whole from card " + label +
                                       ": insert the card again to copy it");
}

// Red is the only Location, so the card is the one possible source. The test first repairs without
// it, then with it.
TEST_F(VerifyTest, RepairFromTheInsertedCard) {
  int64_t red = addLocation("Red");
  backUp({red});
  std::string lost = copyPath(red, first_);
  fs::remove(lost);
  svc_->upkeep().VerifyLocation(ctx_, "ann", red);
  std::string label = text("SELECT card_label FROM files LIMIT 1");

  // Without the card nothing can mend it, and the plan says why.
  RepairPlan without = svc_->upkeep().RepairPlan(ctx_, red, 0, {});
  ASSERT_EQ(without.Cannot.size(), 1u);
  EXPECT_THAT(without.Cannot[0].Reason, HasSubstr("card " + label + " is not inserted"));
  // Going ahead despite the plan is harmless: nothing is repaired and no file appears at the lost
  // path.
  RepairResult none = svc_->upkeep().RepairCopies(ctx_, "ann", red, {}, {});
  EXPECT_EQ(none.Repaired, 0);
  EXPECT_FALSE(fs::exists(lost));

  RepairResult r = svc_->upkeep().RepairCopies(ctx_, "ann", red, {fileID(first_)}, {card_});
  EXPECT_EQ(r.Repaired, 1);
  EXPECT_EQ(r.Items.at(0).Source, "card " + label);
  EXPECT_EQ(testutil::readFile(lost), photos_[first_]);
  EXPECT_EQ(copyState(red, first_), "verified|");
  Json a = Json::parse(audits(red, "copy.repair").at(0));
  EXPECT_EQ(a["source"]["label"], "card " + label);
  // A card is not a Location, so the audit names it by label alone.
  EXPECT_FALSE(a["source"].contains("locationId"));
}

// The only other copy was changed too, and nobody has verified that drive
// yet: its bytes are refused, and nothing reaches the drive being repaired.
TEST_F(VerifyTest, SourceThatNoLongerMatchesIsRefused) {
  int64_t red = addLocation("Red");
  int64_t blue = addLocation("Blue");
  backUp({red, blue});
  std::string damaged = copyPath(red, first_);
  damageInPlace(damaged);
  svc_->upkeep().VerifyLocation(ctx_, "ann", red);
  std::string before = testutil::readFile(damaged);
  std::string source = copyPath(blue, first_);
  // The replacement has the same size as the photo, and Blue's copy is still recorded as verified.
  // Only hashing it during the repair can give it away.
  testutil::writeFile(source, randomBytes(photos_[first_].size(), 77));

  RepairResult r = svc_->upkeep().RepairCopies(ctx_, "ann", red, {}, {});
  EXPECT_EQ(r.Repaired, 0);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_THAT(r.Items[0].Reason, HasSubstr("Blue: its copy reads back hash "));
  EXPECT_EQ(testutil::readFile(damaged), before) << "nothing written";
  EXPECT_TRUE(partFiles(volumes_ / "Red").empty());
  EXPECT_THAT(copyState(red, first_), testing::StartsWith("failed|content changed"));
  EXPECT_TRUE(audits(red, "copy.repair").empty());
  // The refused repair must not acknowledge the discrepancy, or the fault would drop out of the
  // open list with the copy still bad.
  EXPECT_EQ(svc_->drives().ListDiscrepancies(ctx_, {red, 0, true}).size(), 1u) << "still to review";
}

// While a repair writes to a drive, nothing else may move, delete or tidy
// what it writes there.
TEST_F(VerifyTest, WhileARepairWritesNoOneElseChangesItsFolders) {
  int64_t red = addLocation("Red");
  int64_t blue = addLocation("Blue");
  int64_t ev = backUp({red, blue});
  std::string damaged = copyPath(red, first_);
  damageInPlace(damaged);
  svc_->upkeep().VerifyLocation(ctx_, "ann", red);
  // Looks like what an interrupted copy leaves behind, placed beside the file under repair, where
  // a check would otherwise tidy it up.
  std::string leftover = fs::path(damaged).parent_path() / "IMG_0009.CR3.part";
  testutil::writeFile(leftover, "half a photo");
  {
    // Drops the verify's events; otherwise the wait below would end at once, before the repair had
    // begun.
    std::lock_guard l(mu_);
    progress_.clear();
  }

  // Declared outside the block so the lock is released before the future is waited for. If an
  // ASSERT leaves early, the future's destructor also waits for the repair, which could not end
  // while the lock was held.
  std::future<RepairResult> repair;
  {
    // The repair waits here to read Blue's copy.
    std::unique_lock hold(driveReadLock(fsprobe::volumeKey(copyPath(blue, first_))));
    repair = std::async(std::launch::async,
                        [&] { return svc_->upkeep().RepairCopies(ctx_, "ann", red, {}, {}); });
    for (int i = 0; i < 2000 && progress().empty(); ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(progress().empty());
    int64_t cardID = db_->hold().queryInt("SELECT card_id FROM files LIMIT 1").value();
    EXPECT_EQ(
        testutil::errorOf([&] { svc_->drives().SetCardOwner(ctx_, "ann", ev, cardID, "Bea"); }),
        "copies are being repaired; change the owner when the repair has finished");
    // Starts at -1 so that a 0 afterwards shows the check really reported that it removed nothing.
    int removed = -1;
    svc_->upkeep().CheckLocation(ctx_, "ann", red, &removed);
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(fs::exists(leftover)) << "a check leaves temporary files alone meanwhile";
  }
  EXPECT_EQ(repair.get().Repaired, 1);
  EXPECT_EQ(testutil::readFile(damaged), photos_[first_]);
}

// Cancels while the repair is stuck waiting for its source, so it learns of it before any byte is
// written. The copy, its status and the folder must be as they were.
TEST_F(VerifyTest, CancelledRepairWritesNothingAndSaysSo) {
  int64_t red = addLocation("Red");
  int64_t blue = addLocation("Blue");
  backUp({red, blue});
  std::string damaged = copyPath(red, first_);
  damageInPlace(damaged);
  svc_->upkeep().VerifyLocation(ctx_, "ann", red);
  std::string before = testutil::readFile(damaged);
  {
    std::lock_guard l(mu_);
    progress_.clear();
  }
  std::future<RepairResult> repair;
  {
    std::unique_lock hold(driveReadLock(fsprobe::volumeKey(copyPath(blue, first_))));
    repair = std::async(std::launch::async,
                        [&] { return svc_->upkeep().RepairCopies(ctx_, "ann", red, {}, {}); });
    for (int i = 0; i < 2000 && progress().empty(); ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(progress().empty());
    // Still inside the block: the cancel has to be in place before the lock is released and the
    // repair can go on.
    svc_->upkeep().CancelLocationJob(red);
  }
  RepairResult r = repair.get();
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(r.Repaired, 0);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_THAT(r.Items[0].Reason, HasSubstr("cancelled"));
  EXPECT_EQ(testutil::readFile(damaged), before);
  EXPECT_TRUE(partFiles(volumes_ / "Red").empty());
  EXPECT_THAT(copyState(red, first_), testing::StartsWith("failed|content changed"));
  EXPECT_EQ(progress().back()["done"], true);
  // The closing event carries the cancellation too, so a page that only follows progress learns
  // the outcome.
  EXPECT_EQ(progress().back()["result"]["cancelled"], true);
}

// A real ext4 drive, pulled (lazily unmounted) while the repair waits to
// read its source: nothing is written anywhere, and the copy stays failed.
TEST_F(VerifyTest, DriveUnpluggedDuringRepairLeavesNoPartAndTheCopyFailed) {
  testutil::LoopImage image;
  // 64 << 20 is 67,108,864 bytes, a 64 MiB image. make and mount return a reason when they fail,
  // and the test is then skipped, as a machine may not allow loop mounts.
  std::string why = image.make(dir_.path() / "green.img", "ext4", "GREEN", 64 << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  fs::path green = volumes_ / "Green";
  if (why = image.mount(green); !why.empty()) GTEST_SKIP() << why;
  // Made after the mount, so the folder lies on the image and not in the directory beneath it.
  fs::create_directories(green / "Photos");
  card::Volume v;
  v.Path = green.string();
  int64_t g =
      svc_->drives().AddDriveLocation(ctx_, "ann", "Green", v.Path + "/Photos", v, false).ID;
  int64_t blue = addLocation("Blue");
  backUp({g, blue});
  std::string damaged = copyPath(g, first_);
  damageInPlace(damaged);
  svc_->upkeep().VerifyLocation(ctx_, "ann", g);
  std::string before = testutil::readFile(damaged);

  std::future<RepairResult> repair;
  {
    // The repair waits here to read Blue's copy.
    std::unique_lock hold(driveReadLock(fsprobe::volumeKey(copyPath(blue, first_))));
    repair = std::async(std::launch::async,
                        [&] { return svc_->upkeep().RepairCopies(ctx_, "ann", g, {}, {}); });
    // Checks the kind because the verify's events were not cleared here; a progress list that is
    // merely not empty would prove nothing.
    auto repairing = [&] {
      auto p = progress();
      return !p.empty() && p.back()["kind"] == "repair";
    };
    for (int i = 0; i < 2000 && !repairing(); ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(repairing());
    // A lazy unmount detaches the path at once even if files on it are open. From here
    // volumes_/Green is the bare directory on the system disk.
    ASSERT_EQ(image.unmount(/*lazy=*/true), "");
  }
  RepairResult r = repair.get();
  EXPECT_EQ(r.Repaired, 0);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_THAT(r.Items[0].Reason, HasSubstr("cannot write the copy"));
  // With the drive gone the same path still exists, so a careless write would succeed in the wrong
  // place. Any regular file here would be one.
  for (const auto& e : fs::recursive_directory_iterator(green))
    EXPECT_FALSE(e.is_regular_file()) << "written to the system disk: " << e.path();
  EXPECT_THAT(copyState(g, first_), testing::StartsWith("failed|content changed"));

  // Mounted again to look at the drive itself: no .part file was left on it and the damaged copy
  // has the bytes it had before the repair.
  ASSERT_EQ(image.mount(green), "");
  EXPECT_TRUE(partFiles(green).empty());
  EXPECT_EQ(testutil::readFile(damaged), before);
}

}  // namespace
}  // namespace quillstow::backup
