// Closing events: the status machine, the final check that re-reads every
// copy from real Location folders after a real backup, and the hash that
// ties a close to the check it relied on.
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/page_events.h"
#include "audit/audit.h"
#include "core/helpers.h"
#include "service/service.h"
#include "stallfs.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

using testutil::randomBytes;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Tests start with an empty catalogue and a card of three random files, 1048581 + 204800 + 307200
// = 1560581 bytes; each adds the Locations and events it needs. What the service reports to the
// page is collected in progress_ and changed_, so a test can see how far a check got while it runs
// on another thread.
class CloseTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = store::Open(dir_.file("quillstow.db"));
    svc_ = New(db_, &page_);
    card_.Path = (volumes_ / "EOS_DIGITAL").string();
    card_.Name = "EOS_DIGITAL";
    card_.UUID = "1234-ABCD";
    photos_ = {{"DCIM/100CANON/IMG_0001.CR3", randomBytes(1024 * 1024 + 5, 1)},
               {"DCIM/100CANON/IMG_0002.CR3", randomBytes(200 * 1024, 2)},
               {"DCIM/101CANON/IMG_0003.JPG", randomBytes(300 * 1024, 3)}};
    for (const auto& [rel, bytes] : photos_)
      testutil::writeFile(fs::path(card_.Path) / rel, bytes);
  }
  void TearDown() override {
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 30s));
    svc_.reset();
  }
  // A new Service on the same catalogue with opts.
  void restart(ServiceOptions opts) {
    // The old service has to be idle and gone before another one takes over the same catalogue.
    // Final checks it held in memory are lost; the stored statuses are not.
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 30s));
    svc_.reset();
    svc_ = New(db_, &page_, std::move(opts));
  }
  // A backup of the event registered as running.
  void addRunning(int64_t ingestID, int64_t eventID) {
    // Only the registry entry is made, with no work behind it, so nothing takes it out again by
    // itself. The test must call remove(), or TearDown would wait for a backup that cannot end.
    auto ri = std::make_shared<runningIngest>();
    ri->eventID = eventID;
    ri->cardID = 99;
    svc_->runs().add(ingestID, ri);
  }

  int64_t addLocation(const std::string& name, bool checksOff = false) {
    fs::create_directories(volumes_ / name / "Photos");
    card::Volume v;
    v.Path = (volumes_ / name).string();
    return svc_->drives().AddDriveLocation(ctx_, "ann", name, v.Path + "/Photos", v, checksOff).ID;
  }
  // A real backup of the card into the event at all its Locations.
  void backUp(int64_t eventID) {
    IngestRequest r;
    r.EventID = eventID;
    r.Volume = card_;
    // Taking the ids from the stored event means no Location is left out, so each photo has one
    // copy per Location. 3 photos and 2 Locations give the 6 copies that several tests count.
    r.LocationIDs = svc_->events().GetEvent(ctx_, eventID).LocationIDs;
    r.Owner = "Anna K.";
    svc_->ingest().StartIngest(ctx_, "ann", r);
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 60s));
    // DISTINCT joins the different statuses of the event's ingests into one text, so "done" means
    // that not one of them ended otherwise.
    ASSERT_EQ(text("SELECT group_concat(DISTINCT status) FROM ingests WHERE event_id = " +
                   std::to_string(eventID)),
              "done");
  }
  // The copy of the card file rel on the Location.
  std::string copyPath(int64_t locationID, const std::string& rel) {
    return db_->hold()
        .queryText(
            "SELECT c.dest_path FROM copies c JOIN files f ON f.id = c.file_id "
            "WHERE c.location_id = ? AND f.rel_path = ?",
            locationID, rel)
        .value();
  }
  std::string copyState(int64_t locationID, const std::string& rel) {
    return db_->hold()
        .queryText(
            "SELECT c.status || '|' || c.error FROM copies c JOIN files f ON f.id = c.file_id "
            "WHERE c.location_id = ? AND f.rel_path = ?",
            locationID, rel)
        .value();
  }
  std::string text(const std::string& q) { return db_->hold().queryText(q).value_or("<null>"); }
  // The payload of the newest audit entry with that action for the event.
  std::string auditPayload(int64_t eventID, const std::string& action) {
    // The first match is taken, so this relies on List giving the newest entries first and on the
    // entry being among the 100 asked for.
    for (const auto& e : audit::List(ctx_, *db_, "event:" + std::to_string(eventID), 100)) {
      if (e.Action == action) return e.Payload;
    }
    return "<none>";
  }
  // A named pipe in place of the first copy to be re-read, holding a few
  // bytes: a check reading it waits for more while fd stays open.
  void pipeInPlaceOfFirstCopy(std::string& path, int& fd) {
    // This is the order the check reads in, lowest Location id and then file id, so the pipe is
    // the first copy it opens.
    path = text("SELECT dest_path FROM copies ORDER BY location_id, file_id LIMIT 1");
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    // Opening for both reading and writing does not wait for another process on Linux, and this
    // descriptor counts as a writer, so a reader gets no end of file until it is closed.
    fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not the photo", 13), 13);
  }
  // 13 is the length of the text written into the pipe: the last progress event shows those bytes
  // read and nothing more.
  bool readingFirstCopy() {
    auto events = progress();
    return !events.empty() && events.back()["bytesDone"] == 13;
  }
  void waitUntilReading() {
    // Gives up after 2000 x 5 ms, about 10 s, without failing, so callers check readingFirstCopy()
    // themselves.
    for (int i = 0; i < 2000 && !readingFirstCopy(); ++i)
      std::this_thread::sleep_for(5ms);
  }
  std::vector<Json> progress() {
    std::lock_guard l(mu_);
    return progress_;
  }
  std::string cardLabel() { return text("SELECT card_label FROM files LIMIT 1"); }

  testutil::TempDir dir_;
  fs::path volumes_ = dir_.path() / "volumes";
  testutil::ScopedEnv env_{"QUILLSTOW_VOLUMES", (dir_.path() / "volumes").c_str()};
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  // Declaration order matters from here on: page_ calls into mu_, progress_ and changed_, and svc_
  // is given a pointer to page_. Members are destroyed in reverse, so the service goes before the
  // things it reports to.
  std::mutex mu_;
  std::vector<Json> progress_;
  int changed_ = 0;
  app::PageEvents page_{[this](const std::string& n, const Json& payload) {
    std::lock_guard l(mu_);
    if (n == "close:progress") progress_.push_back(payload);
    if (n == "event:changed") ++changed_;
  }};
  std::unique_ptr<Service> svc_;
  card::Volume card_;
  std::map<std::string, std::string> photos_;
};

