#include "store/store.h"

#include <errno.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/helpers.h"
#include "store/schema.h"

namespace quillstow::store {

namespace fs = std::filesystem;
using core::Error;

const core::ErrorId kNewerVersion{
    "This library was used by a newer version of Quillstow. Install the latest version."};

// ---- Rows, Conn, Tx, DB ----

bool Rows::next() {
  return core::asError([&] { return stmt_->executeStep(); });
}
int64_t Rows::i64(int col) const {
  return stmt_->getColumn(col).getInt64();
}
double Rows::f64(int col) const {
  return stmt_->getColumn(col).getDouble();
}
std::string Rows::text(int col) const {
  return stmt_->getColumn(col).getString();
}
bool Rows::isNull(int col) const {
  return stmt_->getColumn(col).isNull();
}
std::optional<int64_t> Rows::optI64(int col) const {
  if (isNull(col)) return std::nullopt;
  return i64(col);
}
std::optional<std::string> Rows::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

Conn::Conn(DB& owner) : owner_(&owner) {
  owner_->holder_.store(std::this_thread::get_id());
}

Conn::Conn(Conn&& o) noexcept : owner_(o.owner_) {
  o.owner_ = nullptr;
}

Conn::~Conn() {
  if (owner_ != nullptr) {
    owner_->holder_.store(std::thread::id{});
    owner_->release();
  }
}

SQLite::Database& Conn::db() {
  return *owner_->db_;
}

void Conn::execScript(std::string_view sql) {
  core::asError([&] { db().exec(std::string(sql)); });
}

int64_t Conn::lastInsertId() {
  return db().getLastInsertRowid();
}

Tx::Tx(Conn&& c) : Conn(std::move(c)) {
  exec("BEGIN");
}

Tx::~Tx() {
  if (open_ && owner_ != nullptr) {
    try {
      db().exec("ROLLBACK");
    } catch (...) {
      // The transaction may already be gone (for example after a failed
      // COMMIT that SQLite rolled back itself); nothing is left to undo.
    }
  }
}

void Tx::commit() {
  exec("COMMIT");
  open_ = false;
}

DB::~DB() = default;

Conn DB::hold(const core::Ctx& ctx) {
  ctx->check();
  Conn c = hold();
  ctx->check();
  return c;
}

Conn DB::hold() {
  if (holder_.load() == std::this_thread::get_id()) {
    throw Error("catalogue connection is already held by this thread");
  }
  {
    std::unique_lock lock(mu_);
    const uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  return Conn(*this);
}

int DB::waiting() {
  std::lock_guard lock(mu_);
  return nextTicket_ == serving_ ? 0 : static_cast<int>(nextTicket_ - serving_ - 1);
}

void DB::release() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  turn_.notify_all();
}

Tx DB::begin(const core::Ctx& ctx) {
  return Tx(hold(ctx));
}

// ---- probe ----

namespace {

bool parseDecimal(const std::string& s, int& out) {
  // A decimal integer with an optional sign, nothing else around it.
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return false;
  if (n > INT32_MAX) return false;
  out = static_cast<int>(negative ? -n : n);
  return true;
}

std::string osError(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, strerror(err));
}

}  // namespace

ProbeResult probe(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {0, true};
    throw Error(osError("stat", path, errno));
  }
  // A catalogue is never empty once opened (the journal mode alone writes
  // its first page), so an empty file is a damaged one: taking it for a new
  // catalogue would start over with a new library id and every drive
  // foreign. It is left as it is for the user to restore.
  if (st.st_size == 0) {
    throw Error::format(
        "read database: {} is empty (0 bytes); restore it from a backup copy, or move it away "
        "to start a new catalogue",
        path);
  }

  std::unique_ptr<SQLite::Database> db;
  int tables = 0;
  try {
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE);
    db->setBusyTimeout(5000);
    db->exec("PRAGMA query_only = 1");
    tables = db->execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'table'").getInt();
  } catch (const std::exception& e) {
    throw Error::wrap("read database", e);
  }
  if (tables == 0) return {0, true};
  return core::asError([&]() -> ProbeResult {
    if (db->execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'")
            .getInt() == 0) {
      return {0, false};
    }
    SQLite::Statement q(*db, "SELECT value FROM meta WHERE key = 'schema_version'");
    if (!q.executeStep()) return {0, false};
    std::string value = q.getColumn(0).getString();
    int version = 0;
    if (!parseDecimal(value, version)) {
      throw Error::format("bad schema_version {} in database", core::quoteGo(value));
    }
    return {version, false};
  });
}

