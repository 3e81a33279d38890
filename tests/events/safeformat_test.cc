// Whether a card may be formatted, and the catalogue rules it rests on, on
// real backups: a real catalogue file, real Location folders and cards
// backed up by the real engine.
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "drive_fixture.h"
#include "events/events.h"

namespace quillstow::backup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

// The using-declarations make these fixture members public, so that the case lambdas and
// backUpAgain, which are not members, can reach them through a reference to the test.
class SafeFormatTest : public DriveFixture {
 public:
  using DriveFixture::ctx_;
  using DriveFixture::locs_;
  using DriveFixture::svc_;

  // The base SetUp must run first: it provides the volumes folder, the service and the two
  // Locations that this one extends with Green. The three photos differ in size (7000, 5000 and
  // 300 bytes), and later tests expect those numbers in byte counts and messages.
  void SetUp() override {
    DriveFixture::SetUp();
    fs::create_directories(volumes_ / "Green" / "Photos");
    card::Volume v;
    v.Path = (volumes_ / "Green").string();
    green_ = svc_->drives().AddDriveLocation(ctx_, "ann", "Green", v.Path + "/Photos", v, false).ID;
    all_ = {locs_[0], locs_[1], green_};
    // The event asks for two copies but has three drives, so a file can lose one copy and still
    // meet the minimum.
    event_ = svc_->events().CreateEvent(ctx_, "ann", "Wedding", "2026-06-01", 2, all_).ID;
    card_ = card("EOS_DIGITAL", {{"DCIM/100CANON/IMG_0001.CR3", std::string(7000, 'a')},
                                 {"DCIM/100CANON/IMG_0002.CR3", std::string(5000, 'b')},
                                 {"DCIM/100CANON/IMG_0003.JPG", std::string(300, 'c')}});
  }

  // ASSERT macros cannot be used in a function that returns a value, so a wrong count is only
  // recorded, and an empty summary is returned rather than taking front() of an empty list.
  CardSummary summary() {
    auto cards = svc_->events().EventOverview(ctx_, event_).Cards;
    EXPECT_EQ(cards.size(), 1u);
    return cards.empty() ? CardSummary{} : cards.front();
  }
  // Deletes one copy from a drive and lets the quick check find it missing.
  void lose(int64_t location, const std::string& name) {
    std::string path = text(
        "SELECT dest_path FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE c.location_id = " +
        std::to_string(location) + " AND f.rel_path LIKE '%" + name + "'");
    // remove returns false when there was no file, so a copy that is already gone fails here.
    // ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(fs::remove(path)) << path;
    // The check is what changes the catalogue: it marks the copy failed and raises a difference.
    // Deleting the file alone would leave the copy verified there.
    svc_->upkeep().CheckLocation(ctx_, "ann", location);
  }

  int64_t green_ = 0;
  // The order is Red, Blue, Green; the cases across events name drives by their index in it.
  std::vector<int64_t> all_;
  int64_t event_ = 0;
  card::Volume card_;
};

// A card that only its own event holds is told by its files' counts of
// verified copies, a page at a time; the answer is the rule's over every
// file's copies, whatever state the copies are in.
TEST_F(SafeFormatTest, OneEventsCardIsToldAsTheWholeRuleTellsIt) {
  ServiceOptions opts;
  // With two files to a page, the four files on the card take more than one page, so the totals
  // have to be carried from page to page.
  opts.filePage = 2;
  restart(opts);
  testutil::writeFile(fs::path(card_.Path) / "DCIM/100CANON/IMG_0004.JPG", std::string(90, 'd'));
  backUp(event_, card_, "Ann", {locs_[0], locs_[1]});
  const int64_t cardID = num("SELECT id FROM cards");
  // Loads all the files of the card and applies cardSafety to them with the event's minimum of 2,
  // then compares each field with what CardSafeToFormat answers. The answer is returned so that
  // callers can also pin a number, which guards against both sides being wrong in the same way.
  auto expectTheRule = [&](const std::string& state) {
    SCOPED_TRACE(state);
    CardFiles held = svc_->catalog().cardFiles(ctx_, cardID);
    std::vector<std::string> keys;
    for (const auto& [key, f] : held.files)
      keys.push_back(key);
    CardSafety want = cardSafety(keys, held, 2);
    CardSafety got = svc_->events().CardSafeToFormat(ctx_, event_, cardID);
    EXPECT_EQ(got.Files, want.Files);
    EXPECT_EQ(got.FilesBelowMinimum, want.FilesBelowMinimum);
    EXPECT_EQ(got.MinCopies, want.MinCopies);
    EXPECT_EQ(got.FewestCopies, want.FewestCopies);
    EXPECT_EQ(got.MostCopies, want.MostCopies);
    EXPECT_EQ(got.EventIDs, want.EventIDs);
    EXPECT_EQ(got.Safe, want.Safe);
    return got;
  };
  EXPECT_TRUE(expectTheRule("all on two drives").Safe);
  // Changes only the catalogue, not the files on the drives. The changes add up from one call to
  // the next, so each expectation below depends on the ones before it.
  auto set = [&](const std::string& status, const std::string& like, int64_t loc) {
    db_->hold().exec(
        "UPDATE copies SET status = ? WHERE location_id = ? AND file_id IN "
        "(SELECT id FROM files WHERE rel_path LIKE ?)",
        status, loc, like);
  };
  set("failed", "%IMG_0002%", locs_[0]);
  // IMG_0002 keeps its copy on Blue only, one where two are needed; the other three files still
  // have two.
  EXPECT_EQ(expectTheRule("one copy failed").FilesBelowMinimum, 1);
  set("removed", "%IMG_0003%", locs_[1]);
  set("pending", "%IMG_0004%", locs_[0]);
  set("pending", "%IMG_0004%", locs_[1]);
  // IMG_0004 now has two pending copies, and pending does not count, so the fewest is 0. IMG_0003
  // is down to one copy, on Red.
  EXPECT_EQ(expectTheRule("one removed, one without any").FewestCopies, 0);
  db_->hold().exec("UPDATE copies SET status = 'failed'");
  // An event whose files have no verified copy left is not listed among the events that hold the
  // card.
  EXPECT_TRUE(expectTheRule("none verified").EventIDs.empty());
}