TEST_F(CloseTest, CleanClose) {
  std::vector<int64_t> locs = {addLocation("Red"), addLocation("Blue")};
  int64_t ev = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, locs).ID;
  backUp(ev);

  // A check needs the status closing. The refusal comes before a copy is read, so there is no
  // progress and no audit entry.
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().FinalCheck(ctx_, "ann", ev); }),
            "event is not closing; request close first");
  EXPECT_TRUE(progress().empty()) << "nothing re-read";
  EXPECT_EQ(auditPayload(ev, "event.final_check"), "<none>");

  svc_->events().RequestClose(ctx_, "ann", ev);
  EXPECT_EQ(svc_->events().GetEvent(ctx_, ev).Status, "closing");
  EXPECT_EQ(auditPayload(ev, "event.close_requested"), "null");

  int changedBefore = changed_;
  CloseSummary s = svc_->events().FinalCheck(ctx_, "ann", ev);
  EXPECT_TRUE(s.AllGood);
  EXPECT_THAT(s.Problems, testing::IsEmpty());
  EXPECT_EQ(s.Reverified, 6);
  EXPECT_EQ(s.EventID, ev);
  ASSERT_EQ(s.Cards.size(), 1u);
  Json verifiedAt = {{std::to_string(locs[0]), 3}, {std::to_string(locs[1]), 3}};
  // bytes counts each card file once, 1560581, however many copies there are; verifiedAt counts
  // per Location, with its id as a string key.
  Json want = {{"cardId", s.Cards[0].CardID},
               {"label", cardLabel()},
               {"files", 3},
               {"bytes", 1024 * 1024 + 5 + 500 * 1024},
               {"verifiedAt", verifiedAt},
               {"meetsMinFiles", 3},
               {"ok", true}};
  EXPECT_EQ(Json(s.Cards[0]).dump(), want.dump());
  EXPECT_EQ(s.Locations.size(), 2u);
  EXPECT_FALSE(s.Duration.empty());
  EXPECT_THAT(s.CheckedAt, testing::EndsWith("Z"));
  // The SummaryHash field does not influence the hash, so the finished summary gives the same
  // value again.
  EXPECT_EQ(s.SummaryHash, summaryHash(s));
  EXPECT_EQ(s.SummaryHash.size(), 64u);
  EXPECT_GT(changed_, changedBefore);
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified' AND error = ''"), "6");

  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["copiesTotal"], 6);
  EXPECT_EQ(events.front()["done"], false);
  EXPECT_EQ(events.back()["done"], true);
  EXPECT_EQ(events.back()["copiesDone"], 6);
  // Progress counts bytes read, so both copies of each file: 2 x 1560581 = 3121162.
  EXPECT_EQ(events.back()["bytesDone"], 2 * (1024 * 1024 + 5 + 500 * 1024));
  EXPECT_EQ(events.back()["bytesTotal"], events.back()["bytesDone"]);
  EXPECT_EQ(events.back()["location"], "Blue") << "copies are read drive by drive";

  EXPECT_EQ(svc_->events().lastCheck(ev)->SummaryHash, s.SummaryHash);
  EXPECT_EQ(
      auditPayload(ev, "event.final_check"),
      R"({"allGood":true,"problems":[],"reverified":6,"summaryHash":")" + s.SummaryHash + R"("})");

  // The reason is trimmed and goes into the audit entry. With no problems to override, the event's
  // own override reason stays NULL.
  svc_->events().ConfirmClose(ctx_, "ann", ev, false, "  all fine ");
  Event e = svc_->events().GetEvent(ctx_, ev);
  EXPECT_EQ(e.Status, "closed");
  EXPECT_FALSE(e.ClosedAt.empty());
  EXPECT_EQ(text("SELECT coalesce(close_override_reason, '<null>') FROM events"), "<null>");
  EXPECT_EQ(auditPayload(ev, "event.closed"),
            R"({"summaryHash":")" + s.SummaryHash +
                R"(","allGood":true,"override":false,"reason":"all fine","problems":[]})");
  audit::Verify(ctx_, *db_);
  EXPECT_TRUE(svc_->events().lastCheck(ev)) << "a closed event keeps its last check";

  // Closed is final.
  EXPECT_EQ(testutil::errorOf(
                [&] { db_->hold().exec("UPDATE events SET status = 'open' WHERE id = ?", ev); }),
            "event is closed");
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().RequestClose(ctx_, "ann", ev); }),
            "event must be open for this action");
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().CancelClose(ctx_, "ann", ev); }),
            "event must be closing for this action");
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().ConfirmClose(ctx_, "ann", ev, false, ""); }),
            "event is not closing; request close first");
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().RequestClose(ctx_, "ann", 999); }),
            "event must be open for this action");
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().FinalCheck(ctx_, "ann", 999); }), "not found");
}