// ---- pre-upgrade copy ----

namespace {

std::string localStamp() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:09d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec);
}

void removeIfPresent(const std::string& p) {
  if (::remove(p.c_str()) != 0 && errno != ENOENT) throw Error(osError("remove", p, errno));
}

// Keeps the newest kKeepCopies copies (ties: the larger path first).
void pruneCopies(const fs::path& dir) {
  struct Found {
    std::string path;
    struct timespec mtime;
  };
  std::vector<Found> found;
  std::string pattern = std::string(kCopyPrefix) + "*.db";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    struct stat st {};
    if (stat(entry.path().c_str(), &st) != 0) continue;
    found.push_back({entry.path().string(), st.st_mtim});
  }
  if (ec) throw Error(fmt::format("read folder {}: {}", dir.string(), ec.message()));
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.path > b.path;
  });
  for (size_t i = kKeepCopies; i < found.size(); ++i) {
    removeIfPresent(found[i].path);
    removeIfPresent(found[i].path + "-wal");
    removeIfPresent(found[i].path + "-shm");
  }
}

void copyBeforeUpgrade(Conn& c, const std::string& dbPath, int version) {
  fs::path dir = fs::path(dbPath).parent_path();
  if (dir.empty()) dir = ".";
  fs::path target = dir / fmt::format("{}v{}.db", kCopyPrefix, version);
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) {
    target = dir / fmt::format("{}v{}-{}.db", kCopyPrefix, version, localStamp());
  }
  c.exec("VACUUM INTO ?", target.string());
  pruneCopies(dir);
}

// ---- upgrade steps ----

bool hasColumn(Conn& c, const char* table, const char* column) {
  return c.queryInt("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", table, column)
             .value_or(0) > 0;
}

// Time texts carry a variable number of fraction digits, so they do not
// sort as text ("…:00Z" would come after "…:00.5Z"). This expression pads
// the fraction to nine digits, giving a key that compares correctly.
std::string timeKey(const std::string& col) {
  return fmt::format(
      "(CASE WHEN substr({0},20,1) = '.' THEN substr({0},1,19) || "
      "substr(substr({0},21,length({0})-21) || '000000000',1,9) "
      "ELSE substr({0},1,19) || '000000000' END)",
      col);
}

// 1. Legacy ingest_locations rows become backups. Their ids continue after
// every backup id ever used (rows, floor, audit entries), never reusing one.
// Its own step: it must run before copies look up their backup.
void backupsFromLegacyRows(Conn& c) {
  c.exec(
      "INSERT INTO backups (id, ingest_id, location_id, chosen_by) "
      "SELECT (SELECT max((SELECT coalesce(max(id), 0) FROM backups), "
      "                   (SELECT coalesce(max(max_id), 0) FROM id_floors WHERE tbl = 'backups'), "
      "                   (SELECT coalesce(max(CAST(substr(entity, 8) AS INTEGER)), 0) "
      "                    FROM audit_log WHERE substr(entity, 1, 7) = 'backup:'))) "
      "       + row_number() OVER (ORDER BY il.ingest_id, il.location_id), "
      "       il.ingest_id, il.location_id, il.chosen_by "
      "FROM ingest_locations il "
      "WHERE NOT EXISTS (SELECT 1 FROM backups b "
      "                  WHERE b.ingest_id = il.ingest_id AND b.location_id = il.location_id) "
      "ORDER BY il.ingest_id, il.location_id");
}

