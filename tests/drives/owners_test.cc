// Changing a card's owner after its backup: the card folder moves on every
// drive, the catalogue follows, and a failure leaves everything as it was.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "core/durable.h"
#include "drive_fixture.h"
#include "mhl/mhl.h"
#include "mhl/mhl_tools.h"
#include "service/service.h"
#include "stallfs.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

// Three files in two DCIM folders, so an intact backup gives 3 copies per drive. The counts of 3
// in the tests below rest on this.
const DriveFixture::Files kPhotos = {{"DCIM/100CANON/IMG_0001.CR3", "first photo"},
                                     {"DCIM/100CANON/IMG_0002.CR3", "second photo, longer"},
                                     {"DCIM/101CANON/IMG_0003.JPG", "third"}};

// Each test starts with one event and one card already backed up to two drives: locs_[0] is Red
// and locs_[1] is Blue. The tests then change the owner and compare three records of the result:
// the folders on the drives, the catalogue rows and the audit log.
class OwnersTest : public DriveFixture {
 protected:
  // The base set-up must run first, since it provides the drives and the service. Reading the card
  // id without a WHERE clause works because just one card exists at this point. The owner "Anna
  // K." gets the folder Anna-K, and the card below it is EOS-c1.
  void SetUp() override {
    DriveFixture::SetUp();
    event_ = newEvent("Gala", "2026-05-01");
    backUp(event_, card("EOS", kPhotos), "Anna K.");
    card_ = num("SELECT id FROM cards");
  }
  // The event folder's name is written out in full, so it fits only the event that SetUp makes.
  fs::path raw(const std::string& loc) const { return root(loc) / "2026-05-01_Gala_e1/raw"; }
  // Returns "ok" when the change succeeds and the exception's message when it throws, so a test
  // can compare either outcome as plain text.
  std::string change(const std::string& owner) {
    return testutil::errorOf(
        [&] { svc_->drives().SetCardOwner(ctx_, "ann", event_, card_, owner); });
  }
  // The card's copies whose stored path is below folder and whose file is
  // there.
  int64_t copiesUnder(int64_t loc, const fs::path& folder) {
    // Counts catalogue rows, not files found on the drive: a row whose file was deleted is left
    // out, and so is a file without a row. A full count therefore shows that drive and catalogue
    // agree.
    int64_t n = 0;
    auto rows = db_->hold().query("SELECT dest_path FROM copies WHERE location_id = ?", loc);
    while (rows.next()) {
      std::string p = rows.text(0);
      // The added slash keeps a folder from matching a longer sibling name: EOS-c1 must not count
      // paths below EOS-c10.
      if (p.rfind(folder.string() + "/", 0) == 0 && fs::is_regular_file(p)) ++n;
    }
    return n;
  }
  // Gives the action, a space and the payload of the newest card entry, or an empty string when
  // there is none. The backup in SetUp leaves no such entry, so a failed change can be checked
  // against "".
  std::string lastAudit() {
    auto entries = audit::List(ctx_, *db_, "card:", 1);
    return entries.empty() ? "" : entries[0].Action + " " + entries[0].Payload;
  }

  int64_t event_ = 0;
  int64_t card_ = 0;
};

