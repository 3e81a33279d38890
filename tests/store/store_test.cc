// Opening, probing and upgrading real catalogue files.
#include "store/store.h"
#include "store/schema.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "testutil.h"

namespace quillstow::store {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Tables as the first released catalogues had them: no backups (only the
// legacy ingest_locations), no id floors, no library id, a copies status
// check without 'removed', and none of the later columns.
const char* kVersion0Schema = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE events (id INTEGER PRIMARY KEY, name TEXT NOT NULL, event_date TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open','closing','closed')),
  min_copies INTEGER NOT NULL DEFAULT 2 CHECK (min_copies >= 1), created_at TEXT NOT NULL,
  closed_at TEXT, close_override_reason TEXT);
CREATE TABLE locations (id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('drive','s3','smugmug')), label TEXT NOT NULL,
  volume_uuid TEXT NOT NULL DEFAULT '', root_path TEXT NOT NULL,
  volume_path TEXT NOT NULL DEFAULT '', solid_state INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL);
CREATE TABLE event_locations (event_id INTEGER NOT NULL REFERENCES events(id),
  location_id INTEGER NOT NULL REFERENCES locations(id), PRIMARY KEY (event_id, location_id));
CREATE TABLE cards (id INTEGER PRIMARY KEY, volume_uuid TEXT NOT NULL DEFAULT '',
  volume_name TEXT NOT NULL DEFAULT '', capacity INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT NOT NULL, first_seen TEXT NOT NULL);
CREATE TABLE ingests (id INTEGER PRIMARY KEY, event_id INTEGER NOT NULL REFERENCES events(id),
  card_id INTEGER NOT NULL REFERENCES cards(id), card_label TEXT NOT NULL,
  started_at TEXT NOT NULL, finished_at TEXT,
  status TEXT NOT NULL CHECK (status IN ('copying','done','failed','cancelled')));
CREATE TABLE ingest_locations (ingest_id INTEGER NOT NULL REFERENCES ingests(id),
  location_id INTEGER NOT NULL REFERENCES locations(id),
  chosen_by TEXT NOT NULL CHECK (chosen_by IN ('manual','auto')),
  PRIMARY KEY (ingest_id, location_id));
CREATE TABLE files (id INTEGER PRIMARY KEY, event_id INTEGER NOT NULL REFERENCES events(id),
  card_id INTEGER NOT NULL REFERENCES cards(id), card_label TEXT NOT NULL,
  rel_path TEXT NOT NULL, dest_rel TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,
  hash TEXT NOT NULL DEFAULT '', UNIQUE (event_id, card_id, rel_path, size, mtime));
CREATE TABLE copies (file_id INTEGER NOT NULL REFERENCES files(id),
  location_id INTEGER NOT NULL REFERENCES locations(id), dest_path TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending','copied','verified','failed')),
  verified_hash TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL, PRIMARY KEY (file_id, location_id));
CREATE TABLE location_checks (id INTEGER PRIMARY KEY,
  location_id INTEGER NOT NULL REFERENCES locations(id), deep INTEGER NOT NULL,
  started_at TEXT NOT NULL, finished_at TEXT, discrepancy_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE discrepancies (id INTEGER PRIMARY KEY,
  check_id INTEGER NOT NULL REFERENCES location_checks(id),
  location_id INTEGER NOT NULL REFERENCES locations(id), file_id INTEGER REFERENCES files(id),
  path TEXT NOT NULL, kind TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '',
  acknowledged_by TEXT, acknowledged_at TEXT, note TEXT);
CREATE TABLE audit_log (seq INTEGER PRIMARY KEY, ts TEXT NOT NULL, actor TEXT NOT NULL,
  action TEXT NOT NULL, entity TEXT NOT NULL, payload TEXT NOT NULL, prev_hash TEXT NOT NULL,
  hash TEXT NOT NULL);
)sql";

// Rows that exercise every upgrade step. Ingest 9 starts half a second after
// noon; the copy of file 101 on Location 1 was written at noon exactly, so it
// belongs to ingest 7 although "…12:00:00.5Z" sorts before "…12:00:00Z" as text.
const char* kVersion0Rows = R"sql(
INSERT INTO events VALUES (5, 'Wedding', '2026-04-01', 'open', 2, '2026-04-01T08:00:00Z', NULL, NULL);
INSERT INTO events VALUES (12, 'Gala', '2026-05-01', 'closed', 2, '2026-05-01T08:00:00Z', NULL, NULL);
INSERT INTO locations (id, kind, label, root_path, created_at) VALUES
  (1, 'drive', 'T7', '/Volumes/T7/Photos', '2026-01-01T00:00:00Z'),
  (2, 'drive', 'Backup', '/Volumes/Backup', '2026-01-01T00:00:00Z');
INSERT INTO cards (id, fingerprint, first_seen) VALUES (3, 'fp', '2026-05-01T09:00:00Z');
INSERT INTO ingests VALUES (7, 12, 3, 'A', '2026-05-01T10:00:00Z', NULL, 'done');
INSERT INTO ingests VALUES (9, 12, 3, 'A', '2026-05-01T12:00:00.5Z', NULL, 'done');
INSERT INTO ingest_locations VALUES (9, 1, 'manual'), (7, 2, 'auto'), (7, 1, 'manual');
INSERT INTO files VALUES (100, 12, 3, 'A', 'DCIM/1.JPG', 'DCIM/1.JPG', 10, 1, 'h1');
INSERT INTO files VALUES (101, 12, 3, 'A', 'DCIM/2.JPG', 'DCIM/2.JPG', 20, 2, 'h2');
INSERT INTO copies VALUES (100, 1, '/Volumes/T7/Photos/x/1.JPG', 'verified', 'h1', '', '2026-05-01T13:00:00Z');
INSERT INTO copies VALUES (100, 2, '/Volumes/Backup/x/1.JPG', 'verified', 'h1', '', '2026-05-01T10:30:00Z');
INSERT INTO copies VALUES (101, 1, '/Volumes/T7/Photos/x/2.JPG', 'failed', '', 'boom', '2026-05-01T12:00:00Z');
INSERT INTO copies VALUES (101, 2, '/Volumes/Backup/x/2.JPG', 'pending', '', '', '2026-05-01T09:59:59.999Z');
INSERT INTO location_checks VALUES (1, 1, 0, '2026-05-02T00:00:00Z', NULL, 3);
INSERT INTO discrepancies (id, check_id, location_id, file_id, path, kind) VALUES
  (1, 1, 1, 100, '/Volumes/T7/Photos/elsewhere/1.JPG', 'missing'),
  (2, 1, 1, NULL, '/Volumes/T7/Photos/2026-04-01_Wedding_e5/2026-05-01_Gala_e12/stray.JPG', 'unexpected'),
  (3, 1, 1, NULL, '/Volumes/T7/Photos/2026-03-01_Old_e99/stray.JPG', 'unexpected'),
  (4, 1, 1, NULL, '/Volumes/T7/Photos/2026-03-01_Old_e112/stray.JPG', 'unexpected');
INSERT INTO audit_log VALUES
  (1, '2026-01-01T00:00:00Z', 'ann', 'event.create', 'event:40', 'null', '', 'x'),
  (2, '2026-01-01T00:00:01Z', 'ann', 'ingest.start', 'ingest:15', 'null', 'x', 'y'),
  (3, '2026-01-01T00:00:02Z', 'ann', 'card.owner', 'card:8', 'null', 'y', 'z');
)sql";

