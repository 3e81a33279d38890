// Run bookkeeping, live figures, queueing of copies and the control of
// running backups, on a real catalogue file.
#include <sys/stat.h>
#include <atomic>
#include "engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::Pair;

const Clock::time_point t0{};

TEST(Busy, OverlapsCountOnce) {
  busy b;
  b.begin(t0);
  b.begin(t0 + 5ms);
  EXPECT_EQ(b.value(t0 + 7ms), 7ms) << "a running operation counts up to now";
  b.end(t0 + 10ms);
  b.end(t0 + 20ms);
  EXPECT_EQ(b.value(t0 + 30ms), 20ms);
  b.begin(t0 + 40ms);
  b.end(t0 + 41ms);
  EXPECT_EQ(b.value(t0 + 50ms), 21ms);
}

TEST(UniqueRel, Examples) {
  std::set<std::string> used{"DCIM/100/IMG_0001.JPG", "CLIP", ".profile", "a/.profile"};
  EXPECT_EQ(uniqueRel("DCIM/100/IMG_0002.JPG", used), "DCIM/100/IMG_0002.JPG");
  EXPECT_EQ(uniqueRel("DCIM/100/IMG_0001.JPG", used), "DCIM/100/IMG_0001 (2).JPG");
  used.insert("DCIM/100/IMG_0001 (2).JPG");
  EXPECT_EQ(uniqueRel("DCIM/100/IMG_0001.JPG", used), "DCIM/100/IMG_0001 (3).JPG");
  EXPECT_EQ(uniqueRel("CLIP", used), "CLIP (2)");
  EXPECT_EQ(uniqueRel(".profile", used), " (2).profile");
  EXPECT_EQ(uniqueRel("a/.profile", used), "a/ (2).profile");
}

// Samples every second; drive 1 is "Red", 2 is "Blue".
liveSample at(double seconds, int64_t read, int64_t finished, double waitSeconds,
              std::map<int64_t, double> driveSeconds) {
  liveSample s;
  s.at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  s.read = read;
  s.finished = finished;
  s.wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitSeconds));
  for (auto [loc, d] : driveSeconds) {
    s.drive[loc] = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d));
  }
  return s;
}