TEST_F(CloseTest, BrokenCopiesNeedAnOverrideWithAReason) {
  std::vector<int64_t> locs = {addLocation("Red"), addLocation("Blue")};
  int64_t ev = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, locs).ID;
  backUp(ev);
  const std::string deleted = "DCIM/100CANON/IMG_0002.CR3";
  const std::string changed = "DCIM/101CANON/IMG_0003.JPG";
  // The two faults hit different files on different drives: IMG_0002 keeps a good copy on Red,
  // IMG_0003 one on Blue. IMG_0001 keeps both, so MeetsMinFiles is 1 with a minimum of two copies.
  fs::remove(copyPath(locs[1], deleted));
  std::string bytes = photos_[changed];
  // One flipped bit leaves the size as it was, so it takes the hash to tell the difference.
  bytes[1000] ^= 1;
  testutil::writeFile(copyPath(locs[0], changed), bytes);

  svc_->events().RequestClose(ctx_, "ann", ev);
  CloseSummary s = svc_->events().FinalCheck(ctx_, "ann", ev);
  EXPECT_FALSE(s.AllGood);
  EXPECT_EQ(s.Reverified, 6);
  EXPECT_THAT(copyState(locs[1], deleted), StartsWith("failed|final check: "));
  EXPECT_EQ(copyState(locs[0], changed),
            "failed|final check: hash mismatch: " + copyPath(locs[0], changed));
  EXPECT_EQ(copyState(locs[0], deleted), "verified|");
  // The changed copy keeps what was read back, so the difference can be seen.
  EXPECT_EQ(text("SELECT count(*) FROM copies c JOIN files f ON f.id = c.file_id "
                 "WHERE c.status = 'failed' AND c.verified_hash <> f.hash"),
            "1");
  // Each failed file named, with its drive and its own reason.
  std::string gone = copyState(locs[1], deleted).substr(20);
  // substr(20) above cut off "failed|final check: ", 7 + 13 characters. The summary names the file
  // instead of its full path, so the expected text is changed in the same way.
  gone.replace(gone.find(copyPath(locs[1], deleted)), copyPath(locs[1], deleted).size(),
               "IMG_0002.CR3");
  EXPECT_THAT(s.Problems, ElementsAre(cardLabel() + ": 2 failed copies: " + deleted +
                                      " on Blue (final check: " + gone + "), " + changed +
                                      " on Red (final check: hash mismatch: IMG_0003.JPG)"));
  ASSERT_EQ(s.Cards.size(), 1u);
  EXPECT_EQ(s.Cards[0].MeetsMinFiles, 1);
  EXPECT_FALSE(s.Cards[0].OK);

  // A reason alone is not enough: problems also need the override flag.
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().ConfirmClose(ctx_, "ann", ev, false, "lost"); }),
            "final check found problems; fix them or close anyway with a reason");
  // A reason made of blanks is no reason; the ideographic space U+3000 is trimmed like a tab or a
  // space.
  EXPECT_EQ(
      testutil::errorOf([&] { svc_->events().ConfirmClose(ctx_, "ann", ev, true, " \t\u3000 "); }),
      "a reason is required to close with problems");
  EXPECT_EQ(svc_->events().GetEvent(ctx_, ev).Status, "closing");

  svc_->events().ConfirmClose(ctx_, "ann", ev, true, "  Blue was dropped ");
  Event e = svc_->events().GetEvent(ctx_, ev);
  EXPECT_EQ(e.Status, "closed");
  EXPECT_EQ(e.OverrideReason, "Blue was dropped");
  EXPECT_EQ(auditPayload(ev, "event.closed"), core::encodeJson(Json{{"summaryHash", s.SummaryHash},
                                                                    {"allGood", false},
                                                                    {"override", true},
                                                                    {"reason", "Blue was dropped"},
                                                                    {"problems", s.Problems}}));
  EXPECT_EQ(
      core::Json::parse(auditPayload(ev, "event.final_check"))["summaryHash"].get<std::string>(),
      s.SummaryHash);
}