// Version 1 had backups (without the removal columns), deleted events, id
// floors and discrepancies with their event, but still the old copies table.
const char* kVersion1Schema = R"sql(
CREATE TABLE backups (id INTEGER PRIMARY KEY, ingest_id INTEGER NOT NULL REFERENCES ingests(id),
  location_id INTEGER NOT NULL REFERENCES locations(id),
  chosen_by TEXT NOT NULL CHECK (chosen_by IN ('manual','auto')), UNIQUE (ingest_id, location_id));
CREATE TABLE deleted_events (id INTEGER PRIMARY KEY, name TEXT NOT NULL, event_date TEXT NOT NULL,
  status TEXT NOT NULL, deleted_at TEXT NOT NULL, deleted_by TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '', summary_json TEXT NOT NULL DEFAULT '{}');
CREATE TABLE id_floors (tbl TEXT PRIMARY KEY, max_id INTEGER NOT NULL);
ALTER TABLE discrepancies ADD COLUMN event_id INTEGER REFERENCES events(id);
ALTER TABLE copies ADD COLUMN backup_id INTEGER REFERENCES backups(id);
INSERT INTO meta VALUES ('schema_version', '1');
INSERT INTO backups VALUES (20, 7, 1, 'manual');
INSERT INTO audit_log VALUES (4, '2026-03-01T00:00:00Z', 'ann', 'backup.remove', 'backup:30', 'null', 'z', 'w');
INSERT INTO deleted_events VALUES (50, 'Gone', '2026-02-02', 'open', '2026-03-01T00:00:00Z', 'ann', '', '{}');
)sql";

// Runs the scripts in order on a plain SQLite connection, not through Open, so nothing is upgraded
// or copied on the way. An existing file is opened as it stands and the scripts change it, which
// lets the later tests turn an upgraded catalogue back into an older version. The connection
// closes on return, before the test calls Open.
void makeCatalogue(const std::string& path, std::initializer_list<const char*> scripts) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  for (const char* s : scripts)
    db.exec(s);
}

std::string text(Conn& c, const std::string& sql) {
  return c.queryText(sql).value_or("<none>");
}
// No count can be -1, so a query that yields nothing cannot pass for a count of 0.
int64_t num(Conn& c, const std::string& sql) {
  return c.queryInt(sql).value_or(-1);
}
std::string meta(Conn& c, const char* key) {
  return c.queryText("SELECT value FROM meta WHERE key = ?", key).value_or("<none>");
}
// The subquery sorts by table name, so the floors join into one text with a steady order that a
// single comparison can check, such as "backups=3,cards=8,events=40,ingests=15".
std::string floors(Conn& c) {
  return text(c,
              "SELECT group_concat(tbl || '=' || max_id, ',') FROM "
              "(SELECT * FROM id_floors ORDER BY tbl)");
}

// Names in dir, without the journal files that any connection may leave.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // Only the catalogue's own journal files are skipped. The -wal and -shm files beside an
    // upgrade copy stay in the set, and KeepsThreeNewestCopies counts on seeing them.
    if (n == "quillstow.db-wal" || n == "quillstow.db-shm") continue;
    out.insert(n);
  }
  return out;
}