// One case: what happens after a card is backed up to all three drives.
struct SafeCase {
  // The name becomes part of the test's name, so it may hold only letters, digits and underscores.
  // make damages the finished backup; the other fields are what the card must then report.
  const char* name;
  std::function<void(SafeFormatTest&)> make;
  bool safe;
  int below;
  const char* state;
};

class SafeCases : public SafeFormatTest, public testing::WithParamInterface<SafeCase> {};

TEST_P(SafeCases, SafeToFormatAsksOnlyForTheMinimumOfVerifiedCopies) {
  const SafeCase& c = GetParam();
  backUp(event_, card_, "Ann", all_);
  c.make(*this);

  CardSummary s = summary();
  EXPECT_EQ(s.SafeToFormat, c.safe);
  EXPECT_EQ(s.FilesBelowMinimum, c.below);
  EXPECT_EQ(s.State, c.state) << "the state keeps its own meaning";
  // Checks the names of the JSON keys as well, which the struct comparisons above cannot catch.
  core::Json j = s;
  EXPECT_EQ(j["safeToFormat"], c.safe);
  EXPECT_EQ(j["filesBelowMinimum"], c.below);

  // InspectCard starts from the files on the card itself, while the overview starts from the
  // event. With nothing new on the card the two must agree.
  CardReport r = svc_->ingest().InspectCard(ctx_, event_, card_);
  EXPECT_EQ(r.SafeToFormat, c.safe);
  EXPECT_EQ(r.FilesBelowMinimum, c.below);
  core::Json rj = r;
  EXPECT_EQ(rj["safeToFormat"], c.safe);
  EXPECT_EQ(rj["filesBelowMinimum"], c.below);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeCases,
    testing::Values(SafeCase{"three_verified", [](SafeFormatTest&) {}, true, 0, "full"},
                    SafeCase{"extra_copies_failed",
                             [](SafeFormatTest& t) {
                               // Both files still have their copies on Red and Blue, which meets
                               // the minimum of 2. The card is safe to format although its state
                               // is "failed".
                               t.lose(t.green_, "IMG_0001.CR3");
                               t.lose(t.green_, "IMG_0003.JPG");
                             },
                             true, 0, "failed"},
                    SafeCase{"one_file_short",
                             [](SafeFormatTest& t) {
                               // With the copies on Green and Blue gone, only Red holds IMG_0002:
                               // one verified copy against a minimum of 2, so one file is below.
                               t.lose(t.green_, "IMG_0002.CR3");
                               t.lose(t.locs_[1], "IMG_0002.CR3");
                             },
                             false, 1, "failed"}),
    [](const testing::TestParamInfo<SafeCase>& i) { return std::string(i.param.name); });

