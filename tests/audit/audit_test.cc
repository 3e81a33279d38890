// The audit log on a real catalogue: the hash rule, tampering, listing and
// concurrent appends.
#include "audit/audit.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamper.h"
#include "testutil.h"

namespace quillstow::audit {
namespace {

using core::Json;

// Runs the audit log against a fresh SQLite file per test: entries go in through append or Append,
// come back through List, ListEvent, Search and Latest, and are judged by Verify and CheckAnchors.
// Each entry holds the hash of the one before it, so the order of appends fixes every later hash
// and sequence number. Tests that tamper open a second connection to the same path, drop the
// triggers and edit rows, and then ask the first connection what it notices. The anchor tests
// cover what the chain cannot show by itself, such as a cut tail.
class AuditTest : public testing::Test {
 protected:
  void SetUp() override { db_ = store::Open(path_); }

  // One entry in one transaction of its own, so consecutive calls get consecutive sequence
  // numbers. Without the commit the entry would be rolled back.
  void append(const std::string& entity, const Json& payload = nullptr) {
    store::Tx tx = db_->begin(ctx_);
    Append(ctx_, tx, "ann", "test.append", entity, payload);
    tx.commit();
  }

  // Turns the exception Verify throws on a broken chain into its message; an empty string means
  // the chain held. Exceptions of other types pass through and fail the test.
  std::string verifyError() {
    try {
      Verify(ctx_, *db_);
      return "";
    } catch (const core::Error& e) {
      return e.message();
    }
  }

  // Changes stored rows the way someone with the file could: another
  // connection, triggers dropped.
  void tamper(const std::string& sql) {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
    // Both triggers go, since the statement that follows may be an UPDATE or a DELETE. The drop is
    // permanent in the file and fails when a trigger is already gone, so this runs once per
    // database.
    raw.exec("DROP TRIGGER audit_log_no_update; DROP TRIGGER audit_log_no_delete;");
    raw.exec(sql);
  }

