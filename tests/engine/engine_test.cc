// Whole backups: a real card folder, two real Location folders, a real
// catalogue file, the real copier, run and finishers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/page_events.h"
#include "audit/audit.h"
#include "card/scan.h"
#include "catalog/media.h"
#include "copier/copier.h"
#include "media_fixtures.h"
#include "platform/platform.h"
#include "service/service.h"
#include "stallfs.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

using testutil::randomBytes;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::Contains;
using testing::HasSubstr;

// The phase of a registered backup; "" once it is not.
std::string phase(Service& s, int64_t ingestID) {
  return s.runs().withActivity([&](Activity& a) {
    auto it = a.running.find(ingestID);
    return it == a.running.end() ? std::string() : it->second->progress.Phase;
  });
}

// Bytes a registered backup read from its card; -1 once it is not registered.
int64_t bytesRead(Service& s, int64_t ingestID) {
  return s.runs().withActivity([&](Activity& a) -> int64_t {
    auto it = a.running.find(ingestID);
    return it == a.running.end() ? -1 : it->second->progress.BytesDone;
  });
}

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = store::Open(catalogue_.empty() ? dir_.file("quillstow.db") : catalogue_);
    svc_ = New(db_, &page_, opts_);
    for (const char* name : {"Red", "Blue"}) {
      fs::create_directories(volumes_ / name / "Photos");
      card::Volume v;
      v.Path = (volumes_ / name).string();
      locs_.push_back(
          svc_->drives().AddDriveLocation(ctx_, "ann", name, v.Path + "/Photos", v, false).ID);
    }
    event_ = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, locs_).ID;

    card_.Path = (volumes_ / "EOS_DIGITAL").string();
    card_.Name = "EOS_DIGITAL";
    card_.UUID = "1234-ABCD";
    photos_ = {{"DCIM/100CANON/IMG_0001.CR3", randomBytes(5 * 1024 * 1024 + 17, 1)},
               {"DCIM/100CANON/IMG_0002.CR3", randomBytes(300 * 1024, 2)},
               {"DCIM/100CANON/EMPTY.TXT", ""},
               {"DCIM/101CANON/IMG_0003.JPG", randomBytes(4 * 1024 * 1024, 3)}};
    int i = 0;
    for (const auto& [rel, bytes] : photos_) {
      fs::path p = fs::path(card_.Path) / rel;
      testutil::writeFile(p, bytes);
      struct timespec t[2] = {{1'700'000'000 + i, 123'456'789}, {1'700'000'000 + i, 123'456'789}};
      ++i;
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    }
  }
  void TearDown() override {
    // The Service's threads use the fixture's members: end them first.
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 30s));
    svc_.reset();
  }
  bool idlePictureSent() {
    std::lock_guard l(mu_);
    return lastProgress_.is_array() && lastProgress_.empty();
  }

  IngestRequest request() {
    IngestRequest r;
    r.EventID = event_;
    r.Volume = card_;
    r.LocationIDs = locs_;
    r.Owner = "Anna K.";
    return r;
  }
  std::string startError(const IngestRequest& r) {
    try {
      svc_->ingest().StartIngest(ctx_, "ann", r);
      return "started";
    } catch (const core::Error& e) {
      return e.message();
    }
  }
  void waitIdle() { svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 60s)); }
  // A new Service on the same catalogue with opts_: what a test that needs
  // other time-outs or hooks does before its backups.
  void restart() {
    waitIdle();
    svc_.reset();
    svc_ = New(db_, &page_, opts_);
  }
  std::string text(const std::string& q) { return db_->hold().queryText(q).value_or("<none>"); }
  std::vector<std::string> notified() {
    std::lock_guard l(mu_);
    return notified_;
  }

  testutil::TempDir dir_;
  fs::path volumes_ = dir_.path() / "volumes";
  testutil::ScopedEnv env_{"QUILLSTOW_VOLUMES", (dir_.path() / "volumes").c_str()};
  core::Ctx ctx_ = core::Context::background();
  std::string catalogue_;  // the catalogue's file; empty: one in dir_
  std::shared_ptr<store::DB> db_;
  std::mutex mu_;
  std::vector<std::string> notified_;
  std::vector<Json> finished_;  // "ingest:finished" payloads
  Json lastProgress_;
  // Every progress picture, with when it came.
  std::vector<std::pair<Clock::time_point, Json>> progressSeen_;
  std::optional<Clock::time_point> finishedAt_;  // the first "ingest:finished"
  app::PageEvents page_{[this](const std::string& n, const Json& payload) {
    std::lock_guard l(mu_);
    notified_.push_back(n);
    if (n == "ingests:progress") {
      lastProgress_ = payload;
      progressSeen_.emplace_back(Clock::now(), payload);
    }
    if (n == "ingest:finished") {
      finished_.push_back(payload);
      if (!finishedAt_) finishedAt_ = Clock::now();
    }
  }};
  ServiceOptions opts_;
  std::unique_ptr<Service> svc_;
  std::vector<int64_t> locs_;
  int64_t event_ = 0;
  card::Volume card_;
  std::map<std::string, std::string> photos_;
};

TEST_F(EngineTest, BacksUpEveryFileToEveryLocationAndProvesIt) {
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", request());
  EXPECT_EQ(ingest, 1);
  waitIdle();
  // Nothing on the drives is held open once the end is told: they can be
  // ejected at once.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string held = fs::read_symlink(e.path(), ec).string();
    for (const char* root : {"Red", "Blue"})
      EXPECT_FALSE(held.starts_with((volumes_ / root).string())) << held;
  }

  EXPECT_EQ(text("SELECT status FROM ingests"), "done");
  for (const char* root : {"Red", "Blue"}) {
    fs::path cardDir = volumes_ / root / "Photos/2026-05-01_Gala_e1/raw/Anna-K/EOS_DIGITAL-c1";
    for (const auto& [rel, bytes] : photos_) {
      fs::path copy = cardDir / rel;
      ASSERT_TRUE(fs::exists(copy)) << copy;
      EXPECT_EQ(testutil::readFile(copy), bytes) << copy;
      struct stat src {
      }, dst{};
      stat((fs::path(card_.Path) / rel).c_str(), &src);
      stat(copy.c_str(), &dst);
      EXPECT_EQ(dst.st_mtim.tv_sec, src.st_mtim.tv_sec);
      EXPECT_EQ(dst.st_mtim.tv_nsec, src.st_mtim.tv_nsec);
    }
    for (const auto& e : fs::recursive_directory_iterator(volumes_ / root)) {
      EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
  }
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "8");
  EXPECT_EQ(text("SELECT count(*) FROM copies c JOIN files f ON f.id = c.file_id "
                 "WHERE c.verified_hash = f.hash AND length(f.hash) = 32"),
            "8");
  EXPECT_EQ(text("SELECT hash FROM files WHERE size = 0"), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(text("SELECT files || ',' || source_bytes FROM ingest_stats"),
            "4," + std::to_string(5 * 1024 * 1024 + 17 + 300 * 1024 + 4 * 1024 * 1024));
  EXPECT_EQ(text("SELECT count(*) || ',' || min(files) || ',' || min(verify_bytes > 0) FROM "
                 "backup_stats"),
            "2,4,1");
  EXPECT_EQ(text("SELECT owner FROM event_cards"), "Anna K.");
  auto entries = audit::List(ctx_, *db_, "ingest:1", 10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Action, "ingest.start");
  EXPECT_THAT(entries[1].Payload, HasSubstr(R"("queuedCopies":8)"));
  EXPECT_THAT(entries[1].Payload, HasSubstr(R"("backupIds":{"1":1,"2":2})"));
  EXPECT_EQ(entries[0].Action, "ingest.finish");
  EXPECT_EQ(entries[0].Payload, R"({"status":"done","verifiedCopies":8,"failedCopies":0})");
  audit::Verify(ctx_, *db_);

  EXPECT_THAT(notified(), Contains("ingest:finished"));
  // The live loop ends with an empty picture.
  for (int i = 0; i < 400 && !idlePictureSent(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(idlePictureSent());
}

TEST_F(EngineTest, StartRefusals) {
  auto r = request();
  r.LocationIDs = {};
  EXPECT_EQ(startError(r), "choose at least one location");
  r.LocationIDs = {99};
  EXPECT_EQ(startError(r), "location 99 is not part of this event");
  r.LocationIDs = {locs_[0]};
  EXPECT_EQ(startError(r), "only 1 of the required 2 copies; confirm to continue");
  r.LocationIDs = {locs_[0], locs_[0]};
  EXPECT_THAT(startError(r), HasSubstr("UNIQUE constraint failed: backups.ingest_id"));
  EXPECT_EQ(text("SELECT count(*) FROM ingests"), "0") << "nothing written";
  r = request();
  r.Owner = "  ";
  EXPECT_EQ(startError(r), "enter the card's owner");
  fs::remove_all(volumes_ / "Blue");
  EXPECT_EQ(startError(request()), "Blue is offline: not mounted");
  EXPECT_EQ(svc_->runs().RunningCount(), 0);
}

TEST_F(EngineTest, ReinsertedCardIsFullThenOwnerIsLocked) {
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(startError(request()), "already backed up");
  testutil::writeFile(fs::path(card_.Path) / "DCIM/100CANON/IMG_0009.CR3", "new");
  auto r = request();
  r.Owner = "Bob";
  EXPECT_EQ(
      startError(r),
      "EOS_DIGITAL-c1 belongs to Anna K. in this event; change its owner from the card first");
  int64_t second = svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(second)), "done");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "10");
}