TEST_F(SafeFormatTest, NewFilesAndARunningBackupAreNotSafeYet) {
  backUp(event_, card_, "Ann", all_);
  testutil::writeFile(fs::path(card_.Path) / "DCIM/100CANON/IMG_0004.JPG", std::string(200, 'd'));
  CardReport r = svc_->ingest().InspectCard(ctx_, event_, card_);
  EXPECT_FALSE(r.SafeToFormat);
  EXPECT_EQ(r.FilesBelowMinimum, 1) << "a file the event does not know has no copy at all";

  // Held before its copying begins: the backup is registered and running.
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  // Takes the unknown photo away again, so that from here on only the running backup can make the
  // card unsafe.
  fs::remove(fs::path(card_.Path) / "DCIM/100CANON/IMG_0004.JPG");
  // Gives the backup something to do: StartIngest refuses to start when the chosen drives lack
  // nothing.
  lose(green_, "IMG_0001.CR3");
  IngestRequest req;
  req.EventID = event_;
  req.Volume = card_;
  req.LocationIDs = {green_};
  // A single drive is chosen while the event asks for two copies, so the request has to accept
  // fewer.
  req.AcceptFewerCopies = true;
  req.Owner = "Ann";
  // Returns while the backup still waits, because the test holds every card slot. That keeps it in
  // the running state for as long as the checks below need.
  svc_->ingest().StartIngest(ctx_, "ann", req);
  CardSummary s = summary();
  // Red and Blue hold two verified copies of each file, so the count alone would allow formatting;
  // the running backup is the only reason against it.
  EXPECT_EQ(s.FilesBelowMinimum, 0);
  EXPECT_FALSE(s.SafeToFormat) << "a backup of it is running";
  r = svc_->ingest().InspectCard(ctx_, event_, card_);
  EXPECT_TRUE(r.Running);
  EXPECT_FALSE(r.SafeToFormat);
  // The slots must be given back before WaitIdle, or the backup could not begin and the wait would
  // run into its 30 second limit.
  for (int i = 0; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
  svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 30s));
  EXPECT_TRUE(summary().SafeToFormat);
  EXPECT_TRUE(svc_->ingest().InspectCard(ctx_, event_, card_).SafeToFormat);
}

TEST_F(SafeFormatTest, NothingToCopyToTheOnlineDrivesStartsNoBackup) {
  backUp(event_, card_, "Ann", all_);
  lose(green_, "IMG_0002.CR3");
  fs::rename(volumes_ / "Green", volumes_ / "Green-away");  // the drive is pulled
  // Counted before the refused starts, to show afterwards that neither of them left a row behind.
  const int64_t backups = num("SELECT count(*) FROM backups");
  const int64_t ingests = num("SELECT count(*) FROM ingests");

  CardReport r = svc_->ingest().InspectCard(ctx_, event_, card_);
  EXPECT_EQ(r.State, "partial") << "its copy on Green is still to make";
  EXPECT_TRUE(r.SafeToFormat);
  for (const LocationOption& o : r.Locations) {
    bool isGreen = o.View.Location.ID == green_;
    // Only IMG_0002 is lacking, and only on Green: one file of 5000 bytes. The need is reported
    // although the drive is offline.
    EXPECT_EQ(o.NeedFiles, isGreen ? 1 : 0) << o.View.Location.Label;
    EXPECT_EQ(o.NeedBytes, isGreen ? 5000 : 0) << o.View.Location.Label;
  }

  IngestRequest req;
  req.EventID = event_;
  req.Volume = card_;
  // No drives are named here, so the choice is left to the service. The second attempt names Red
  // itself and must get the same message.
  req.Auto = true;
  req.Owner = "Ann";
  EXPECT_EQ(testutil::errorOf([&] { svc_->ingest().StartIngest(ctx_, "ann", req); }),
            "nothing to copy to the chosen locations; Green is offline: connect it to complete "
            "its copies");
  req.Auto = false;
  req.LocationIDs = {locs_[0]};
  req.AcceptFewerCopies = true;
  EXPECT_EQ(testutil::errorOf([&] { svc_->ingest().StartIngest(ctx_, "ann", req); }),
            "nothing to copy to the chosen locations; Green is offline: connect it to complete "
            "its copies");
  EXPECT_EQ(num("SELECT count(*) FROM backups"), backups) << "no backup row";
  EXPECT_EQ(num("SELECT count(*) FROM ingests"), ingests);

  // Back again, the drive gets its missing copy.
  fs::rename(volumes_ / "Green-away", volumes_ / "Green");
  // The same request now succeeds, because Green is online again and lacks a file.
  req.LocationIDs = {green_};
  svc_->ingest().StartIngest(ctx_, "ann", req);
  svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 30s));
  EXPECT_EQ(summary().State, "full");
}