// 2, 3. Each copy learns the backup that last queued it, and is indexed by
// it; a step of its own since only a catalogue without the column needs it.
void copiesLearnBackup(Conn& c) {
  if (!hasColumn(c, "copies", "backup_id")) {
    c.exec("ALTER TABLE copies ADD COLUMN backup_id INTEGER REFERENCES backups(id)");
    c.exec(
        fmt::format("UPDATE copies SET backup_id = ("
                    " SELECT b.id FROM backups b"
                    " JOIN ingests i ON i.id = b.ingest_id"
                    " JOIN files f ON f.id = copies.file_id"
                    " WHERE i.event_id = f.event_id AND i.card_id = f.card_id"
                    "   AND b.location_id = copies.location_id"
                    "   AND {} <= {}"
                    " ORDER BY i.id DESC LIMIT 1)",
                    timeKey("i.started_at"), timeKey("copies.updated_at")));
  }
  c.exec("CREATE INDEX IF NOT EXISTS copies_backup ON copies(backup_id)");
}

// 4, 5. Discrepancies learn their event: from their file, else from the
// event folder named in their path; one step, for catalogues without it.
void discrepanciesLearnEvent(Conn& c) {
  if (!hasColumn(c, "discrepancies", "event_id")) {
    c.exec("ALTER TABLE discrepancies ADD COLUMN event_id INTEGER REFERENCES events(id)");
    c.exec(
        "UPDATE discrepancies SET event_id = "
        "(SELECT f.event_id FROM files f WHERE f.id = discrepancies.file_id) "
        "WHERE file_id IS NOT NULL");
    c.exec(
        "UPDATE discrepancies SET event_id = "
        "(SELECT max(e.id) FROM events e "
        " WHERE instr(discrepancies.path, '_e' || e.id || '/') > 0) "
        "WHERE event_id IS NULL");
  }
  c.exec("CREATE INDEX IF NOT EXISTS discrepancies_event ON discrepancies(event_id)");
}

// 6. A backup's removal columns, each added where missing: one step, one table.
void backupsLearnRemoval(Conn& c) {
  for (const char* col : {"removed_at TEXT", "removed_by TEXT", "removed_reason TEXT",
                          "removed_files INTEGER", "removed_bytes INTEGER"}) {
    std::string name(col, strchr(col, ' '));
    if (!hasColumn(c, "backups", name.c_str())) {
      c.exec(fmt::format("ALTER TABLE backups ADD COLUMN {}", col));
    }
  }
}

// 7. Id floors from everything that ever named an id; alone as it runs only
// on a catalogue that has none yet.
void seedIdFloors(Conn& c) {
  if (c.queryInt("SELECT count(*) FROM id_floors").value_or(0) == 0) {
    struct Floor {
      const char* table;
      const char* prefix;
    };
    for (Floor f : {Floor{"events", "event:"}, Floor{"ingests", "ingest:"},
                    Floor{"backups", "backup:"}, Floor{"cards", "card:"}}) {
      std::string deleted = std::string_view(f.table) == "events"
                                ? ", (SELECT coalesce(max(id), 0) FROM deleted_events)"
                                : "";
      c.exec(
          fmt::format("INSERT INTO id_floors (tbl, max_id) SELECT ?1, max("
                      "(SELECT coalesce(max(id), 0) FROM {}), "
                      "(SELECT coalesce(max(CAST(substr(entity, length(?2) + 1) AS INTEGER)), 0) "
                      " FROM audit_log WHERE substr(entity, 1, length(?2)) = ?2){})",
                      f.table, deleted),
          f.table, f.prefix);
    }
  }
}

// 8. Columns with a plain default (event layout, card owner, drive checks
// off): one step, as none needs more than adding.
void addDefaultedColumns(Conn& c) {
  if (!hasColumn(c, "events", "layout")) {
    c.exec("ALTER TABLE events ADD COLUMN layout INTEGER NOT NULL DEFAULT 1");
  }
  if (!hasColumn(c, "cards", "owner")) {
    c.exec("ALTER TABLE cards ADD COLUMN owner TEXT NOT NULL DEFAULT ''");
  }
  if (!hasColumn(c, "locations", "checks_off")) {
    c.exec("ALTER TABLE locations ADD COLUMN checks_off INTEGER NOT NULL DEFAULT 0");
  }
}