TEST_F(EngineTest, ChangedSourceFailsEveryDestination) {
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  // A copy lost on one drive; meanwhile the card file changed.
  db_->hold().exec(
      "UPDATE copies SET status = 'failed' WHERE location_id = ? AND file_id = "
      "(SELECT id FROM files WHERE rel_path = 'DCIM/100CANON/IMG_0002.CR3')",
      locs_[0]);
  fs::path photo = fs::path(card_.Path) / "DCIM/100CANON/IMG_0002.CR3";
  struct stat before {};
  stat(photo.c_str(), &before);
  std::string bytes = testutil::readFile(photo);
  bytes[10] ^= 0x55;
  testutil::writeFile(photo, bytes);
  struct timespec t[2] = {before.st_mtim, before.st_mtim};
  utimensat(AT_FDCWD, photo.c_str(), t, 0);  // same size and time: same file to the catalogue

  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = 2"), "failed");
  EXPECT_EQ(text("SELECT error FROM copies WHERE status = 'failed'"),
            "source content differs from earlier read of this file");
}

// Starts a backup held before its first file; run() lets it go.
class HeldBackup {
 public:
  HeldBackup(Service& svc, const core::Ctx& ctx, const IngestRequest& r) : svc_(svc) {
    for (int i = 0; i < kCardSlots; ++i)
      EXPECT_TRUE(svc_.runs().cardSlots().tryAcquire());
    id = svc_.ingest().StartIngest(ctx, "ann", r);
    for (int i = 0; i < 2000 && phase(svc_, id) != "waiting"; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(phase(svc_, id), "waiting");
  }
  ~HeldBackup() { run(); }
  void run() {
    for (; held_ > 0; --held_)
      svc_.runs().cardSlots().release();
  }
  int64_t id = 0;

 private:
  Service& svc_;
  int held_ = kCardSlots;
};

// Changes bytes of a card file in place, keeping its size and time: the
// same file to the catalogue.
void changeInPlace(const fs::path& photo, size_t at) {
  struct stat before {};
  ASSERT_EQ(stat(photo.c_str(), &before), 0);
  std::string bytes = testutil::readFile(photo);
  bytes[at] ^= 0x55;
  testutil::writeFile(photo, bytes);
  struct timespec t[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, photo.c_str(), t, 0), 0);
}

TEST_F(EngineTest, FirstCompleteReadFixesTheHashSoAChangedCardNeverGetsVerifiedCopies) {
  const std::string rel = "DCIM/100CANON/IMG_0002.CR3";
  const std::string original = photos_.at(rel);
  std::string redPath, bluePath;
  {
    HeldBackup first(*svc_, ctx_, request());
    // Red cannot take this file: its temporary name is taken by a folder.
    auto conn = db_->hold();
    auto rows = conn.query(
        "SELECT c.location_id, c.dest_path FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE f.rel_path = ?",
        rel);
    while (rows.next())
      (rows.i64(0) == locs_[0] ? redPath : bluePath) = rows.text(1);
    ASSERT_FALSE(redPath.empty());
    fs::create_directories(redPath + ".part");
  }
  waitIdle();
  const std::string q =
      "SELECT status FROM copies c JOIN files f ON f.id = c.file_id WHERE "
      "f.rel_path = '" +
      rel + "' AND c.location_id = ";
  ASSERT_EQ(text(q + std::to_string(locs_[0])), "failed");
  ASSERT_EQ(text(q + std::to_string(locs_[1])), "verified");
  EXPECT_EQ(text("SELECT hash FROM files WHERE rel_path = '" + rel + "'"),
            copier::hashText(original.data(), original.size()))
      << "the hash of a complete read is kept although a destination failed";

  fs::remove(redPath + ".part");
  changeInPlace(fs::path(card_.Path) / rel, 17);
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text(q + std::to_string(locs_[0])), "failed");
  EXPECT_EQ(text("SELECT c.error FROM copies c JOIN files f ON f.id = c.file_id WHERE "
                 "f.rel_path = '" +
                 rel + "' AND c.location_id = " + std::to_string(locs_[0])),
            kContentDiffers);
  EXPECT_FALSE(fs::exists(redPath)) << "nothing of the changed content is written";
  EXPECT_EQ(text(q + std::to_string(locs_[1])), "verified");
  EXPECT_EQ(testutil::readFile(bluePath), original);
  EXPECT_EQ(text("SELECT count(*) FROM copies c JOIN files f ON f.id = c.file_id "
                 "WHERE c.status = 'verified' AND c.verified_hash <> f.hash"),
            "0");

  // The final check keeps the copy that matches the file's hash.
  svc_->events().RequestClose(ctx_, "ann", event_);
  CloseSummary s = svc_->events().FinalCheck(ctx_, "ann", event_);
  EXPECT_EQ(text(q + std::to_string(locs_[1])), "verified");
  EXPECT_FALSE(s.AllGood);
}

TEST_F(EngineTest, OlderCatalogueWithoutAHashTakesTheOneItsVerifiedCopiesAgreeOn) {
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  const std::string hash = text("SELECT hash FROM files WHERE rel_path LIKE '%IMG_0002.CR3'");
  // What older versions left after one destination failed.
  db_->hold().exec("UPDATE files SET hash = '' WHERE rel_path LIKE '%IMG_0002.CR3'");
  db_->hold().exec(
      "UPDATE copies SET status = 'failed', verified_hash = '' WHERE location_id = ? AND "
      "file_id = (SELECT id FROM files WHERE rel_path LIKE '%IMG_0002.CR3')",
      locs_[0]);
  svc_->Recover(ctx_);
  EXPECT_EQ(text("SELECT hash FROM files WHERE rel_path LIKE '%IMG_0002.CR3'"), hash);
  EXPECT_EQ(text("SELECT count(*) FROM audit_log WHERE action = 'file.hash_restored'"), "1");

  changeInPlace(fs::path(card_.Path) / "DCIM/100CANON/IMG_0002.CR3", 3);
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT error FROM copies WHERE status = 'failed'"), kContentDiffers);
}

TEST_F(EngineTest, SourceThatChangedSinceTheScanFailsItsCopiesAndKeepsNoHash) {
  const fs::path photo = fs::path(card_.Path) / "DCIM/100CANON/IMG_0001.CR3";
  {
    HeldBackup held(*svc_, ctx_, request());
    // Truncated after the scan, its time put back.
    struct stat before {};
    ASSERT_EQ(stat(photo.c_str(), &before), 0);
    ASSERT_EQ(truncate(photo.c_str(), 1000), 0);
    struct timespec t[2] = {before.st_mtim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, photo.c_str(), t, 0), 0);
  }
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "6");
  auto conn = db_->hold();
  auto rows = conn.query(
      "SELECT c.status, c.error, c.dest_path, f.hash FROM copies c JOIN files f ON f.id = "
      "c.file_id WHERE f.rel_path LIKE '%IMG_0001.CR3'");
  int n = 0;
  while (rows.next()) {
    ++n;
    EXPECT_EQ(rows.text(0), "failed");
    EXPECT_EQ(rows.text(1), "source changed since the card was read; insert it again");
    EXPECT_FALSE(fs::exists(rows.text(2)));
    EXPECT_FALSE(fs::exists(rows.text(2) + ".part"));
    EXPECT_EQ(rows.text(3), "");
  }
  EXPECT_EQ(n, 2);
}

