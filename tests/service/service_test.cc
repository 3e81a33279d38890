// The service core on a real catalogue file: start-up repair, never-reused
// ids, settings and Location loading.
#include "service/service.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "core/helpers.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

using core::Ctx;

// Fixture holding a service over a catalogue file in a temporary folder. Tests reach the same rows
// through the service and through raw SQL on db_. Members go in reverse order: the service first,
// then the database handle, then the folder with the file.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    // The old service goes before its handle is replaced. On the first call, from SetUp, there is
    // nothing to drop. A second call on the same file shows what a service reads when it starts.
    svc_.reset();
    db_ = store::Open(dir_.file("quillstow.db"));
    svc_ = New(db_, nullptr);
  }
  void sql(const std::string& s) { db_->hold().execScript(s); }

  testutil::TempDir dir_;
  Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ServiceTest, RecoverMarksInterruptedBackupsFailed) {
  // A run on an empty catalogue must write no audit row, so the single row checked at the end
  // comes from the second run.
  svc_->Recover(ctx_);
  EXPECT_TRUE(audit::List(ctx_, *db_, "", 10).empty()) << "nothing to repair, nothing recorded";

  // Two ingests stopped while copying, with no finish time, and one that ended. The event and card
  // they refer to go in first.
  sql(R"sql(
    INSERT INTO events (id, name, event_date, created_at) VALUES (1, 'E', '2026-01-01', 't');
    INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp', 't');
    INSERT INTO ingests VALUES (1, 1, 1, 'A', 't', NULL, 'copying'),
                               (2, 1, 1, 'B', 't', NULL, 'copying'),
                               (3, 1, 1, 'C', 't', 'done-at', 'done');
  )sql");
  svc_->Recover(ctx_);
  store::Conn c = db_->hold();
  EXPECT_EQ(c.queryText("SELECT group_concat(id || status, ',') FROM ingests"),
            "1failed,2failed,3done");
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM ingests WHERE finished_at IS NULL"), 0);
  // The ingest that was already done keeps its own finish time; the repair fills in the other two.
  EXPECT_EQ(c.queryText("SELECT finished_at FROM ingests WHERE id = 3"), "done-at");
  auto rows = c.query("SELECT actor, action, entity, payload FROM audit_log");
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.text(0), "system");
  EXPECT_EQ(rows.text(1), "ingest.interrupted");
  EXPECT_EQ(rows.text(2), "app");
  // One audit row covers the whole repair and counts the ingests it changed, here 2.
  EXPECT_EQ(rows.text(3), R"({"ingests":2})");
  EXPECT_FALSE(rows.next());
}

TEST_F(ServiceTest, IdsAreNeverReused) {
  // Asks for an id without inserting a row, so nothing is used up and asking again can give the
  // same number.
  auto next = [&](const std::string& table) {
    return svc_->catalog().withTx(
        ctx_, [&](store::Tx& tx) { return svc_->catalog().nextID(ctx_, tx, table); });
  };
  for (const char* t : {"events", "ingests", "backups", "cards"})
    EXPECT_EQ(next(t), 1) << t;

  sql("INSERT INTO events (id, name, event_date, created_at) VALUES (1, 'a', 'd', 't'), "
      "(7, 'b', 'd', 't')");
  // The next id follows the largest, 7 + 1 = 8; the gap between 1 and 7 is not filled.
  EXPECT_EQ(next("events"), 8);
  // Deleting the newest event after raising the floors keeps its id taken.
  svc_->catalog().withTx(ctx_, [&](store::Tx& tx) {
    svc_->catalog().raiseIDFloors(ctx_, tx);
    tx.exec("DELETE FROM events WHERE id = 7");
  });
  EXPECT_EQ(next("events"), 8);
  // Floors only rise.
  sql("UPDATE id_floors SET max_id = 20 WHERE tbl = 'cards'");
  // The cards table is empty here, so working the floor out from its rows alone would lower it. It
  // must stay at 20, which gives 21.
  svc_->catalog().withTx(ctx_, [&](store::Tx& tx) { svc_->catalog().raiseIDFloors(ctx_, tx); });
  EXPECT_EQ(next("cards"), 21);
  EXPECT_EQ(next("events"), 8);

  // A table name cannot be bound as an SQL parameter, so a name that is not a known table has to
  // end in an error.
  EXPECT_THROW(next("events; DROP TABLE events"), core::Error);
}