// 9. The library id; Locations that existed before it carry markers
// without one. Alone: it writes meta, not the schema.
void giveLibraryId(Conn& c) {
  if (!c.queryText("SELECT value FROM meta WHERE key = 'library_id'")) {
    std::string library = core::randomHex(16);
    int64_t locations = c.queryInt("SELECT count(*) FROM locations").value_or(0);
    c.exec("INSERT INTO meta (key, value) VALUES ('library_id', ?)", library);
    c.exec("INSERT INTO meta (key, value) VALUES ('legacy_markers', ?)", locations > 0 ? "1" : "0");
  }
}

// 10. A copies table whose status check predates 'removed' or 'removing'
// is rebuilt; the second schema pass restores its trigger and indexes.
// Alone: a table rebuild with its own error context.
void rebuildOldCopies(Conn& c) {
  std::string def =
      c.queryText("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'copies'")
          .value_or("");
  if (def.find("'removed'") == std::string::npos || def.find("'removing'") == std::string::npos) {
    try {
      c.exec("DROP TABLE IF EXISTS copies_rebuild");
      c.execScript(copiesTableSql("copies_rebuild"));
      c.exec(
          "INSERT INTO copies_rebuild (file_id, location_id, dest_path, status, verified_hash, "
          "error, updated_at, backup_id) SELECT file_id, location_id, dest_path, status, "
          "verified_hash, error, updated_at, backup_id FROM copies");
      c.exec("DROP TABLE copies");
      c.exec("ALTER TABLE copies_rebuild RENAME TO copies");
      c.exec("CREATE INDEX IF NOT EXISTS copies_backup ON copies(backup_id)");
    } catch (const std::exception& e) {
      throw Error::wrap("rebuild copies", e);
    }
  }
}

// 11. A discrepancies table whose kind check predates 'changed' is
// rebuilt the same way; nothing refers to its rows. Alone: a table rebuild
// with its own error context.
void rebuildOldDiscrepancies(Conn& c) {
  std::string kinds =
      c.queryText("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'discrepancies'")
          .value_or("");
  if (kinds.find("'changed'") == std::string::npos) {
    try {
      c.exec("DROP TABLE IF EXISTS discrepancies_rebuild");
      c.execScript(discrepanciesTableSql("discrepancies_rebuild"));
      c.exec(
          "INSERT INTO discrepancies_rebuild (id, check_id, location_id, file_id, event_id, path, "
          "kind, detail, acknowledged_by, acknowledged_at, note) SELECT id, check_id, "
          "location_id, file_id, event_id, path, kind, detail, acknowledged_by, acknowledged_at, "
          "note FROM discrepancies");
      c.exec("DROP TABLE discrepancies");
      c.exec("ALTER TABLE discrepancies_rebuild RENAME TO discrepancies");
      c.exec("CREATE INDEX IF NOT EXISTS discrepancies_event ON discrepancies(event_id)");
    } catch (const std::exception& e) {
      throw Error::wrap("rebuild discrepancies", e);
    }
  }
}