TEST_F(EngineTest, FinishingThatThrowsFailsThatFileOnlyAndTheRunEndsRecorded) {
  opts_.finishFault = [](const job& j) {
    if (j.relPath == "DCIM/100CANON/IMG_0002.CR3") throw std::runtime_error("finisher broke");
  };
  restart();
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  EXPECT_EQ(text("SELECT group_concat(DISTINCT c.error) FROM copies c JOIN files f ON "
                 "f.id = c.file_id WHERE f.rel_path = 'DCIM/100CANON/IMG_0002.CR3'"),
            "finisher broke");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "6");
  EXPECT_EQ(text("SELECT count(*) FROM audit_log WHERE action = 'ingest.finish'"), "1");
}

// Verification runs apart from finishing, so later files are finished while
// earlier ones still wait for their reads: each copy is read back only once
// it is complete under its final name, and what that read found, not the
// finishing, is what is recorded.
TEST_F(EngineTest, EachCopyIsReadBackUnderItsFinalNameAndRecordedAsTheReadFound) {
  std::mutex mu;
  std::vector<std::string> read;
  std::vector<std::string> early;  // read back while not final or still ".part"
  std::string corrupted;
  opts_.verifyHook = [&](const std::string& path) {
    fs::path p(path);
    std::lock_guard l(mu);
    read.push_back(path);
    bool part = fs::exists(p.parent_path() / (p.filename().string() + ".part"));
    if (!fs::exists(p) || part) early.push_back(path);
    if (p.filename() == "IMG_0001.CR3") {
      // Slow, so the later files are finished and read meanwhile.
      std::this_thread::sleep_for(300ms);
      if (path.find("/Blue/") != std::string::npos) {
        // The drive returns other bytes than were written.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        char c = 0;
        f.read(&c, 1);
        f.seekp(0);
        c = static_cast<char>(c ^ 0x5a);
        f.write(&c, 1);
        corrupted = path;
      }
    }
  };
  restart();
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  std::lock_guard l(mu);
  EXPECT_EQ(read.size(), 8u) << "every copy read back once";
  EXPECT_THAT(early, testing::IsEmpty());
  ASSERT_FALSE(corrupted.empty());
  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  EXPECT_EQ(text("SELECT group_concat(f.rel_path || ' ' || c.error) FROM copies c JOIN files f "
                 "ON f.id = c.file_id WHERE c.status <> 'verified'"),
            "DCIM/100CANON/IMG_0001.CR3 hash mismatch: " + corrupted);
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "7");
  EXPECT_EQ(text("SELECT count(*) FROM copies c JOIN files f ON f.id = c.file_id "
                 "WHERE c.status = 'verified' AND c.verified_hash = f.hash"),
            "7");
  auto entries = audit::List(ctx_, *db_, "ingest:1", 10);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Payload, R"({"status":"failed","verifiedCopies":7,"failedCopies":1})");
}

// A copy's folder is synced after its rename and before the copy is read
// back and recorded: every copy recorded verified was in its folder when a
// sync of that folder began, and a drive whose folder sync fails gets no
// verified copy (the copies stay, complete, and the next backup proves
// them).
TEST_F(EngineTest, CopyIsRecordedVerifiedOnlyAfterASyncOfItsFolderThatBeganAfterItsRename) {
  std::mutex mu;
  std::set<std::string> covered;  // copies in their folder as a sync of it began
  int failed = 0;
  copier::setFolderSyncHook([&](int fd, const std::string& path) {
    std::lock_guard l(mu);
    if (path.find("/Blue/") != std::string::npos) {
      ++failed;
      return EIO;
    }
    for (const auto& e : fs::directory_iterator(path))
      covered.insert(e.path().string());
    return ::fsync(fd) == 0 ? 0 : errno;
  });
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  copier::setFolderSyncHook(nullptr);
  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  auto rows = db_->hold().query(
      "SELECT location_id, dest_path, status, error FROM copies ORDER BY location_id, dest_path");
  int verified = 0;
  while (rows.next()) {
    const std::string path = rows.text(1);
    if (rows.i64(0) == locs_[0]) {
      EXPECT_EQ(rows.text(2), "verified") << path;
      std::lock_guard l(mu);
      EXPECT_TRUE(covered.contains(path)) << path << " recorded before a sync of its folder";
      ++verified;
    } else {
      EXPECT_EQ(rows.text(2), "failed") << path;
      EXPECT_EQ(rows.text(3),
                "fsync " + fs::path(path).parent_path().string() + ": Input/output error");
      EXPECT_TRUE(fs::exists(path)) << "the complete copy stays under its name";
    }
  }
  EXPECT_EQ(verified, 4);
  EXPECT_GT(failed, 0);

  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = 2"), "done");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "8");
}

