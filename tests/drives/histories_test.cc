// The ASC MHL history in each card folder on the drives, through everything
// that changes copies: backups, the final check, owner changes, removal,
// the quick check, damaged histories and cards that carry their own.
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "copier/copier.h"
#include "core/helpers.h"
#include "drive_fixture.h"
#include "mhl/mhl.h"
#include "mhl/mhl_tools.h"
#include "service/service.h"
#include "testutil.h"
#include "upkeep/upkeep.h"

namespace quillstow::backup {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testutil::readFile;
using testutil::writeFile;

const DriveFixture::Files kPhotos = {{"DCIM/100CANON/IMG_0001.CR3", "first photo"},
                                     {"DCIM/100CANON/IMG_0002.CR3", "second photo, longer"},
                                     {"DCIM/101CANON/IMG_0003.JPG", "third"}};

std::string xxh(const std::string& bytes) {
  return copier::hashText(bytes.data(), bytes.size());
}

class HistoriesTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    event_ = newEvent("Gala", "2026-05-01");
  }
  fs::path cardDir(const std::string& loc, const std::string& owner = "Anna-K") const {
    return root(loc) / "2026-05-01_Gala_e1/raw" / owner / "EOS-c1";
  }
  std::vector<mhl::Generation> history(const std::string& loc,
                                       const std::string& owner = "Anna-K") {
    return mhl::ReadHistory(cardDir(loc, owner).string());
  }
  // "path=action" of each record of a generation.
  static std::vector<std::string> actions(const mhl::Generation& g) {
    std::vector<std::string> out;
    for (const mhl::Record& r : g.Content.Records)
      out.push_back(r.Path + "=" + r.Hashes.at(0).Action);
    return out;
  }

  int64_t event_ = 0;
};

// After a backup to two drives each card folder carries a history that the
// schemas and the reference tool accept, and that catches a changed copy.
TEST_F(HistoriesTest, BackupWritesAHistoryTheReferenceToolAccepts) {
  QS_NEED_MHL_TOOLS();
  backUp(event_, card("EOS", kPhotos), "Anna K.");
  for (const char* loc : {"Red", "Blue"}) {
    SCOPED_TRACE(loc);
    fs::path dir = cardDir(loc);
    mhltest::expectValidHistory(dir);
    auto h = history(loc);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_THAT(fs::path(h[0].Entry.Path).filename().string(),
                testing::MatchesRegex("0001_EOS-c1_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}Z\\.mhl"));
    const mhl::Manifest& m = h[0].Content;
    EXPECT_EQ(m.Tool, "Quillstow");
    EXPECT_EQ(m.Author, "ann");
    EXPECT_EQ(m.Process, "transfer");
    EXPECT_THAT(m.Comment, HasSubstr("Gala"));
    EXPECT_THAT(m.Ignore, testing::IsSupersetOf({"*.part", ".quillstow/", "ascmhl/"}));
    EXPECT_THAT(actions(h[0]), ElementsAre("DCIM/100CANON/IMG_0001.CR3=original",
                                           "DCIM/100CANON/IMG_0002.CR3=original",
                                           "DCIM/101CANON/IMG_0003.JPG=original"));
    for (const mhl::Record& r : m.Records) {
      EXPECT_EQ(r.Hashes[0].Value, xxh(kPhotos.at(r.Path))) << r.Path;
      EXPECT_EQ(r.Size, static_cast<int64_t>(kPhotos.at(r.Path).size()));
    }

    auto info = mhltest::ascmhl({"info", dir.string()});
    EXPECT_EQ(info.exitStatus, 0) << info.output;
    EXPECT_THAT(info.output, HasSubstr("Generation 1"));
    auto diff = mhltest::ascmhl({"diff", dir.string()});
    EXPECT_EQ(diff.exitStatus, 0) << diff.output;
    auto created = mhltest::createOnCopy(dir, dir_.path() / "check" / loc);
    EXPECT_EQ(created.exitStatus, 0) << created.output;
  }

  // The quick check does not take the history for unknown files.
  EXPECT_THAT(svc_->upkeep().CheckLocation(ctx_, "ann", locs_[0]), testing::IsEmpty());

  writeFile(cardDir("Red") / "DCIM/100CANON/IMG_0002.CR3", "second photo, LONGER");
  auto changed = mhltest::createOnCopy(cardDir("Red"), dir_.path() / "check2");
  EXPECT_NE(changed.exitStatus, 0) << changed.output;
  EXPECT_THAT(changed.output, HasSubstr("IMG_0002.CR3"));
}