TEST(LiveProgress, Figures) {
  const std::map<int64_t, std::string> labels{{1, "Red"}, {2, "Blue"}};
  auto figures = [&](std::vector<liveSample> samples) {
    Progress p;
    p.BytesTotal = 1'000'000'000;
    liveProgress(p, samples, labels);
    return p;
  };
  Progress one = figures({at(0, 0, 0, 0, {})});
  EXPECT_EQ(one.RateMBps, 0);
  EXPECT_EQ(one.EtaSeconds, -1);
  EXPECT_TRUE(one.Locations.empty());
  EXPECT_EQ(one.LimitedBy, "");

  // Two seconds of 100 MB/s read and 50 MB/s finished: too short for a time left.
  Progress shortWindow = figures({at(0, 0, 0, 0, {}), at(2, 200'000'000, 100'000'000, 0, {})});
  EXPECT_DOUBLE_EQ(shortWindow.RateMBps, 75);
  EXPECT_DOUBLE_EQ(shortWindow.CardMBps, 100);
  EXPECT_EQ(shortWindow.EtaSeconds, -1);

  struct Case {
    const char* what;
    double wait;       // seconds waited over the last 5 s
    double red, blue;  // seconds busy over the last 5 s
    bool moved;
    const char* limitedBy;
  };
  const Case cases[] = {
      {"reader rarely waits", 0.5, 4.5, 1, true, "card"},
      {"reader waits, Red busy", 3, 4.5, 1, true, "Red"},
      {"reader waits, nobody busy", 3, 2, 2, true, ""},
      {"nothing moved", 0, 5, 0, false, ""},
      // A drive that never waits for data while the reader waits for the
      // drives sets the pace, however little the reader waited.
      {"reader waits a fifth, Blue never idle", 1, 3, 5, true, "Blue"},
      {"reader waits a third, Red always busy", 5.0 / 3, 5, 4.5, true, "Red"},
      {"reader waits a third, both about as busy: the first by label", 5.0 / 3, 5, 4.95, true,
       "Blue"},
      {"reader never waits, the drives idle a little", 0, 4.5, 4, true, "card"},
  };
  for (const Case& c : cases) {
    int64_t bytes = c.moved ? 500'000'000 : 0;
    Progress p = figures(
        {at(0, 0, 0, 0, {{1, 0}, {2, 0}}), at(5, bytes, bytes, c.wait, {{1, c.red}, {2, c.blue}})});
    EXPECT_EQ(p.LimitedBy, c.limitedBy) << c.what;
    ASSERT_EQ(p.Locations.size(), 2u);
    EXPECT_EQ(p.Locations[0].Label, "Blue") << "by label";
    EXPECT_NEAR(p.Locations[1].Busy, c.red / 5, 1e-9);
    if (c.moved) {
      EXPECT_NEAR(p.EtaSeconds, 5, 1e-9) << "500 of 1000 MB at 100 MB/s";
    }
  }
  // A drive given up on, its last call still running, holds nothing back.
  liveSample given = at(5, 500'000'000, 500'000'000, 3, {{1, 5}, {2, 4}});
  given.notResponding = {1};
  EXPECT_EQ(figures({at(0, 0, 0, 0, {{1, 0}, {2, 0}}), given}).LimitedBy, "Blue");

  // Shares are capped at 1; the window ignores samples older than 5 s.
  Progress capped =
      figures({at(0, 0, 0, 0, {{1, 0}}), at(4, 0, 0, 0, {{1, 1}}), at(9, 10, 10, 0, {{1, 99}})});
  EXPECT_EQ(capped.Locations.at(0).Busy, 1);

  // The card's own pace leaves out the time the reader was held back, and
  // each drive's speed is what was written to it over the rate window.
  liveSample from = at(0, 0, 0, 0, {{1, 0}, {2, 0}});
  liveSample to = at(5, 1'000'000'000, 0, 3, {{1, 4.5}, {2, 2}});
  from.wrote = {{1, 0}};
  to.wrote = {{1, 1'000'000'000}, {2, 400'000'000}};
  Progress paced = figures({from, to});
  EXPECT_DOUBLE_EQ(paced.CardMBps, 200);
  EXPECT_DOUBLE_EQ(paced.CardReadMBps, 500) << "1000 MB in the 2 s not spent waiting";
  ASSERT_EQ(paced.Locations.size(), 2u);
  EXPECT_DOUBLE_EQ(paced.Locations[1].MBps, 200) << "Red";
  EXPECT_DOUBLE_EQ(paced.Locations[0].MBps, 80) << "Blue, absent from the older sample";
  // A reader that waited the whole window gives no card pace to show.
  Progress held = figures({at(0, 0, 0, 0, {}), at(10, 5, 0, 10, {})});
  EXPECT_EQ(held.CardReadMBps, 0);
}

// Progress bytes every half second over 10 s: `before` MB/s, then `after`
// MB/s from changeAt on.
std::vector<liveSample> paced(double before, double after, double changeAt) {
  std::vector<liveSample> out;
  for (int i = 0; i <= 20; ++i) {
    double s = i / 2.0;
    double mb = s <= changeAt ? before * s : before * changeAt + after * (s - changeAt);
    auto bytes = static_cast<int64_t>(mb * 1e6);
    out.push_back(at(s, bytes, bytes, 0, {}));
  }
  return out;
}

TEST(LiveProgress, RateFollowsAChangeOfPace) {
  struct Case {
    const char* what;
    double before, after, changeAt;
    double rate;  // MB/s shown at 10 s
  };
  const Case cases[] = {
      {"steady", 100, 100, 10, 100},
      {"slowed to a quarter 4 s ago: the time since", 100, 25, 6, 25},
      {"five times faster 4 s ago: the time since", 20, 100, 6, 100},
      {"a wobble of a tenth keeps the whole window", 100, 90, 6, 96},
  };
  for (const Case& c : cases) {
    Progress p;
    p.BytesTotal = 2'000'000'000;
    liveProgress(p, paced(c.before, c.after, c.changeAt), {});
    EXPECT_NEAR(p.RateMBps, c.rate, 1e-6) << c.what;
    double done = c.before * c.changeAt + c.after * (10 - c.changeAt);
    EXPECT_NEAR(p.EtaSeconds, (2000 - done) / c.rate, 1e-6) << c.what;
  }
}

TEST(DestState, RoomRules) {
  testutil::TempDir dir;
  destState d;
  d.loc.ID = 1;
  d.loc.Kind = "drive";
  d.loc.RootPath = dir.path().string();
  d.timeout = 3s;
  location::WriteMarker(d.loc.RootPath, d.loc);
  // A fresh measurement that says 1,000 bytes are usable.
  d.st = location::Status{true, 5000, 1000, 100000, ""};
  d.at = Clock::now();
  struct stat folder {};
  ASSERT_EQ(::stat(d.loc.RootPath.c_str(), &folder), 0);
  d.device = folder.st_dev;
  EXPECT_EQ(d.status(1000), "") << "an exact fit is usable";
  EXPECT_EQ(d.status(1001), "not enough free space");
  d.written = 400;
  EXPECT_EQ(d.status(600), "");
  // Too small after writing: measured again, and the folder has far more room.
  EXPECT_EQ(d.status(601), "");
  EXPECT_TRUE(d.st.Online);
  EXPECT_GT(d.st.Usable, 1000);
  EXPECT_EQ(d.written, 0);

  // Older than 2 s: measured again, and now the drive is gone.
  std::filesystem::remove_all(dir.path());
  d.at = Clock::now() - 3s;
  EXPECT_EQ(d.status(1), "location offline: not mounted");
  d.st = location::Status{false, 0, 0, 0, "drive not responding"};
  d.at = Clock::now();
  EXPECT_EQ(d.status(1), "location offline: drive not responding") << "not measured again";

  // Within the 2 s, but the folder is no longer on the device measured (the
  // drive was unmounted): measured again once the device is next looked at.
  d.st = location::Status{true, 5000, 1000, 100000, ""};
  d.at = Clock::now();
  d.device = folder.st_dev + 1;
  d.deviceAt = Clock::now();
  EXPECT_EQ(d.status(1), "") << "looked at less than kDeviceEvery ago";
  d.deviceAt = Clock::now() - kDeviceEvery;
  EXPECT_EQ(d.status(1), "location offline: not mounted");
}

// A backup registered as running from path, as a start registers one.
std::shared_ptr<runningIngest> addRunning(Service& s, int64_t ingestID, int64_t eventID,
                                          int64_t cardID, const std::string& path) {
  auto ri = std::make_shared<runningIngest>();
  ri->eventID = eventID;
  ri->cardID = cardID;
  ri->volumePath = path;
  ri->progress.CardLabel = "card-" + std::to_string(ingestID);
  s.runs().add(ingestID, ri);
  return ri;
}

class RunDbTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = store::Open(dir_.file("quillstow.db"));
    svc_ = New(db_, nullptr);
    db_->hold().execScript(R"sql(
      INSERT INTO events (id, name, event_date, created_at, layout) VALUES
        (1, 'Gala', '2026-05-01', 't', 2), (2, 'Old', '2020-01-01', 't', 1);
      INSERT INTO locations (id, kind, label, root_path, created_at) VALUES
        (1, 'drive', 'Red', '/v/Red', 't'), (2, 'drive', 'Blue', '/v/Blue/Photos', 't'),
        (3, 'drive', 'Green', '/v/Green', 't');
      INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp', 't');
      INSERT INTO ingests VALUES (1, 1, 1, 'EOS-c1', 't', NULL, 'copying');
      INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES
        (1, 1, 1, 'auto'), (2, 1, 2, 'auto');
    )sql");
  }
  std::string text(const std::string& q) { return db_->hold().queryText(q).value_or("<none>"); }
  int queue(int64_t event, std::vector<card::Entry> entries, std::map<int64_t, int64_t> backups,
            int64_t ingest = 1) {
    queuePlan plan{
        svc_->events().GetEvent(ctx_, event), std::move(entries), std::move(backups), {}, 0, 0};
    std::vector<int64_t> locations;
    for (const auto& [loc, backup] : plan.backups)
      locations.push_back(loc);
    svc_->ingest().planQueue(ctx_, 1, plan, locations);
    return svc_->catalog().withTx(ctx_, [&](store::Tx& tx) {
      (void)ingest;
      return svc_->ingest().queueFiles(ctx_, tx, 1, "EOS-c1", "Anna K.", plan);
    });
  }

  testutil::TempDir dir_;
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  std::unique_ptr<Service> svc_;
};

TEST_F(RunDbTest, QueueFilesAndPendingJobs) {
  // The card's files are read one at a time: two files of one path (below)
  // are then on either side of a page boundary.
  ServiceOptions opts;
  opts.filePage = 1;
  svc_ = New(db_, nullptr, opts);
  std::vector<card::Entry> card = {{"DCIM/100/IMG_0001.JPG", 10, 100},
                                   {"DCIM/100/IMG_0002.JPG", 20, 200}};
  EXPECT_EQ(queue(1, card, {{2, 2}, {1, 1}}), 4);
  EXPECT_EQ(text("SELECT group_concat(location_id || '=' || dest_path, ' ') FROM "
                 "(SELECT * FROM copies WHERE file_id = 1 ORDER BY location_id)"),
            "1=/v/Red/2026-05-01_Gala_e1/raw/Anna-K/EOS-c1/DCIM/100/IMG_0001.JPG "
            "2=/v/Blue/Photos/2026-05-01_Gala_e1/raw/Anna-K/EOS-c1/DCIM/100/IMG_0001.JPG");

  // A failed and a verified copy, then the card comes back: the failed one
  // is queued again with its error cleared, the verified one stays.
  db_->hold().execScript(
      "UPDATE copies SET status = 'failed', error = 'boom' WHERE file_id = 1 AND location_id = 1;"
      "UPDATE copies SET status = 'verified' WHERE file_id = 1 AND location_id = 2;"
      "UPDATE copies SET status = 'removed' WHERE file_id = 2 AND location_id = 2;");
  // The camera reformatted: a new IMG_0001 with another size.
  card.push_back({"DCIM/100/IMG_0001.JPG", 11, 300});
  // Reset: the failed and the pending copy on Red, and the removed one on
  // Blue (its file keeps no verified copy); new: both copies of the new
  // file. The verified copy is left alone.
  EXPECT_EQ(queue(1, card, {{1, 1}, {2, 2}}), 5);
  EXPECT_EQ(text("SELECT status || ',' || error FROM copies WHERE file_id = 1 AND location_id = 1"),
            "pending,");
  EXPECT_EQ(text("SELECT status FROM copies WHERE file_id = 1 AND location_id = 2"), "verified");
  EXPECT_EQ(text("SELECT status FROM copies WHERE file_id = 2 AND location_id = 2"), "pending");
  EXPECT_EQ(text("SELECT dest_rel FROM files WHERE size = 11"), "DCIM/100/IMG_0001 (2).JPG");

  auto jobs = svc_->engine().pendingJobs(ctx_, 1, {1});
  std::vector<std::string> got;
  for (const job& j : jobs) {
    std::string line = j.relPath + ":";
    for (const auto& d : j.dests)
      line += " " + std::to_string(d.LocationID);
    got.push_back(line);
  }
  EXPECT_THAT(got, ElementsAre("DCIM/100/IMG_0001.JPG: 1", "DCIM/100/IMG_0001.JPG: 1",
                               "DCIM/100/IMG_0002.JPG: 1"));
  auto both = svc_->engine().pendingJobs(ctx_, 1, {1, 2});
  ASSERT_EQ(both.size(), 3u) << "files sharing a path stay one job each";
  EXPECT_EQ(both[1].size, 11);
  EXPECT_EQ(both[1].dests.size(), 2u) << "the new file goes to both";
  EXPECT_TRUE(svc_->engine().pendingJobs(ctx_, 1, {3}).empty())
      << "never outside the chosen Locations";

  // Layout 1: straight into the card folder; an unsafe path refuses all.
  db_->hold().exec("INSERT INTO ingests VALUES (2, 2, 1, 'EOS-c1', 't', NULL, 'done')");
  EXPECT_EQ(queue(2, {{"DCIM/A.JPG", 1, 1}}, {{3, 1}}), 1);
  EXPECT_EQ(text("SELECT dest_path FROM copies WHERE location_id = 3"),
            "/v/Green/2020-01-01_Old_e2/EOS-c1/DCIM/A.JPG");
  try {
    queue(2, {{"../../etc/x", 1, 1}}, {{3, 1}});
    ADD_FAILURE() << "queued";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "unsafe relative path: ../../etc/x");
  }
  EXPECT_EQ(text("SELECT count(*) FROM files WHERE rel_path LIKE '../%'"), "0");
}