TEST_F(EngineTest, CancelWhileWaitingForACardSlot) {
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", request());
  for (int i = 0; i < 500 && phase(*svc_, ingest) != "waiting"; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(phase(*svc_, ingest), "waiting");
  EXPECT_EQ(svc_->runs().RunningOnVolume(card_.Path).at(ingest), "EOS_DIGITAL-c1");
  svc_->runs().StopVolume(core::Context::withTimeout(ctx_, 10s), card_.Path);
  EXPECT_EQ(text("SELECT status FROM ingests"), "cancelled");
  EXPECT_EQ(text("SELECT count(*) FROM ingest_stats"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'pending'"), "8");
  for (int i = 0; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
}

TEST_F(EngineTest, StopVolumeReturnsOnceTheCopyingBackupHasEnded) {
  for (int i = 0; i < 12; ++i) {
    testutil::writeFile(
        fs::path(card_.Path) / ("DCIM/102CANON/BIG_" + std::to_string(10 + i) + ".MOV"),
        randomBytes(8 * 1024 * 1024, 300 + i));
  }
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", request());
  for (int i = 0; i < 2000 && phase(*svc_, ingest) != "copying"; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(svc_->runs().RunningOnVolume(card_.Path).size(), 1u);
  svc_->runs().StopVolume(core::Context::withTimeout(ctx_, 20s), card_.Path);
  EXPECT_EQ(svc_->runs().RunningCount(), 0);
  EXPECT_EQ(text("SELECT status FROM ingests"), "cancelled");
  EXPECT_NE(text("SELECT finished_at FROM ingests"), "<none>");
}

TEST_F(EngineTest, WaitingCardsQueueInOrderAndStartWhenASlotFrees) {
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  card::Volume second;
  second.Path = (volumes_ / "NIKON").string();
  second.Name = "NIKON";
  testutil::writeFile(volumes_ / "NIKON/DCIM/100NIKON/DSC_0001.NEF", randomBytes(1000, 9));
  int64_t first = svc_->ingest().StartIngest(ctx_, "ann", request());
  auto r = request();
  r.Volume = second;
  int64_t next = svc_->ingest().StartIngest(ctx_, "ann", r);

  // The live loop's picture: both waiting, in the order they were started.
  auto queued = [&] {
    std::lock_guard l(mu_);
    std::map<int64_t, int> out;
    if (!lastProgress_.is_array()) return out;
    for (const Json& p : lastProgress_) {
      if (p["phase"] == "waiting") out[p["ingestId"].get<int64_t>()] = p["queue"].get<int>();
    }
    return out;
  };
  for (int i = 0; i < 1000 && queued().size() < 2; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(queued(), (std::map<int64_t, int>{{first, 1}, {next, 2}}));

  svc_->runs().cardSlots().release();
  for (int i = 0; i < 2000 && svc_->runs().RunningCount() > 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(svc_->runs().RunningCount(), 0) << "one free slot serves both, one after the other";
  EXPECT_EQ(text("SELECT group_concat(status) FROM ingests"), "done,done");
  for (int i = 1; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
}

TEST_F(EngineTest, CancelDuringTheRunLeavesNoTemporaryFilesAndTheNextBackupCompletes) {
  // Enough data that the run is still reading when it is cancelled.
  for (int i = 0; i < 12; ++i) {
    testutil::writeFile(
        fs::path(card_.Path) / ("DCIM/102CANON/BIG_" + std::to_string(10 + i) + ".MOV"),
        randomBytes(8 * 1024 * 1024, 100 + i));
  }
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", request());
  for (int i = 0; i < 2000 && phase(*svc_, ingest) != "copying"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  svc_->runs().CancelIngest(ingest);
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests"), "cancelled");
  EXPECT_NE(text("SELECT count(*) FROM copies WHERE status = 'pending'"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'failed'"), "0");
  for (const char* root : {"Red", "Blue"}) {
    for (const auto& e : fs::recursive_directory_iterator(volumes_ / root)) {
      EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
  }
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = 2"), "done");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "32");
  EXPECT_EQ(text("SELECT count(*) FROM files"), "16");
}

TEST_F(EngineTest, BackupKilledWithItsProcessIsRepairedAndCompleted) {
  // Outcomes reach the catalogue about once a second, so the card is large
  // enough for the kill to land while most files are still to come.
  for (int i = 0; i < 30; ++i) {
    testutil::writeFile(
        fs::path(card_.Path) / ("DCIM/102CANON/BIG_" + std::to_string(10 + i) + ".MOV"),
        randomBytes(8 * 1024 * 1024, 100 + i));
  }
  std::vector<std::string> args = {
      INGEST_CHILD, dir_.file("quillstow.db"), std::to_string(event_),  card_.Path,
      "Anna K.",    std::to_string(locs_[0]),  std::to_string(locs_[1])};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Killed in the middle of the run: once it has proved some copies, or a
  // moment after its ingest appeared, whichever comes first.
  auto num = [&](const char* q) { return db_->hold().queryInt(q).value_or(0); };
  bool started = false;
  for (int i = 0; i < 5000 && !started; ++i) {
    std::this_thread::sleep_for(1ms);
    started = num("SELECT count(*) FROM ingests") > 0;
  }
  for (int i = 0; i < 300 && num("SELECT count(*) FROM copies WHERE status = 'verified'") == 0;
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(started) << "the child never started its backup";
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(text("SELECT status FROM ingests"), "copying") << "finished before it was killed";

  svc_->Recover(ctx_);
  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = 2"), "done");
  EXPECT_EQ(text("SELECT count(*) FROM files"), "34") << "no file recorded twice";
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "68");
  for (const char* root : {"Red", "Blue"}) {
    for (const auto& e : fs::recursive_directory_iterator(volumes_ / root)) {
      EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
  }
}

TEST_F(EngineTest, EventListAnswersWhileAStartIsStillRecordingItsFiles) {
  // The start pauses after its first part until the event list has
  // answered (bounded, so that a list blocked behind it fails the test
  // below instead of hanging it).
  std::promise<void> midway;
  std::promise<void> listed;
  std::shared_future<void> mayGoOn = listed.get_future().share();
  std::atomic<int> parts{0};
  opts_.queueSlice = std::chrono::nanoseconds(0);
  opts_.queuedPart = [&](int64_t) {
    if (parts++ == 0) {
      midway.set_value();
      mayGoOn.wait_for(30s);
    }
  };
  restart();
  auto start = std::async(std::launch::async,
                          [&] { return svc_->ingest().StartIngest(ctx_, "ann", request()); });
  ASSERT_EQ(midway.get_future().wait_for(30s), std::future_status::ready);
  // The start returns with its first part recorded: the rest is recorded
  // beside the run.
  ASSERT_EQ(start.wait_for(20s), std::future_status::ready) << "the start waited for its rest";
  int64_t ingest = start.get();
  auto list = std::async(std::launch::async, [&] { return svc_->events().ListEvents(ctx_); });
  ASSERT_EQ(list.wait_for(20s), std::future_status::ready) << "the list waited for the start";
  std::vector<EventListItem> events = list.get();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Files, 1) << "the first part is recorded";
  EXPECT_EQ(events[0].Health, "busy") << "a card half recorded shows as being backed up";
  // The run copies the first part while the rest waits to be recorded.
  for (int i = 0; i < 20000 && text("SELECT count(*) FROM copies WHERE status = 'verified'") != "2";
       ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "2");
  EXPECT_EQ(parts.load(), 1) << "the rest is still to be recorded";
  auto [total, counting] = svc_->runs().withActivity([&](Activity& a) {
    const Progress& p = a.running.at(ingest)->progress;
    return std::pair(p.FilesTotal, p.Counting);
  });
  EXPECT_EQ(total, 4) << "the planned total while the rest is recorded";
  EXPECT_TRUE(counting);
  listed.set_value();

  waitIdle();
  EXPECT_EQ(parts.load(), 3) << "four files, each a part of its own";
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(ingest)), "done");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "8");
  auto entries = audit::List(ctx_, *db_, "ingest:", 10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Action, "ingest.start");
  EXPECT_EQ(Json::parse(entries[1].Payload)["queuedCopies"], 8);
}

TEST_F(EngineTest, RunAheadOfItsStartsRecordingPassesOverNoFileStillToBeQueued) {
  // Every file of the card is known to the event once it is backed up to
  // Red; the backup to Blue then queues their copies there part by part.
  IngestRequest red = request();
  red.LocationIDs = {locs_[0]};
  red.AcceptFewerCopies = true;
  svc_->ingest().StartIngest(ctx_, "ann", red);
  waitIdle();
  ASSERT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "4");

  // Each part waits until the run has recorded the copies of the parts
  // before it: the run is always as far as the recording.
  const std::string onBlue = "SELECT count(*) FROM copies WHERE status = 'verified' AND " +
                             std::string("location_id = ") + std::to_string(locs_[1]);
  int parts = 0;
  opts_.queueSlice = std::chrono::nanoseconds(0);
  opts_.queuedPart = [&](int64_t) {
    const std::string want = std::to_string(++parts);
    for (int i = 0; i < 20000 && text(onBlue) != want; ++i)
      std::this_thread::sleep_for(1ms);
  };
  restart();
  IngestRequest blue = request();
  blue.LocationIDs = {locs_[1]};
  blue.AcceptFewerCopies = true;
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", blue);
  waitIdle();
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(ingest)), "done");
  EXPECT_EQ(text(onBlue), "4") << "no file passed over before its copy was queued";
}

TEST_F(EngineTest, StartKilledWhileRecordingItsFilesIsRepairedAndCompleted) {
  std::vector<std::string> args = {INGEST_CHILD,
                                   "--die-after-first-part",
                                   dir_.file("quillstow.db"),
                                   std::to_string(event_),
                                   card_.Path,
                                   "Anna K.",
                                   std::to_string(locs_[0]),
                                   std::to_string(locs_[1])};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // The crash left the ingest, its backups and its audit entry, and the
  // first file with both of its copies, already copied by the run while the
  // rest was still to be recorded; nothing of the other three.
  EXPECT_EQ(text("SELECT status FROM ingests"), "copying");
  EXPECT_EQ(text("SELECT count(*) FROM backups"), "2");
  EXPECT_EQ(text("SELECT group_concat(rel_path) FROM files"), "DCIM/100CANON/EMPTY.TXT");
  EXPECT_EQ(text("SELECT group_concat(status) FROM copies"), "verified,verified");

  svc_->Recover(ctx_);
  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  CardReport r = svc_->ingest().InspectCard(ctx_, event_, card_);
  EXPECT_EQ(r.CardID, 1) << "known by the fingerprint recorded with the ingest";
  EXPECT_EQ(r.State, "partial");
  EXPECT_EQ(r.NewFiles, 3);
  EXPECT_EQ(r.RemainingFiles, 3) << "the copied file is backed up";
  EXPECT_TRUE(r.CanBackup) << r.Reason;
  int64_t again = svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(again)), "done");
  EXPECT_EQ(text("SELECT count(*) FROM files"), "4") << "no file recorded twice";
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "8");
  for (const char* root : {"Red", "Blue"}) {
    for (const auto& e : fs::recursive_directory_iterator(volumes_ / root)) {
      EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
  }
  audit::Verify(ctx_, *db_);
}

TEST_F(EngineTest, StartThatFailsWhileRecordingItsFilesEndsItsIngest) {
  // A row that the second part's insert collides with, written between
  // the parts.
  std::vector<card::Entry> scanned = card::Scan(card_.Path);
  opts_.queueSlice = std::chrono::nanoseconds(0);
  opts_.queuedPart = [&](int64_t ingest) {
    if (text("SELECT count(*) FROM files") != "1") return;
    const card::Entry& e = scanned[1];
    db_->hold().exec(
        "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
        "SELECT event_id, card_id, card_label, ?, ?, ?, ? FROM ingests WHERE id = ?",
        e.RelPath, e.RelPath, e.Size, e.MTime, ingest);
  };
  restart();
  // The start itself succeeds; its run copies what was recorded and ends
  // failed, saying why.
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "2")
      << "the first part was copied";
  EXPECT_EQ(svc_->runs().RunningCount(), 0);
  EXPECT_THAT(notified(), Contains("ingest:finished"));
  auto entries = audit::List(ctx_, *db_, "ingest:", 10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "ingest.finish");
  EXPECT_EQ(Json::parse(entries[0].Payload)["status"], "failed");
  EXPECT_THAT(entries[0].Payload, HasSubstr("UNIQUE constraint failed: files."));

  // Nothing is left running or claimed: the next start records the rest.
  opts_.queueSlice = kQueueSlice;
  opts_.queuedPart = nullptr;
  restart();
  int64_t again = svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(again)), "done");
  EXPECT_EQ(text("SELECT count(*) FROM files"), "4");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "8");
}