// A second backup of the card adds a generation with only its new files; the
// final check adds one with every copy it read, a bad copy as failed.
TEST_F(HistoriesTest, LaterBackupsAndTheFinalCheckAppend) {
  card::Volume v = card("EOS", kPhotos);
  backUp(event_, v, "Anna K.");
  writeFile(fs::path(v.Path) / "DCIM/101CANON/IMG_0004.JPG", "fourth");
  backUp(event_, v, "Anna K.");
  for (const char* loc : {"Red", "Blue"}) {
    auto h = history(loc);
    ASSERT_EQ(h.size(), 2u) << loc;
    EXPECT_THAT(actions(h[1]), ElementsAre("DCIM/101CANON/IMG_0004.JPG=original"));
  }

  writeFile(cardDir("Blue") / "DCIM/101CANON/IMG_0003.JPG", "thirD");  // same size
  svc_->events().RequestClose(ctx_, "ann", event_);
  CloseSummary s = svc_->events().FinalCheck(ctx_, "bob", event_);
  EXPECT_EQ(s.Reverified, 8);
  auto red = history("Red");
  ASSERT_EQ(red.size(), 3u);
  EXPECT_EQ(red[2].Content.Author, "bob");
  EXPECT_THAT(red[2].Content.Comment, HasSubstr("final check"));
  EXPECT_THAT(
      actions(red[2]),
      ElementsAre("DCIM/100CANON/IMG_0001.CR3=verified", "DCIM/100CANON/IMG_0002.CR3=verified",
                  "DCIM/101CANON/IMG_0003.JPG=verified", "DCIM/101CANON/IMG_0004.JPG=verified"));
  auto blue = history("Blue");
  ASSERT_EQ(blue.size(), 3u);
  EXPECT_THAT(
      actions(blue[2]),
      ElementsAre("DCIM/100CANON/IMG_0001.CR3=verified", "DCIM/100CANON/IMG_0002.CR3=verified",
                  "DCIM/101CANON/IMG_0003.JPG=failed", "DCIM/101CANON/IMG_0004.JPG=verified"));
  EXPECT_EQ(blue[2].Content.Records[2].Hashes[0].Value, xxh("thirD"));
}

// A backup's generation is written from what the catalogue recorded, over
// many batches of outcomes: every copy it holds as verified for this
// backup, with the hash recorded, and not a copy that failed its read (here
// one changed on the drive as it is read back), which the other drive has.
// Copies of an earlier backup in the folder get no record again.
TEST_F(HistoriesTest, BackupGenerationHoldsWhatTheCatalogueRecorded) {
  card::Volume v = card("EOS", kPhotos);
  backUp(event_, v, "Anna K.");
  DriveFixture::Files more;
  for (int i = 0; i < 150; ++i) {
    more[fmt::format("DCIM/{}CANON/IMG_{:04d}.JPG", 102 + i % 3, i)] =
        testutil::randomBytes(300 + i, i);
  }
  for (const auto& [rel, bytes] : more)
    writeFile(fs::path(v.Path) / rel, bytes);
  const std::string spoiled = "DCIM/103CANON/IMG_0001.JPG";
  ServiceOptions opts;
  opts.verifyHook = [&](const std::string& path) {
    if (path.ends_with("Red/Photos/2026-05-01_Gala_e1/raw/Anna-K/EOS-c1/" + spoiled)) {
      writeFile(path, std::string(more.at(spoiled).size(), 'x'));
    }
  };
  restart(std::move(opts));
  IngestRequest r;
  r.EventID = event_;
  r.Volume = v;
  r.LocationIDs = locs_;
  r.AcceptFewerCopies = true;
  r.Owner = "Anna K.";
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", r);
  svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, std::chrono::seconds(60)));
  ASSERT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(ingest)), "failed");

  for (size_t i = 0; i < locs_.size(); ++i) {
    const char* loc = i == 0 ? "Red" : "Blue";
    SCOPED_TRACE(loc);
    auto h = history(loc);
    ASSERT_EQ(h.size(), 2u);
    std::map<std::string, std::string> recorded;  // dest_rel -> hash, of this backup
    const int64_t backup = backupOf(ingest, locs_[i]);
    auto rows = db_->hold().query(
        "SELECT f.dest_rel, c.verified_hash FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE c.backup_id = ? AND c.status = 'verified'",
        backup);
    while (rows.next())
      recorded[rows.text(0)] = rows.text(1);
    EXPECT_EQ(recorded.size(), i == 0 ? 149u : 150u);
    std::map<std::string, std::string> written;
    for (const mhl::Record& rec : h[1].Content.Records) {
      ASSERT_EQ(rec.Hashes.size(), 1u) << rec.Path;
      EXPECT_EQ(rec.Hashes[0].Action, "original") << rec.Path;
      EXPECT_EQ(rec.Size, static_cast<int64_t>(more.at(rec.Path).size())) << rec.Path;
      written[rec.Path] = rec.Hashes[0].Value;
    }
    EXPECT_EQ(written, recorded);
    for (const auto& [rel, hash] : written)
      EXPECT_EQ(hash, xxh(more.at(rel))) << rel;
    EXPECT_EQ(written.contains(spoiled), i != 0);
    if (mhltest::missingTools().empty()) {
      mhltest::expectValidHistory(cardDir(loc));
      if (i == 1) {
        auto diff = mhltest::ascmhl({"diff", cardDir(loc).string()});
        EXPECT_EQ(diff.exitStatus, 0) << diff.output;
      }
    }
  }
}