TEST_F(CloseTest, ChecksOffAndOfflineLocations) {
  std::vector<int64_t> locs = {addLocation("Red"), addLocation("Blue"), addLocation("Work", true)};
  int64_t ev = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 3, locs).ID;
  backUp(ev);
  const std::string rel = "DCIM/100CANON/IMG_0001.CR3";
  // A working folder is never read: its copy stays verified although gone.
  fs::remove(copyPath(locs[2], rel));
  // Moving the volume folder away makes Blue look unplugged while the files on it stay intact.
  fs::rename(volumes_ / "Blue", dir_.path() / "Blue-away");
  svc_->events().RequestClose(ctx_, "ann", ev);

  CloseSummary s = svc_->events().FinalCheck(ctx_, "ann", ev);
  EXPECT_EQ(s.Reverified, 3) << "only Red is read";
  // Blue's copies still count for the minimum, but a check that could not
  // read them does not pass on its own.
  EXPECT_THAT(s.Problems, ElementsAre("3 copies on Blue were not re-read: drive offline"));
  EXPECT_FALSE(s.AllGood);
  for (const CloseCard& c : s.Cards)
    EXPECT_TRUE(c.OK) << "verified copies on an offline drive and a working folder count";
  EXPECT_EQ(copyState(locs[2], rel), "verified|");
  // The progress total leaves out what will not be read: 9 copies, less 3 on the offline drive and
  // 3 in the working folder.
  EXPECT_EQ(progress().back()["copiesTotal"], 3);

  db_->hold().exec("UPDATE copies SET status = 'copied' WHERE location_id = ? AND file_id = 1",
                   locs[1]);
  db_->hold().exec("UPDATE copies SET status = 'copied' WHERE location_id = ? AND file_id = 2",
                   locs[2]);
  s = svc_->events().FinalCheck(ctx_, "ann", ev);
  EXPECT_EQ(s.Reverified, 3);
  // Blue has 1 unverified copy and 2 verified ones that were not re-read, reported apart. The
  // card's line counts unfinished copies across Locations: 1 on Blue and 1 on Work.
  EXPECT_THAT(s.Problems,
              ElementsAre("Blue is offline with 1 unverified copy",
                          "2 copies on Blue were not re-read: drive offline",
                          cardLabel() + ": 2 copies not finished; insert the card again"));
  EXPECT_EQ(text("SELECT group_concat(status) FROM (SELECT status FROM copies "
                 "WHERE location_id = " +
                 std::to_string(locs[2]) + " ORDER BY file_id)"),
            "verified,copied,verified")
      << "the working folder's copies are left as they were";
}