// Covers the whole successful change with an untidy name. "  Bob   Lee " is trimmed and its inner
// spaces are reduced to one, giving the owner "Bob Lee" and the folder Bob-Lee.
TEST_F(OwnersTest, MovesTheCardFolderOnEveryDriveAndTheCatalogueFollows) {
  // A difference already recorded on Red must follow the folder too.
  fs::remove(raw("Red") / "Anna-K/EOS-c1/DCIM/101CANON/IMG_0003.JPG");
  // This check finds the file just deleted and stores its old path as a discrepancy. The test
  // reads that row again after the move to see that its path was rewritten.
  ASSERT_EQ(svc_->upkeep().CheckLocation(ctx_, "ann", locs_[0]).size(), 1u);

  ASSERT_EQ(change("  Bob   Lee "), "ok");

  for (const char* loc : {"Red", "Blue"}) {
    EXPECT_FALSE(fs::exists(raw(loc) / "Anna-K")) << loc << ": emptied owner folder removed";
    EXPECT_TRUE(fs::is_directory(raw(loc) / "Bob-Lee/EOS-c1")) << loc;
  }
  // Red has 2 because one of its three files was deleted above; its row still exists and is
  // rewritten, but there is no file behind it. Blue lost nothing and has 3.
  EXPECT_EQ(copiesUnder(locs_[0], raw("Red") / "Bob-Lee/EOS-c1"), 2);
  EXPECT_EQ(copiesUnder(locs_[1], raw("Blue") / "Bob-Lee/EOS-c1"), 3);
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE dest_path LIKE '%Anna-K%'"), 0);
  EXPECT_EQ(text("SELECT path FROM discrepancies"),
            (raw("Red") / "Bob-Lee/EOS-c1/DCIM/101CANON/IMG_0003.JPG").string());
  EXPECT_EQ(text("SELECT owner FROM event_cards"), "Bob Lee");
  EXPECT_EQ(text("SELECT owner FROM cards"), "Bob Lee");
  EXPECT_EQ(lastAudit(),
            R"(card.owner {"eventId":1,"card":"EOS-c1","from":"Anna K.","to":"Bob Lee",)"
            R"("movedOn":["Red","Blue"]})");
  EXPECT_EQ(notified().back(), "card:changed");
  audit::Verify(ctx_, *db_);
  EXPECT_EQ(num("SELECT count(*) FROM owner_moves"), 0) << "the journal goes with the commit";
  EXPECT_EQ(num("PRAGMA synchronous"), 1) << "back to NORMAL after the synced journal";

  // The drives agree with the catalogue: no new difference on either.
  EXPECT_EQ(svc_->upkeep().CheckLocation(ctx_, "ann", locs_[0]).size(), 1u);
  // Red repeats the one known loss, now at the new path. Blue must report nothing: a stale path
  // would show up here as a missing or an unexpected file.
  EXPECT_EQ(svc_->upkeep().CheckLocation(ctx_, "ann", locs_[1]).size(), 0u);
}

// The recorder is shared by the whole test program, so a test has to clear it before use. The lock
// lets the hook be called from a thread other than the test's.
std::mutex syncedMu;
std::vector<std::string> synced;  // guarded by syncedMu
void recordFolderSync(const char* step, const std::string& path) {
  std::lock_guard l(syncedMu);
  // Comparing through string_view compares the text; == on two char pointers would compare
  // addresses. Other durable steps reach the hook too and are ignored.
  if (std::string_view(step) == "folder sync") synced.push_back(path);
}

// The new owner's folder is made synced with its parent and both parents
// are synced after the move: else a power cut can leave the card folder
// under neither owner while the catalogue names the new one.
TEST_F(OwnersTest, MovedFolderAndItsNewParentAreSynced) {
  // The hook is set only after SetUp has finished its backup, so the folder syncs recorded here
  // come from the owner change.
  synced.clear();
  core::setDurableHook(recordFolderSync);
  std::string result = change("Bob");
  // Removed before the assertion below, which returns from the test on failure and would otherwise
  // leave the hook set for later tests.
  core::setDurableHook(nullptr);
  ASSERT_EQ(result, "ok");
  std::lock_guard l(syncedMu);
  for (const char* loc : {"Red", "Blue"}) {
    // The matchers ask only that each folder was synced at some time during the change; they say
    // nothing of order or number.
    const std::string raw_ = raw(loc).string(), bob = raw_ + "/Bob", anna = raw_ + "/Anna-K";
    EXPECT_THAT(synced, testing::Contains(bob)) << loc << ": the new owner folder";
    EXPECT_THAT(synced, testing::Contains(raw_)) << loc << ": the folder that holds it";
    EXPECT_THAT(synced, testing::Contains(anna)) << loc << ": the folder the card left";
  }
}

// Anna-K becomes anna-k. Where a file system ignores letter case, both names open the same folder
// and the directory checks would pass without a move. The stored paths, compared letter by letter,
// and the movedOn list tell the difference.
TEST_F(OwnersTest, NamesDifferingOnlyInLetterCaseMoveTheFolder) {
  ASSERT_EQ(change("anna k."), "ok");
  EXPECT_TRUE(fs::is_directory(raw("Red") / "anna-k/EOS-c1"));
  EXPECT_TRUE(fs::is_directory(raw("Blue") / "anna-k/EOS-c1"));
  EXPECT_EQ(copiesUnder(locs_[0], raw("Red") / "anna-k/EOS-c1"), 3);
  EXPECT_THAT(lastAudit(), HasSubstr(R"("movedOn":["Red","Blue"])"));
}