// Names for a card's files, on a drive that folds none (a real folder here)
// and on one assumed to fold both ways (one that cannot be asked): a name
// made distinct never takes a name of the card's, and a file keeps its own
// path wherever it can.
class RunNamesTest : public RunDbTest, public testing::WithParamInterface<bool> {};

TEST_P(RunNamesTest, DistinctNamesWithAndWithoutFolding) {
  const bool realDrive = GetParam();
  if (realDrive) {
    std::filesystem::create_directories(dir_.path() / ".quillstow");
    db_->hold().exec("UPDATE locations SET root_path = ? WHERE id = 1", dir_.path().string());
    svc_ = New(db_, nullptr);
  }
  const std::vector<card::Entry> card = {{"DCIM/A (2).JPG", 1, 1}, {"DCIM/A.JPG", 1, 1}};
  ASSERT_EQ(queue(1, card, {{1, 1}}), 2);
  // The camera reformatted: another A.JPG; and names a drive may join.
  const std::vector<card::Entry> again = {{"DCIM/A (2).JPG", 1, 1},    {"DCIM/A.JPG", 1, 1},
                                          {"DCIM/A.JPG", 2, 2},        {"DCIM/B.JPG", 1, 1},
                                          {"DCIM/a.jpg", 1, 1},        {"DCIM/\xc3\xa9.JPG", 1, 1},
                                          {"DCIM/e\xcc\x81.JPG", 1, 1}};
  ASSERT_EQ(queue(1, again, {{1, 1}}), 7) << "reset: the two pending; new: five";
  std::vector<std::string> got;
  auto rows = db_->hold().query("SELECT dest_rel FROM files ORDER BY rel_path, size");
  while (rows.next())
    got.push_back(rows.text(0));
  if (realDrive) {
    EXPECT_THAT(got, ElementsAre("DCIM/A (2).JPG", "DCIM/A.JPG", "DCIM/A (3).JPG", "DCIM/B.JPG",
                                 "DCIM/a.jpg", "DCIM/e\xcc\x81.JPG", "DCIM/\xc3\xa9.JPG"));
  } else {
    EXPECT_THAT(got, ElementsAre("DCIM/A (2).JPG", "DCIM/A.JPG", "DCIM/A (3).JPG", "DCIM/B.JPG",
                                 "DCIM/a~2.jpg", "DCIM/e\xcc\x81~2.JPG", "DCIM/\xc3\xa9.JPG"));
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, RunNamesTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "RealFolder" : "Assumed"; });