TEST_F(CloseTest, DriveThatStopsAnsweringDuringTheCheckIsAProblemNotAVerdict) {
  // Set up before the Location is added, so that its folder is created on the file system that can
  // be made to hang.
  testutil::StallFs hung(dir_.path() / "hung-backing", volumes_ / "Hung");
  if (!hung.why().empty()) GTEST_SKIP() << hung.why();
  std::vector<int64_t> locs = {addLocation("Red"), addLocation("Hung")};
  int64_t ev = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, locs).ID;
  backUp(ev);
  svc_->events().RequestClose(ctx_, "ann", ev);
  // Long enough that the answering drive answers on a loaded machine; the
  // backup above ran with the usual time-outs.
  ServiceOptions opts;
  opts.stallTimeout = 500ms;
  opts.probeTimeout = 1s;
  restart(opts);
  // Stalled only now, so that the backup and the start of the new service still meet a drive that
  // answers.
  hung.stall();

  CloseSummary s = svc_->events().FinalCheck(ctx_, "ann", ev);
  // Resumed before the results are compared, so that the drive answers again when the test cleans
  // up.
  hung.resume();
  EXPECT_THAT(s.Problems, ElementsAre("3 copies on Hung were not re-read: drive not responding"));
  EXPECT_FALSE(s.AllGood);
  EXPECT_EQ(s.Reverified, 3) << "Red's copies";
  EXPECT_EQ(text("SELECT group_concat(status) FROM copies WHERE location_id = " +
                 std::to_string(locs[1])),
            "verified,verified,verified")
      << "copies that could not be read keep what they had";
}