// The final dot of "Anna K." does not reach the folder name, so both owners share Anna-K. There is
// nothing to rename: the paths stay, the owner changes, and the audit entry has movedOn as null
// rather than an empty list.
TEST_F(OwnersTest, NamesWithTheSameFolderChangeOnlyTheOwner) {
  std::string before = text("SELECT group_concat(dest_path) FROM copies");
  ASSERT_EQ(change("Anna K"), "ok");  // slug of both is Anna-K
  EXPECT_EQ(text("SELECT owner FROM event_cards"), "Anna K");
  EXPECT_EQ(text("SELECT group_concat(dest_path) FROM copies"), before);
  EXPECT_EQ(copiesUnder(locs_[0], raw("Red") / "Anna-K/EOS-c1"), 3);
  EXPECT_THAT(lastAudit(), HasSubstr(R"("from":"Anna K.","to":"Anna K","movedOn":null})"));

  // The same name again is no change at all.
  int64_t entries = num("SELECT count(*) FROM audit_log");
  // The spaces are trimmed before the names are compared, so this equals the stored owner and must
  // add no audit entry.
  ASSERT_EQ(change(" Anna K "), "ok");
  EXPECT_EQ(num("SELECT count(*) FROM audit_log"), entries);
}

// A connected drive that lacks the card folder does not stop the change. Nothing is renamed and no
// Bob folder is made there, yet its three rows get the new path, so the catalogue names one owner
// folder on both drives.
TEST_F(OwnersTest, DriveWithoutTheOldFolderIsNotMovedButItsPathsAreRewritten) {
  fs::remove_all(raw("Blue") / "Anna-K");
  ASSERT_EQ(change("Bob"), "ok");
  EXPECT_EQ(copiesUnder(locs_[0], raw("Red") / "Bob/EOS-c1"), 3);
  EXPECT_FALSE(fs::exists(raw("Blue") / "Bob"));
  // Counts the rows directly, because copiesUnder also wants the files to exist and would give 0
  // here.
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE location_id = " + std::to_string(locs_[1]) +
                " AND dest_path LIKE '%/raw/Bob/EOS-c1/DCIM/%'"),
            3);
  EXPECT_THAT(lastAudit(), HasSubstr(R"("movedOn":["Red"])"));
}

// Red is moved before Blue is found blocked, so this failure comes half-way. Red must be renamed
// back, the Bob folder made on it removed, and the foreign file on Blue left alone.
TEST_F(OwnersTest, TargetWithFilesStopsTheChangeAndEarlierMovesAreUndone) {
  fs::path target = raw("Blue") / "Bob/EOS-c1";
  testutil::writeFile(target / "someone-elses.jpg", "x");
  std::string before = text("SELECT group_concat(dest_path) FROM copies");

  // The message starts with the drive's name, so the user knows which of the drives holds the
  // conflicting folder.
  EXPECT_EQ(change("Bob"), "Blue: " + target.string() + " already exists");

  EXPECT_EQ(copiesUnder(locs_[0], raw("Red") / "Anna-K/EOS-c1"), 3) << "Red moved back";
  EXPECT_FALSE(fs::exists(raw("Red") / "Bob")) << "the folder the move made is gone again";
  EXPECT_EQ(copiesUnder(locs_[1], raw("Blue") / "Anna-K/EOS-c1"), 3);
  EXPECT_TRUE(fs::exists(target / "someone-elses.jpg"));
  EXPECT_EQ(text("SELECT group_concat(dest_path) FROM copies"), before);
  EXPECT_EQ(text("SELECT owner FROM event_cards"), "Anna K.");
  EXPECT_EQ(lastAudit(), "");
  EXPECT_EQ(num("SELECT count(*) FROM owner_moves"), 0) << "every folder moved back";
}

// A target folder that exists but is empty holds nothing that could be lost, so it does not count
// as a conflict, unlike the one with a file above.
TEST_F(OwnersTest, EmptyTargetFolderIsReplaced) {
  fs::create_directories(raw("Red") / "Bob/EOS-c1");
  ASSERT_EQ(change("Bob"), "ok");
  EXPECT_EQ(copiesUnder(locs_[0], raw("Red") / "Bob/EOS-c1"), 3);
}