TEST_F(EngineTest, BackupCancelledWhileItsStartRecordsEndsCancelled) {
  opts_.queueSlice = std::chrono::nanoseconds(0);
  opts_.queuedPart = [&](int64_t ingest) { svc_->runs().CancelIngest(ingest); };
  restart();
  int64_t first = svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(first)), "cancelled");
  EXPECT_EQ(text("SELECT count(*) FROM files"), "1") << "no part recorded after the cancel";
  EXPECT_EQ(text("SELECT count(*) FROM copies"), "2");

  opts_.queueSlice = kQueueSlice;
  opts_.queuedPart = nullptr;
  restart();
  int64_t again = svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(again)), "done");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "8");
}

TEST_F(EngineTest, OverlappingStartsOfOneCardDoNotBothProceed) {
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  auto attempt = [&] {
    ready.wait();
    return startError(request());
  };
  auto a = std::async(std::launch::async, attempt);
  auto b = std::async(std::launch::async, attempt);
  go.set_value();
  std::vector<std::string> results{a.get(), b.get()};
  waitIdle();
  EXPECT_EQ(std::count(results.begin(), results.end(), "started"), 1)
      << results[0] << " / " << results[1];
  EXPECT_EQ(text("SELECT count(*) FROM ingests"), "1");
}

}  // namespace
}  // namespace quillstow::backup