TEST_F(SafeFormatTest, AFailedDriveAddLeavesNoMarkerAndItsIdIsNeverHandedOutAgain) {
  // Makes a folder that stands for a mounted volume, with the Photos folder the Location will use
  // as its root.
  auto folder = [&](const std::string& name) {
    fs::create_directories(volumes_ / name / "Photos");
    card::Volume v;
    v.Path = (volumes_ / name).string();
    v.Name = name;
    return v;
  };
  card::Volume spare = folder("Spare");
  card::Volume foreign = folder("Foreign");
  // A marker of another library, which an add replaces.
  const fs::path foreignMarker = volumes_ / "Foreign/Photos/.quillstow/location.json";
  const std::string foreignText = R"({"locationId": 9, "label": "Theirs", "library": "elsewhere"})";
  testutil::writeFile(foreignMarker, foreignText);

  // The audit log refuses the add's entry, after the marker was written.
  db_->hold().exec(
      "CREATE TEMP TRIGGER refuse_add BEFORE INSERT ON audit_log "
      "WHEN NEW.action = 'location.add' BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  // The refused adds must leave this maximum as it is, yet the ids they tried may not be used
  // again.
  const int64_t before = num("SELECT max(id) FROM locations");
  // Spare has no marker beforehand and Foreign has one, so the two adds cover both ways of undoing
  // the marker: removing it and putting the earlier text back.
  for (const card::Volume& v : {spare, foreign}) {
    EXPECT_THAT(testutil::errorOf([&] {
                  svc_->drives().AddDriveLocation(ctx_, "ann", v.Name, v.Path + "/Photos", v,
                                                  false);
                }),
                HasSubstr("audit refused"));
  }
  EXPECT_FALSE(fs::exists(volumes_ / "Spare/Photos/.quillstow")) << "no marker left behind";
  EXPECT_EQ(testutil::readFile(foreignMarker), foreignText) << "the foreign marker is back";
  EXPECT_EQ(num("SELECT max(id) FROM locations"), before);
  // A TEMP trigger exists only for the connection that made it, so it must be dropped through that
  // same connection.
  db_->hold().exec("DROP TRIGGER refuse_add");

  // The next Location gets an id no failed add had, and Spare, inserted
  // again, is not taken for it.
  card::Volume next = folder("Next");
  location::Location added =
      svc_->drives().AddDriveLocation(ctx_, "ann", "Next", next.Path + "/Photos", next, false);
  // The two failed adds used up before + 1 and before + 2. If before is 3, they took 4 and 5, and
  // Next gets 6.
  EXPECT_EQ(added.ID, before + 3);
  // If an id were handed out twice, a marker left on Spare could match the row of Next and the
  // wrong drive would be recognised.
  Recognition r = svc_->drives().RecognizeVolume(ctx_, spare);
  EXPECT_TRUE(r.Found.empty());
  EXPECT_EQ(text("SELECT root_path FROM locations WHERE id = " + std::to_string(added.ID)),
            next.Path + "/Photos");
  // The floor holds after a restart too.
  svc_.reset();
  svc_ = New(db_, nullptr);
  card::Volume last = folder("Last");
  EXPECT_EQ(
      svc_->drives().AddDriveLocation(ctx_, "ann", "Last", last.Path + "/Photos", last, false).ID,
      before + 4);
}

// Minimum 2 on Red and Blue; IMG_0002's copy on Blue failed before the
// event closed and Blue's backup was removed to free space.
TEST_F(SafeFormatTest, OnlyFilesThatHadTheMinimumBeforeTheRemovalAreFreed) {
  // The id of the ingest is kept because backupOf needs it, together with a drive, to find the
  // backup to remove.
  int64_t ingest = backUp(event_, card_, "Ann", {locs_[0], locs_[1]});
  // Must come before the removal: the copy has to be failed already, so that IMG_0002 counts as a
  // file that never had two verified copies to give up.
  lose(locs_[1], "IMG_0002.CR3");
  setStatus(event_, "closed");
  svc_->upkeep().RemoveBackups(ctx_, "ann", locs_[1], {backupOf(ingest, locs_[1])}, "drive full",
                               true, true);
  // All three copies on Blue end as removed, the failed one too, so the status alone no longer
  // tells which of them was verified.
  ASSERT_EQ(num("SELECT count(*) FROM copies WHERE location_id = " + std::to_string(locs_[1]) +
                " AND status = 'removed'"),
            3);

  CardSummary s = summary();
  // IMG_0001 and IMG_0003 had verified copies on Red and Blue before the removal and count as
  // freed. IMG_0002 had one on Red only, which keeps the state at "partial" and the health at
  // "problem".
  EXPECT_EQ(s.FreedFiles, 2) << "IMG_0002 only ever had one verified copy";
  EXPECT_EQ(s.FilesBelowMinimum, 3) << "each has one verified copy now";
  EXPECT_FALSE(s.SafeToFormat);
  EXPECT_EQ(s.State, "partial");
  auto ov = svc_->events().EventOverview(ctx_, event_);
  EXPECT_EQ(ov.Health, "problem");
  EXPECT_EQ(svc_->events().ListEvents(ctx_).front().Health, "problem") << "the event list agrees";
  CardReport r = svc_->ingest().InspectCard(ctx_, event_, card_);
  EXPECT_EQ(r.FilesBelowMinimum, 3);
  EXPECT_EQ(r.RemainingFiles, 3);
}

// Freed on purpose: no problem for the event, but one copy left per file is
// not the two the event asks for.
TEST_F(SafeFormatTest, AFreedCardBelowTheMinimumIsNotSafeToFormat) {
  int64_t ingest = backUp(event_, card_, "Ann", {locs_[0], locs_[1]});
  setStatus(event_, "closed");
  // The last argument confirms going below the minimum; it is needed because each file goes from
  // two verified copies to one.
  svc_->upkeep().RemoveBackups(ctx_, "ann", locs_[1], {backupOf(ingest, locs_[1])}, "drive full",
                               false, true);
  CardSummary s = summary();
  // Here every file had its two copies before the removal, so the state is "freed" and not
  // "partial" as in the test above.
  EXPECT_EQ(s.State, "freed");
  EXPECT_EQ(s.FreedFiles, 3);
  EXPECT_FALSE(s.SafeToFormat);
  EXPECT_EQ(s.FilesBelowMinimum, 3);
  EXPECT_EQ(s.FewestVerified, 1);
  EXPECT_EQ(svc_->events().EventOverview(ctx_, event_).Health, "short") << "not all verified";
}

// Minimum 2 on Red, Blue and Green, verified to all three, the event
// closed; space freed on Red, then on Blue, as each plan proposes. Blue's
// plan no longer proposes its backup, and removing it needs its own
// confirmation; once it is gone the card is not safe to format.
TEST_F(SafeFormatTest, FreeingTwoOfThreeDrivesLeavesTheCardUnsafe) {
  int64_t ingest = backUp(event_, card_, "Ann", all_);
  // Goes through the real close, request, final check and confirmation in that order, where the
  // tests above only set the status. The ASSERT stops the test if the check finds a problem.
  svc_->events().RequestClose(ctx_, "ann", event_);
  ASSERT_TRUE(svc_->events().FinalCheck(ctx_, "ann", event_).AllGood);
  svc_->events().ConfirmClose(ctx_, "ann", event_, false, "");
  // Gives the backups that the plan ticks by itself; candidates that are offered unticked are left
  // out.
  auto proposed = [&](int64_t loc) {
    std::vector<int64_t> ticked;
    for (const SpaceCandidate& k : svc_->upkeep().SpacePlan(ctx_, loc).Candidates) {
      if (k.Suggested) ticked.push_back(k.BackupID);
    }
    return ticked;
  };
  const int64_t onRed = backupOf(ingest, locs_[0]), onBlue = backupOf(ingest, locs_[1]);
  // Removing Red's backup leaves copies on Blue and Green, two for each file, so it can be
  // proposed and needs no confirmation.
  ASSERT_EQ(proposed(locs_[0]), std::vector<int64_t>{onRed});
  svc_->upkeep().RemoveBackups(ctx_, "ann", locs_[0], {onRed}, "drive full", false);
  EXPECT_TRUE(summary().SafeToFormat) << "Blue and Green still hold two copies of each";

  // Blue's removal would leave each file with Green alone, one copy against the minimum of 2.
  EXPECT_THAT(proposed(locs_[1]), testing::IsEmpty());
  SpacePlan plan = svc_->upkeep().SpacePlan(ctx_, locs_[1]);
  ASSERT_EQ(plan.Candidates.size(), 1u) << "offered, unticked: the event is closed";
  const SpaceCandidate& k = plan.Candidates[0];
  // Green still holds every file, so none would lose its last copy; going below the minimum is
  // counted separately.
  EXPECT_EQ(k.LastCopyFiles, 0);
  EXPECT_EQ(k.BelowMinimumFiles, 3);
  EXPECT_EQ(k.MinCopies, 2);
  // Files are grouped by how many copies they would keep: all three would keep one, so there is a
  // single group.
  EXPECT_EQ(core::encodeJson(core::Json(k)["belowMinimum"]), R"([{"copiesLeft":1,"files":3}])");
  EXPECT_EQ(plan.SuggestedBytes, 0);
  // Caught by hand because both the kind of the error and its text are checked. ADD_FAILURE
  // reports the case where nothing is thrown.
  try {
    svc_->upkeep().RemoveBackups(ctx_, "ann", locs_[1], {onBlue}, "drive full", false);
    ADD_FAILURE() << "removed below the minimum without confirmation";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::is(e, kBelowMinimum));
    EXPECT_EQ(e.message(),
              "some files would keep fewer verified copies than their event requires (3 files); "
              "confirm to delete them anyway");
  }
  // Three files on Blue and Green make six: the refused removal has changed nothing.
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE status = 'verified'"), 6);

  RemoveResult r =
      svc_->upkeep().RemoveBackups(ctx_, "ann", locs_[1], {onBlue}, "drive full", false, true);
  EXPECT_EQ(r.Files, 3);
  EXPECT_EQ(r.BelowMinimumFiles, 3);
  auto entries = audit::List(ctx_, *db_, "backup:" + std::to_string(onBlue), 1);
  ASSERT_EQ(entries.size(), 1u);
  // Matched as text, so the order of the two keys in the payload counts too.
  EXPECT_THAT(entries[0].Payload, HasSubstr(R"("belowMinimumFiles":3,"belowMinimum":true)"));

  CardSummary s = summary();
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE status = 'verified'"), 3) << "one per file";
  EXPECT_FALSE(s.SafeToFormat);
  EXPECT_EQ(s.FilesBelowMinimum, 3);
  EXPECT_EQ(s.State, "freed");
  EXPECT_EQ(s.FewestVerified, 1);
  // Maps a Location id to its number of verified files. Red and Blue have none left and are
  // absent, not listed with 0.
  EXPECT_EQ(s.VerifiedAt, (std::map<int64_t, int>{{green_, 3}}));
  core::Json j = s;
  EXPECT_EQ(j["safeToFormat"], false);
  EXPECT_EQ(j["fewestVerified"], 1);
  EXPECT_FALSE(svc_->events().CardSafeToFormat(ctx_, event_, s.CardID).Safe);
  CardReport cr = svc_->ingest().InspectCard(ctx_, event_, card_);
  EXPECT_FALSE(cr.SafeToFormat);
  EXPECT_EQ(cr.FilesBelowMinimum, 3);
}