TEST_F(OwnersTest, FailedCatalogueUpdateMovesTheFoldersBack) {
  // The trigger makes SQLite reject the owner update, so the failure comes from the catalogue and
  // not from a drive. Its text, "refused", must reach the caller unchanged.
  db_->hold().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON event_cards BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  EXPECT_EQ(change("Bob"), "refused");
  for (int i = 0; i < 2; ++i) {
    const char* loc = i == 0 ? "Red" : "Blue";
    EXPECT_EQ(copiesUnder(locs_[i], raw(loc) / "Anna-K/EOS-c1"), 3) << loc;
    EXPECT_FALSE(fs::exists(raw(loc) / "Bob")) << loc;
  }
  EXPECT_EQ(text("SELECT owner FROM cards"), "Anna K.");
  EXPECT_EQ(num("SELECT count(*) FROM owner_moves"), 0);
}

// An owner folder is removed only when its last card has left it. After the first change Anna-K
// still holds NIKON-c2; after the second it is empty and goes. The second move also shows a card
// entering a Bob folder that already holds another card.
TEST_F(OwnersTest, OldOwnerFolderStaysWhileItHoldsAnotherCard) {
  backUp(event_, card("NIKON", {{"DCIM/100NIKON/DSC_0001.NEF", "nikon"}}), "Anna K.");
  int64_t nikon = num("SELECT id FROM cards WHERE volume_name = 'NIKON'");

  ASSERT_EQ(change("Bob"), "ok");
  EXPECT_TRUE(fs::is_directory(raw("Red") / "Anna-K/NIKON-c2"));
  EXPECT_FALSE(fs::exists(raw("Red") / "Anna-K/EOS-c1"));

  // Called directly because change() is tied to card_, the EOS card.
  svc_->drives().SetCardOwner(ctx_, "ann", event_, nikon, "Bob");
  EXPECT_FALSE(fs::exists(raw("Red") / "Anna-K"));
  EXPECT_TRUE(fs::is_directory(raw("Red") / "Bob/NIKON-c2"));
  EXPECT_TRUE(fs::is_directory(raw("Red") / "Bob/EOS-c1"));
}

TEST_F(OwnersTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void()> setUp;
    int64_t event, card;
    std::string owner, want;
  };
  // The cases share one fixture and their set-ups are not undone, so order matters. Blue stays
  // offline for the last two cases, and the layout is still 1 in the last. Their expected messages
  // thus also show that the event's status is tested before its layout, and the layout before the
  // drives.
  std::vector<Case> cases = {
      {"blank owner", [] {}, 1, 1, " \t ", "enter the card's owner"},
      {"long owner", [] {}, 1, 1, std::string(61, 'x'), "owner name is longer than 60 characters"},
      {"no event", [] {}, 9, 1, "Bob", "not found"},
      {"card not in event", [] {}, 1, 9, "Bob", "this card has not been backed up in this event"},
      {"offline drive", [&] { fs::rename(volumes_ / "Blue", volumes_ / "Elsewhere"); }, 1, 1, "Bob",
       "Blue holds this card's files but is offline (not mounted); connect it to move the "
       "card's folder"},
      {"layout 1", [&] { db_->hold().exec("UPDATE events SET layout = 1"); }, 1, 1, "Bob",
       "this event was created before card owners; its folders have no owner"},
      {"closing", [&] { setStatus(event_, "closing"); }, 1, 1, "Bob", "event is not open"},
  };
  for (const Case& c : cases) {
    c.setUp();
    EXPECT_EQ(testutil::errorOf(
                  [&] { svc_->drives().SetCardOwner(ctx_, "ann", c.event, c.card, c.owner); }),
              c.want)
        << c.name;
  }
  // Only Red is counted, as Blue's folder is still renamed away by the offline case.
  EXPECT_EQ(copiesUnder(locs_[0], raw("Red") / "Anna-K/EOS-c1"), 3) << "nothing moved";
  EXPECT_EQ(text("SELECT owner FROM event_cards"), "Anna K.");
}