TEST_F(CloseTest, FileWithoutSourceHash) {
  std::vector<int64_t> locs = {addLocation("Red"), addLocation("Blue")};
  int64_t ev = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 1, locs).ID;
  backUp(ev);
  std::string hash = text("SELECT hash FROM files WHERE id = 2");
  db_->hold().exec("UPDATE files SET hash = '' WHERE id = 2");
  svc_->events().RequestClose(ctx_, "ann", ev);

  CloseSummary s = svc_->events().FinalCheck(ctx_, "ann", ev);
  // The file without a hash has nothing to compare with, so its 2 copies are not counted as
  // re-read: 6 - 2 = 4.
  EXPECT_EQ(s.Reverified, 4);
  // The last field is 1 when verified_hash is still the hash saved above, so failing the copy does
  // not wipe what an earlier read proved.
  EXPECT_EQ(text("SELECT group_concat(status || '|' || error || '|' || (verified_hash = '" + hash +
                 "'), ';') FROM copies WHERE file_id = 2"),
            "failed|no source hash recorded|1;failed|no source hash recorded|1");
  const std::string rel = text("SELECT rel_path FROM files WHERE id = 2");
  // Both copies failed for one reason, so it is given once at the end instead of after each copy.
  EXPECT_THAT(s.Problems, ElementsAre(cardLabel() + ": 2 failed copies: " + rel + " on Blue, " +
                                      rel + " on Red (no source hash recorded)"));
}

TEST_F(CloseTest, EventWithoutCards) {
  int64_t ev =
      svc_->events().CreateEvent(ctx_, "ann", "Empty", "2026-05-01", 1, {addLocation("Red")}).ID;
  svc_->events().RequestClose(ctx_, "ann", ev);
  CloseSummary s = svc_->events().FinalCheck(ctx_, "ann", ev);
  EXPECT_FALSE(s.AllGood);
  EXPECT_THAT(s.Problems, ElementsAre("no cards were backed up in this event"));
  // An empty card list is written as null, not as [].
  EXPECT_EQ(Json(s)["cards"], nullptr);
  EXPECT_EQ(s.Reverified, 0);
  auto events = progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["copiesTotal"], 0);
  EXPECT_EQ(events[0]["etaSeconds"], -1.0);
  EXPECT_EQ(events[1]["done"], true);
}

TEST_F(CloseTest, TheCachedCheckDecides) {
  std::vector<int64_t> locs = {addLocation("Red"), addLocation("Blue")};
  int64_t ev = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, locs).ID;
  backUp(ev);
  svc_->events().RequestClose(ctx_, "ann", ev);

  CloseSummary first = svc_->events().FinalCheck(ctx_, "ann", ev);
  CloseSummary second = svc_->events().FinalCheck(ctx_, "ann", ev);
  EXPECT_NE(first.CheckedAt, second.CheckedAt);
  EXPECT_NE(first.SummaryHash, second.SummaryHash) << "the check time is part of the hash";
  EXPECT_EQ(svc_->events().lastCheck(ev)->SummaryHash, second.SummaryHash);

  svc_->events().CancelClose(ctx_, "ann", ev);
  // Cancelling drops the cached check, so requesting the close again starts without one:
  // ConfirmClose is refused although two checks ran before.
  EXPECT_FALSE(svc_->events().lastCheck(ev));
  EXPECT_EQ(svc_->events().GetEvent(ctx_, ev).Status, "open");
  EXPECT_EQ(auditPayload(ev, "event.close_cancelled"), "null");
  svc_->events().RequestClose(ctx_, "ann", ev);
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().ConfirmClose(ctx_, "ann", ev, false, ""); }),
            "run the final check before closing");

  // A backup of the event still running: reported by the check, refused by
  // the close.
  svc_->events().FinalCheck(ctx_, "ann", ev);
  addRunning(77, ev);
  // The override covers problems found by a check, not copies in progress: even with override true
  // and a reason, the close is refused.
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().ConfirmClose(ctx_, "ann", ev, true, "now"); }),
            "copies are still running");
  CloseSummary busy = svc_->events().FinalCheck(ctx_, "ann", ev);
  svc_->runs().remove(77);
  EXPECT_THAT(busy.Problems, ElementsAre("copies are still running; wait for them to finish"));

  // After a restart the event is still closing, but must be checked again.
  svc_.reset();
  // Checks are held in memory and the status in the catalogue, so the new service finds the event
  // closing but has no check for it.
  svc_ = New(db_, nullptr);
  EXPECT_EQ(svc_->events().GetEvent(ctx_, ev).Status, "closing");
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().ConfirmClose(ctx_, "ann", ev, false, ""); }),
            "run the final check before closing");
  svc_->events().FinalCheck(ctx_, "ann", ev);
  svc_->events().ConfirmClose(ctx_, "ann", ev, false, "");
  EXPECT_EQ(svc_->events().GetEvent(ctx_, ev).Status, "closed");
}