  // The order of these members matters: path_ is built from dir_, and db_ comes last so that it is
  // released before the directory object it lives in.
  testutil::TempDir dir_;
  std::string path_ = dir_.file("quillstow.db");
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
};

TEST(AuditHash, MatchesIndependentDigest) {
  // Expected value from:
  // printf
  // '\0001\0002026-12-20T10:00:00Z\000ann\000event.create\000event:1\000{"name":"a\\u003cb"}\000' |
  // sha256sum
  Entry e{1,         "2026-12-20T10:00:00Z",   "ann", "event.create",
          "event:1", R"({"name":"a\u003cb"})", "",    ""};
  EXPECT_EQ(hashOf(e), "74a6c54fa9868f5db30481b8a4074a2f178ad0e638542d512cb27ca07aef00d3");
}

TEST_F(AuditTest, AppendChainsEntries) {
  append("event:1", Json{{"name", "a<b"}});
  append("event:1");
  auto entries = List(ctx_, *db_, "event:1", 10);
  ASSERT_EQ(entries.size(), 2u);
  // List returns the newest entry first, so the first one appended is at index 1.
  const Entry& first = entries[1];
  const Entry& second = entries[0];
  EXPECT_EQ(first.Seq, 1);
  EXPECT_EQ(first.PrevHash, "");
  EXPECT_EQ(first.Payload, R"({"name":"a\u003cb"})");
  EXPECT_EQ(first.Hash, hashOf(first));
  EXPECT_THAT(first.Hash, testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(first.TS,
              testing::MatchesRegex(
                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]{1,9})?Z"));
  EXPECT_EQ(second.Seq, 2);
  EXPECT_EQ(second.PrevHash, first.Hash);
  // A null payload is stored as the JSON text null, not as an SQL NULL or an empty string.
  EXPECT_EQ(second.Payload, "null");
  EXPECT_EQ(verifyError(), "");
}

TEST_F(AuditTest, FailedPayloadFailsTheTransaction) {
  {
    store::Tx tx = db_->begin(ctx_);
    // This row is the witness: it succeeds before the append fails, so its absence afterwards
    // shows that the whole transaction was undone and not just the append.
    tx.exec("INSERT INTO meta (key, value) VALUES ('x', '1')");
    try {
      // JSON has no form for NaN, so encoding the payload throws before an entry is stored.
      Append(ctx_, tx, "ann", "test.append", "event:1", Json{{"rate", std::nan("")}});
      ADD_FAILURE() << "appended";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.message(), "audit payload: json: unsupported value: NaN");
    }
  }
  // Taken after the block above has ended, because leaving it destroys the uncommitted transaction
  // and so rolls it back.
  store::Conn c = db_->hold();
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM meta WHERE key = 'x'"), 0);
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM audit_log"), 0);
}

TEST_F(AuditTest, VerifyFindsTampering) {
  struct Case {
    const char* what;
    const char* sql;
    const char* want;
  };
  // A changed field no longer fits the entry's stored hash, so the report names that entry. A
  // deleted entry shows as a gap instead: with 3 gone, the walk expects 3 and meets 4. Changing
  // only prev_hash breaks the link at 4 although the other fields are intact.
  const Case cases[] = {
      {"payload changed", "UPDATE audit_log SET payload = '{\"n\":3}' WHERE seq = 2",
       "audit chain broken at seq 2"},
      {"actor changed", "UPDATE audit_log SET actor = 'eve' WHERE seq = 5",
       "audit chain broken at seq 5"},
      {"entry removed", "DELETE FROM audit_log WHERE seq = 3",
       "audit chain broken: expected seq 3, found 4"},
      {"rehashed but prev link broken", "UPDATE audit_log SET prev_hash = 'x' WHERE seq = 4",
       "audit chain broken at seq 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The connection has to close before its files are deleted. The -wal and -shm files go too,
    // since a leftover write-ahead log could be taken for part of the new database.
    db_.reset();
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::remove(path_ + "-shm");
    db_ = store::Open(path_);
    for (int i = 1; i <= 5; ++i)
      append("event:1", Json{{"n", i}});
    // The chain must hold before the tampering, or the error below could have another cause.
    ASSERT_EQ(verifyError(), "");
    tamper(c.sql);
    EXPECT_EQ(verifyError(), c.want);
  }
}

TEST_F(AuditTest, ListMatchesEntityPrefixNewestFirst) {
  {
    store::Tx tx = db_->begin(ctx_);
    // The filter event:1 is a prefix that ignores letter case, so it takes event:10, event:100 and
    // EVENT:15 but not event:2 or ingest:1.
    for (const char* e :
         {"event:1", "event:2", "event:10", "event:19", "event:100", "ingest:1", "EVENT:15"}) {
      Append(ctx_, tx, "ann", "test.append", e, nullptr);
    }
    tx.commit();
  }
  std::vector<std::string> got;
  for (const Entry& e : List(ctx_, *db_, "event:1", 1000))
    got.push_back(e.Entity);
  EXPECT_EQ(got,
            (std::vector<std::string>{"EVENT:15", "event:100", "event:19", "event:10", "event:1"}));
  EXPECT_EQ(List(ctx_, *db_, "event:1", 2).size(), 2u);
}

TEST_F(AuditTest, AnEventsFilterTakesInItsInsertionsBackupsAndCards) {
  // Two parallel lines through the catalogue: event 3 has insertion 11 and backup 21, event 4 has
  // insertion 12 and backup 22. Both insertions used card 7, so the card alone cannot say which
  // event an entry belongs to.
  db_->hold(ctx_).execScript(
      "INSERT INTO events (id, name, event_date, created_at) VALUES (3, 'A', 'd', 't'), "
      "(4, 'B', 'd', 't');"
      "INSERT INTO locations (id, kind, label, root_path, created_at) VALUES (1, 'drive', 'L', "
      "'/l', 't');"
      "INSERT INTO cards (id, fingerprint, first_seen) VALUES (7, 'f', 't');"
      "INSERT INTO ingests VALUES (11, 3, 7, 'C', 't', NULL, 'done'), (12, 4, 7, 'C', 't', NULL, "
      "'done');"
      "INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES (21, 11, 1, 'auto'), "
      "(22, 12, 1, 'auto');");
  // Entries reach event 3 in two ways: through catalogue rows, as backup:21 does by insertion 11,
  // or through eventId in the payload, as ingest:99 and the first card:7 do. The id is matched
  // whole, so event:30 stays out, and location:1 stays out despite its eventId.
  const std::pair<const char*, Json> appended[] = {
      {"event:3", nullptr},
      {"event:4", nullptr},
      {"event:30", nullptr},
      {"ingest:11", Json{{"status", "done"}}},
      {"ingest:12", Json{{"eventId", 4}}},
      {"backup:21", nullptr},
      {"backup:22", Json{{"eventId", 4}}},
      // Records of an insertion and a backup the catalogue no longer has.
      {"ingest:99", Json{{"eventId", 3}}},
      {"backup:98", Json{{"eventId", 3}}},
      {"card:7", Json{{"eventId", 3}, {"to", "Ana"}}},
      {"card:7", Json{{"eventId", 4}, {"to", "Bea"}}},
      {"location:1", Json{{"eventId", 3}}},
      {"card:8", nullptr},
  };
  for (const auto& [entity, payload] : appended)
    append(entity, payload);
  // A payload that is an array, and below one that is not JSON at all, must neither match nor make
  // the query fail.
  append("ingest:13", Json::parse("[1,2]"));
  // Written straight into the table, past Append, with empty hashes. The chain is broken from here
  // on, so this test cannot call Verify.
  db_->hold(ctx_).exec(
      "INSERT INTO audit_log (seq, ts, actor, action, entity, payload, prev_hash, hash) SELECT "
      "max(seq) + 1, 't', 'x', 'x', 'card:9', 'not json', '', '' FROM audit_log");

  std::vector<std::string> got;
  for (const Entry& e : ListEvent(ctx_, *db_, 3, 1000))
    got.push_back(e.Entity + " " + e.Payload);
  EXPECT_EQ(got, (std::vector<std::string>{R"(card:7 {"eventId":3,"to":"Ana"})",
                                           R"(backup:98 {"eventId":3})",
                                           R"(ingest:99 {"eventId":3})", "backup:21 null",
                                           R"(ingest:11 {"status":"done"})", "event:3 null"}));
  // The limit applies to the combined result, not to each kind of entry: six match and two come
  // back.
  EXPECT_EQ(ListEvent(ctx_, *db_, 3, 2).size(), 2u);

  struct Case {
    const char* filter;
    int64_t want;
  };
  // Zero means the filter does not name one event. Spaces around it and letter case are ignored,
  // but the id must be positive and run to the end, so event:3x gives 0 and not 3.
  for (const Case& c :
       {Case{"event:3", 3}, Case{" EVENT:12 ", 12}, Case{"event:", 0}, Case{"event:3x", 0},
        Case{"event:-3", 0}, Case{"event:0", 0}, Case{"ingest:3", 0}, Case{"event", 0}}) {
    EXPECT_EQ(EventOfFilter(c.filter), c.want) << c.filter;
  }
}

// What a user types into the filter: an id as before, or a name.
TEST_F(AuditTest, SearchFindsEntriesByTheNamesOfEventsCardsAndDrives) {
  // Event 3, card 7, insertion 11, backup 21 and drive 1 form one line; event 4, card 8, insertion
  // 12, backup 22 and drive 2 the other. Event 6 exists only among the deleted events, and event 5
  // has no row at all, so only its payload can give its name.
  db_->hold(ctx_).execScript(
      "INSERT INTO events (id, name, event_date, created_at) VALUES"
      " (3, 'Clara & Tom — Wedding', 'd', 't'), (4, 'Zoë Gala', 'd', 't');"
      "INSERT INTO deleted_events (id, name, event_date, status, deleted_at, deleted_by)"
      " VALUES (6, 'Gone Party', 'd', 'open', 't', 'ann');"
      "INSERT INTO locations (id, kind, label, root_path, created_at) VALUES"
      " (1, 'drive', 'Drive A', '/a', 't'), (2, 'drive', 'T7 Backup', '/b', 't');"
      "INSERT INTO cards (id, volume_name, fingerprint, first_seen) VALUES"
      " (7, 'EOS_R6', 'f', 't'), (8, 'NIKON', 'g', 't');"
      "INSERT INTO ingests VALUES (11, 3, 7, 'EOS_R6-c7', 't', NULL, 'done'),"
      " (12, 4, 8, 'NIKON-c8', 't', NULL, 'done');"
      "INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES"
      " (21, 11, 1, 'auto'), (22, 12, 2, 'auto');"
      "INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, 2, 0, 't');"
      "INSERT INTO discrepancies (id, check_id, location_id, event_id, path, kind)"
      " VALUES (31, 1, 2, 4, 'p', 'missing');");
  // The numbers at the right are the sequence numbers the expected lists below refer to. An entry
  // added in the middle shifts all those after it.
  const std::pair<const char*, Json> appended[] = {
      {"event:3", Json{{"name", "Clara & Tom — Wedding"}}},    // 1
      {"event:4", nullptr},                                    // 2
      {"event:5", Json{{"name", "Old & Party"}}},              // 3: deleted, no row
      {"event:6", nullptr},                                    // 4
      {"ingest:11", Json{{"label", "EOS_R6-c7"}}},             // 5
      {"ingest:12", nullptr},                                  // 6
      {"backup:21", nullptr},                                  // 7
      {"backup:22", nullptr},                                  // 8
      {"location:2", nullptr},                                 // 9
      {"discrepancy:31", nullptr},                             // 10
      {"card:7", Json{{"eventId", 4}, {"to", "Ana"}}},         // 11
      {"app", Json{{"card", "LUMIX"}, {"path", "/v/LUMIX"}}},  // 12
      {"location:1",
       Json{{"label", "Drive A"},  // 13
            {"interrupted",
             Json::array({Json{{"ingestId", 12}, {"card", "NIKON-c8"}, {"event", "Zoë Gala"}}})}}},
      {"event:9", Json{{"note", "drive a"}, {"reason", "eos"}}},  // 14
      {"ingest:99", Json{{"eventId", 4}}},                        // 15
  };
  for (const auto& [entity, payload] : appended)
    append(entity, payload);
  // This entry becomes number 16. It contains the words drive a outside any JSON, so the search
  // for them must leave it out and still succeed.
  db_->hold(ctx_).exec(
      "INSERT INTO audit_log (seq, ts, actor, action, entity, payload, prev_hash, hash) SELECT "
      "max(seq) + 1, 't', 'x', 'x', 'card:9', 'not json: drive a', '', '' FROM audit_log");

  struct Case {
    const char* filter;
    std::vector<int64_t> seqs;
  };
  // For drive a, 13 is the drive's own entry, 7 its backup 21 and 5 that backup's insertion 11,
  // while 14 has the words only in a note. For ZOË, 10 comes through the difference's event_id, 11
  // and 15 through eventId in the payload, and 13 through the interrupted list.
  for (const Case& c : {
           // A drive: its own entries, its backups and their insertions; not
           // the same words in a note.
           Case{"drive a", {13, 7, 5}},
           // An event in another letter case, beyond ASCII: its insertions,
           // backups, differences, the card entry naming it, and the drive
           // entry naming it among the backups it interrupted.
           Case{"ZOË", {15, 13, 11, 10, 8, 6, 2}},
           Case{"gala", {15, 13, 11, 10, 8, 6, 2}},
           // A card by its volume name or its label.
           Case{"eos", {11, 7, 5}},
           Case{"nikon-C8", {13, 8, 6}},
           // Names known only from the details: a card never backed up, an
           // event deleted long ago (with a character the encoder escapes).
           Case{"lumix", {12}},
           Case{"old & party", {3}},
           Case{"& tom", {7, 5, 1}},
           Case{"gone", {4}},
           // Ids as before, a prefix with LIKE's wildcards.
           Case{"location:", {13, 9}},
           Case{"EVENT:", {14, 4, 3, 2, 1}},
           Case{"backup:2_", {8, 7}},
           // As typed: no wildcard inside a name.
           Case{"d_ive", {}},
           Case{"nobody", {}},
       }) {
    std::vector<int64_t> got;
    for (const Entry& e : Search(ctx_, *db_, c.filter, 1000))
      got.push_back(e.Seq);
    EXPECT_EQ(got, c.seqs) << c.filter;
  }
  EXPECT_EQ(Search(ctx_, *db_, "gala", 2).size(), 2u);
}

TEST_F(AuditTest, ListLimitDefaultsTo500) {
  {
    store::Tx tx = db_->begin(ctx_);
    // Ten more than the default limit, so that the cut is visible; one transaction spares 510
    // commits.
    for (int i = 0; i < 510; ++i)
      Append(ctx_, tx, "ann", "test.append", "event:1", nullptr);
    tx.commit();
  }
  // An empty filter takes in every entity, and a limit of 0 stands for 500. The newest are kept:
  // 510 down to 11.
  auto entries = List(ctx_, *db_, "", 0);
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().Seq, 510);
}

TEST_F(AuditTest, ConcurrentAppendsKeepOneChain) {
  constexpr int kThreads = 6;
  constexpr int kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ten of each thread's thirty appends take this path, so both overloads of Append compete
        // for the next sequence number.
        if (i % 3 == 0) {
          // The one kind of append made outside a transaction.
          Append(ctx_, *db_, "ann", "test.append", "event:" + std::to_string(t), Json{{"i", i}});
        } else {
          append("event:" + std::to_string(t), Json{{"i", i}});
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(verifyError(), "");
  store::Conn c = db_->hold();
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM audit_log"), kThreads * kEach);
  // A count and a highest number that are both 180 mean no number was skipped, and Verify above
  // shows that each entry links to its predecessor.
  EXPECT_EQ(c.queryInt("SELECT max(seq) FROM audit_log"), kThreads * kEach);
}

TEST(AnchorForms, LogTextRoundTripsAndIsStrict) {
  const std::string hash(64, 'a');
  Anchor a{"0123456789abcdef0123456789abcdef", 57, hash, "2026-06-01T10:00:00Z"};
  std::string text = anchorLogText(a);
  EXPECT_EQ(text,
            "audit anchor: entry 57, hash " + hash + ", library 0123456789abcdef0123456789abcdef");
  auto back = parseAnchorLogText(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Seq, 57);
  EXPECT_EQ(back->Hash, hash);
  EXPECT_EQ(back->Library, a.Library);
  // The log text has no place for the time, so At comes back empty although the anchor had one.
  EXPECT_EQ(back->At, "");

  // The text must match from its first to its last character: a prefix from another message,
  // trailing words, a short or upper-case hash and a missing library are all refused. The last
  // entry number is beyond what int64_t can hold and must be refused, not wrapped or clamped.
  for (const std::string& bad : {
           "card inserted: audit anchor: entry 57, hash " + hash + ", library ab",
           "audit anchor: entry 0, hash " + hash + ", library ab",
           "audit anchor: entry -3, hash " + hash + ", library ab",
           "audit anchor: entry 57, hash " + std::string(63, 'a') + ", library ab",
           "audit anchor: entry 57, hash " + std::string(64, 'A') + ", library ab",
           "audit anchor: entry 57, hash " + hash + ", library ab and more",
           "audit anchor: entry 57, hash " + hash,
           "audit anchor: entry 99999999999999999999, hash " + hash + ", library ab",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseAnchorLogText(bad));
  }
}

TEST(AnchorForms, FileFormIsStrict) {
  const std::string hash(64, 'b');
  // A full round trip through the indented encoder, so writing and reading are held to the same
  // field names. Unlike the log text, this form keeps At.
  Anchor a = Json::parse(core::encodeJsonIndent(Json(Anchor{"ab", 3, hash, "T"}))).get<Anchor>();
  EXPECT_EQ(a.Library, "ab");
  EXPECT_EQ(a.Seq, 3);
  EXPECT_EQ(a.At, "T");
  for (const char* bad : {R"([])", R"({"seq": 3, "hash": "HASH"})",
                          R"({"library": "ab", "seq": true, "hash": "HASH"})",
                          R"({"library": "ab", "seq": 0, "hash": "HASH"})",
                          R"({"library": "ab", "seq": 3.5, "hash": "HASH"})",
                          R"({"library": "ab", "seq": 3, "hash": "abc"})",
                          R"({"library": "AB!", "seq": 3, "hash": "HASH"})"}) {
    std::string text = bad;
    // Puts in a well-formed hash, so that each such case is refused for its other field. The cases
    // without the marker, the array and the short hash, stay as they are.
    if (auto at = text.find("HASH"); at != std::string::npos) text.replace(at, 4, hash);
    SCOPED_TRACE(text);
    EXPECT_THROW(Json::parse(text).get<Anchor>(), std::exception);
  }
}

TEST_F(AuditTest, LatestIsTheNewestEntry) {
  // An empty log gives entry 0 and an empty hash instead of an error.
  EXPECT_EQ(Latest(ctx_, *db_).Seq, 0);
  EXPECT_EQ(Latest(ctx_, *db_).Hash, "");
  append("event:1");
  append("event:2");
  Head h = Latest(ctx_, *db_);
  EXPECT_EQ(h.Seq, 2);
  EXPECT_EQ(h.Hash, List(ctx_, *db_, "event:2", 1).at(0).Hash);
}

// An anchor taken at entry 5 of a log of six, held against the log as it
// was then and as someone with the file left it afterwards.
TEST_F(AuditTest, AnchorsTellACutOrRewrittenChain) {
  const std::string lib = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* what;
    std::function<void()> tamper;
    std::vector<int64_t> anchoredAt;  // entries anchored before the tampering
    const char* status;
    int64_t reported;
    const char* problem;
    // Set where the tampering leaves a gap that Verify reports too. In the other cases the
    // remaining chain is consistent in itself.
    bool chainAloneTells = false;
  };
  // The reported entry is the oldest anchor that differs, or the newest one when all match. With
  // anchors 2 and 5, a log cut to 3 still matches at 2 and is reported at 5; a log cut to 1 and
  // grown again already differs at 2.
  const Case cases[] = {
      {"untouched: old and new anchors match", [] {}, {2, 5}, "matched", 5, ""},
      {"last two entries removed",
       [&] { testutil::cutAuditLog(path_, 4); },
       {5},
       "differs",
       5,
       "the audit log ends at entry 4, but drive T7 recorded entry 5"},
      {"whole log removed",
       [&] { testutil::cutAuditLog(path_, 0); },
       {5},
       "differs",
       5,
       "the audit log is empty, but drive T7 recorded entry 5"},
      {"tail rewritten with fresh hashes",
       [&] { testutil::rewriteAuditTail(path_, 4); },
       {2, 5},
       "differs",
       5,
       "entry 5 of the audit log has another hash than drive T7 recorded"},
      {"cut below an older anchor, then grown again",
       [&] {
         // Cut to one entry and grown by five, the log has six entries again, so its length gives
         // nothing away and only the hashes can.
         testutil::cutAuditLog(path_, 1);
         for (int i = 0; i < 5; ++i)
           append("event:9");
       },
       {2, 5},
       "differs",
       2,
       "entry 2 of the audit log has another hash than drive T7 recorded"},
      {"an older anchor still matches while a newer one is beyond the end",
       [&] { testutil::cutAuditLog(path_, 3); },
       {2, 5},
       "differs",
       5,
       "the audit log ends at entry 3, but drive T7 recorded entry 5"},
      {"an entry removed from the middle",
       [&] {
         SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
         testutil::dropAuditTriggers(raw);
         raw.exec("DELETE FROM audit_log WHERE seq = 2");
       },
       {2, 5},
       "differs",
       2,
       "entry 2 is missing from the audit log, but drive T7 recorded it",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix);
    db_ = store::Open(path_);
    std::vector<Anchor> anchors;
    for (int i = 1; i <= 6; ++i) {
      append("event:1", Json{{"n", i}});
      for (int64_t at : c.anchoredAt) {
        // The hash is taken right after entry i is appended, while that entry is the newest and
        // before any tampering.
        if (at == i) anchors.push_back({lib, i, Latest(ctx_, *db_).Hash, ""});
      }
    }
    c.tamper();
    if (!c.chainAloneTells) {
      EXPECT_EQ(verifyError(), "") << "the chain alone cannot tell";
    }
    // The given name ends up both in Where and in the wording of Problem, which is why the
    // expected texts say drive T7.
    auto got = CheckAnchors(ctx_, *db_, lib, "drive T7", "drive", "/x", anchors);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->Seq, c.reported);
    EXPECT_EQ(got->Problem, c.problem);
    EXPECT_EQ(got->Anchors, static_cast<int>(anchors.size()));
    EXPECT_EQ(got->Where, "drive T7");
  }
}

TEST_F(AuditTest, AnchorsOfAnotherLibraryAreIgnored) {
  for (int i = 1; i <= 3; ++i)
    append("event:1");
  std::string hash = Latest(ctx_, *db_).Hash;
  // Entry 99 lies beyond the end of the log and would be reported as a difference if these anchors
  // counted. With no anchor of its own library the check returns nothing, which is distinct from
  // matched.
  std::vector<Anchor> anchors{{"00ff", 99, std::string(64, 'c'), ""}, {"00ff", 3, hash, ""}};
  EXPECT_FALSE(CheckAnchors(ctx_, *db_, "abcd", "drive T7", "drive", "/x", anchors));
  anchors.push_back({"abcd", 3, hash, ""});
  auto got = CheckAnchors(ctx_, *db_, "abcd", "drive T7", "drive", "/x", anchors);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "matched");
  // Only the anchor of the library asked for is counted, not the two foreign ones beside it.
  EXPECT_EQ(got->Anchors, 1);
}

}  // namespace
}  // namespace quillstow::audit