// Holds a backup in its waiting state to show that a registered backup blocks the owner change
// even before it has copied anything.
TEST_F(OwnersTest, RefusedWhileTheCardIsBeingBackedUp) {
  // With every card slot taken the second insertion waits, registered.
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  // A photo that is not backed up yet gives the second insertion something to copy.
  testutil::writeFile(volumes_ / "EOS/DCIM/100CANON/IMG_0004.CR3", "fourth");
  IngestRequest r;
  r.EventID = event_;
  r.Volume = card("EOS", {});
  r.LocationIDs = locs_;
  r.Owner = "Anna K.";
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", r);

  EXPECT_EQ(change("Bob"),
            "the card is being backed up; change its owner when the backup has finished");

  // Cancelled before the slots are given back: with a free slot first, the waiting backup could
  // start copying.
  svc_->runs().CancelIngest(ingest);
  for (int i = 0; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
  // The run must have ended before the change is tried again, or it would be refused for the same
  // reason as above. The wait is limited to 30 seconds.
  svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, std::chrono::seconds(30)));
  EXPECT_EQ(change("Bob"), "ok") << "allowed again once the backup ended";
}

// An owner change killed while a drive hangs in it, and the restart after.
// Each case hangs one drive in one call; the kill leaves the folders as the
// drives have them when the call is answered.
struct CrashCase {
  // Also used as the test's name suffix by the generators below, so it may hold only letters,
  // digits and underscores.
  const char* name;
  const char* hung;    // the drive served through the hanging file system
  const char* call;    // the call it hangs in
  bool redOnRestart;   // Red connected at the start-up repair
  const char* owner;   // the card's owner in the end
  const char* redDir;  // the owner folder of the card on Red before the repair
  // The same for Blue. Together with redDir it states how far the change got: both new, both old,
  // or Red new and Blue old.
  const char* blueDir;
};