// Backs the card up again to one drive and waits for it.
void backUpAgain(SafeFormatTest& t, int64_t location) {
  // The drive must lack at least one file, or StartIngest throws. One drive is below the event's
  // minimum of two, hence AcceptFewerCopies.
  IngestRequest req;
  req.EventID = t.event_;
  req.Volume = t.card_;
  req.LocationIDs = {location};
  req.AcceptFewerCopies = true;
  req.Owner = "Ann";
  t.svc_->ingest().StartIngest(t.ctx_, "ann", req);
  t.svc_->runs().WaitIdle(core::Context::withTimeout(t.ctx_, 30s));
}

TEST_F(SafeFormatTest, ACopyLostAgainAfterItWasMadeAgainIsCaughtAgain) {
  backUp(event_, card_, "Ann", all_);
  // Run again after each step to follow the one copy from failed to verified and back to failed.
  const std::string copy =
      "SELECT status FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE f.rel_path LIKE '%IMG_0002.CR3' AND c.location_id = " +
      std::to_string(green_);
  lose(green_, "IMG_0002.CR3");
  ASSERT_EQ(text(copy), "failed");

  // Made again: the difference it had is resolved, with the reason.
  backUpAgain(*this, green_);
  ASSERT_EQ(text(copy), "verified");
  // The last field of the filter asks for open differences only: the list is empty although the
  // resolved row is still in the table, as the next query shows.
  auto open = svc_->drives().ListDiscrepancies(ctx_, DiscrepancyFilter{green_, 0, true});
  EXPECT_TRUE(open.empty()) << "nothing left to review";
  EXPECT_EQ(text("SELECT note || ' by ' || acknowledged_by FROM discrepancies"),
            std::string(kResolvedByCopy) + " by system");

  // Lost again at the same path: failed again, and a new difference.
  lose(green_, "IMG_0002.CR3");
  EXPECT_EQ(text(copy), "failed");
  open = svc_->drives().ListDiscrepancies(ctx_, DiscrepancyFilter{green_, 0, true});
  // Only the new difference is open; the resolved one does not come back.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Kind, "missing");
  // The copies of IMG_0002 on Red and Blue are enough for the minimum throughout.
  EXPECT_EQ(summary().FilesBelowMinimum, 0);
}