// Gives the message of the core::Error that Open threw. Any other exception passes through and
// fails the test. A catalogue that does open is closed again at once, as nothing keeps the result.
std::string openError(const std::string& path) {
  try {
    Open(path);
  } catch (const core::Error& e) {
    return e.message();
  }
  return "<opened>";
}

TEST(StoreOpen, FreshCatalogueFromMissingFile) {
  {
    TempDir dir;
    std::string path = dir.file("quillstow.db");
    auto db = Open(path);
    Conn c = db->hold();
    EXPECT_EQ(meta(c, "schema_version"), std::to_string(kSchemaVersion));
    // No Locations existed before this catalogue, so there are no legacy markers to allow for;
    // UpgradesVersion0 starts with two Locations and expects "1".
    EXPECT_EQ(meta(c, "legacy_markers"), "0");
    EXPECT_THAT(meta(c, "library_id"), testing::MatchesRegex("[0-9a-f]{32}"));
    // Each floor has its row from the start, at 0, since there are neither rows nor audit entries
    // to take an id from.
    EXPECT_EQ(floors(c), "backups=0,cards=0,events=0,ingests=0");
    EXPECT_EQ(text(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(num(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(num(c, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(num(c,
                  "SELECT count(*) FROM sqlite_master WHERE name IN "
                  "('copies_backup', 'discrepancies_event')"),
              2);
    std::set<std::string> names = filesIn(dir.path());
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) {
      return n.starts_with(kCopyPrefix);
    })) << "a fresh catalogue is not copied";
  }
}

// An open that fails after creating the file leaves no empty file behind,
// so the next start creates a new catalogue instead of refusing it. The
// failure is real: the child may not grow any file, so SQLite cannot write
// its first page.
TEST(StoreOpen, FailedFirstOpenLeavesNoEmptyFile) {
  TempDir dir;
  std::string path = dir.file("quillstow.db");
  // The file size limit set below holds for a whole process, so a child takes it and the parent
  // can still write when it opens the same path afterwards.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ kills a process that writes past its limit. Ignored, the write fails with
    // an error instead, which SQLite can report and Open can throw.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit none {
      0, 0
    };
    // With a limit of 0 bytes an empty file can still be created, but its first byte cannot be
    // written. That is the state the test needs: the file exists and the open fails.
    setrlimit(RLIMIT_FSIZE, &none);
    int status = 3;
    try {
      Open(path);
      status = 1;  // opened: the fault did not happen
    } catch (const std::exception&) {
      status = 0;
    }
    // Leaves without returning to the test runner; otherwise the child would go on to run the
    // remaining tests as a second process. It also skips exit handlers and output buffers
    // inherited from the parent.
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so this must hold before the status is
  // looked at. Status 0 then means that Open threw, and 1 that it succeeded.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the open in the child did not fail";
  EXPECT_FALSE(fs::exists(path)) << "the empty file it created is gone";
  // A missing file starts a new catalogue while an empty one is refused, as the "empty" case of
  // Refusals shows. This open therefore works only because the failed one took its file away.
  auto db = Open(path);
  Conn c = db->hold();
  EXPECT_EQ(meta(c, "schema_version"), std::to_string(kSchemaVersion));
}

TEST(StoreOpen, MemoryCatalogue) {
  auto db = Open(":memory:");
  Conn c = db->hold();
  EXPECT_EQ(meta(c, "schema_version"), std::to_string(kSchemaVersion));
}

// Each case puts one unusable file in a folder of its own, expects Open to refuse it with an exact
// message, and then checks that neither the file nor the folder changed. A refusal must come
// before the upgrade copy and before any write.
TEST(StoreOpen, Refusals) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: the file holds the bytes below
    const char* bytes;
    // Left empty where the expected message contains the path, which is known only once the case
    // has its temporary folder; the loop builds that message itself.
    std::string want;
  };
  std::vector<Case> cases = {
      {"newer",
       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES ('schema_version', '99');",
       nullptr, kNewerVersion.message()},
      {"word",
       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES ('schema_version', 'two');",
       nullptr, "bad schema_version \"two\" in database"},
      {"not a database", nullptr, "this is a text file and not a catalogue at all, padded out.....",
       "read database: file is not a database"},
      // Truncated by a crash or a faulty copy, not a new catalogue.
      {"empty", nullptr, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    std::string path = dir.file("quillstow.db");
    // A script makes a real SQLite file with the wrong contents. Without one the bytes are written
    // as they are, which is how a file that is no database, or has no bytes at all, comes about.
    if (tc.script) {
      makeCatalogue(path, {tc.script});
    } else {
      testutil::writeFile(path, tc.bytes);
    }
    std::string want = tc.want.empty()
                           ? "read database: " + path +
                                 " is empty (0 bytes); restore it from a backup copy, or move it "
                                 "away to start a new catalogue"
                           : tc.want;
    // Taken after the file is made and before Open, so that the comparisons at the end see only
    // what Open did.
    std::string before = testutil::readFile(path);
    std::set<std::string> filesBefore = filesIn(dir.path());
    try {
      Open(path);
      // Records the failure without leaving the loop, so the checks on the file and folder still
      // run for this case and the next cases follow.
      ADD_FAILURE() << "opened";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.message(), want);
      if (std::string(tc.name) == "newer") {
        // The message alone is not enough here: the error must also be recognisable as
        // kNewerVersion through core::is, so that code can tell it from other refusals without
        // comparing text.
        EXPECT_TRUE(core::is(e, kNewerVersion));
      }
    }
    EXPECT_EQ(testutil::readFile(path), before) << "the file is not touched";
    EXPECT_EQ(filesIn(dir.path()), filesBefore) << "no copy";
    // filesIn leaves out the catalogue's journal files, so a -wal file left by a refused open
    // would go unnoticed without this check.
    EXPECT_FALSE(fs::exists(path + "-wal"));
  }
}

