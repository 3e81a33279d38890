/*
 * Holds the SQL that creates the catalogue and its previews file, and hands it out as text;
 * running it is left to store.cc. The main script is joined from five pieces, two of which are
 * templates with the table's name left open, so one definition serves both a new table and the
 * temporary one an upgrade rebuilds into. Open runs the joined script before and again after the
 * upgrade steps in one transaction, so each statement has to succeed on an older catalogue as well
 * as a current one.
 */
#include "store/schema.h"

#include <fmt/format.h>

namespace quillstow::store {

namespace {

// 'changed': a verification read back other bytes than the file's.
const char* const kDiscrepanciesTable = R"sql(
CREATE TABLE IF NOT EXISTS {} (
  id              INTEGER PRIMARY KEY,
  check_id        INTEGER NOT NULL REFERENCES location_checks(id),
  location_id     INTEGER NOT NULL REFERENCES locations(id),
  file_id         INTEGER REFERENCES files(id),
  event_id        INTEGER REFERENCES events(id),
  path            TEXT NOT NULL,
  kind            TEXT NOT NULL CHECK (kind IN ('missing','size_mismatch','hash_mismatch','unexpected','changed')),
  detail          TEXT NOT NULL DEFAULT '',
  acknowledged_by TEXT,
  acknowledged_at TEXT,
  note            TEXT
);
)sql";

// The primary key allows one row per file and Location, so queueing a file again for the same
// drive has to reuse its row. Adding a status here does not reach existing catalogues, since IF
// NOT EXISTS leaves their old CHECK in place: rebuildOldCopies decides by searching the stored SQL
// for 'removed' and 'removing' with their quotes, and needs a matching test for a new one. It also
// copies the columns by name, so a new column belongs in its lists too.
const char* const kCopiesTable = R"sql(
CREATE TABLE IF NOT EXISTS {} (
  file_id       INTEGER NOT NULL REFERENCES files(id),
  location_id   INTEGER NOT NULL REFERENCES locations(id),
  dest_path     TEXT NOT NULL,
  status        TEXT NOT NULL CHECK (status IN ('pending','copied','verified','failed','removing','removed')),
  verified_hash TEXT NOT NULL DEFAULT '',
  error         TEXT NOT NULL DEFAULT '',
  updated_at    TEXT NOT NULL,
  backup_id     INTEGER REFERENCES backups(id),
  PRIMARY KEY (file_id, location_id)
);
)sql";

// The indexes copies_backup and discrepancies_event are created by the
// upgrade steps only: on an older catalogue their columns do not exist yet
// when this script runs.
const char* const kSchemaHead = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS events (
  id                    INTEGER PRIMARY KEY,
  name                  TEXT NOT NULL,
  event_date            TEXT NOT NULL,
  status                TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open','closing','closed')),
  min_copies            INTEGER NOT NULL DEFAULT 2 CHECK (min_copies >= 1),
  created_at            TEXT NOT NULL,
  closed_at             TEXT,
  close_override_reason TEXT,
  layout                INTEGER NOT NULL DEFAULT 2
);