TEST_F(SafeFormatTest, ACopyLostAgainWhileItsDifferenceIsStillOpenFailsAgain) {
  backUp(event_, card_, "Ann", all_);
  const std::string copy =
      "SELECT status FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE f.rel_path LIKE '%IMG_0002.CR3' AND c.location_id = " +
      std::to_string(green_);
  lose(green_, "IMG_0002.CR3");
  // The difference stays open while the copy is put back by hand and
  // taken for verified again.
  fs::copy_file(fs::path(card_.Path) / "DCIM/100CANON/IMG_0002.CR3",
                text("SELECT dest_path FROM copies c JOIN files f ON f.id = c.file_id "
                     "WHERE f.rel_path LIKE '%IMG_0002.CR3' AND c.location_id = " +
                     std::to_string(green_)));
  // Sets the status by hand, which does not resolve the difference as a new backup would. The
  // catalogue now has a verified copy with an open difference.
  db_->hold().exec("UPDATE copies SET status = 'verified', error = '' WHERE location_id = ?",
                   green_);
  lose(green_, "IMG_0002.CR3");
  EXPECT_EQ(text(copy), "failed") << "the earlier difference does not hide the new loss";
  // The open difference serves for the second loss as well. In the test above it had been
  // resolved, so a new one was raised.
  EXPECT_EQ(num("SELECT count(*) FROM discrepancies"), 1) << "and it is not raised twice";
}