// One Open takes the oldest tables through all the upgrade steps. The ids and times in the rows
// are chosen so that each rule decides at least one row, and the exact texts below depend on them:
// a changed row in kVersion0Rows changes the expected results here and in the tests that build on
// it.
TEST(StoreOpen, UpgradesVersion0) {
  TempDir dir;
  std::string path = dir.file("quillstow.db");
  // For the discrepancies: number 1 has file 100 and takes that file's event 12, whatever its path
  // says. Number 2 has no file and names e5 and e12, so 12 wins. Number 3 names e99, which does
  // not exist, and number 4 names e112, which must not be mistaken for e12; both stay null.
  makeCatalogue(path, {kVersion0Schema, kVersion0Rows});

  // For the id floors: three backups are created, giving 3. The other three come from the audit
  // log, whose ids exceed those in the tables: card 8 over 3, event 40 over 12 and ingest 15 over
  // 9. An id that was once used is thus not given out again, though its row is gone.
  auto db = Open(path);
  Conn c = db->hold();
  // For the copies: 100/1 at 13:00 comes after ingest 9 and takes its backup 3. 101/1 at 12:00:00
  // is half a second before that ingest and takes backup 1 of ingest 7. 100/2 finds only backup 2
  // on its Location. 101/2 at 09:59:59.999 precedes ingest 7 at 10:00 and gets none.
  EXPECT_EQ(meta(c, "schema_version"), std::to_string(kSchemaVersion));
  // Step 1: legacy rows become backups, in ingest then Location order.
  EXPECT_EQ(text(c,
                 "SELECT group_concat(id || ':' || ingest_id || '/' || location_id || '/' || "
                 "chosen_by, ' ') FROM (SELECT * FROM backups ORDER BY id)"),
            "1:7/1/manual 2:7/2/auto 3:9/1/manual");
  // Step 2: each copy names the latest backup of its card and Location that
  // had started by the copy's time; none before the first ingest.
  EXPECT_EQ(text(c,
                 "SELECT group_concat(file_id || '/' || location_id || '=' || "
                 "coalesce(backup_id, 'null'), ' ') FROM "
                 "(SELECT * FROM copies ORDER BY file_id, location_id)"),
            "100/1=3 100/2=2 101/1=1 101/2=null");
  // Step 4: from the file, else the highest event named in the path.
  EXPECT_EQ(text(c,
                 "SELECT group_concat(id || '=' || coalesce(event_id, 'null'), ' ') FROM "
                 "(SELECT * FROM discrepancies ORDER BY id)"),
            "1=12 2=12 3=null 4=null");
  // Step 7: floors from tables, audit entities.
  EXPECT_EQ(floors(c), "backups=3,cards=8,events=40,ingests=15");
  // Step 8: older events keep layout 1.
  EXPECT_EQ(text(c, "SELECT group_concat(layout) FROM events"), "1,1");
  // The old cards table has no owner column, so this query succeeds only if the upgrade added it,
  // and the one card must have an empty owner.
  EXPECT_EQ(num(c, "SELECT count(*) FROM cards WHERE owner = ''"), 1);
  // checks_off is a new column too; both existing Locations must come out with their checks on.
  EXPECT_EQ(num(c, "SELECT count(*) FROM locations WHERE checks_off = 0"), 2);
  // Step 9: Locations existed, so their markers are legacy.
  EXPECT_EQ(meta(c, "legacy_markers"), "1");
  EXPECT_THAT(meta(c, "library_id"), testing::MatchesRegex("[0-9a-f]{32}"));
  // Step 10: copies rebuilt with every row and column.
  EXPECT_THAT(text(c, "SELECT sql FROM sqlite_master WHERE name = 'copies'"),
              testing::HasSubstr("'removing','removed'"));
  // The fields are joined without separators: "1001/Volumes" is file 100, Location 1 and then the
  // path. Empty fields leave no trace, so "failedboom" is status, empty hash and error. backup_id
  // is not in this text, as it was compared above.
  EXPECT_EQ(text(c,
                 "SELECT group_concat(file_id || location_id || dest_path || status || "
                 "verified_hash || error || updated_at, '|') FROM "
                 "(SELECT * FROM copies ORDER BY file_id, location_id)"),
            "1001/Volumes/T7/Photos/x/1.JPGverifiedh12026-05-01T13:00:00Z|"
            "1002/Volumes/Backup/x/1.JPGverifiedh12026-05-01T10:30:00Z|"
            "1011/Volumes/T7/Photos/x/2.JPGfailedboom2026-05-01T12:00:00Z|"
            "1012/Volumes/Backup/x/2.JPGpending2026-05-01T09:59:59.999Z");
  // SQLite drops a table's indexes and triggers together with the table, so a rebuild has to
  // create them again. A missing one would lose no rows and show up only here.
  EXPECT_EQ(num(c,
                "SELECT count(*) FROM sqlite_master WHERE name IN "
                "('copies_backup', 'discrepancies_event', 'copies_event_not_closed', "
                "'discrepancies_location')"),
            4);
  // Step 11: discrepancies rebuilt with every row, admitting 'changed'.
  EXPECT_EQ(text(c,
                 "SELECT group_concat(id || check_id || location_id || coalesce(file_id, '-') || "
                 "kind || coalesce(event_id, '-'), '|') FROM "
                 "(SELECT * FROM discrepancies ORDER BY id)"),
            "111100missing12|211-unexpected12|311-unexpected-|411-unexpected-");
  // The exec throws if the check on kind refuses the row, so getting past this statement is the
  // test.
  c.exec(
      "INSERT INTO discrepancies (check_id, location_id, file_id, path, kind) "
      "VALUES (1, 1, 100, '/Volumes/T7/Photos/x/1.JPG', 'changed')");
  // The rebuilt table's trigger and check work: event 12 is closed.
  EXPECT_THROW(c.exec("INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
                      "VALUES (100, 3, '/x', 'pending', 'now')"),
               core::Error);
  // The row refused above also names Location 3, which does not exist, so a foreign key might have
  // been the reason. This block therefore uses Location 1 and checks the message to see that the
  // trigger refused.
  try {
    c.exec(
        "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
        "VALUES (5, 3, 'A', 'a', 'a', 1, 1)");
    // Read before the next insert, which would replace it.
    int64_t file = c.lastInsertId();
    // Event 5 is open, so the trigger lets this copy in, and the status 'removed', which the
    // version 0 check did not admit, must now be accepted.
    c.exec(
        "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
        "VALUES (?, 1, '/x', 'removed', 'now')",
        file);
    // File 101 belongs to the closed event 12 and already has a copy on Location 1, so the primary
    // key would refuse the row as well. The message expected below shows that the trigger answers
    // first.
    c.exec(
        "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
        "VALUES (101, 1, '/y', 'pending', 'now')");
    ADD_FAILURE() << "copy of a closed event accepted";
  } catch (const core::Error& e) {
    // The exact text also tells the three inserts apart: an error from one of the first two would
    // carry another message and fail here.
    EXPECT_EQ(e.message(), "event is closed");
  }

  // The copy taken before the upgrade is the old catalogue, unchanged.
  std::string copy = dir.file("quillstow-before-v0.db");
  ASSERT_TRUE(fs::exists(copy));
  // Opened directly and read-only, since Open would upgrade the copy and destroy what is being
  // checked.
  SQLite::Database old(copy, SQLite::OPEN_READONLY);
  EXPECT_EQ(old.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'backups'").getInt(),
            0);
  EXPECT_EQ(old.execAndGet("SELECT count(*) FROM copies").getInt(), 4);
}