// Runs the owner change in a child process against one drive that can be made to hang in a chosen
// call. The parent kills the child there, lets the drive answer, and then plays the restart with a
// new service on the same database.
class OwnerCrashTest : public DriveFixture, public testing::WithParamInterface<CrashCase> {
 protected:
  void SetUp() override {
    const CrashCase& c = GetParam();
    // Mounted before the base set-up, so that the drive's folders and the backup below are written
    // through the hanging file system.
    hung_.emplace(dir_.path() / "backing", volumes_ / c.hung);
    if (!hung_->why().empty()) GTEST_SKIP() << hung_->why();
    DriveFixture::SetUp();
    event_ = newEvent("Gala", "2026-05-01");
    // 40 photos on two drives make 80 copies. The owners Ann and Bob have folder names equal to
    // their own names, which lets the tests use one string for both.
    for (int i = 1; i <= 40; ++i)
      photos_[fmt::format("DCIM/100CANON/IMG_{:04}.JPG", i)] = fmt::format("photo {}", i);
    backUp(event_, card("EOS", photos_), "Ann");
    card_ = num("SELECT id FROM cards");
  }
  void TearDown() override {
    // A test skipped in SetUp still gets its TearDown, but the base set-up has not run then and
    // svc_ is empty.
    if (svc_) DriveFixture::TearDown();
  }
  fs::path cardDir(const std::string& loc, const std::string& owner) const {
    return root(loc) / "2026-05-01_Gala_e1/raw" / owner / "EOS-c1";
  }
  // Runs the change to Bob in a child and kills it once the drive hangs.
  void changeAndKill(const std::string& call) {
    // Set before the child starts, so that its first such call on this drive is the one that is
    // held.
    hung_->stallOnly(call);
    std::vector<std::string> args = {OWNER_CHILD, dir_.file("quillstow.db"), std::to_string(event_),
                                     std::to_string(card_), "Bob"};
    pid_t child = testutil::spawnProcess(args);
    ASSERT_NE(child, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls until a call is held. A child that ends by itself never reached the call, and the test
    // fails at once. The 60 seconds stay well below the child's own probe time-out of 10 minutes,
    // so that time-out cannot end the change first.
    while (hung_->held().empty() && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) FAIL() << "the change ended unhung";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be caught, so the child gets no chance to move folders back or to clear its
    // journal.
    kill(child, SIGKILL);
    // The drive answers the call it held only now, after the kill.
    hung_->resume();
    int status = 0;
    // Waited for only after the drive has resumed, since a process inside a file system call may
    // be unable to end until that call returns.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the change was not cut short";
    // The log has one line per held call. An exact match, such as "rename" and a line break, shows
    // that just this one call was held.
    ASSERT_EQ(hung_->held(), call + "\n");
  }
  int64_t copies(const std::string& status) {
    return num("SELECT count(*) FROM copies WHERE status = '" + status + "'");
  }

  std::optional<testutil::StallFs> hung_;
  DriveFixture::Files photos_;
  int64_t event_ = 0;
  int64_t card_ = 0;
};

// Checks the state the kill left, restarts, and then demands that drives and catalogue agree on
// one owner, whichever way the change was settled. All 80 copies must stay verified throughout.
TEST_P(OwnerCrashTest, NoIntactCopyIsEverMissing) {
  const CrashCase& c = GetParam();
  ASSERT_EQ(copies("verified"), 80);
  changeAndKill(c.call);
  ASSERT_TRUE(fs::is_directory(cardDir("Red", c.redDir)));
  ASSERT_TRUE(fs::is_directory(cardDir("Blue", c.blueDir)));
  EXPECT_EQ(text("SELECT owner FROM event_cards"), "Ann") << "the change was not recorded";

  // The restart: a new service, its start-up repair, then every drive's check.
  svc_ = New(db_, nullptr);
  // Renaming the mount folder makes Red look unplugged. The repair then cannot see how far Red got
  // and has to leave the change open.
  if (!c.redOnRestart) fs::rename(volumes_ / "Red", volumes_ / "Red-away");
  svc_->drives().RecoverOwnerMoves(ctx_);
  if (!c.redOnRestart) {
    // Blue's copies are where its catalogue paths say, whatever Red holds,
    // and no second change starts on top of the first.
    EXPECT_THAT(svc_->upkeep().CheckLocation(ctx_, "system", locs_[1]), testing::IsEmpty());
    EXPECT_EQ(
        testutil::errorOf([&] { svc_->drives().SetCardOwner(ctx_, "ann", event_, card_, "Cy"); }),
        "an earlier owner change of this card is not finished on a drive that is offline "
        "or not responding; connect it and try again");
    // Red is back with its card under Bob while Blue still has Ann. The check of Red in the loop
    // below finishes the change, so Blue is already under Bob when its own turn comes.
    fs::rename(volumes_ / "Red-away", volumes_ / "Red");
  }
  for (int64_t loc : locs_)
    EXPECT_THAT(svc_->upkeep().CheckLocation(ctx_, "system", loc), testing::IsEmpty()) << loc;

  const std::string slug = c.owner, other = slug == "Bob" ? "Ann" : "Bob";
  EXPECT_EQ(copies("verified"), 80) << "no copy failed or missing";
  EXPECT_EQ(num("SELECT count(*) FROM discrepancies"), 0);
  EXPECT_EQ(text("SELECT owner FROM event_cards"), c.owner);
  EXPECT_EQ(text("SELECT owner FROM cards"), c.owner);
  EXPECT_EQ(num("SELECT count(*) FROM owner_moves"), 0) << "nothing left to settle";
  for (const char* loc : {"Red", "Blue"}) {
    // Looks at the owner folder itself, not only the card folder: an empty one left by the held
    // mkdir must be gone as well.
    EXPECT_FALSE(fs::exists(cardDir(loc, other).parent_path()))
        << loc << ": no folder of " << other;
    for (const auto& [rel, bytes] : photos_)
      EXPECT_EQ(testutil::readFile(cardDir(loc, slug) / rel), bytes) << loc << " " << rel;
  }
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE dest_path NOT LIKE '%/raw/" + slug +
                "/EOS-c1/DCIM/%'"),
            0);
  EventOverview o = svc_->events().EventOverview(ctx_, event_);
  ASSERT_EQ(o.Cards.size(), 1u);
  EXPECT_TRUE(o.Cards[0].SafeToFormat);
  EXPECT_EQ(o.Cards[0].FailedCopies, 0);
  audit::Verify(ctx_, *db_);

  // A new photo backed up as the card's owner goes beside the others, and
  // each folder's history holds every photo.
  testutil::writeFile(volumes_ / "EOS/DCIM/100CANON/IMG_0041.JPG", "photo 41");
  backUp(event_, card("EOS", {}), c.owner);
  // 80 copies from before plus the one new photo on two drives. The 40 photos moved with the
  // folder are recognised and not copied again.
  EXPECT_EQ(copies("verified"), 82);
  for (const char* loc : {"Red", "Blue"}) {
    SCOPED_TRACE(loc);
    EXPECT_EQ(testutil::readFile(cardDir(loc, slug) / "DCIM/100CANON/IMG_0041.JPG"), "photo 41");
    // The history must have moved with the folder and been continued: one generation with the 40
    // first photos and a second with the new one. A history begun afresh would have a single
    // generation.
    auto h = mhl::ReadHistory(cardDir(loc, slug).string());
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].Content.Records.size(), 40u);
    EXPECT_EQ(h[1].Content.Records.size(), 1u);
    // The outside tools are optional; without them the test still passes on the checks above.
    if (mhltest::missingTools().empty()) {
      mhltest::expectValidHistory(cardDir(loc, slug));
      auto diff = mhltest::ascmhl({"diff", cardDir(loc, slug).string()});
      EXPECT_EQ(diff.exitStatus, 0) << diff.output;
    }
  }
}