TEST_F(SafeFormatTest, ARenamedDriveTakesItsDifferencesAlong) {
  backUp(event_, card_, "Ann", all_);
  fs::path folder =
      fs::path(text("SELECT dest_path FROM copies WHERE location_id = " + std::to_string(green_) +
                    " LIMIT 1"))
          .parent_path();
  testutil::writeFile(folder / "stray.JPG", "x");  // an unknown file in the card's folder
  lose(green_, "IMG_0001.CR3");
  // One for the stray file, which belongs to no copy in the catalogue, and one for the missing
  // IMG_0001. Both kinds have to follow the rename.
  ASSERT_EQ(num("SELECT count(*) FROM discrepancies"), 2);

  fs::rename(volumes_ / "Green", volumes_ / "Green 2");
  card::Volume renamed;
  renamed.Path = (volumes_ / "Green 2").string();
  renamed.Name = "Green 2";
  // Recognising the drive under its new path comes before the check, so that the stored paths have
  // moved by then. With the old paths still in the rows, the check would meet the same two
  // differences at new paths and raise them again.
  Recognition r = svc_->drives().RecognizeVolume(ctx_, renamed);
  ASSERT_EQ(r.Found.size(), 1u);
  ASSERT_TRUE(r.Found[0].Moved);
  svc_->upkeep().CheckLocation(ctx_, "ann", green_);

  EXPECT_EQ(num("SELECT count(*) FROM discrepancies"), 2) << "nothing raised again";
  // The closing slash makes the prefix end at a folder name, so a sibling folder that merely
  // starts alike does not match.
  const std::string root = (volumes_ / "Green 2/Photos").string() + "/";
  // Compares a plain prefix with substr, because LIKE would read any _ or % in the path as a
  // wildcard.
  EXPECT_EQ(num("SELECT count(*) FROM discrepancies WHERE substr(path, 1, " +
                std::to_string(root.size()) + ") = '" + root + "'"),
            2);
  EXPECT_EQ(svc_->drives().ListDiscrepancies(ctx_, DiscrepancyFilter{green_, 0, true}).size(), 2u);
}

TEST_F(SafeFormatTest, ProblemLinesNameTheFailedFilesAndAgreeInNumber) {
  // Adds four photos to the three of the fixture. Seven files are enough failed copies for the
  // problem line to be cut short.
  for (int i = 4; i <= 7; ++i) {
    testutil::writeFile(fs::path(card_.Path) / fmt::format("DCIM/100CANON/IMG_000{}.JPG", i),
                        std::string(100 + i, 'e'));
  }
  backUp(event_, card_, "Ann", all_);
  // One copy cut short on Red, every copy gone from Green.
  std::string resized = text(
      "SELECT dest_path FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE c.location_id = " +
      std::to_string(locs_[0]) + " AND f.rel_path LIKE '%IMG_0001.CR3'");
  // Five bytes in place of 7000, which gives the "expected 7,000 bytes, found 5" in the message
  // below.
  testutil::writeFile(resized, "short");
  svc_->upkeep().CheckLocation(ctx_, "ann", locs_[0]);
  {
    // The block ends the query and the hold on the connection before the next check runs.
    store::Conn c = db_->hold();
    auto rows = c.query("SELECT dest_path FROM copies WHERE location_id = ?", green_);
    while (rows.next())
      fs::remove(rows.text(0));
  }
  svc_->upkeep().CheckLocation(ctx_, "ann", green_);

  auto ov = svc_->events().EventOverview(ctx_, event_);
  const std::string label = ov.Cards.at(0).Label;
  ASSERT_FALSE(ov.Problems.empty());
  // Seven copies on Green and one on Red make eight. They are listed by path and then by drive, so
  // IMG_0001 appears for Green and then for Red; five are named and the other three only counted.
  EXPECT_EQ(ov.Problems[0],
            label +
                ": 8 failed copies: DCIM/100CANON/IMG_0001.CR3 on Green (location check: file "
                "missing), DCIM/100CANON/IMG_0001.CR3 on Red (location check: size changed: "
                "expected 7,000 bytes, found 5), DCIM/100CANON/IMG_0002.CR3 on Green (location "
                "check: file missing), DCIM/100CANON/IMG_0003.JPG on Green (location check: file "
                "missing), DCIM/100CANON/IMG_0004.JPG on Green (location check: file missing), "
                "and 3 more");
  // Seven differences take the plural and the single one on Red the singular.
  EXPECT_THAT(ov.Problems, testing::Contains("Green: 7 differences to review"));
  EXPECT_THAT(ov.Problems, testing::Contains("Red: 1 difference to review"));
}

// The card as a whole, when its files are in two events: event_ ("Wedding",
// minimum 2) and a second one with its own minimum. Locations by index into
// all_ (Red, Blue, Green).
struct AcrossCase {
  const char* name;
  int secondMin;
  std::vector<int> inFirst, inSecond;  // drives each event's backup went to; none: not backed up
  bool newFile;                        // a photo taken since, on no drive yet
  bool safe;
  int below;
  int fewest, most;
  std::vector<const char*> backedUpIn;  // newest first
  bool holdersSafe;                     // of the files the events hold (a new photo is in none)
};