// Brings an older catalogue to this version, step by step in this order (a
// step may rely on the ones before it), then records the version.
void upgrade(Conn& c) {
  backupsFromLegacyRows(c);
  copiesLearnBackup(c);
  discrepanciesLearnEvent(c);
  backupsLearnRemoval(c);
  seedIdFloors(c);
  addDefaultedColumns(c);
  giveLibraryId(c);
  rebuildOldCopies(c);
  rebuildOldDiscrepancies(c);

  // 12. Version 5 adds only the owner_moves journal, which the schema
  // script has just created (empty: no change was under way before it).
  // Version 6 adds only file_media, created there too: files backed up
  // before it simply have no metadata.

  // 13.
  c.exec(
      "INSERT INTO meta (key, value) VALUES ('schema_version', ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      std::to_string(kSchemaVersion));
}

// SQLite 3.38 brought the facilities the catalogue relies on
// (pragma_table_info as a table-valued function with arguments, upsert,
// VACUUM INTO, json_each).
constexpr int kMinSqlite = 3038000;

// fold(text): the text in lower case by Unicode's mapping (core::foldCase),
// so names are matched whatever their case, beyond SQLite's ASCII-only
// LIKE and lower(). NULL stays NULL.
void foldFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = sqlite3_value_text(argv[0]);
  const int n = sqlite3_value_bytes(argv[0]);
  std::string folded =
      core::foldCase(std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(n)));
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// Attaches the previews file beside the catalogue (made when missing). A
// previews file that cannot be opened or is damaged is set aside and made
// anew: previews can be lost, the catalogue cannot.
void attachPreviews(SQLite::Database& db, const std::string& path) {
  const std::string file = previewsPath(path);
  auto attach = [&] {
    SQLite::Statement a(db, fmt::format("ATTACH DATABASE ? AS {}", kPreviewsSchema));
    a.bind(1, file);
    a.exec();
    if (file != ":memory:") {
      db.exec(fmt::format("PRAGMA {}.journal_mode = WAL", kPreviewsSchema));
      // As the catalogue: a commit does not wait for the disk, which would
      // hold the one connection from the backups' own records.
      db.exec(fmt::format("PRAGMA {}.synchronous = NORMAL", kPreviewsSchema));
    }
    db.exec(previewsScript());
  };
  try {
    attach();
  } catch (const std::exception& e) {
    try {
      db.exec(fmt::format("DETACH DATABASE {}", kPreviewsSchema));
    } catch (const std::exception&) {
      // Not attached.
    }
    if (file == ":memory:") throw Error::wrap("open the previews", e);
    const std::string aside = file + ".damaged-" + localStamp();
    if (std::rename(file.c_str(), aside.c_str()) != 0) throw Error::wrap("open the previews", e);
    for (const char* suffix : {"-wal", "-shm"})
      ::unlink((file + suffix).c_str());
    try {
      attach();
    } catch (const std::exception& again) {
      throw Error::wrap("open the previews", again);
    }
  }
}

}  // namespace

std::shared_ptr<DB> Open(const std::string& path) {
  if (sqlite3_libversion_number() < kMinSqlite) {
    throw Error::format("SQLite 3.38 or later is needed, this is {}", sqlite3_libversion());
  }
  bool memory = path == ":memory:";
  ProbeResult found{0, true};
  bool created = false;
  if (!memory) {
    struct stat st {};
    created = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
    found = probe(path);
    if (found.version > kSchemaVersion) throw Error(kNewerVersion);
  }
  // A file this very open created and left empty by failing (a full disk,
  // say) holds nothing: it goes, so that the next start is not refused.
  struct DropIfEmpty {
    const std::string& path;
    bool armed;
    ~DropIfEmpty() {
      struct stat st {};
      if (armed && ::stat(path.c_str(), &st) == 0 && st.st_size == 0) {
        ::unlink(path.c_str());
      }
    }
  } drop{path, created};

  auto sqlite = core::asError([&] {
    auto db =
        std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(5000);
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA foreign_keys = ON");
    db->exec("PRAGMA synchronous = NORMAL");
    int rc =
        sqlite3_create_function_v2(db->getHandle(), "fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, foldFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error::format("register fold: {}", sqlite3_errstr(rc));
    return db;
  });
  std::shared_ptr<DB> db(new DB(path, std::move(sqlite)));
  Conn c = db->hold();

  if (!found.fresh && found.version < kSchemaVersion) {
    try {
      copyBeforeUpgrade(c, path, found.version);
    } catch (const std::exception& e) {
      throw Error::wrap("copy database before upgrading it", e);
    }
  }
  // The schema, the upgrade and the second schema pass commit together, so
  // a failure leaves the catalogue exactly as it was.
  try {
    c.exec("BEGIN");
    try {
      try {
        c.execScript(schemaScript());
      } catch (const std::exception& e) {
        throw Error::wrap("apply schema", e);
      }
      try {
        upgrade(c);
      } catch (const std::exception& e) {
        throw Error::wrap("migrate", e);
      }
      // Restores the triggers of a table the upgrade rebuilt.
      try {
        c.execScript(schemaScript());
      } catch (const std::exception& e) {
        throw Error::wrap("apply schema", e);
      }
      c.exec("COMMIT");
    } catch (...) {
      try {
        c.db().exec("ROLLBACK");
      } catch (...) {
        // Already rolled back by SQLite.
      }
      throw;
    }
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  // Once the catalogue is sound: a catalogue that cannot be opened leaves
  // no previews file beside it.
  try {
    attachPreviews(c.db(), path);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  drop.armed = false;
  return db;
}

}  // namespace quillstow::store