// Starts from a catalogue that already has some of the later tables, so the steps must add what is
// missing without redoing or doubling what is there. It then checks the name of the copy when the
// usual one is taken, and that a second open has nothing left to do.
TEST(StoreOpen, UpgradesVersion1AndNamesCopiesByTime) {
  TempDir dir;
  std::string path = dir.file("quillstow.db");
  makeCatalogue(path, {kVersion0Schema, kVersion0Rows, kVersion1Schema});
  // Occupies the name the upgrade copy would normally get. The copy must then take a time-stamped
  // name and leave this file as it is.
  testutil::writeFile(dir.file("quillstow-before-v1.db"), "an earlier copy");

  {
    auto db = Open(path);
    Conn c = db->hold();
    // The existing backup stays; legacy rows it lacks are added after every
    // backup id ever used (backup:30 was named by the audit log).
    EXPECT_EQ(text(c,
                   "SELECT group_concat(id || ':' || ingest_id || '/' || location_id, ' ') "
                   "FROM (SELECT * FROM backups ORDER BY id)"),
              "20:7/1 31:7/2 32:9/1");
    // The version 1 backups table lacks these five columns. The loop asks for each by name, so a
    // failure says which one was not added.
    for (const char* col :
         {"removed_at", "removed_by", "removed_reason", "removed_files", "removed_bytes"}) {
      EXPECT_EQ(c.queryInt("SELECT count(*) FROM pragma_table_info('backups') WHERE name = ?", col),
                1)
          << col;
    }
    // The deleted event 50 sets this floor, above the 40 in the audit log and the 12 in the events
    // table.
    EXPECT_EQ(text(c, "SELECT max_id FROM id_floors WHERE tbl = 'events'"), "50");
    // The floor follows the rows just added, 31 and 32, past the 30 that the audit log gave.
    EXPECT_EQ(text(c, "SELECT max_id FROM id_floors WHERE tbl = 'backups'"), "32");
    // The column existed, so its values were not recomputed.
    EXPECT_EQ(num(c, "SELECT count(*) FROM copies WHERE backup_id IS NOT NULL"), 0);
    EXPECT_THAT(text(c, "SELECT sql FROM sqlite_master WHERE name = 'copies'"),
                testing::HasSubstr("'removing','removed'"));
  }
  EXPECT_EQ(testutil::readFile(dir.file("quillstow-before-v1.db")), "an earlier copy");
  // Eight digits, six digits and nine digits after a dot: fine enough that two attempts within one
  // second still get different names.
  std::regex stamped(R"(quillstow-before-v1-\d{8}-\d{6}\.\d{9}\.db)");
  auto names = filesIn(dir.path());
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const std::string& n) { return std::regex_match(n, stamped); }),
            1);

  // A second open of the upgraded catalogue takes no copy and changes nothing.
  auto dump = [&] {
    // A plain read-only connection, so that looking does not upgrade anything. The text covers
    // each table, index and trigger definition and all of meta, including the schema version and
    // the library id. SQLite's automatic indexes have no SQL and add only a semicolon.
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    std::string out;
    SQLite::Statement q(db, "SELECT sql FROM sqlite_master ORDER BY name");
    while (q.executeStep())
      out += q.getColumn(0).getString() + ";";
    SQLite::Statement m(db, "SELECT key || value FROM meta ORDER BY key");
    while (m.executeStep())
      out += m.getColumn(0).getString() + ";";
    return out;
  };
  std::string before = dump();
  // The result is dropped at once, which closes the catalogue before dump reads the file again.
  Open(path);
  EXPECT_EQ(dump(), before);
  // names was listed after the first upgrade, so a further copy taken by the second open would
  // show as an extra name.
  EXPECT_EQ(filesIn(dir.path()), names);
}