// Red is handled before Blue, so the hung drive and call fix how far the change gets. Held in
// Blue's rename, Red is done and Blue's rename completes once answered. Held in Blue's mkdir, only
// Red is renamed. Held in Red's mkdir, neither is.
INSTANTIATE_TEST_SUITE_P(
    Crashes, OwnerCrashTest,
    testing::Values(
        // As it was seen: both folders renamed, the catalogue still saying Ann.
        CrashCase{"BothRenamed", "Blue", "rename", true, "Bob", "Bob", "Bob"},
        // Red renamed and Blue not; Red away while the application starts,
        // so its own check later finishes the change.
        CrashCase{"HalfRenamedFinishedByTheCheck", "Blue", "mkdir", false, "Bob", "Bob", "Ann"},
        // Nothing renamed: the change is dropped.
        CrashCase{"NoneRenamed", "Red", "mkdir", true, "Ann", "Ann", "Ann"}),
    [](const testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

// Red renamed, Blue not, and Blue's new folder holding files by the time
// the change is finished: Blue keeps its card in the old folder, where its
// copies stay recorded.
using OwnerCrashKeepTest = OwnerCrashTest;

TEST_P(OwnerCrashKeepTest, DriveThatCannotFinishKeepsTheOldFolder) {
  changeAndKill(GetParam().call);
  // This file makes Blue's target non-empty, so Blue's folder cannot be moved there. Red is
  // already under Bob, and the repair goes on to the new owner instead of turning back.
  testutil::writeFile(cardDir("Blue", "Bob") / "DCIM/other.JPG", "someone else's");
  svc_ = New(db_, nullptr);
  svc_->drives().RecoverOwnerMoves(ctx_);

  EXPECT_EQ(text("SELECT owner FROM event_cards"), "Bob");
  EXPECT_EQ(num("SELECT count(*) FROM owner_moves"), 0);
  // Looks at stored paths only; whether the files are there is left to the checks below.
  auto under = [&](int64_t loc, const std::string& owner) {
    return num("SELECT count(*) FROM copies WHERE location_id = " + std::to_string(loc) +
               " AND dest_path LIKE '%/raw/" + owner + "/EOS-c1/DCIM/%'");
  };
  EXPECT_EQ(under(locs_[0], "Bob"), 40);
  EXPECT_EQ(under(locs_[1], "Ann"), 40);
  EXPECT_THAT(svc_->upkeep().CheckLocation(ctx_, "system", locs_[0]), testing::IsEmpty());
  std::vector<Discrepancy> onBlue = svc_->upkeep().CheckLocation(ctx_, "system", locs_[1]);
  // The one difference is the foreign file in Blue's Bob folder. Blue's own 40 photos match their
  // rows under Ann.
  ASSERT_EQ(onBlue.size(), 1u);
  EXPECT_EQ(onBlue[0].Kind, "unexpected");
  EXPECT_EQ(copies("verified"), 80);
  auto entries = audit::List(ctx_, *db_, "card:", 0);
  ASSERT_FALSE(entries.empty());
  // The repair writes an entry of its own as "system" and names the user who asked for the change.
  // Red is under recordedOn, not movedOn, because its folder was renamed before the kill and the
  // repair only had to update its rows.
  EXPECT_EQ(entries[0].Action, "card.owner_repaired");
  EXPECT_EQ(entries[0].Actor, "system");
  EXPECT_EQ(entries[0].Payload,
            R"({"eventId":1,"card":"EOS-c1","from":"Ann","to":"Bob","requestedBy":"ann",)"
            R"("owner":"Bob","movedOn":null,"recordedOn":["Red"],"keptOn":["Blue"],)"
            R"("waitingOn":null})");
  audit::Verify(ctx_, *db_);
}

// Red renamed and Blue not, and Red mounted under another name before the
// application sees it again: the change follows the drive to its new root.
TEST_P(OwnerCrashKeepTest, ChangeFollowsADriveFoundAtAnotherRoot) {
  changeAndKill(GetParam().call);
  // Red is the drive already renamed to Bob, so the unfinished change still refers to it by a root
  // that no longer exists.
  fs::rename(volumes_ / "Red", volumes_ / "Red 2");
  svc_ = New(db_, nullptr);
  card::Volume red2;
  red2.Path = (volumes_ / "Red 2").string();
  red2.Name = "Red 2";
  // Recognition has to come before the repair, as it links the drive to its new root; the repair
  // can then find the folder there.
  Recognition r = svc_->drives().RecognizeVolume(ctx_, red2);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  ASSERT_EQ(r.Found.size(), 1u);
  svc_->drives().RecoverOwnerMoves(ctx_);

  EXPECT_EQ(text("SELECT owner FROM event_cards"), "Bob");
  EXPECT_EQ(num("SELECT count(*) FROM owner_moves"), 0);
  const fs::path red = volumes_ / "Red 2/Photos/2026-05-01_Gala_e1/raw/Bob/EOS-c1";
  // Compares the start of the path exactly. LIKE would treat the underscores in the folder name as
  // wildcards. The length is one more than the folder's, to take in the slash.
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE location_id = " + std::to_string(locs_[0]) +
                " AND substr(dest_path, 1, " + std::to_string(red.string().size() + 1) + ") = '" +
                red.string() + "/'"),
            40);
  for (int64_t loc : locs_)
    EXPECT_THAT(svc_->upkeep().CheckLocation(ctx_, "system", loc), testing::IsEmpty()) << loc;
  EXPECT_EQ(copies("verified"), 80);
  EXPECT_TRUE(fs::is_directory(cardDir("Blue", "Bob")));
}