namespace quillstow::backup {
namespace {

// A backup to a tmpfs drive "Green" and the plain folder "Blue", with the
// drive changed under the running backup by the test.
class DriveUnderRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting tmpfs needs root";
    fs::create_directories(green_);
    std::string opts = "size=" + std::to_string(sizeMiB_) + "m";
    if (::mount("tmpfs", green_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(errno);
    }
    mounted_ = true;
    fs::create_directories(green_ / "Photos");
    card::Volume v;
    v.Path = green_.string();
    greenID_ =
        svc_->drives().AddDriveLocation(ctx_, "ann", "Green", v.Path + "/Photos", v, false).ID;
    event_ =
        svc_->events().CreateEvent(ctx_, "ann", "Gig", "2026-05-02", 2, {greenID_, locs_[1]}).ID;
    for (int i = 0; i < 12; ++i) {
      testutil::writeFile(
          fs::path(card_.Path) / ("DCIM/102CANON/BIG_" + std::to_string(10 + i) + ".MOV"),
          randomBytes(8 * 1024 * 1024, 200 + i));
    }
  }
  void TearDown() override {
    if (hold_.owns_lock()) hold_.unlock();  // a failed assertion left the run parked
    EngineTest::TearDown();
    if (mounted_) ::umount2(green_.c_str(), MNT_DETACH);
  }
  IngestRequest gig() {
    IngestRequest r = request();
    r.LocationIDs = {greenID_, locs_[1]};
    return r;
  }
  // Starts the backup and returns with it parked part-way: while the test
  // holds Blue's verification lock, the card's first file waits for its read
  // there (a backlog of one file), the four finishers wait to add the next
  // four, the run waits to hand over the sixth, and the reader has read the
  // seventh, queued behind it; nine files are still to come. The run looks at
  // the drive's device for every file it queues, so the first file queued
  // after a change sees it. Release the lock with resume().
  int64_t startParked() {
    opts_.verifyBacklog = 1;
    opts_.deviceEvery = Clock::duration::zero();
    restart();
    hold_ = std::unique_lock(driveReadLock(fsprobe::volumeKey((volumes_ / "Blue").string())));
    int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", gig());
    const int64_t firstSeven =
        (5 * 1024 * 1024 + 17) + 300 * 1024 + 4 * 1024 * 1024 + 3 * 8 * 1024 * 1024;
    for (int i = 0; i < 20000 && bytesRead(*svc_, ingest) < firstSeven; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(bytesRead(*svc_, ingest), firstSeven);
    // Parked: nothing more is read until the lock is released.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(bytesRead(*svc_, ingest), firstSeven);
    return ingest;
  }
  void resume() { hold_.unlock(); }
  // Outcome of each copy on a Location, in the order the run took the files.
  std::vector<std::pair<std::string, std::string>> outcomes(int64_t loc) {
    std::vector<std::pair<std::string, std::string>> out;
    auto conn = db_->hold();
    auto rows = conn.query(
        "SELECT c.status, c.error FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE c.location_id = ? ORDER BY f.rel_path, f.id",
        loc);
    while (rows.next())
      out.emplace_back(rows.text(0), rows.text(1));
    return out;
  }
  void expectEveryCopyVerified(int64_t loc) {
    auto all = outcomes(loc);
    EXPECT_EQ(all.size(), 16u);
    for (const auto& [status, err] : all)
      EXPECT_EQ(status, "verified") << err;
  }

  fs::path green_ = volumes_ / "Green";
  int sizeMiB_ = 256;
  bool mounted_ = false;
  int64_t greenID_ = 0;
  std::unique_lock<std::mutex> hold_;
};

TEST_F(DriveUnderRunTest, DriveUnmountedMidRunFailsItsCopiesAndNothingLandsOnTheSystemDisk) {
  startParked();
  // Lazily, as a drive that is pulled: open files stay usable, paths do not.
  int unmounted = ::umount2(green_.c_str(), MNT_DETACH);
  resume();
  ASSERT_EQ(unmounted, 0) << std::strerror(errno);
  mounted_ = false;
  waitIdle();

  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  expectEveryCopyVerified(locs_[1]);
  auto green = outcomes(greenID_);
  ASSERT_EQ(green.size(), 16u);
  size_t firstOffline = green.size();
  for (size_t i = 0; i < green.size(); ++i) {
    const auto& [status, err] = green[i];
    if (err.rfind("location offline: ", 0) == 0) {
      EXPECT_EQ(status, "failed");
      if (firstOffline == green.size()) firstOffline = i;
    } else {
      EXPECT_EQ(firstOffline, green.size()) << "a copy was made after the drive was gone: " << i;
      if (status != "verified") {
        EXPECT_FALSE(err.empty()) << "file " << i;
      }
    }
  }
  EXPECT_LT(firstOffline, green.size()) << "later files fail as offline";
  // Nothing was written into the folder the drive was mounted on.
  for (const auto& e : fs::recursive_directory_iterator(green_))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(DriveUnderRunTest, DriveThatFillsUpMidRunFailsOnlyItsLaterCopies) {
  startParked();
  // Someone else fills the drive to the last byte.
  {
    int fd = ::open((green_ / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(1024 * 1024, 'x');
    size_t size = chunk.size();
    while (size > 0) {
      if (::write(fd, chunk.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }
  resume();
  waitIdle();

  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  expectEveryCopyVerified(locs_[1]);
  int full = 0;
  for (const auto& [status, err] : outcomes(greenID_)) {
    if (status == "verified") continue;
    EXPECT_EQ(status, "failed");
    EXPECT_THAT(err, testing::AnyOf(HasSubstr("No space left on device"),
                                    testing::Eq("not enough free space")));
    ++full;
  }
  EXPECT_GT(full, 0);
  for (const auto& e : fs::recursive_directory_iterator(green_))
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  // What was verified there is really there.
  auto conn = db_->hold();
  auto rows = conn.query(
      "SELECT c.dest_path, f.size FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE c.location_id = ? AND c.status = 'verified'",
      greenID_);
  while (rows.next())
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(rows.text(0))), rows.i64(1));
}

// A card taken out part-way: one reason for the card, not a failure per
// file; what was not read stays pending, and inserting it again finishes it.
TEST_F(DriveUnderRunTest, CardTakenOutMidRunLeavesItsRestPendingWithOneSentence) {
  startParked();
  // Gone from its place, as a pulled card's mount folder is.
  const fs::path away = dir_.path() / "pulled";
  fs::rename(card_.Path, away);
  resume();
  waitIdle();

  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'failed'"), "0");
  const int64_t left = std::stoll(
      text("SELECT count(DISTINCT file_id) FROM copies WHERE status IN ('pending', 'copied')"));
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 16);
  // Named by its volume, as the page names the card.
  const std::string sentence = std::string("EOS_DIGITAL") +
                               " was removed during the backup: insert it again to finish (" +
                               std::to_string(left) + " files left)";
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].value("reason", ""), sentence);
    EXPECT_TRUE(finished_[0].value("cardRemoved", false));
  }
  auto overview = svc_->events().EventOverview(ctx_, event_);
  EXPECT_THAT(overview.Problems, testing::ElementsAre(sentence));

  // Inserted again: the rest is copied and the line goes.
  fs::rename(away, card_.Path);
  svc_->ingest().StartIngest(ctx_, "ann", gig());
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = 2"), "done");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "32");
  EXPECT_THAT(svc_->events().EventOverview(ctx_, event_).Problems, testing::IsEmpty());
}

// The catalogue on a small file system of its own, which a test fills.
class FullCatalogueTest : public EngineTest {
 protected:
  void SetUp() override {
    fs::create_directories(disk_);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=16m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    mounted_ = true;
    catalogue_ = (disk_ / "quillstow.db").string();
    EngineTest::SetUp();
  }
  void TearDown() override {
    if (!mounted_) return;
    fs::remove(filler_);
    EngineTest::TearDown();
    db_.reset();
    umount2(disk_.c_str(), MNT_DETACH);
  }
  // Writes to the catalogue's disk until it is full.
  void fill() {
    int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(64 * 1024, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

  fs::path disk_ = dir_.path() / "system-disk";
  fs::path filler_ = disk_ / "filler";
  bool mounted_ = false;
};

TEST_F(FullCatalogueTest, DiskThatFillsMidRunFailsTheRunAndReportsOnlyWhatIsRecorded) {
  constexpr int kExtra = 150;
  for (int i = 0; i < kExtra; ++i) {
    testutil::writeFile(fs::path(card_.Path) / fmt::format("DCIM/102CANON/F{:03}.JPG", i),
                        randomBytes(1024 + i, 100 + i));
  }
  const int copies = 2 * (kExtra + static_cast<int>(photos_.size()));
  // Some files in, once outcomes have been recorded, the disk is full.
  std::atomic<int> finishing{0};
  opts_.finishFault = [&](const job&) {
    if (++finishing == 90) fill();
  };
  restart();
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();

  Json end;
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(finished_.size(), 1u);
    end = finished_[0];
  }
  const int verified = std::stoi(text("SELECT count(*) FROM copies WHERE status = 'verified'"));
  const int failed = std::stoi(text("SELECT count(*) FROM copies WHERE status = 'failed'"));
  EXPECT_GT(verified, 0) << "the disk filled mid-run";
  EXPECT_LT(verified + failed, copies);
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["verified"], verified) << "only what the catalogue holds is called verified";
  EXPECT_EQ(end["failed"], failed);
  EXPECT_EQ(end.value("reason", ""),
            fmt::format("the catalogue's disk is full: {} copies not recorded; free space on the "
                        "system disk and insert the card again",
                        copies - verified - failed));
  // Nothing it did not record is in the drives' hash lists.
  for (size_t d = 0; d < 2; ++d) {
    const char* drive = d == 0 ? "Red" : "Blue";
    size_t listed = 0;
    for (const auto& e : fs::recursive_directory_iterator(volumes_ / drive)) {
      if (e.path().extension() != ".mhl") continue;
      std::string xml = testutil::readFile(e.path());
      for (size_t at = xml.find("<hash>"); at != std::string::npos; at = xml.find("<hash>", at + 1))
        ++listed;
    }
    EXPECT_LE(
        listed,
        std::stoul(text(fmt::format("SELECT count(*) FROM copies WHERE status = 'verified' AND "
                                    "location_id = {}",
                                    locs_[d]))))
        << drive;
  }

  // With room again, the next backup of the card completes it.
  fs::remove(filler_);
  svc_->ingest().StartIngest(ctx_, "ann", request());
  waitIdle();
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), std::to_string(copies));
}

// A drive "Hung" and a card "EOS_FUSE" that stop answering on demand, beside
// the plain folder "Blue".
class HungTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!drive_.why().empty()) GTEST_SKIP() << drive_.why();
    if (!card_fs_.why().empty()) GTEST_SKIP() << card_fs_.why();
    // Long enough that the answering drives answer on a loaded machine.
    opts_.probeTimeout = 1s;
    restart();
    fs::create_directories(volumes_ / "Hung" / "Photos");
    card::Volume v;
    v.Path = (volumes_ / "Hung").string();
    hungID_ = svc_->drives().AddDriveLocation(ctx_, "ann", "Hung", v.Path + "/Photos", v, false).ID;
    event_ =
        svc_->events().CreateEvent(ctx_, "ann", "Gig", "2026-05-02", 2, {hungID_, locs_[1]}).ID;
    for (const auto& [rel, bytes] : photos_)
      testutil::writeFile(dir_.path() / "card-backing" / rel, bytes);
    fuseCard_ = card_;
    fuseCard_.Path = (volumes_ / "EOS_FUSE").string();
  }
  // Both answer again before either goes: each waits for every call given
  // up on to return, and a call to the other one would never return.
  void TearDown() override {
    drive_.resume();
    card_fs_.resume();
    EngineTest::TearDown();
  }
  IngestRequest gig(const card::Volume& card) {
    IngestRequest r = request();
    r.Volume = card;
    r.LocationIDs = {hungID_, locs_[1]};
    return r;
  }
  std::vector<std::pair<std::string, std::string>> outcomes(int64_t loc) {
    std::vector<std::pair<std::string, std::string>> out;
    auto conn = db_->hold();
    auto rows =
        conn.query("SELECT status, error FROM copies WHERE location_id = ? ORDER BY file_id", loc);
    while (rows.next())
      out.emplace_back(rows.text(0), rows.text(1));
    return out;
  }
  // Stops the backup of the card and says whether it ended before ctx did.
  bool stopsInTime(const card::Volume& card, std::chrono::seconds limit) {
    try {
      svc_->runs().StopVolume(core::Context::withTimeout(ctx_, limit), card.Path);
      return true;
    } catch (const core::Error&) {
      return false;
    }
  }

  testutil::StallFs drive_{dir_.path() / "hung-backing", volumes_ / "Hung"};
  testutil::StallFs card_fs_{dir_.path() / "card-backing", volumes_ / "EOS_FUSE"};
  int64_t hungID_ = 0;
  card::Volume fuseCard_;
};