// Version 2 had everything but the 'removing' copy status.
const char* kBackToVersion2 = R"sql(
CREATE TABLE copies_v2 (file_id INTEGER NOT NULL REFERENCES files(id),
  location_id INTEGER NOT NULL REFERENCES locations(id), dest_path TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending','copied','verified','failed','removed')),
  verified_hash TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL, backup_id INTEGER REFERENCES backups(id),
  PRIMARY KEY (file_id, location_id));
INSERT INTO copies_v2 SELECT * FROM copies;
DROP TABLE copies;
ALTER TABLE copies_v2 RENAME TO copies;
CREATE INDEX copies_backup ON copies(backup_id);
CREATE INDEX copies_location ON copies(location_id, status);
CREATE TRIGGER copies_event_not_closed BEFORE INSERT ON copies
WHEN (SELECT e.status FROM files f JOIN events e ON e.id = f.event_id
      WHERE f.id = NEW.file_id) = 'closed'
BEGIN
  SELECT RAISE(ABORT, 'event is closed');
END;
UPDATE copies SET status = 'removed', backup_id = 31, error = 'x'
  WHERE file_id = 100 AND location_id = 2;
UPDATE meta SET value = '2' WHERE key = 'schema_version';
)sql";

TEST(StoreOpen, UpgradesVersion2ToTheRemovingStatus) {
  TempDir dir;
  std::string path = dir.file("quillstow.db");
  makeCatalogue(path, {kVersion0Schema, kVersion0Rows, kVersion1Schema});
  // Brings the catalogue to the current version first; kBackToVersion2 then undoes only what
  // version 2 lacked. The result is closed again before the script runs.
  Open(path);
  // filesIn returns a finished set, so deleting files does not disturb a directory listing still
  // in progress.
  for (const std::string& n : filesIn(dir.path())) {
    if (n.starts_with(kCopyPrefix)) fs::remove(dir.path() / n);  // the copies taken so far
  }
  // The script fills copies_v2 with SELECT *, which relies on the current copies table having the
  // same eight columns in the same order. A column added to copies later means changing that
  // script too.
  makeCatalogue(path, {kBackToVersion2});
  // Slashes separate the fields here, so an empty one shows as two slashes in a row. The coalesce
  // is needed because joining a NULL makes the whole row NULL, and group_concat would then leave
  // that row out.
  auto rows = [&](Conn& c) {
    return text(c,
                "SELECT group_concat(file_id || '/' || location_id || '/' || dest_path || '/' || "
                "status || '/' || verified_hash || '/' || error || '/' || updated_at || '/' || "
                "coalesce(backup_id, 'null'), '|') FROM "
                "(SELECT * FROM copies ORDER BY file_id, location_id)");
  };
  // Filled after the upgrade, despite the name, and compared with a written-out text once the
  // catalogue is closed.
  std::string before;
  int64_t audit = 0;
  {
    // Makes sure the catalogue really says version 2 before Open; otherwise the test could pass
    // without any upgrade taking place.
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("SELECT value FROM meta WHERE key = 'schema_version'").getString(),
              "2");
  }
  {
    auto db = Open(path);
    Conn c = db->hold();
    EXPECT_EQ(meta(c, "schema_version"), std::to_string(kSchemaVersion));
    EXPECT_THAT(text(c, "SELECT sql FROM sqlite_master WHERE name = 'copies'"),
                testing::HasSubstr("'removing'"));
    before = rows(c);
    audit = num(c, "SELECT count(*) FROM audit_log");
    // copies_location_path is not in the version 2 script, which has copies_location instead, so
    // the upgrade must create the current index and not merely repeat the old ones.
    EXPECT_EQ(num(c,
                  "SELECT count(*) FROM sqlite_master WHERE name IN "
                  "('copies_backup', 'copies_location_path', 'copies_event_not_closed')"),
              3);
    // Event 12 is closed: the restored trigger refuses new copies, and a
    // copy may now be marked as being removed.
    EXPECT_THROW(c.exec("INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
                        "VALUES (100, 3, '/x', 'pending', 'now')"),
                 core::Error);
    // The version 2 check would refuse this status. The trigger acts on inserts only, so an
    // existing copy of a closed event can still change its status.
    c.exec("UPDATE copies SET status = 'removing' WHERE file_id = 101 AND location_id = 1");
    EXPECT_EQ(num(c, "SELECT count(*) FROM copies WHERE status = 'removing'"), 1);
    c.exec("UPDATE copies SET status = 'failed' WHERE file_id = 101 AND location_id = 1");
  }
  // Copy 100/2 carries the values the script gave it: removed, error x and backup 31, which the
  // first upgrade made for ingest 7 on Location 2. The others have no backup, because version 1
  // already had the column and its empty values were left alone.
  EXPECT_EQ(before,
            "100/1//Volumes/T7/Photos/x/1.JPG/verified/h1//2026-05-01T13:00:00Z/null|"
            "100/2//Volumes/Backup/x/1.JPG/removed/h1/x/2026-05-01T10:30:00Z/31|"
            "101/1//Volumes/T7/Photos/x/2.JPG/failed//boom/2026-05-01T12:00:00Z/null|"
            "101/2//Volumes/Backup/x/2.JPG/pending///2026-05-01T09:59:59.999Z/null")
      << "every row and column kept";
  // Three entries come from the version 0 rows and one from the version 1 script.
  EXPECT_EQ(audit, 4) << "the audit log untouched";
  // The copy taken before the upgrade is the version 2 catalogue.
  SQLite::Database old(dir.file("quillstow-before-v2.db"), SQLite::OPEN_READONLY);
  // The copy must have been taken before the table was rebuilt, so its check does not know the new
  // status yet.
  EXPECT_THAT(old.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'copies'").getString(),
              testing::Not(testing::HasSubstr("'removing'")));
  EXPECT_EQ(old.execAndGet("SELECT count(*) FROM copies").getInt(), 4);
}