CREATE TABLE IF NOT EXISTS locations (
  id          INTEGER PRIMARY KEY,
  kind        TEXT NOT NULL CHECK (kind IN ('drive','s3','smugmug')),
  label       TEXT NOT NULL,
  volume_uuid TEXT NOT NULL DEFAULT '',
  root_path   TEXT NOT NULL,
  volume_path TEXT NOT NULL DEFAULT '',
  solid_state INTEGER NOT NULL DEFAULT 0,
  checks_off  INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL DEFAULT '{}',
  created_at  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS event_locations (
  event_id    INTEGER NOT NULL REFERENCES events(id),
  location_id INTEGER NOT NULL REFERENCES locations(id),
  PRIMARY KEY (event_id, location_id)
);

CREATE TABLE IF NOT EXISTS cards (
  id          INTEGER PRIMARY KEY,
  volume_uuid TEXT NOT NULL DEFAULT '',
  volume_name TEXT NOT NULL DEFAULT '',
  capacity    INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT NOT NULL,
  first_seen  TEXT NOT NULL,
  owner       TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS cards_uuid ON cards(volume_uuid);
CREATE INDEX IF NOT EXISTS cards_fp ON cards(fingerprint);

CREATE TABLE IF NOT EXISTS event_cards (
  event_id INTEGER NOT NULL REFERENCES events(id),
  card_id  INTEGER NOT NULL REFERENCES cards(id),
  owner    TEXT NOT NULL,
  PRIMARY KEY (event_id, card_id)
);

CREATE TABLE IF NOT EXISTS ingests (
  id          INTEGER PRIMARY KEY,
  event_id    INTEGER NOT NULL REFERENCES events(id),
  card_id     INTEGER NOT NULL REFERENCES cards(id),
  card_label  TEXT NOT NULL,
  started_at  TEXT NOT NULL,
  finished_at TEXT,
  status      TEXT NOT NULL CHECK (status IN ('copying','done','failed','cancelled'))
);

CREATE TABLE IF NOT EXISTS ingest_locations (
  ingest_id   INTEGER NOT NULL REFERENCES ingests(id),
  location_id INTEGER NOT NULL REFERENCES locations(id),
  chosen_by   TEXT NOT NULL CHECK (chosen_by IN ('manual','auto')),
  PRIMARY KEY (ingest_id, location_id)
);

CREATE TABLE IF NOT EXISTS backups (
  id             INTEGER PRIMARY KEY,
  ingest_id      INTEGER NOT NULL REFERENCES ingests(id),
  location_id    INTEGER NOT NULL REFERENCES locations(id),
  chosen_by      TEXT NOT NULL CHECK (chosen_by IN ('manual','auto')),
  removed_at     TEXT,
  removed_by     TEXT,
  removed_reason TEXT,
  removed_files  INTEGER,
  removed_bytes  INTEGER,
  UNIQUE (ingest_id, location_id)
);

CREATE TABLE IF NOT EXISTS ingest_stats (
  ingest_id    INTEGER PRIMARY KEY REFERENCES ingests(id),
  files        INTEGER NOT NULL,
  source_bytes INTEGER NOT NULL,
  source_ns    INTEGER NOT NULL,
  wait_ns      INTEGER NOT NULL,
  wall_ns      INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS backup_stats (
  backup_id     INTEGER PRIMARY KEY REFERENCES backups(id),
  files         INTEGER NOT NULL,
  bytes_written INTEGER NOT NULL,
  write_ns      INTEGER NOT NULL,
  sync_ns       INTEGER NOT NULL,
  verify_bytes  INTEGER NOT NULL,
  verify_ns     INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS files (
  id         INTEGER PRIMARY KEY,
  event_id   INTEGER NOT NULL REFERENCES events(id),
  card_id    INTEGER NOT NULL REFERENCES cards(id),
  card_label TEXT NOT NULL,
  rel_path   TEXT NOT NULL,
  dest_rel   TEXT NOT NULL,
  size       INTEGER NOT NULL,
  mtime      INTEGER NOT NULL,
  hash       TEXT NOT NULL DEFAULT '',
  UNIQUE (event_id, card_id, rel_path, size, mtime)
);
)sql";

// A piece of its own because it sits between the two templates: discrepancies refers to
// location_checks. SQLite looks a foreign key's parent up when rows are written, not when the
// table is created, so this order is not what makes the script run.
const char* const kSchemaTail = R"sql(
CREATE TABLE IF NOT EXISTS location_checks (
  id                INTEGER PRIMARY KEY,
  location_id       INTEGER NOT NULL REFERENCES locations(id),
  deep              INTEGER NOT NULL,
  started_at        TEXT NOT NULL,
  finished_at       TEXT,
  discrepancy_count INTEGER NOT NULL DEFAULT 0
);
)sql";

// Must come after both templates, because SQLite refuses an index or trigger on a table that does
// not exist. Dropping a table in a rebuild drops its indexes and triggers, and running this piece
// again brings them back. IF NOT EXISTS goes by name alone, so a changed trigger or index body
// under an old name never reaches an existing catalogue. The event triggers work in two stages:
// 'closing' refuses new ingests but still takes files and copies, while 'closed' refuses all three
// and makes any later update of the status fail.
const char* const kSchemaRest = R"sql(

CREATE TABLE IF NOT EXISTS deleted_events (
  id           INTEGER PRIMARY KEY,
  name         TEXT NOT NULL,
  event_date   TEXT NOT NULL,
  status       TEXT NOT NULL,
  deleted_at   TEXT NOT NULL,
  deleted_by   TEXT NOT NULL,
  reason       TEXT NOT NULL DEFAULT '',
  summary_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS id_floors (
  tbl    TEXT PRIMARY KEY CHECK (tbl IN ('events','ingests','backups','cards')),
  max_id INTEGER NOT NULL
);

-- Owner changes under way: one row per Location whose card folder is to
-- move, written before the first rename and dropped with the change's
-- commit, so a change cut short is settled from what is on each drive. The
-- folders lie below root_path, the Location's root when it was written (a
-- drive found again elsewhere moves them with it). Ids are plain numbers: a
-- row outliving its event or drive is simply dropped.
CREATE TABLE IF NOT EXISTS owner_moves (
  id          INTEGER PRIMARY KEY,
  event_id    INTEGER NOT NULL,
  card_id     INTEGER NOT NULL,
  location_id INTEGER NOT NULL,
  root_path   TEXT NOT NULL,
  card_label  TEXT NOT NULL,
  from_owner  TEXT NOT NULL,
  to_owner    TEXT NOT NULL,
  old_dir     TEXT NOT NULL,
  new_dir     TEXT NOT NULL,
  event_dir   TEXT NOT NULL,
  actor       TEXT NOT NULL,
  started_at  TEXT NOT NULL,
  UNIQUE (event_id, card_id, location_id)
);
CREATE INDEX IF NOT EXISTS owner_moves_location ON owner_moves(location_id);

-- What each photo or video said of itself when the backup read it: empty
-- text where it said nothing. Its small preview, when it had one, is kept
-- in the previews file beside the catalogue (has_preview), so that the
-- catalogue stays small.
CREATE TABLE IF NOT EXISTS file_media (
  file_id      INTEGER PRIMARY KEY REFERENCES files(id),
  camera_make  TEXT NOT NULL DEFAULT '',
  camera_model TEXT NOT NULL DEFAULT '',
  body_serial  TEXT NOT NULL DEFAULT '',
  capture_time TEXT NOT NULL DEFAULT '',
  has_preview  INTEGER NOT NULL DEFAULT 0
);
-- The cards a camera body's photos are on, for the owner it suggests.
CREATE INDEX IF NOT EXISTS file_media_serial ON file_media(body_serial);
CREATE INDEX IF NOT EXISTS file_media_model ON file_media(camera_model);
CREATE TABLE IF NOT EXISTS audit_log (
  seq       INTEGER PRIMARY KEY,
  ts        TEXT NOT NULL,
  actor     TEXT NOT NULL,
  action    TEXT NOT NULL,
  entity    TEXT NOT NULL,
  payload   TEXT NOT NULL,
  prev_hash TEXT NOT NULL,
  hash      TEXT NOT NULL
);

-- Per-Location lookups: counters and checks of one drive, its verified
-- copies below a folder in path order (a history written a page at a
-- time), and the test whether a difference was already recorded. The
-- index by drive and status alone that came before is a prefix of it.
CREATE INDEX IF NOT EXISTS copies_location_path ON copies(location_id, status, dest_path);
DROP INDEX IF EXISTS copies_location;
CREATE INDEX IF NOT EXISTS discrepancies_location ON discrepancies(location_id, path, kind);

CREATE TRIGGER IF NOT EXISTS audit_log_no_update BEFORE UPDATE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'audit_log is append-only');
END;

CREATE TRIGGER IF NOT EXISTS audit_log_no_delete BEFORE DELETE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'audit_log is append-only');
END;