TEST_F(HungTest, DriveThatStopsAnsweringIsDroppedAndTheOtherDriveCompletes) {
  opts_.stallTimeout = 1s;
  restart();
  // It hangs once the first file is being written there.
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", gig(card_));
  for (int i = 0; i < 5000 && bytesRead(*svc_, ingest) <= 0; ++i)
    std::this_thread::sleep_for(100us);
  drive_.stall();
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  for (const auto& [status, err] : outcomes(locs_[1]))
    EXPECT_EQ(status, "verified") << err;
  auto hung = outcomes(hungID_);
  ASSERT_EQ(hung.size(), photos_.size());
  int dropped = 0;
  for (const auto& [status, err] : hung) {
    // A file finished before it hung stays verified (the empty file, say);
    // later files may find it refused by the drive's probe instead.
    if (status == "verified") continue;
    EXPECT_EQ(status, "failed");
    EXPECT_THAT(err, HasSubstr("drive not responding — "));
    if (err.rfind("drive not responding — ", 0) == 0) ++dropped;
  }
  EXPECT_GT(dropped, 0) << "the copy under way was given up on";
  EXPECT_LT(text("SELECT count(*) FROM copies WHERE status = 'verified' AND location_id = " +
                 std::to_string(hungID_)),
            std::to_string(photos_.size()));
}

// The drive freezes as its first copy is read back, as freeze() has it: every
// call, or only what reaches its device while the kernel's caches still
// answer the status probe. Either way it is given up once, for every call.
class GivenUpTest : public HungTest {
 protected:
  void givenUpOnce(const std::function<void()>& freeze) {
    // The drive's own calls would wait far longer than this test: only the
    // run's probe of it, and giving it up once for every call, let it end.
    opts_.stallTimeout = std::chrono::minutes(10);
    opts_.probeTimeout = 1s;
    const std::string hungRoot = (volumes_ / "Hung").string();
    // Red and Blue make the card safe on their own.
    int64_t trio =
        svc_->events()
            .CreateEvent(ctx_, "ann", "Trio", "2026-05-03", 2, {hungID_, locs_[0], locs_[1]})
            .ID;
    IngestRequest r = request();
    r.EventID = trio;
    r.LocationIDs = {hungID_, locs_[0], locs_[1]};
    // The drive freezes as its first copy is read back; its other calls of the
    // run (the next files' writes) then wait on it too.
    std::atomic<bool> frozen{false};
    opts_.verifyHook = [&](const std::string& path) {
      if (path.rfind(hungRoot + "/", 0) == 0 && !frozen.exchange(true)) freeze();
    };
    restart();
    int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", r);
    for (int i = 0; i < 20000 && !frozen; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(frozen);

    // The run asks the drive that stays busy whether it still answers; its
    // silence gives it up for every call waiting on it.
    try {
      svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 60s));
    } catch (const core::Error&) {
    }
    // All while the drive is still frozen: the run has ended, the healthy
    // drives hold every copy and the card is safe.
    ASSERT_EQ(svc_->runs().RunningCount(), 0) << "the run still waits for the frozen drive";
    EXPECT_TRUE(fsprobe::isHung(hungRoot));
    auto hungView = [&] {
      for (const LocationView& v : svc_->drives().ListLocations(ctx_, trio)) {
        if (v.Location.ID == hungID_) return v;
      }
      return LocationView{};
    };
    const auto givenUp = testing::MatchesRegex(
        "(location offline: )?not responding since [0-2][0-9]:[0-5][0-9]: unplug it and plug it in "
        "again");
    LocationView v = hungView();
    EXPECT_FALSE(v.Status.Online);
    EXPECT_THAT(v.Status.Reason, givenUp);
    for (int64_t loc : {locs_[0], locs_[1]}) {
      for (const auto& [status, err] : outcomes(loc))
        EXPECT_EQ(status, "verified") << err;
    }
    const int64_t cardID =
        std::stoll(text("SELECT card_id FROM ingests WHERE id = " + std::to_string(ingest)));
    EXPECT_TRUE(svc_->events().CardSafeToFormat(ctx_, trio, cardID).SafeToFormat());
    for (const auto& [status, err] : outcomes(hungID_)) {
      EXPECT_EQ(status, "failed");
      EXPECT_THAT(err, HasSubstr("not responding"));
    }

    // A later card skips it at once, saying since when and what to do.
    card::Volume second = card_;
    second.Path = (volumes_ / "EOS_TWO").string();
    second.Name = "EOS_TWO";
    second.UUID = "5678-EF01";
    testutil::writeFile(fs::path(second.Path) / "DCIM/100CANON/IMG_0100.CR3", randomBytes(4096, 9));
    CardReport report = svc_->ingest().InspectCard(ctx_, trio, second);
    bool listed = false;
    for (const LocationOption& o : report.Locations) {
      if (o.View.Location.ID != hungID_) continue;
      listed = true;
      EXPECT_FALSE(o.View.Status.Online);
      EXPECT_THAT(o.View.Status.Reason, givenUp);
    }
    EXPECT_TRUE(listed);
    EXPECT_THAT(report.Auto.LocationIDs, testing::Not(Contains(hungID_)));
    IngestRequest r2 = r;
    r2.Volume = second;
    EXPECT_THAT(startError(r2), testing::MatchesRegex(
                                    "Hung is offline: not responding since [0-2][0-9]:[0-5][0-9]: "
                                    "unplug it and plug it in again"));
    r2.LocationIDs = {locs_[0], locs_[1]};
    int64_t next = svc_->ingest().StartIngest(ctx_, "ann", r2);
    waitIdle();
    EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(next)), "done");

    // Thawed, its given-up calls return and the next probe finds it again.
    drive_.resume();
    for (int i = 0; i < 2000 && fsprobe::isHung(hungRoot); ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(fsprobe::isHung(hungRoot));
    v = hungView();
    EXPECT_TRUE(v.Status.Online) << v.Status.Reason;
    EXPECT_FALSE(fsprobe::givenUpSince(hungRoot));
  }
};

TEST_F(GivenUpTest, DriveGivenUpOnceFreesEveryCallWaitingOnItAndLaterCardsSkipIt) {
  givenUpOnce([this] { drive_.stall(); });
}

TEST_F(GivenUpTest, DriveWhoseDeviceFrozeBehindItsCachesIsGivenUpToo) {
  givenUpOnce([this] { drive_.stallOnly("device"); });
}

TEST_F(HungTest, CancelEndsTheRunWithinSecondsWhenADriveHangs) {
  int64_t ingest = 0;
  {
    HeldBackup held(*svc_, ctx_, gig(card_));
    ingest = held.id;
    drive_.stall();
  }
  for (int i = 0; i < 2000 && bytesRead(*svc_, ingest) <= 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stopsInTime(card_, 10s)) << "not left waiting for the drive's 30 s";
  EXPECT_EQ(text("SELECT status FROM ingests"), "cancelled");
}

TEST_F(HungTest, CardThatStopsAnsweringFailsItsFileAndEndsTheRun) {
  opts_.stallTimeout = 1s;
  restart();
  {
    HeldBackup held(*svc_, ctx_, gig(fuseCard_));
    card_fs_.stall();
  }
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests"), "failed");
  EXPECT_EQ(text("SELECT group_concat(DISTINCT error) FROM copies WHERE status = 'failed'"),
            kCardNotResponding);
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'failed'"), "2")
      << "one file failed, the rest stays to back up";
}

TEST_F(HungTest, CancelEndsTheRunWithinSecondsWhenTheCardHangs) {
  int64_t ingest = 0;
  {
    HeldBackup held(*svc_, ctx_, gig(fuseCard_));
    ingest = held.id;
    card_fs_.stall();
  }
  // Stopped once it copies, its read of the card held.
  for (int i = 0; i < 20000 && phase(*svc_, ingest) != "copying"; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stopsInTime(fuseCard_, 10s));
  EXPECT_EQ(text("SELECT status FROM ingests"), "cancelled");
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status = 'verified'"), "0");
}