// A named pipe in place of the first copy holds the check inside its read
// until the test has cancelled it: the test keeps the pipe open for writing,
// so the read waits for more after the first bytes.
TEST_F(CloseTest, CancelledCheckKeepsWhatItRead) {
  std::vector<int64_t> locs = {addLocation("Red"), addLocation("Blue")};
  int64_t ev = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, locs).ID;
  backUp(ev);
  std::string first;
  int fd = -1;
  // Without the macro, a failed ASSERT in the helper would just return from the helper, and the
  // test would go on with a bad descriptor.
  ASSERT_NO_FATAL_FAILURE(pipeInPlaceOfFirstCopy(first, fd));
  svc_->events().RequestClose(ctx_, "ann", ev);

  core::Ctx ctx = core::Context::withCancel(ctx_);
  // Runs on its own thread because the read blocks until this test closes the pipe.
  auto check = std::async(std::launch::async, [&] { svc_->events().FinalCheck(ctx, "ann", ev); });
  waitUntilReading();
  EXPECT_TRUE(readingFirstCopy()) << "the check never read the first copy";
  // Cancelled before the pipe is closed: the other way round, the check could go on to the next
  // copies before it sees the cancellation.
  ctx->cancel();
  close(fd);  // the read ends

  try {
    check.get();
    ADD_FAILURE() << "the check went on after the cancellation";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::is(e, core::kCanceled)) << e.message();
  }
  // The pipe's 13 bytes do not match the photo's hash, and that result is stored although the
  // check was cancelled. The 5 copies not reached keep their status.
  EXPECT_THAT(text("SELECT status || '|' || error FROM copies WHERE dest_path = '" + first + "'"),
              StartsWith("failed|final check: hash mismatch"));
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "5");
  // A cancelled check leaves neither a cached result nor an audit entry, but the page still gets
  // its last event with done set.
  EXPECT_FALSE(svc_->events().lastCheck(ev));
  EXPECT_EQ(auditPayload(ev, "event.final_check"), "<none>");
  EXPECT_EQ(progress().back()["done"], true);
  EXPECT_EQ(progress().back()["copiesDone"], 1);
}

// A close cancelled and requested again while a check runs: that check
// judged an event that was open for a while, so the close cannot rely on it.
TEST_F(CloseTest, CheckOutlivingACancelledCloseIsNotKept) {
  std::vector<int64_t> locs = {addLocation("Red"), addLocation("Blue")};
  int64_t ev = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, locs).ID;
  backUp(ev);
  std::string first;
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(pipeInPlaceOfFirstCopy(first, fd));
  svc_->events().RequestClose(ctx_, "ann", ev);

  auto check =
      std::async(std::launch::async, [&] { return svc_->events().FinalCheck(ctx_, "ann", ev); });
  waitUntilReading();
  ASSERT_TRUE(readingFirstCopy()) << "the check never read the first copy";
  // When the check ends, the event is closing again, so the status alone cannot show that the
  // close was interrupted.
  svc_->events().CancelClose(ctx_, "ann", ev);
  svc_->events().RequestClose(ctx_, "ann", ev);
  close(fd);  // the read ends and the check goes on to its end

  CloseSummary s = check.get();
  EXPECT_EQ(s.Reverified, 6);
  EXPECT_FALSE(svc_->events().lastCheck(ev));
  EXPECT_EQ(
      testutil::errorOf([&] { svc_->events().ConfirmClose(ctx_, "ann", ev, true, "anyway"); }),
      "run the final check before closing");
}