TEST_F(RunDbTest, BatchFlushesAt64OrAfterOneSecondAndKeepsFirstHash) {
  std::vector<card::Entry> card;
  for (int i = 0; i < 70; ++i)
    card.push_back({"F" + std::to_string(100 + i), 1, 1});
  queue(1, card, {{1, 1}});
  db_->hold().exec("UPDATE copies SET verified_hash = 'old'");

  resultBatch batch(*db_, t0);
  for (int i = 1; i <= 63; ++i)
    batch.add({i, 1, "verified", "h" + std::to_string(i), ""});
  batch.addHash(1, "h1");
  batch.addHash(1, "second");
  batch.maybeFlush(t0 + 500ms);
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "0") << "63, within 1 s";
  batch.add({64, 1, "failed", "", "boom"});
  batch.maybeFlush(t0 + 600ms);
  EXPECT_EQ(batch.waiting(), 0u);
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "63");
  EXPECT_EQ(text("SELECT status || verified_hash || error FROM copies WHERE file_id = 64"),
            "failedoldboom")
      << "an empty hash keeps the earlier one";
  EXPECT_EQ(text("SELECT hash FROM files WHERE id = 1"), "h1");
  EXPECT_EQ(text("SELECT hash FROM files WHERE id = 2"), "h2")
      << "a verified copy of a file without a hash gives it its hash";
  batch.addHash(1, "later");
  batch.add({65, 1, "verified", "h65", ""});
  batch.maybeFlush(t0 + 1100ms);
  EXPECT_EQ(batch.waiting(), 1u) << "1 s counts from the last flush";
  batch.maybeFlush(t0 + 1600ms);
  EXPECT_EQ(batch.waiting(), 0u);
  EXPECT_EQ(text("SELECT hash FROM files WHERE id = 1"), "h1");

  // A copy that matched other bytes than the file's recorded hash is no
  // copy of it.
  db_->hold().exec("UPDATE files SET hash = 'fixed' WHERE id = 66");
  batch.add({66, 1, "verified", "h66", ""});
  batch.add({1, 1, "verified", "h1", ""});
  batch.flush(t0 + 1700ms);
  EXPECT_EQ(text("SELECT status || ',' || verified_hash || ',' || error FROM copies "
                 "WHERE file_id = 66"),
            std::string("failed,h66,") + kContentDiffers);
  EXPECT_EQ(text("SELECT status FROM copies WHERE file_id = 1"), "verified");
  EXPECT_EQ(batch.demoted(), 1);
}