TEST_F(ServiceTest, WithTxRollsBackOnError) {
  EXPECT_THROW(svc_->catalog().withTx(ctx_,
                                      [&](store::Tx& tx) {
                                        // The insert succeeds before the throw, so the missing key
                                        // below shows that it was rolled back. The error itself
                                        // still reaches the caller.
                                        tx.exec("INSERT INTO meta (key, value) VALUES ('k', 'v')");
                                        throw core::Error("boom");
                                      }),
               core::Error);
  EXPECT_EQ(svc_->catalog().Meta(ctx_, "k"), std::nullopt);
  auto cancelled = core::Context::withCancel(ctx_);
  cancelled->cancel();
  try {
    svc_->catalog().withTx(cancelled, [](store::Tx&) {});
    ADD_FAILURE() << "ran on a cancelled context";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::is(e, core::kCanceled));
  }
}

TEST_F(ServiceTest, MetaAndLibrary) {
  EXPECT_EQ(svc_->catalog().Meta(ctx_, "examples"), std::nullopt);
  svc_->catalog().SetMeta(ctx_, "examples", "1");
  svc_->catalog().SetMeta(ctx_, "examples", "2");
  EXPECT_EQ(svc_->catalog().Meta(ctx_, "examples"), "2");

  auto library = svc_->catalog().Meta(ctx_, "library_id");
  ASSERT_TRUE(library);
  EXPECT_EQ(svc_->catalog().library(), *library);
  EXPECT_FALSE(svc_->catalog().legacyMarkers());
  // Just the exact text "1" turns the flag on. The first element spells out std::pair so that the
  // list's type can be deduced.
  for (auto [value, want] : {std::pair{"1", true}, {"true", false}, {"01", false}, {"0", false}}) {
    svc_->catalog().SetMeta(ctx_, "legacy_markers", value);
    EXPECT_EQ(loadLibrary(*db_).second, want) << value;
  }
  sql("DELETE FROM meta WHERE key IN ('library_id', 'legacy_markers')");
  // Missing rows give an empty id and false instead of an error.
  EXPECT_EQ(loadLibrary(*db_), (std::pair<std::string, bool>{"", false}));
}

TEST_F(ServiceTest, LocationByID) {
  try {
    svc_->catalog().locationByID(ctx_, 1);
    ADD_FAILURE() << "found a missing Location";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::is(e, core::kNotFound));
    EXPECT_EQ(e.message(), "not found");
  }
  sql("INSERT INTO locations (id, kind, label, volume_uuid, root_path, solid_state, checks_off, "
      "created_at) VALUES (4, 'drive', 'T7', 'U-1', '/media/u/T7/Photos', 1, 0, 't')");
  svc_->catalog().SetMeta(ctx_, "legacy_markers", "1");
  // The flag was set after the service started, so a new service is opened to pick it up. Library
  // and AcceptLegacy are not in the inserted row; they come from the catalogue's settings.
  reopen();
  location::Location l = svc_->catalog().locationByID(ctx_, 4);
  EXPECT_EQ(l.ID, 4);
  EXPECT_EQ(l.Kind, "drive");
  EXPECT_EQ(l.Label, "T7");
  EXPECT_EQ(l.VolumeUUID, "U-1");
  EXPECT_EQ(l.RootPath, "/media/u/T7/Photos");
  EXPECT_TRUE(l.SolidState);
  EXPECT_FALSE(l.ChecksOff);
  EXPECT_EQ(l.Library, svc_->catalog().library());
  EXPECT_TRUE(l.AcceptLegacy);
}

TEST_F(ServiceTest, IsRunningLooksAtTheEvent) {
  EXPECT_FALSE(svc_->runs().isRunning(3));
  auto ri = std::make_shared<runningIngest>();
  ri->eventID = 3;
  // The run's id 10 and its event 3 differ, so a lookup by run id would not pass.
  svc_->runs().add(10, ri);
  EXPECT_TRUE(svc_->runs().isRunning(3));
  EXPECT_FALSE(svc_->runs().isRunning(4));
}

TEST_F(ServiceTest, TransactionsOfThreadsDoNotInterleave) {
  // Each thread reads the next id and inserts it in one transaction; any
  // interleaving would hand out an id twice and fail the primary key.
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        try {
          svc_->catalog().withTx(ctx_, [&](store::Tx& tx) {
            int64_t id = svc_->catalog().nextID(ctx_, tx, "events");
            tx.exec(
                "INSERT INTO events (id, name, event_date, created_at) VALUES (?, 'e', 'd', 't')",
                id);
            audit::Append(ctx_, tx, "ann", "event.create", core::entity("event", id), nullptr);
          });
        } catch (const std::exception&) {
          // An exception leaving a thread's function would end the whole program, so it is counted
          // here and reported after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  store::Conn c = db_->hold();
  // 4 threads times 25 inserts make 100 rows. With no failures and ids starting at 1, a largest id
  // of 100 means no repeats and no gaps.
  EXPECT_EQ(c.queryInt("SELECT max(id) FROM events"), kThreads * kEach);
}

}  // namespace
}  // namespace quillstow::backup