// A check whose results cannot be stored must not pass for a good one.
TEST_F(CloseTest, UnrecordedResultsEndTheCheck) {
  std::vector<int64_t> locs = {addLocation("Red"), addLocation("Blue")};
  int64_t ev = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, locs).ID;
  backUp(ev);
  // One copy is missing so that the check has a failure to store, and so that the last check below
  // has a problem to find.
  fs::remove(copyPath(locs[0], "DCIM/100CANON/IMG_0002.CR3"));
  svc_->events().RequestClose(ctx_, "ann", ev);

  struct Case {
    const char* name;
    const char* trigger;
  };
  // The first trigger stops copy results from being written; the second lets those through and
  // stops the audit entry that follows.
  const Case cases[] = {
      {"copy result",
       "CREATE TRIGGER t BEFORE UPDATE ON copies BEGIN "
       "SELECT RAISE(ABORT, 'disk I/O error'); END"},
      {"audit entry",
       "CREATE TRIGGER t BEFORE INSERT ON audit_log "
       "WHEN NEW.action = 'event.final_check' BEGIN "
       "SELECT RAISE(ABORT, 'disk I/O error'); END"},
  };
  for (const Case& c : cases) {
    db_->hold().execScript(c.trigger);
    EXPECT_EQ(testutil::errorOf([&] { svc_->events().FinalCheck(ctx_, "ann", ev); }),
              "disk I/O error")
        << c.name;
    // Dropped before the next round, as both triggers are named t.
    db_->hold().execScript("DROP TRIGGER t");
    EXPECT_FALSE(svc_->events().lastCheck(ev)) << c.name;
    EXPECT_EQ(auditPayload(ev, "event.final_check"), "<none>") << c.name;
    EXPECT_EQ(progress().back()["done"], true) << c.name << ": the page is told the check ended";
  }
  // With the triggers gone the check runs again and reports the missing copy instead of throwing.
  EXPECT_FALSE(svc_->events().FinalCheck(ctx_, "ann", ev).AllGood);
}

TEST(SummaryHash, CanonicalForm) {
  // The fields that must not count are filled too, with values that would change the hash if they
  // did: the duration, the Location figures and an old SummaryHash.
  CloseSummary s;
  s.EventID = 4;
  s.CheckedAt = "2026-05-02T10:00:00.5Z";
  s.Duration = "4.2s";
  CloseCard card;
  card.CardID = 1;
  card.Label = "A<&>";
  card.Files = 2;
  card.Bytes = 10;
  // As numbers 2 comes before 10, but as JSON keys "10" sorts before "2", and the expected text
  // has them in that order.
  card.VerifiedAt = {{2, 2}, {10, 1}};
  card.MeetsMinFiles = 2;
  card.OK = true;
  s.Cards = {card};
  LocationView v;
  v.Location.ID = 2;
  v.Location.Label = "Red";
  v.Status.Online = true;
  v.Status.Free = 1000;
  s.Locations = {v};
  s.Problems = {"x"};
  s.Reverified = 3;
  s.SummaryHash = "stale";
  const std::string canonical =
      R"({"eventId":4,"checkedAt":"2026-05-02T10:00:00.5Z","duration":"","cards":[{"cardId":1,)"
      R"("label":"A\u003c\u0026\u003e","files":2,"bytes":10,"verifiedAt":{"10":1,"2":2},)"
      R"("meetsMinFiles":2,"ok":true}],"locations":null,"problems":["x"],"allGood":false,)"
      R"("reverified":3,"summaryHash":""})";
  EXPECT_EQ(summaryHash(s), core::sha256Hex(canonical));

  CloseSummary other = s;
  other.Duration = "1h0m0s";
  other.Locations[0].Status.Free = 5;
  // A second Location changes nothing either, since the list is left out whole and not just its
  // figures.
  other.Locations.push_back(v);
  EXPECT_EQ(summaryHash(other), summaryHash(s)) << "duration and drive figures are left out";
  other.Reverified = 4;
  EXPECT_NE(summaryHash(other), summaryHash(s));
}

}  // namespace
}  // namespace quillstow::backup