// Each flush tells what it recorded, as committed: copies verified per
// Location and the files that reached the event's minimum with it, however a
// file's outcomes fall into flushes; a demoted copy counts for nothing.
TEST_F(RunDbTest, BatchTellsWhatEachFlushRecorded) {
  db_->hold().exec("UPDATE events SET min_copies = 2 WHERE id = 1");
  std::vector<card::Entry> card;
  for (int i = 1; i <= 4; ++i)
    card.push_back({"F" + std::to_string(i), 1, 1});
  queue(1, card, {{1, 1}, {2, 2}});
  // File 4 already has its copy on Green verified from an earlier backup.
  db_->hold().exec(
      "INSERT INTO copies (file_id, location_id, backup_id, dest_path, status, updated_at) "
      "SELECT 4, 3, 1, '/v/Green/F4', 'verified', 't'");
  db_->hold().exec("UPDATE files SET hash = 'fixed' WHERE id = 3");

  std::vector<recordedCounts> told;
  resultBatch batch(*db_, t0);
  batch.onRecorded = [&](const recordedCounts& c) { told.push_back(c); };
  batch.add({1, 1, "verified", "h1", ""});
  batch.add({1, 2, "verified", "h1", ""});  // file 1: both at once
  batch.add({2, 1, "verified", "h2", ""});  // file 2: Red now, Blue next time
  batch.add({3, 1, "verified", "other", ""});
  batch.add({3, 2, "verified", "other", ""});  // file 3: demoted twice
  batch.add({4, 1, "failed", "", "boom"});
  batch.flush(t0);
  batch.add({2, 2, "verified", "h2", ""});
  batch.add({4, 2, "verified", "h4", ""});  // file 4: Green and Blue
  batch.flush(t0 + 100ms);
  batch.flush(t0 + 200ms);  // nothing to record: nothing told

  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].filesAtMinimum, 1);
  EXPECT_THAT(told[0].verifiedAt, ElementsAre(Pair(1, 2), Pair(2, 1)));
  // Every outcome recorded leaves pending, the failed and demoted too.
  EXPECT_THAT(told[0].bytesAt, ElementsAre(Pair(1, 4), Pair(2, 2)));
  EXPECT_EQ(told[1].filesAtMinimum, 2);
  EXPECT_THAT(told[1].verifiedAt, ElementsAre(Pair(2, 2)));
  EXPECT_THAT(told[1].bytesAt, ElementsAre(Pair(2, 2)));
  EXPECT_EQ(batch.demoted(), 2);
}