// GoogleTest finds this overload by argument type and prints the name of the case instead of the
// raw bytes of the struct.
void PrintTo(const AcrossCase& c, std::ostream* os) {
  *os << c.name;
}

class AcrossEvents : public SafeFormatTest, public testing::WithParamInterface<AcrossCase> {};

TEST_P(AcrossEvents, EveryEventsCopiesCountAgainstTheStrictestMinimum) {
  const AcrossCase& c = GetParam();
  // Turns the indexes of a case into Location ids; an empty list gives an empty list.
  auto drives = [&](const std::vector<int>& at) {
    std::vector<int64_t> ids;
    for (int i : at)
      ids.push_back(all_[i]);
    return ids;
  };
  backUp(event_, card_, "Ann", drives(c.inFirst));
  // The first event is closed in each case, so its copies have to count even though no more work
  // is done in it.
  setStatus(event_, "closed");
  const int64_t second =
      svc_->events().CreateEvent(ctx_, "ann", "Party", "2026-06-02", c.secondMin, all_).ID;
  if (!c.inSecond.empty()) backUp(second, card_, "Ann", drives(c.inSecond));
  // Written after both backups, so the photo is in neither event.
  if (c.newFile) {
    testutil::writeFile(fs::path(card_.Path) / "DCIM/100CANON/IMG_0004.JPG", std::string(90, 'd'));
  }

  // Asked from the second event, which may not hold the card at all. The answer must still take in
  // the copies made for the first event.
  CardReport r = svc_->ingest().InspectCard(ctx_, second, card_);
  EXPECT_GT(r.CardID, 0) << "the card is known from the first event";
  EXPECT_EQ(r.SafeToFormat, c.safe);
  EXPECT_EQ(r.FilesBelowMinimum, c.below);
  EXPECT_EQ(r.FewestCopies, c.fewest);
  EXPECT_EQ(r.MostCopies, c.most);
  std::vector<std::string> names;
  for (const EventRef& e : r.BackedUpIn)
    names.push_back(e.Name);
  EXPECT_EQ(names, std::vector<std::string>(c.backedUpIn.begin(), c.backedUpIn.end()));
  core::Json j = r;
  EXPECT_EQ(j["backedUpIn"].size(), c.backedUpIn.size());
  EXPECT_EQ(j["fewestCopies"], c.fewest);

  // The tiles and the notices of every event holding the card say the same,
  // of the files each holds.
  for (int64_t ev : {event_, second}) {
    // An event the card was not backed up to has no tile for it, so there is nothing to compare.
    if (ev == second && c.inSecond.empty()) continue;
    // The card's id comes from InspectCard, and the same id is used for both events.
    CardSafety safety = svc_->events().CardSafeToFormat(ctx_, ev, r.CardID);
    EXPECT_EQ(safety.Safe, c.holdersSafe) << "event " << ev;
    for (const CardSummary& s : svc_->events().EventOverview(ctx_, ev).Cards) {
      EXPECT_EQ(s.SafeToFormat, c.holdersSafe) << "event " << ev;
      EXPECT_EQ(s.FilesBelowMinimum, safety.FilesBelowMinimum) << "event " << ev;
    }
  }
}

// Copies count by drive, not by backup: Red in one event and Blue in the other make two, but Red
// in both makes one. The higher minimum applies to the whole card, so Red, Blue and Red again give
// 2 against 3, and all three files are below. In the last case the new photo has 0 copies and the
// others 2, so the card is unsafe while the files the events hold are safe.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcrossEvents,
    testing::Values(
        AcrossCase{
            "only_in_a_closed_event", 2, {0, 1}, {}, false, true, 0, 2, 2, {"Wedding"}, true},
        AcrossCase{
            "one_copy_in_each", 2, {0}, {1}, false, true, 0, 2, 2, {"Party", "Wedding"}, true},
        AcrossCase{
            "both_on_one_drive", 2, {0}, {0}, false, false, 3, 1, 1, {"Party", "Wedding"}, false},
        AcrossCase{"third_copy_for_the_stricter_event",
                   3,
                   {0, 1},
                   {2},
                   false,
                   true,
                   0,
                   3,
                   3,
                   {"Party", "Wedding"},
                   true},
        AcrossCase{"stricter_event_short",
                   3,
                   {0, 1},
                   {0},
                   false,
                   false,
                   3,
                   2,
                   2,
                   {"Party", "Wedding"},
                   false},
        AcrossCase{"a_new_photo_since", 2, {0, 1}, {}, true, false, 1, 0, 2, {"Wedding"}, true}),
    [](const testing::TestParamInfo<AcrossCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quillstow::backup