// Version 4 had no journal of owner changes.
TEST(StoreOpen, UpgradesVersion4ToTheOwnerMoveJournal) {
  TempDir dir;
  std::string path = dir.file("quillstow.db");
  makeCatalogue(path, {kVersion0Schema, kVersion0Rows, kVersion1Schema});
  Open(path);
  for (const std::string& n : filesIn(dir.path())) {
    if (n.starts_with(kCopyPrefix)) fs::remove(dir.path() / n);
  }
  // Only the journal table and the version number go back; the rest keeps its current form. The
  // upgrade must therefore cope with everything else being there already.
  makeCatalogue(path, {"DROP TABLE owner_moves; "
                       "UPDATE meta SET value = '4' WHERE key = 'schema_version';"});
  {
    auto db = Open(path);
    Conn c = db->hold();
    EXPECT_EQ(meta(c, "schema_version"), std::to_string(kSchemaVersion));
    EXPECT_EQ(text(c, "SELECT group_concat(name, ',') FROM pragma_table_info('owner_moves')"),
              "id,event_id,card_id,location_id,root_path,card_label,from_owner,to_owner,old_dir,"
              "new_dir,event_dir,actor,started_at");
    EXPECT_EQ(num(c, "SELECT count(*) FROM sqlite_master WHERE name = 'owner_moves_location'"), 1);
    EXPECT_EQ(num(c, "SELECT count(*) FROM copies"), 4) << "the rows kept";
    EXPECT_EQ(num(c, "SELECT count(*) FROM audit_log"), 4);
    // One move per card and drive.
    const char* row =
        "INSERT INTO owner_moves (event_id, card_id, location_id, root_path, card_label, "
        "from_owner, to_owner, old_dir, new_dir, event_dir, actor, started_at) "
        "VALUES (12, 5, 1, '/r', 'EOS-c5', 'Ann', 'Bob', '/r/a', '/r/b', '/r/e', 'ann', 'now')";
    // The same text runs twice. The first insert must succeed, so that the refusal of the second
    // can only come from the repeated card and drive; the id is left out and cannot clash.
    c.exec(row);
    EXPECT_THROW(c.exec(row), core::Error);
  }
  SQLite::Database old(dir.file("quillstow-before-v4.db"), SQLite::OPEN_READONLY);
  EXPECT_EQ(
      old.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'owner_moves'").getInt(), 0);
  EXPECT_EQ(old.execAndGet("SELECT value FROM meta WHERE key = 'schema_version'").getString(), "4");
}

TEST(StoreOpen, FailedUpgradeLeavesCatalogueAsItWas) {
  TempDir dir;
  std::string path = dir.file("quillstow.db");
  makeCatalogue(path,
                {kVersion0Schema, kVersion0Rows, kVersion1Schema,
                 // A row the current status check refuses, so the rebuild fails.
                 "PRAGMA ignore_check_constraints = ON;"
                 "UPDATE copies SET status = 'lost' WHERE file_id = 101 AND location_id = 2;"});
  // Table names, schema version and number of backups together show a half-finished upgrade. The
  // backups matter most: there is one at first, and the upgrade adds two more before it reaches
  // the copies table, so an unchanged count means that earlier steps were undone too.
  auto tables = [&] {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    std::string out;
    SQLite::Statement q(db, "SELECT name FROM sqlite_master ORDER BY name");
    while (q.executeStep())
      out += q.getColumn(0).getString() + ",";
    out += db.execAndGet("SELECT value FROM meta WHERE key = 'schema_version'").getString();
    out += std::to_string(db.execAndGet("SELECT count(*) FROM backups").getInt());
    return out;
  };
  std::string before = tables();

  EXPECT_THAT(openError(path),
              testing::StartsWith("migrate: rebuild copies: CHECK constraint failed"));
  EXPECT_EQ(tables(), before);
  // The copy is made before the first change and stays when the upgrade fails.
  EXPECT_TRUE(fs::exists(dir.file("quillstow-before-v1.db")));

  // The next attempt takes another, time-stamped copy and fails the same way.
  EXPECT_THAT(openError(path), testing::StartsWith("migrate: rebuild copies:"));
  // The catalogue, the plainly named copy of the first attempt and the time-stamped one of the
  // second. A failed attempt leaves nothing else in the folder.
  EXPECT_EQ(filesIn(dir.path()).size(), 3u);
}

TEST(StoreOpen, KeepsThreeNewestCopies) {
  TempDir dir;
  std::string path = dir.file("quillstow.db");
  makeCatalogue(path, {kVersion0Schema, kVersion0Rows, kVersion1Schema});
  // Four older copies; two share a time, so the larger name counts as newer.
  struct Old {
    const char* name;
    time_t mtime;
  };
  // With the copy Open is about to take there are five, and two must go: v0 from time 1000, and of
  // the pair at 2000 the one ending in a, since b is the larger name.
  std::vector<Old> olds = {{"quillstow-before-v0.db", 1000},
                           {"quillstow-before-v1-a.db", 2000},
                           {"quillstow-before-v1-b.db", 2000},
                           {"quillstow-before-v1-c.db", 3000}};
  for (const Old& o : olds) {
    // Each old copy gets journal files of its own, which must be kept or removed together with it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string p = dir.file(std::string(o.name) + suffix);
      testutil::writeFile(p, "old");
      // The first entry is the access time and the second the modification time. They are set
      // after writing, because the write itself would make each file look new.
      struct timespec times[2] = {{o.mtime, 0}, {o.mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
  }
  Open(path);
  std::set<std::string> copies;
  for (const std::string& n : filesIn(dir.path())) {
    if (n.starts_with(kCopyPrefix)) copies.insert(n);
  }
  // The new copy, with no journal files, and two old copies with three files each: seven names.
  // The new one gets the plain name, as no file in the folder had it.
  EXPECT_EQ(copies,
            (std::set<std::string>{"quillstow-before-v1.db", "quillstow-before-v1-c.db",
                                   "quillstow-before-v1-c.db-wal", "quillstow-before-v1-c.db-shm",
                                   "quillstow-before-v1-b.db", "quillstow-before-v1-b.db-wal",
                                   "quillstow-before-v1-b.db-shm"}));
}

// A thread that waited for a connection it holds itself would never wake, so the second hold must
// throw instead of waiting. c keeps the connection until the test ends.
TEST(StoreConn, SerialisesAndRefusesNestedHold) {
  auto db = Open(":memory:");
  Conn c = db->hold();
  try {
    db->hold();
    ADD_FAILURE() << "nested hold returned";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "catalogue connection is already held by this thread");
  }
  auto ctx = core::Context::background();
  ctx->cancel();
  EXPECT_THROW(db->begin(ctx), core::Error);
}

// The order is made certain by starting each thread only once the one before it is known to be
// waiting. Without that the scheduler would decide who asks first.
TEST(StoreConn, CallersGetTheConnectionInTheOrderTheyAsked) {
  auto db = Open(":memory:");
  std::mutex mu;
  std::vector<std::string> order;
  // The name is noted while the connection is still held, so the list shows the order in which
  // callers got it. On return the lock goes first and the connection after it.
  auto take = [&](const std::string& who) {
    Conn c = db->hold();
    std::lock_guard l(mu);
    order.push_back(who);
  };
  // Waits up to about ten seconds for n callers to be queued and returns the last count, so that a
  // timeout fails the assertion with the number reached instead of hanging.
  auto queued = [&](int n) {
    for (int i = 0; i < 10000 && db->waiting() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return db->waiting();
  };
  // The optional lets the test give the connection back at a chosen moment, where a plain Conn
  // would keep it until the end of the scope.
  std::optional<Conn> held;
  held.emplace(db->hold());
  std::thread b(take, "b");
  ASSERT_EQ(queued(1), 1);
  std::thread c(take, "c");
  ASSERT_EQ(queued(2), 2);
  // Given back and asked for again at once, as a job done in parts does: it
  // comes after the two already waiting.
  held.reset();
  // Runs on this thread, which must have let go first: a hold on top of its own would be refused.
  take("a again");
  // Both threads must have ended before the list is read without the lock and before the number
  // waiting is final.
  b.join();
  c.join();
  EXPECT_THAT(order, testing::ElementsAre("b", "c", "a again"));
  EXPECT_EQ(db->waiting(), 0);
}

// Two transactions differ only in the commit. Each has a block of its own, so the first is over
// and has given the connection back before the second begins on the same thread.
TEST(StoreConn, TransactionRollsBackUnlessCommitted) {
  auto db = Open(":memory:");
  auto ctx = core::Context::background();
  {
    Tx tx = db->begin(ctx);
    tx.exec("INSERT INTO meta (key, value) VALUES ('a', '1')");
  }
  {
    Tx tx = db->begin(ctx);
    tx.exec("INSERT INTO meta (key, value) VALUES ('b', ?)", std::optional<std::string>("2"));
    tx.commit();
  }
  Conn c = db->hold();
  // Asks for both keys, so a row left by the first transaction would show up in the text.
  EXPECT_EQ(text(c, "SELECT group_concat(key) FROM meta WHERE key IN ('a', 'b')"), "b");
}

}  // namespace
}  // namespace quillstow::store