// Two appends to one card folder at once (a backup ending while the drive
// is verified, say) both stay in its history: the second waits until the
// first has written its generation.
TEST_F(HistoriesTest, TwoAppendsToOneFolderAtOnceKeepBoth) {
  backUp(event_, card("EOS", kPhotos), "Anna K.");
  std::mutex mu;
  std::condition_variable cv;
  bool secondWaits = false;
  int held = 0;
  ServiceOptions opts;
  opts.historyWaiting = [&](const std::string&) {
    std::lock_guard l(mu);
    secondWaits = true;
    cv.notify_all();
  };
  // The first append to hold the folder keeps it until the second waits
  // for it (long enough for any machine: a missing lock never gets there).
  opts.historyHeld = [&](const std::string&) {
    std::unique_lock l(mu);
    cv.notify_all();
    if (++held == 1) cv.wait_for(l, std::chrono::seconds(30), [&] { return secondWaits; });
  };
  restart(std::move(opts));

  std::vector<CopyCheck> copies;
  {
    store::Conn c = db_->hold(ctx_);
    auto r = c.query(
        "SELECT c.location_id, c.dest_path, f.dest_rel, f.size, f.mtime, f.hash FROM copies c "
        "JOIN files f ON f.id = c.file_id WHERE c.location_id = ? ORDER BY f.id",
        locs_[0]);
    while (r.next()) {
      copies.push_back({r.i64(0), r.text(1), r.text(2), r.i64(3), r.i64(4), r.text(5),
                        "2026-05-02T10:00:00Z", true});
    }
  }
  ASSERT_EQ(copies.size(), 3u);
  auto append = [&](const std::string& actor) {
    svc_->histories().AppendHistories(actor, "2026-05-02T10:00:00Z", "read again by " + actor,
                                      copies);
  };
  std::thread first(append, "ann");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return held == 1; }));
  }
  std::thread second(append, "bob");
  first.join();
  second.join();

  EXPECT_TRUE(secondWaits);
  auto red = history("Red");
  ASSERT_EQ(red.size(), 3u);
  std::set<std::string> authors{red[1].Content.Author, red[2].Content.Author};
  EXPECT_EQ(authors, (std::set<std::string>{"ann", "bob"}));
  for (size_t i = 1; i < 3; ++i)
    EXPECT_EQ(actions(red[i]).size(), 3u) << "generation " << i + 1;
  if (mhltest::missingTools().empty()) mhltest::expectValidHistory(cardDir("Red"));
}

// A drive verified on demand adds a generation to each card folder it read,
// a changed copy as failed; the other drive's history is left alone.
TEST_F(HistoriesTest, VerifyingADriveAppendsWhatItRead) {
  backUp(event_, card("EOS", kPhotos), "Anna K.");
  writeFile(cardDir("Red") / "DCIM/100CANON/IMG_0001.CR3", "first phoTo");  // same size
  VerifyResult r = svc_->upkeep().VerifyLocation(ctx_, "bob", locs_[0]);
  EXPECT_EQ(r.Changed, 1);
  auto red = history("Red");
  ASSERT_EQ(red.size(), 2u);
  EXPECT_EQ(red[1].Content.Author, "bob");
  EXPECT_THAT(red[1].Content.Comment, HasSubstr("verification of drive Red"));
  EXPECT_THAT(actions(red[1]), ElementsAre("DCIM/100CANON/IMG_0001.CR3=failed",
                                           "DCIM/100CANON/IMG_0002.CR3=verified",
                                           "DCIM/101CANON/IMG_0003.JPG=verified"));
  EXPECT_EQ(red[1].Content.Records[0].Hashes[0].Value, xxh("first phoTo"));
  EXPECT_EQ(history("Blue").size(), 1u);

  // Mended from the other drive: the history ends with it verified again.
  RepairResult fixed = svc_->upkeep().RepairCopies(ctx_, "bob", locs_[0], {}, {});
  ASSERT_EQ(fixed.Repaired, 1);
  red = history("Red");
  ASSERT_EQ(red.size(), 3u);
  EXPECT_THAT(actions(red[2]), ElementsAre("DCIM/100CANON/IMG_0001.CR3=verified"));
  EXPECT_EQ(red[2].Content.Records[0].Hashes[0].Value, xxh("first photo"));
  if (mhltest::missingTools().empty()) {
    mhltest::expectValidHistory(cardDir("Red"));
    auto created = mhltest::createOnCopy(cardDir("Red"), dir_.path() / "check");
    EXPECT_EQ(created.exitStatus, 0) << created.output;
  }
}