// The live figures of runs whose slow side is known by construction: a card
// read at a set pace, or a drive written at one. The paced side is far slower
// than anything else here on any machine, so the figures must name it.
class PacedTest : public HungTest {
 protected:
  // One live picture of the run.
  struct seen {
    double at;  // seconds after origin_
    double eta;
    std::string limitedBy;
  };
  std::vector<seen> pictures(double* end = nullptr) {
    std::lock_guard l(mu_);
    std::vector<seen> out;
    auto secs = [&](Clock::time_point t) {
      return std::chrono::duration<double>(t - origin_).count();
    };
    for (const auto& [t, payload] : progressSeen_) {
      if (payload.size() != 1 || payload[0]["phase"] != "copying") continue;
      out.push_back({secs(t), payload[0]["etaSeconds"].get<double>(),
                     payload[0]["limitedBy"].get<std::string>()});
    }
    if (end != nullptr && finishedAt_) *end = secs(*finishedAt_);
    return out;
  }
  double now() const { return std::chrono::duration<double>(Clock::now() - origin_).count(); }
  Clock::time_point origin_ = Clock::now();
  // n files of size bytes each, in place of the fixture's photos.
  void cardOf(const fs::path& root, int n, size_t size) {
    fs::remove_all(root / "DCIM");
    for (int i = 0; i < n; ++i)
      testutil::writeFile(root / fmt::format("DCIM/100CANON/IMG_{:04}.JPG", i),
                          randomBytes(size, 100 + i));
  }
};

TEST_F(PacedTest, SlowCardIsNamedAndTheTimeLeftFollowsItsSlowdown) {
  // Single reads of half a megabyte: the bytes read move at every file, and
  // a quarter of the pace is seen as soon as it begins.
  constexpr int kFiles = 48;
  constexpr size_t kSize = 512 * 1024;
  cardOf(dir_.path() / "card-backing", kFiles, kSize);
  const int64_t gala =
      svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-04", 2, {locs_[0], locs_[1]}).ID;
  IngestRequest r = request();
  r.EventID = gala;
  r.Volume = fuseCard_;
  card_fs_.pace(4e6);
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", r);
  // Two thirds of the card at 4 MB/s, the rest at a quarter of that: at
  // least 4 s at the slow pace.
  const int64_t slowFrom = int64_t{kFiles} * kSize * 2 / 3;
  for (int i = 0; i < 60000 && bytesRead(*svc_, ingest) < slowFrom && bytesRead(*svc_, ingest) >= 0;
       ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(bytesRead(*svc_, ingest), slowFrom) << "the run ended before the card slowed down";
  card_fs_.pace(1e6);
  const double changedAt = now();
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(ingest)), "done");

  double end = 0;
  std::vector<seen> all = pictures(&end);
  ASSERT_GT(end, changedAt + 4) << "a quarter of the pace for a third of the card";
  int cardNamed = 0, estimates = 0;
  for (const seen& s : all) {
    // The reader never waits for the drives here; it reads flat out, and
    // they wait for it. The window needs a few samples first, and the last
    // second is the drives finishing the last files.
    if (s.at >= 2 && s.at <= end - 1) {
      EXPECT_EQ(s.limitedBy, "card") << "at " << s.at << " s";
      ++cardNamed;
    }
    // Four seconds after the slowdown, the time left is the slow pace's.
    if (s.at >= changedAt + 4 && s.at <= end - 1) {
      double left = end - s.at;
      EXPECT_GE(s.eta, left * 0.6) << "at " << s.at << " s, " << left << " s left";
      EXPECT_LE(s.eta, left * 1.6) << "at " << s.at << " s, " << left << " s left";
      ++estimates;
    }
  }
  EXPECT_GT(cardNamed, 4);
  EXPECT_GT(estimates, 0);
}

TEST_F(PacedTest, SlowDriveIsNamed) {
  // Far more than the reader may hold in flight for the drives (4 chunks, a
  // file each here): it waits for the slow drive for most of the run, and
  // files finish every fraction of a second.
  cardOf(card_.Path, 48, 500'000);
  drive_.pace(0, 4e6);
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", gig(card_));
  waitIdle();
  EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(ingest)), "done");
  double end = 0;
  std::vector<seen> all = pictures(&end);
  ASSERT_GT(end, 5) << "24 MB written at 4 MB/s";
  int named = 0;
  for (const seen& s : all) {
    if (s.at < 2 || s.at > end - 1) continue;
    EXPECT_EQ(s.limitedBy, "Hung") << "at " << s.at << " s";
    ++named;
  }
  EXPECT_GT(named, 4);
}

// Photos, a raw file, a video and a damaged photo on a card whose reads the
// card's FUSE file system counts.
class MediaRunTest : public HungTest {
 protected:
  void SetUp() override {
    HungTest::SetUp();
    if (IsSkipped()) return;
    if (!testutil::haveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    // Nothing here hangs: the FUSE card and drive are given all the time a
    // loaded machine needs to answer.
    opts_.probeTimeout = 30s;
    restart();
    const fs::path dcim = dir_.path() / "card-backing" / "DCIM" / "102CANON";
    ASSERT_EQ(testutil::writeExifJpeg(dcim / "IMG_0100.JPG", "Canon", "Canon EOS R5",
                                      "032021001234", "2026:05:30 14:03:22", "+02:00"),
              0);
    testutil::writeFile(
        dcim / "IMG_0101.DNG",
        testutil::makeDng("Testmaker", "Testmaker TM-1", "TM1-000042", "2026:05:30 14:05:00"));
    // Its movie header after 6 MiB of frames, where cameras write it.
    testutil::writeFile(dcim / "MVI_0102.MP4", testutil::makeMp4(1780142400, 6 << 20));
    std::string damaged = testutil::readFile(dcim / "IMG_0100.JPG").substr(0, 40000);
    for (size_t i = 12; i < damaged.size(); i += 97)
      damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    testutil::writeFile(dcim / "IMG_0103.JPG", damaged);
  }
  // camera_model, body_serial, capture_time and has_preview of a file.
  std::string mediaOf(const std::string& name) {
    return text(
        "SELECT m.camera_model || '|' || m.body_serial || '|' || m.capture_time || '|' || "
        "m.has_preview FROM file_media m JOIN files f ON f.id = m.file_id WHERE f.rel_path "
        "LIKE '%" +
        name + "'");
  }
};

TEST_F(MediaRunTest, EachFileIsReadOnceAndWhatItSaysIsKept) {
  svc_->ingest().StartIngest(ctx_, "ann", gig(fuseCard_));
  waitIdle();
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status <> 'verified'"), "0");

  // The card gave each file's bytes once: the metadata came from them.
  const auto reads = card_fs_.bytesRead();
  const fs::path backing = dir_.path() / "card-backing";
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(backing)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string rel = "/" + fs::relative(e.path(), backing).string();
    auto it = reads.find(rel);
    // An empty file gives no read at all.
    EXPECT_EQ(it == reads.end() ? 0 : it->second, static_cast<int64_t>(e.file_size())) << rel;
  }
  EXPECT_EQ(files, 8);

  EXPECT_EQ(mediaOf("IMG_0100.JPG"), "Canon EOS R5|032021001234|2026-05-30T14:03:22+02:00|1");
  EXPECT_EQ(mediaOf("IMG_0101.DNG"), "Testmaker TM-1|TM1-000042|2026-05-30T14:05:00|1");
  EXPECT_EQ(mediaOf("MVI_0102.MP4"), "||2026-05-30T12:00:00Z|0");
  // Damaged: nothing it says is trusted blindly, and its copies are as good.
  EXPECT_EQ(text("SELECT count(*) FROM copies c JOIN files f ON f.id = c.file_id "
                 "WHERE f.rel_path LIKE '%IMG_0103.JPG' AND c.status = 'verified'"),
            "2");
  PreviewCursor cur;
  const int64_t card = *db_->hold().queryInt("SELECT max(card_id) FROM files");
  auto previews = CardPreviews(*db_, ctx_, event_, card, cur, 10);
  ASSERT_EQ(previews.size(), 2u);
  EXPECT_EQ(testutil::jpegSize(previews[0].Jpeg), (std::pair<int, int>{160, 120}));
}

TEST_F(MediaRunTest, ReadingMetadataCanBeTurnedOff) {
  opts_.readMedia = false;
  restart();
  svc_->ingest().StartIngest(ctx_, "ann", gig(fuseCard_));
  waitIdle();
  EXPECT_EQ(text("SELECT count(*) FROM copies WHERE status <> 'verified'"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM file_media"), "0");
}

}  // namespace
}  // namespace quillstow::backup