// The suite has its own name, so its tests run with this one half-finished state and not with the
// three cases above. They read only the drive and the call from it.
INSTANTIATE_TEST_SUITE_P(
    Crashes, OwnerCrashKeepTest,
    testing::Values(CrashCase{"HalfRenamed", "Blue", "mkdir", true, "Bob", "Bob", "Ann"}),
    [](const testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

// Tests the folder move alone, without service or catalogue. A missing source is no error: the
// call returns normally and leaves moved false, which is what lets a drive without the card's
// folder be passed over.
TEST(MoveCardDir, TargetStates) {
  struct Case {
    std::string name;
    bool oldExists;
    int target;  // 0 missing, 1 empty folder, 2 folder with a file
    bool moved;
    std::string error;
  };
  std::vector<Case> cases = {
      {"plain move", true, 0, true, ""},
      {"empty target replaced", true, 1, true, ""},
      {"target with files", true, 2, false, "already exists"},
      {"nothing to move", false, 0, false, ""},
  };
  for (const Case& c : cases) {
    // A new temporary folder for each case, so no target is left over from the one before.
    testutil::TempDir d;
    cardMove m;
    m.Location.RootPath = d.path().string();
    m.EventDir = d.file("E");
    m.OldDir = d.file("E/raw/Ann/CARD");
    m.NewDir = d.file("E/raw/Bob/CARD");
    if (c.oldExists) testutil::writeFile(fs::path(m.OldDir) / "a.jpg", "a");
    if (c.target > 0) fs::create_directories(m.NewDir);
    if (c.target > 1) testutil::writeFile(fs::path(m.NewDir) / "b.jpg", "b");

    std::string err = testutil::errorOf([&] { moveCardDir(m, std::chrono::seconds(3)); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "ok") << c.name;
    } else {
      // The message has only the path here; the drive's name seen in the service's message is
      // added by the caller.
      EXPECT_EQ(err, m.NewDir + " " + c.error) << c.name;
    }
    EXPECT_EQ(m.moved, c.moved) << c.name;
    EXPECT_EQ(fs::exists(fs::path(m.NewDir) / "a.jpg"), c.moved) << c.name;
    // With the line above, this shows that the photo is in exactly one of the two folders whenever
    // it existed: the new one after a move, the old one after a refusal.
    EXPECT_EQ(fs::exists(fs::path(m.OldDir) / "a.jpg"), c.oldExists && !c.moved) << c.name;
  }
}

}  // namespace
}  // namespace quillstow::backup