-- A missing event gives NULL here, so the foreign key refuses the row
-- instead of this trigger.
CREATE TRIGGER IF NOT EXISTS ingests_event_open BEFORE INSERT ON ingests
WHEN (SELECT status FROM events WHERE id = NEW.event_id) <> 'open'
BEGIN
  SELECT RAISE(ABORT, 'event is not open');
END;

CREATE TRIGGER IF NOT EXISTS files_event_not_closed BEFORE INSERT ON files
WHEN (SELECT status FROM events WHERE id = NEW.event_id) = 'closed'
BEGIN
  SELECT RAISE(ABORT, 'event is closed');
END;

CREATE TRIGGER IF NOT EXISTS copies_event_not_closed BEFORE INSERT ON copies
WHEN (SELECT e.status FROM files f JOIN events e ON e.id = f.event_id
      WHERE f.id = NEW.file_id) = 'closed'
BEGIN
  SELECT RAISE(ABORT, 'event is closed');
END;

CREATE TRIGGER IF NOT EXISTS events_closed_final BEFORE UPDATE OF status ON events
WHEN OLD.status = 'closed'
BEGIN
  SELECT RAISE(ABORT, 'event is closed');
END;
)sql";

// The previews file: one small JPEG per file id of the catalogue.
const char* const kPreviews = R"sql(
CREATE TABLE IF NOT EXISTS media.previews (
  file_id INTEGER PRIMARY KEY,
  jpeg    BLOB NOT NULL
);
)sql";

}  // namespace