// Read in pages smaller than a card folder and across two card folders,
// each folder still gets one generation holding every copy it has.
TEST_F(HistoriesTest, VerifyingInPagesWritesOneGenerationPerFolder) {
  ServiceOptions opts;
  opts.filePage = 2;
  restart(opts);
  Files more = kPhotos;
  more["DCIM/101CANON/IMG_0005.JPG"] = "fifth";
  more["DCIM/102CANON/IMG_0006.JPG"] = "sixth";
  backUp(event_, card("EOS", more), "Anna K.");
  backUp(event_, card("R5", kPhotos), "Ben L.");
  VerifyResult r = svc_->upkeep().VerifyLocation(ctx_, "bob", locs_[0]);
  EXPECT_EQ(r.Copies, 8);
  EXPECT_EQ(r.Read, 8);
  EXPECT_EQ(r.Matched, 8);
  EXPECT_TRUE(r.Folders.empty()) << "nothing at fault";
  std::map<std::string, std::vector<std::string>> byFolder;
  for (const auto& e : fs::recursive_directory_iterator(root("Red"))) {
    if (e.path().filename() != mhl::kFolder) continue;
    auto h = mhl::ReadHistory(e.path().parent_path().string());
    ASSERT_EQ(h.size(), 2u) << e.path();
    byFolder[e.path().parent_path().filename().string()] = actions(h[1]);
  }
  ASSERT_EQ(byFolder.size(), 2u);
  std::vector<std::vector<std::string>> got;
  for (auto& [folder, a] : byFolder)
    got.push_back(a);
  EXPECT_THAT(
      got,
      testing::UnorderedElementsAre(
          ElementsAre("DCIM/100CANON/IMG_0001.CR3=verified", "DCIM/100CANON/IMG_0002.CR3=verified",
                      "DCIM/101CANON/IMG_0003.JPG=verified", "DCIM/101CANON/IMG_0005.JPG=verified",
                      "DCIM/102CANON/IMG_0006.JPG=verified"),
          ElementsAre("DCIM/100CANON/IMG_0001.CR3=verified", "DCIM/100CANON/IMG_0002.CR3=verified",
                      "DCIM/101CANON/IMG_0003.JPG=verified")));
}

// A card folder of thousands of files, its copies read from the catalogue
// in pages far smaller than the folder and the manifest written as it is
// made: one generation holding every file once, in path order, with the
// hash the catalogue verified, that the schemas and the reference tool
// accept.
TEST_F(HistoriesTest, FolderOfThousandsIsWrittenInPages) {
  ServiceOptions opts;
  opts.filePage = 97;
  restart(opts);
  Files files;
  for (int i = 0; i < 3000; ++i)
    files[fmt::format("DCIM/{}CANON/IMG_{:04d}.JPG", 100 + i % 3, i)] = fmt::format("photo {}", i);
  backUp(event_, card("EOS", files), "Anna K.");
  for (const char* loc : {"Red", "Blue"}) {
    SCOPED_TRACE(loc);
    auto h = history(loc);
    ASSERT_EQ(h.size(), 1u);
    const auto& records = h[0].Content.Records;
    ASSERT_EQ(records.size(), files.size());
    auto want = files.begin();
    for (const mhl::Record& r : records) {
      ASSERT_EQ(r.Path, want->first);
      EXPECT_EQ(r.Hashes.at(0).Value, xxh(want->second)) << r.Path;
      EXPECT_EQ(r.Hashes.at(0).Action, "original") << r.Path;
      ++want;
    }
    if (mhltest::missingTools().empty()) {
      mhltest::expectValidHistory(cardDir(loc));
      auto diff = mhltest::ascmhl({"diff", cardDir(loc).string()});
      EXPECT_EQ(diff.exitStatus, 0) << diff.output;
    }
  }
}

// A copy that failed in the backup gets no record: a history never holds an
// original for a copy nobody verified.
TEST_F(HistoriesTest, FailedCopyGetsNoOriginal) {
  // Blue's card folder path is taken by a file: every copy there fails.
  fs::create_directories(root("Blue") / "2026-05-01_Gala_e1/raw");
  writeFile(root("Blue") / "2026-05-01_Gala_e1/raw/Anna-K", "in the way");
  IngestRequest r;
  r.EventID = event_;
  r.Volume = card("EOS", kPhotos);
  r.LocationIDs = locs_;
  r.AcceptFewerCopies = true;
  r.Owner = "Anna K.";
  svc_->ingest().StartIngest(ctx_, "ann", r);
  svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, std::chrono::seconds(60)));
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE status = 'failed'"), 3);
  EXPECT_EQ(history("Red").size(), 1u);
  EXPECT_FALSE(fs::exists(root("Blue") / "2026-05-01_Gala_e1/raw/Anna-K/EOS-c1/ascmhl"));
}

// A card with a history of its own (made in place by a camera assistant's
// tool): a file changed since is reported, and the drives' histories keep
// the card's generations and end with ours.
TEST_F(HistoriesTest, CardsOwnHistoryIsHonoured) {
  QS_NEED_MHL_TOOLS();
  card::Volume v = card("EOS", kPhotos);
  auto made = mhltest::ascmhl({"create", "-h", "xxh128", v.Path});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  writeFile(fs::path(v.Path) / "DCIM/100CANON/IMG_0002.CR3", "second photo, LONGER");
  int64_t ingest = backUp(event_, v, "Anna K.");

  // The history is not taken for the card's files.
  EXPECT_EQ(num("SELECT count(*) FROM files"), 3);
  auto finished = audit::List(ctx_, *db_, "ingest:", 10);
  std::string payload;
  for (const audit::Entry& e : finished)
    if (e.Action == "ingest.finish" && e.Entity == core::entity("ingest", ingest))
      payload = e.Payload;
  EXPECT_THAT(payload, HasSubstr(R"("changedOnCard":["DCIM/100CANON/IMG_0002.CR3"])"));

  auto onCard = mhl::ReadHistory(v.Path);
  ASSERT_EQ(onCard.size(), 1u);  // the card itself is never written to
  for (const char* loc : {"Red", "Blue"}) {
    SCOPED_TRACE(loc);
    auto h = history(loc);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].Entry.C4, onCard[0].Entry.C4);
    EXPECT_EQ(h[0].Content.Tool, "ascmhl");
    EXPECT_EQ(h[1].Content.Tool, "Quillstow");
    EXPECT_THAT(actions(h[1]), ElementsAre("DCIM/100CANON/IMG_0001.CR3=verified",
                                           "DCIM/100CANON/IMG_0002.CR3=failed",
                                           "DCIM/101CANON/IMG_0003.JPG=verified"));
    mhltest::expectValidHistory(cardDir(loc));
    auto diff = mhltest::ascmhl({"diff", cardDir(loc).string()});
    EXPECT_EQ(diff.exitStatus, 0) << diff.output;
  }
}