TEST_F(RunDbTest, SaveRunStats) {
  RunStats s;
  s.Files = 3;
  s.SourceBytes = 300;
  s.SourceTime = 5ms;
  s.WaitTime = 1ms;
  s.Wall = 9ms;
  s.Locations[1] = LocationRunStats{3, 300, 4ms, 2ms, 300, 3ms};
  s.Locations[2] = LocationRunStats{};                        // only failures
  s.Locations[3] = LocationRunStats{1, 1, 1ms, 1ms, 1, 1ms};  // no backup of this ingest
  svc_->catalog().withTx(ctx_, [&](store::Tx& tx) { saveRunStats(tx, 1, s); });
  EXPECT_EQ(text("SELECT group_concat(files || ',' || source_bytes || ',' || source_ns || ',' || "
                 "wait_ns || ',' || wall_ns) FROM ingest_stats"),
            "3,300,5000000,1000000,9000000");
  EXPECT_EQ(text("SELECT group_concat(backup_id || ':' || files || ',' || bytes_written || ',' || "
                 "write_ns || ',' || sync_ns || ',' || verify_bytes || ',' || verify_ns, ' ') FROM "
                 "(SELECT * FROM backup_stats ORDER BY backup_id)"),
            "1:3,300,4000000,2000000,300,3000000 2:0,0,0,0,0,0");
}