std::string previewsPath(const std::string& catalogPath) {
  // Returned unchanged because attachPreviews compares the result with this same text to skip the
  // WAL settings and the renaming of a damaged file. With the suffix added it would name a real
  // file on disk.
  if (catalogPath == ":memory:") return catalogPath;
  std::string base = catalogPath;
  const size_t slash = base.find_last_of('/');
  const size_t dot = base.find_last_of('.');
  // Only a dot in the last path component counts as the start of an extension.
  // "/data/quillstow.db" has its slash at 5 and dot at 15, so it is cut to "/data/quillstow";
  // "/a.b/cat" has its last dot at 2, before the slash at 4, and stays whole. The + 1 keeps a name
  // such as "/data/.cat", whose dot directly follows the slash, from being cut to nothing.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    base.resize(dot);
  }
  return base + "-previews.db";
}

// The script names its table media.previews, so it works only once the file is attached under
// kPreviewsSchema, and the two names must change together. attachPreviews runs it at every open;
// an error from it counts as a damaged file, which is then set aside.
const std::string& previewsScript() {
  static const std::string script = kPreviews;
  return script;
}

// The name goes into the SQL unquoted, so it must be a plain identifier, such as the
// "discrepancies_rebuild" that the upgrade passes.
std::string discrepanciesTableSql(std::string_view name) {
  // fmt::runtime is needed because the template is a pointer read at run time, not a constant the
  // compiler can check. A stray brace in the template therefore shows only as an exception when
  // this runs.
  return fmt::format(fmt::runtime(kDiscrepanciesTable), name);
}

// The upgrade fills a table made under another name and renames it afterwards. The
// copies_event_not_closed trigger belongs to copies alone, so it does not refuse the rows of
// closed events while they are carried over.
std::string copiesTableSql(std::string_view name) {
  return fmt::format(fmt::runtime(kCopiesTable), name);
}

const std::string& schemaScript() {
  // Only the two templates pass through fmt; the other pieces are joined as they are, since their
  // '{}' column defaults would be taken for placeholders. The string is built on the first call,
  // which C++ guarantees happens once even with several threads, and the returned reference stays
  // valid until the program ends.
  static const std::string script =
      std::string(kSchemaHead) + copiesTableSql("copies") + std::string(kSchemaTail) +
      discrepanciesTableSql("discrepancies") + std::string(kSchemaRest);
  return script;
}

}  // namespace quillstow::store