TEST_F(HistoriesTest, OwnerChangeMovesTheHistoryWithItsFolder) {
  backUp(event_, card("EOS", kPhotos), "Anna K.");
  int64_t cardID = num("SELECT id FROM cards");
  svc_->drives().SetCardOwner(ctx_, "ann", event_, cardID, "Bob");
  for (const char* loc : {"Red", "Blue"}) {
    EXPECT_FALSE(fs::exists(cardDir(loc))) << loc;
    ASSERT_EQ(history(loc, "Bob").size(), 1u) << loc;
  }
  // Its paths stay true: they are relative to the card folder.
  card::Volume v = card("EOS", {{"DCIM/101CANON/IMG_0004.JPG", "fourth"}});
  backUp(event_, v, "Bob");
  auto h = history("Red", "Bob");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_THAT(actions(h[1]), ElementsAre("DCIM/101CANON/IMG_0004.JPG=original"));
}

TEST_F(HistoriesTest, RemovingTheLastCopiesRemovesTheHistory) {
  int64_t ingest = backUp(event_, card("EOS", kPhotos), "Anna K.");
  setStatus(event_, "closed");
  RemoveResult r = svc_->upkeep().RemoveBackups(ctx_, "ann", locs_[0], {backupOf(ingest, locs_[0])},
                                                "space", false, true);
  EXPECT_THAT(r.Errors, testing::IsEmpty());
  EXPECT_EQ(r.Files, 3);
  EXPECT_FALSE(fs::exists(root("Red") / "2026-05-01_Gala_e1"));
  EXPECT_TRUE(fs::exists(root("Red")));
  EXPECT_EQ(history("Blue").size(), 1u);
}

TEST_F(HistoriesTest, HistoryStaysWhileOtherFilesRemain) {
  int64_t ingest = backUp(event_, card("EOS", kPhotos), "Anna K.");
  writeFile(cardDir("Red") / "notes.txt", "the user's own");
  setStatus(event_, "closed");
  RemoveResult r = svc_->upkeep().RemoveBackups(ctx_, "ann", locs_[0], {backupOf(ingest, locs_[0])},
                                                "space", false, true);
  EXPECT_EQ(r.Files, 3);
  EXPECT_EQ(history("Red").size(), 1u);
  EXPECT_TRUE(fs::exists(cardDir("Red") / "notes.txt"));
}