TEST_F(RunDbTest, Control) {
  svc_->runs().CancelIngest(42);  // unknown: nothing happens
  svc_->runs().StopVolume(ctx_, "/v/EOS");
  EXPECT_EQ(svc_->runs().RunningCount(), 0);

  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto ri = addRunning(*svc_, 7, 1, 1, "/v/EOS");
  ri->cancel = [cancelled] { ++*cancelled; };
  addRunning(*svc_, 8, 1, 2, "/v/EOS 1");
  EXPECT_EQ(svc_->runs().RunningOnVolume("/v/EOS"),
            (std::map<int64_t, std::string>{{7, "card-7"}}));
  EXPECT_EQ(svc_->runs().RunningCount(), 2);

  // The run ends on its own a little later; StopVolume waits for it.
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    while (cancelled->load() == 0)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    ended = true;
    svc_->runs().remove(7);
  });
  svc_->runs().StopVolume(core::Context::withTimeout(ctx_, 60s), "/v/EOS");
  EXPECT_TRUE(ended) << "StopVolume returned before the run ended";
  ender.join();
  EXPECT_EQ(cancelled->load(), 1);
  EXPECT_EQ(svc_->runs().RunningCount(), 1);

  auto shortCtx = core::Context::withTimeout(ctx_, 30ms);
  EXPECT_THROW(svc_->runs().WaitIdle(shortCtx), core::Error);
  svc_->runs().remove(8);
  svc_->runs().WaitIdle(ctx_);
}

}  // namespace
}  // namespace quillstow::backup
