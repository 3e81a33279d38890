// The rules the schema itself enforces, on a real catalogue.
#include "store/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "store/store.h"
#include "testutil.h"

namespace quillstow::store {
namespace {

// Runs SQL statements against a freshly opened catalogue and compares the error text with what the
// triggers and constraints raise. SetUp fills the catalogue with one event in each status, one
// file and one audit row, and run() turns a statement into either "ok" or its message. The tests
// reach the catalogue through connections taken from db_, held for short scopes because a thread
// that already holds one is refused a second.
class SchemaTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = Open(dir_.file("quillstow.db"));
    // The connection goes back when SetUp returns; kept longer, it would make the first hold() in
    // a test fail. File 10 belongs to event 2, the closing one, so a test can close that event
    // later and see the same file refuse copies.
    Conn c = db_->hold();
    c.execScript(R"sql(
      INSERT INTO events (id, name, event_date, status, created_at) VALUES
        (1, 'Open', '2026-01-01', 'open', 't'),
        (2, 'Closing', '2026-01-01', 'closing', 't'),
        (3, 'Closed', '2026-01-01', 'closed', 't');
      INSERT INTO locations (id, kind, label, root_path, created_at)
        VALUES (1, 'drive', 'T7', '/v/T7', 't');
      INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp', 't');
      INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime)
        VALUES (10, 2, 1, 'A', 'a', 'a', 1, 1);
      INSERT INTO audit_log VALUES (1, 't', 'a', 'x', 'event:1', 'null', '', 'h');
    )sql");
  }

  // The message of the error a statement raises, or "ok".
  std::string run(const std::string& sql) {
    Conn c = db_->hold();
    try {
      c.exec(sql);
      return "ok";
    } catch (const core::Error& e) {
      return e.message();
    }
  }

  // Members are destroyed in reverse order, so db_ lets go of the catalogue before dir_ is
  // destroyed.
  testutil::TempDir dir_;
  std::shared_ptr<DB> db_;
};

TEST_F(SchemaTest, TriggersAndChecks) {
  // In order: event 2 is closed part-way, after which its file takes no copies.
  struct Case {
    const char* what;
    const char* sql;
    const char* want;
  };
  // The cases share one catalogue, so an accepted statement stays in effect for those after it.
  // Event 99 has no status to test, which is why the foreign key answers there. Once event 2 is
  // closed, the OR REPLACE for copy (10, 1) fails because of the event, not because the key
  // already exists.
  const Case cases[] = {
      {"ingest into open event", "INSERT INTO ingests VALUES (1, 1, 1, 'A', 't', NULL, 'copying')",
       "ok"},
      {"ingest into closing event",
       "INSERT INTO ingests VALUES (2, 2, 1, 'A', 't', NULL, 'copying')", "event is not open"},
      {"ingest into closed event",
       "INSERT INTO ingests VALUES (3, 3, 1, 'A', 't', NULL, 'copying')", "event is not open"},
      {"ingest into missing event",
       "INSERT INTO ingests VALUES (4, 99, 1, 'A', 't', NULL, 'copying')",
       "FOREIGN KEY constraint failed"},
      {"file of closing event",
       "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
       "VALUES (2, 1, 'A', 'b', 'b', 1, 1)",
       "ok"},
      {"file of closed event",
       "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
       "VALUES (3, 1, 'A', 'b', 'b', 1, 1)",
       "event is closed"},
      {"copy of closing event",
       "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
       "VALUES (10, 1, '/v/T7/a', 'pending', 't')",
       "ok"},
      {"unknown copy status",
       "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
       "VALUES (10, 1, '/x', 'lost', 't')",
       "CHECK constraint failed: status IN "
       "('pending','copied','verified','failed','removing','removed')"},
      {"close the closing event", "UPDATE events SET status = 'closed' WHERE id = 2", "ok"},
      {"copy of now closed event",
       "INSERT OR REPLACE INTO copies (file_id, location_id, dest_path, status, updated_at) "
       "VALUES (10, 1, '/v/T7/a', 'verified', 't')",
       "event is closed"},
      {"reopen closed event", "UPDATE events SET status = 'open' WHERE id = 3", "event is closed"},
      {"closed to closed", "UPDATE events SET status = 'closed' WHERE id = 3", "event is closed"},
      {"other column of closed event", "UPDATE events SET name = 'Renamed' WHERE id = 3", "ok"},
      {"update audit", "UPDATE audit_log SET actor = 'eve'", "audit_log is append-only"},
      {"delete audit", "DELETE FROM audit_log", "audit_log is append-only"},
      {"unknown location kind",
       "INSERT INTO locations (kind, label, root_path, created_at) VALUES ('nas', 'N', '/n', 't')",
       "CHECK constraint failed: kind IN ('drive','s3','smugmug')"},
      {"min copies below one",
       "INSERT INTO events (name, event_date, min_copies, created_at) VALUES ('x', 'd', 0, 't')",
       "CHECK constraint failed: min_copies >= 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run(c.sql), c.want) << c.what;
}

TEST_F(SchemaTest, AuditRowsSurviveInsideATransaction) {
  // A deletion that also tries to remove audit rows fails whole.
  auto ctx = core::Context::background();
  {
    Tx tx = db_->begin(ctx);
    // No copy refers to file 10 in this fixture, so this delete succeeds. The rollback has to
    // bring the file back when tx leaves the block uncommitted.
    tx.exec("DELETE FROM files");
    EXPECT_THROW(tx.exec("DELETE FROM audit_log WHERE seq = 1"), core::Error);
  }
  Conn c = db_->hold();
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM audit_log"), 1);
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM files"), 1);
}

TEST_F(SchemaTest, ReapplyingChangesNothing) {
  // Automatic indexes have a null sql column, and joining null with || gives null, which
  // group_concat skips; coalesce keeps them in the snapshot. Ordering by name makes two snapshots
  // comparable.
  auto snapshot = [&] {
    Conn c = db_->hold();
    return c
        .queryText(
            "SELECT group_concat(type || name || coalesce(sql, ''), '|') FROM "
            "(SELECT * FROM sqlite_master ORDER BY name)")
        .value_or("");
  };
  std::string before = snapshot();
  {
    Conn c = db_->hold();
    c.execScript(schemaScript());
    c.execScript(schemaScript());
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace quillstow::store