// A history we cannot read is moved aside whole and a new one begun, with
// every verified copy of the folder in it; so is one for a folder whose
// copies were made before histories were.
TEST_F(HistoriesTest, DamagedHistoryIsKeptAsideAndANewOneBegins) {
  card::Volume v = card("EOS", kPhotos);
  backUp(event_, v, "Anna K.");
  writeFile(cardDir("Red") / "ascmhl/ascmhl_chain.xml", "not a chain");
  fs::remove_all(cardDir("Blue") / "ascmhl");
  writeFile(fs::path(v.Path) / "DCIM/101CANON/IMG_0004.JPG", "fourth");
  backUp(event_, v, "Anna K.");

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(cardDir("Red")))
    if (e.path().filename().string().starts_with("ascmhl.damaged-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0] / "ascmhl_chain.xml"), "not a chain");
  for (const char* loc : {"Red", "Blue"}) {
    auto h = history(loc);
    ASSERT_EQ(h.size(), 1u) << loc;
    EXPECT_THAT(
        actions(h[0]),
        ElementsAre("DCIM/100CANON/IMG_0001.CR3=original", "DCIM/100CANON/IMG_0002.CR3=original",
                    "DCIM/101CANON/IMG_0003.JPG=original", "DCIM/101CANON/IMG_0004.JPG=original"))
        << loc;
    EXPECT_EQ(h[0].Content.Records[1].Hashes[0].Value, xxh("second photo, longer"));
  }
  if (mhltest::missingTools().empty()) {
    // The history set aside is ignored by the list's own patterns.
    for (const char* loc : {"Red", "Blue"}) {
      auto created = mhltest::createOnCopy(cardDir(loc), dir_.path() / "check" / loc);
      EXPECT_EQ(created.exitStatus, 0) << loc << created.output;
    }
  }
}

// The card folder of a card on a drive, whatever id the card was given.
fs::path folderOf(const fs::path& ownerDir, const std::string& cardName) {
  for (const auto& e : fs::directory_iterator(ownerDir))
    if (e.path().filename().string().starts_with(cardName + "-c")) return e.path();
  return ownerDir / (cardName + "-c?");
}

// The audit entry of an ingest's end.
std::string finishPayload(const core::Ctx& ctx, store::DB& db, int64_t ingest) {
  for (const audit::Entry& e : audit::List(ctx, db, "ingest:", 100))
    if (e.Action == "ingest.finish" && e.Entity == core::entity("ingest", ingest)) return e.Payload;
  return "";
}

// A card's own history is untrusted: one that declares entities (to read a
// file, or to expand without end) or names files outside its folder is not
// copied, and the backup says so; the drives' histories stay readable.
TEST_F(HistoriesTest, HostileCardHistoryIsNotCopied) {
  QS_NEED_MHL_TOOLS();
  writeFile(dir_.path() / "secret.txt", "not for the drives");
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct {
    const char* name;
    std::string from, to;
  } cases[] = {
      {"external entity", "<hostname>",
       "<!DOCTYPE hashlist [<!ENTITY xxe SYSTEM \"file://" + (dir_.path() / "secret.txt").string() +
           "\">]>\n<hostname>&xxe;"},
      {"nested entity expansion", "<hostname>",
       "<!DOCTYPE hashlist [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n"
       "<hostname>&d;"},
      {"parent folder", ">DCIM/100CANON/IMG_0001.CR3<", ">../../../../../secret.txt<"},
      {"absolute path", ">DCIM/100CANON/IMG_0001.CR3<",
       ">" + (dir_.path() / "secret.txt").string() + "<"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "EOS" + std::to_string(++n);
    card::Volume v = card(name, kPhotos);
    auto made = mhltest::ascmhl({"create", "-h", "xxh128", v.Path});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    // Edited as a hostile card would, its chain kept true to the edit.
    fs::path manifest;
    for (const auto& e : fs::directory_iterator(fs::path(v.Path) / "ascmhl"))
      if (e.path().extension() == ".mhl") manifest = e.path();
    std::string bytes = readFile(manifest);
    size_t at = bytes.find(c.from);
    ASSERT_NE(at, std::string::npos);
    if (c.from == "<hostname>") {
      // The document type goes before the root element.
      bytes.replace(at, c.from.size(), "<hostname>" + c.to.substr(c.to.rfind('\n') + 11));
      bytes.insert(decl.size(), c.to.substr(0, c.to.rfind('\n') + 1));
    } else {
      bytes.replace(at, c.from.size(), c.to);
    }
    writeFile(manifest, bytes);
    writeFile(fs::path(v.Path) / "ascmhl/ascmhl_chain.xml",
              mhl::WriteChain({{1, manifest.filename().string(), mhl::C4(bytes)}}));

    int64_t ingest = backUp(event_, v, "Anna K.");
    EXPECT_THAT(
        finishPayload(ctx_, *db_, ingest),
        HasSubstr(
            R"("historyNotes":["the card's ASC MHL history is damaged: not copied to the drives"])"));
    for (const char* loc : {"Red", "Blue"}) {
      SCOPED_TRACE(loc);
      fs::path dir = folderOf(root(loc) / "2026-05-01_Gala_e1/raw/Anna-K", name);
      auto h = mhl::ReadHistory(dir.string());
      ASSERT_EQ(h.size(), 1u) << "only our own generation";
      EXPECT_EQ(h[0].Content.Tool, "Quillstow");
      EXPECT_EQ(h[0].Content.Records.size(), 3u);
      mhltest::expectValidHistory(dir);
      auto info = mhltest::ascmhl({"info", dir.string()});
      EXPECT_EQ(info.exitStatus, 0) << info.output;
      auto diff = mhltest::ascmhl({"diff", dir.string()});
      EXPECT_EQ(diff.exitStatus, 0) << diff.output;
      EXPECT_EQ(readFile(dir / "ascmhl" / h[0].Entry.Path).find("not for the drives"),
                std::string::npos);
    }
  }
  // A card's valid history is still copied, with no word about it.
  card::Volume v = card("R5", kPhotos);
  ASSERT_EQ(mhltest::ascmhl({"create", "-h", "xxh128", v.Path}).exitStatus, 0);
  int64_t ingest = backUp(event_, v, "Anna K.");
  EXPECT_THAT(finishPayload(ctx_, *db_, ingest), testing::Not(HasSubstr("historyNotes")));
  EXPECT_EQ(mhl::ReadHistory(folderOf(root("Red") / "2026-05-01_Gala_e1/raw/Anna-K", "R5").string())
                .size(),
            2u);
}

// A file whose name XML cannot hold is left out of the history, and the
// backup says which and why; the rest of the folder's history stays valid.
TEST_F(HistoriesTest, NameXmlCannotHoldIsLeftOut) {
  DriveFixture::Files files = kPhotos;
  files
      ["DCIM/100CANON/IMG\x01"
       "X.JPG"] = "a name with a control character";
  int64_t ingest = backUp(event_, card("EOS", files), "Anna K.");
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE status = 'verified'"), 8);
  EXPECT_EQ(
      core::Json::parse(finishPayload(ctx_, *db_, ingest)).value("historyNotes", core::Json()),
      core::Json::array({"DCIM/100CANON/IMG<U+0001>X.JPG is left out of the ASC MHL history: "
                         "its name holds U+0001, which an ASC MHL history (XML 1.0) cannot "
                         "hold"}));
  for (const char* loc : {"Red", "Blue"}) {
    SCOPED_TRACE(loc);
    auto h = history(loc);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_THAT(actions(h[0]), ElementsAre("DCIM/100CANON/IMG_0001.CR3=original",
                                           "DCIM/100CANON/IMG_0002.CR3=original",
                                           "DCIM/101CANON/IMG_0003.JPG=original"));
    if (mhltest::missingTools().empty()) {
      mhltest::expectValidHistory(cardDir(loc));
      auto info = mhltest::ascmhl({"info", cardDir(loc).string()});
      EXPECT_EQ(info.exitStatus, 0) << info.output;
      EXPECT_THAT(info.output, HasSubstr("Generation 1"));
    }
  }
}

// Backups of a card killed with their process, round after round, each
// after some of its copies were recorded verified and before its end; each
// round followed by the next start's repair of the catalogue.
class CrashedBackupsTest : public HistoriesTest {
 protected:
  card::Volume crashLoop(int rounds) {
    card::Volume v = card("EOS", kPhotos);
    backUp(event_, v, "Anna K.");  // the folders have histories before the crashes
    for (int i = 0; i < 200; ++i) {
      writeFile(fs::path(v.Path) / fmt::format("DCIM/102CANON/IMG_{:04d}.JPG", i),
                testutil::randomBytes(2000, i));
    }
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      int64_t verified = num("SELECT count(*) FROM copies WHERE status = 'verified'");
      std::vector<std::string> args = {
          INGEST_CHILD, "--slow-verify", dir_.file("quillstow.db"), std::to_string(event_),
          v.Path,       "Anna K.",       std::to_string(locs_[0]),  std::to_string(locs_[1])};
      pid_t child = testutil::spawnProcess(args);
      EXPECT_NE(child, 0);
      // Killed once this round's first outcomes are recorded.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (num("SELECT count(*) FROM copies WHERE status = 'verified'") == verified &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(text("SELECT status FROM ingests ORDER BY id DESC LIMIT 1"), "copying")
          << "the round ended before it was killed";
      EXPECT_GT(num("SELECT count(*) FROM copies WHERE status = 'verified'"), verified);
      svc_->Recover(ctx_);
    }
    return v;
  }
  // Every copy the catalogue holds as verified has its hash in its card
  // folder's history.
  void expectHistoriesHoldEveryVerifiedCopy() {
    for (size_t i = 0; i < locs_.size(); ++i) {
      const char* loc = i == 0 ? "Red" : "Blue";
      std::map<std::string, std::string> known = mhl::LatestHashes(history(loc));
      auto rows = db_->hold().query(
          "SELECT f.dest_rel, c.verified_hash FROM copies c JOIN files f ON f.id = c.file_id "
          "WHERE c.location_id = ? AND c.status = 'verified'",
          locs_[i]);
      int n = 0;
      while (rows.next()) {
        ++n;
        EXPECT_EQ(known[rows.text(0)], rows.text(1)) << loc << " " << rows.text(0);
      }
      EXPECT_GT(n, 3) << loc;
    }
  }
};

// A crash loop, then one clean backup: every drive's history is complete,
// by the backup's own end.
TEST_F(CrashedBackupsTest, OneCleanBackupCompletesTheHistories) {
  card::Volume v = crashLoop(3);
  backUp(event_, v, "Anna K.");
  EXPECT_EQ(num("SELECT count(*) FROM copies WHERE status = 'verified'"), 2 * 203);
  expectHistoriesHoldEveryVerifiedCopy();
  if (mhltest::missingTools().empty()) {
    for (const char* loc : {"Red", "Blue"}) {
      auto diff = mhltest::ascmhl({"diff", cardDir(loc).string()});
      EXPECT_EQ(diff.exitStatus, 0) << loc << "\n" << diff.output;
      mhltest::expectValidHistory(cardDir(loc));
    }
  }
}

// The start after a crash completes the histories by itself, in one
// generation per folder written in place; the next backup adds only its own.
TEST_F(CrashedBackupsTest, StartUpCompletesTheHistories) {
  card::Volume v = crashLoop(2);
  size_t before = history("Red").size();
  svc_->histories().CompleteHistories(ctx_);
  expectHistoriesHoldEveryVerifiedCopy();
  for (const char* loc : {"Red", "Blue"}) {
    auto h = history(loc);
    ASSERT_EQ(h.size(), before + 1) << loc;
    EXPECT_EQ(h.back().Content.Process, "in-place");
    EXPECT_EQ(h.back().Content.Author, "system");
    for (const mhl::Record& r : h.back().Content.Records)
      EXPECT_EQ(r.Hashes.at(0).Action, "original") << r.Path;
  }
  // Done once: a second start writes nothing.
  svc_->histories().CompleteHistories(ctx_);
  EXPECT_EQ(history("Red").size(), before + 1);
  EXPECT_EQ(num("SELECT count(*) FROM meta WHERE key LIKE 'mhl_pending:%'"), 0);

  backUp(event_, v, "Anna K.");
  expectHistoriesHoldEveryVerifiedCopy();
  if (mhltest::missingTools().empty()) {
    for (const char* loc : {"Red", "Blue"}) {
      auto diff = mhltest::ascmhl({"diff", cardDir(loc).string()});
      EXPECT_EQ(diff.exitStatus, 0) << loc << "\n" << diff.output;
    }
  }
}

// A backup of a folder of thousands of files killed with its process in
// the middle of writing its histories (a manifest written but not yet in
// place, and one in place before the chain names it): the next start's
// repair completes each history, which holds every verified copy once,
// keeps no temporary file and is accepted by the reference tool.
TEST_F(CrashedBackupsTest, CutWhileWritingTheHistoriesIsRepaired) {
  Files files;
  for (int i = 0; i < 2500; ++i)
    files[fmt::format("DCIM/100CANON/IMG_{:04d}.JPG", i)] = fmt::format("photo {}", i);
  card::Volume v = card("EOS", files);
  for (const char* at : {"manifest", "chain"}) {
    SCOPED_TRACE(at);
    for (const char* loc : {"Red", "Blue"})
      fs::remove_all(cardDir(loc));
    db_->hold().exec("DELETE FROM copies");
    std::vector<std::string> args = {INGEST_CHILD,
                                     "--die-in-history",
                                     at,
                                     dir_.file("quillstow.db"),
                                     std::to_string(event_),
                                     v.Path,
                                     "Anna K.",
                                     std::to_string(locs_[0]),
                                     std::to_string(locs_[1])};
    pid_t child = testutil::spawnProcess(args);
    ASSERT_NE(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(text("SELECT status FROM ingests ORDER BY id DESC LIMIT 1"), "copying");
    EXPECT_EQ(num("SELECT count(*) FROM copies WHERE status = 'verified'"), 2 * 2500)
        << "killed in the histories' step, after every copy was verified";
    svc_->Recover(ctx_);
    svc_->histories().CompleteHistories(ctx_);
    expectHistoriesHoldEveryVerifiedCopy();
    for (const char* loc : {"Red", "Blue"}) {
      std::set<std::string> paths;
      for (const mhl::Generation& g : history(loc)) {
        for (const mhl::Record& r : g.Content.Records)
          EXPECT_TRUE(paths.insert(r.Path).second) << loc << " " << r.Path << " twice";
      }
      EXPECT_EQ(paths.size(), files.size()) << loc;
      for (const auto& e : fs::directory_iterator(cardDir(loc) / mhl::kFolder))
        EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
      if (mhltest::missingTools().empty()) {
        mhltest::expectValidHistory(cardDir(loc));
        auto diff = mhltest::ascmhl({"diff", cardDir(loc).string()});
        EXPECT_EQ(diff.exitStatus, 0) << loc << "\n" << diff.output;
      }
    }
    EXPECT_EQ(num("SELECT count(*) FROM meta WHERE key LIKE 'mhl_pending:%'"), 0);
  }
}

// The export: per Location one flattened manifest of the event's verified
// copies, paths relative to the event folder, valid against the schema.
TEST_F(HistoriesTest, ExportFlattensEveryVerifiedCopyOfTheLocation) {
  QS_NEED_MHL_TOOLS();
  backUp(event_, card("EOS", kPhotos), "Anna K.");
  backUp(event_, card("R5", {{"DCIM/IMG_9.CR3", "other card"}}), "Bo", {locs_[1]});
  auto locations = svc_->histories().HashListLocations(ctx_, event_);
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[0].Label, "Blue");  // label order

  std::string blue = svc_->histories().ExportHashList(ctx_, "ann", event_, locs_[1]);
  fs::path file = dir_.path() / "blue.mhl";
  writeFile(file, blue);
  EXPECT_EQ(mhltest::schemaErrors(file), "");
  mhl::Manifest m = mhl::ParseManifest(blue);
  EXPECT_EQ(m.Process, "flatten");
  EXPECT_EQ(m.Author, "ann");
  std::vector<std::string> paths;
  for (const mhl::Record& r : m.Records) {
    paths.push_back(r.Path);
    EXPECT_EQ(r.Hashes.at(0).Action, "original");
  }
  EXPECT_THAT(paths, ElementsAre("raw/Anna-K/EOS-c1/DCIM/100CANON/IMG_0001.CR3",
                                 "raw/Anna-K/EOS-c1/DCIM/100CANON/IMG_0002.CR3",
                                 "raw/Anna-K/EOS-c1/DCIM/101CANON/IMG_0003.JPG",
                                 "raw/Bo/R5-c2/DCIM/IMG_9.CR3"));
  EXPECT_EQ(m.Records[3].Hashes[0].Value, xxh("other card"));

  // A failed copy is left out.
  db_->hold().exec(
      "UPDATE copies SET status = 'failed' WHERE location_id = ? AND dest_path LIKE "
      "'%IMG_0002.CR3'",
      locs_[0]);
  EXPECT_EQ(mhl::ParseManifest(svc_->histories().ExportHashList(ctx_, "ann", event_, locs_[0]))
                .Records.size(),
            2u);
}

}  // namespace
}  // namespace quillstow::backup
