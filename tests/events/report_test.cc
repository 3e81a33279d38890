// The event report on a real catalogue file: CSV quoting, column order,
// one entry per file, and the JSON document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

using core::Json;
using testing::HasSubstr;
using testing::Not;

// A field is quoted when it holds a comma, a quote, CR or LF, when it starts with white space
// (tab, U+00A0 and U+3000 included), or when it is exactly \. and nothing more. Quotes inside are
// doubled. Inner and trailing spaces stay bare, and so does \. with other text before or after it.
TEST(CsvField, QuotesOnlyWhatAReaderWouldMisread) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"IMG_0001.CR3", "IMG_0001.CR3"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\rbreak", "\"line\rbreak\""},
      {"line\nbreak", "\"line\nbreak\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\u00a0lead", "\"\u00a0lead\""},
      {"\u3000lead", "\"\u3000lead\""},
      {" ", "\" \""},
      {"trail ", "trail "},
      {"in side", "in side"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"x\\.", "x\\."},
      {".", "."},
      {"Zoë", "Zoë"},
  };
  // PrintToString escapes control characters, so a failure message tells the tab, CR and LF cases
  // apart.
  for (const Case& c : cases)
    EXPECT_EQ(csvField(c.in), c.want) << testing::PrintToString(c.in);
}

// Each test gets its own catalogue with one event (minimum 2) on three Locations, and two cards.
// addFile and addCopy write rows straight into the tables, so a copy can have any status without a
// backup being run; the report is then read through the service.
class ReportTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = store::Open(dir_.file("quillstow.db"));
    svc_ = New(db_, nullptr);
    // Ids chosen so that id order and label order disagree.
    sql("INSERT INTO locations (id, kind, label, root_path, created_at) VALUES "
        "(1, 'drive', 'Alpha', '/v/a', 't'), (2, 'drive', 'Beta', '/v/b', 't'), "
        "(3, 'drive', 'Gamma', '/v/g', 't')");
    // The first event of a fresh catalogue gets id 1, and the SQL below and in the incidents test
    // writes that id out as a literal. Creating another event before this one would break them.
    event_ =
        svc_->events().CreateEvent(ctx_, "ann", "Tom & Jerry's", "2024-06-01", 2, {1, 2, 3}).ID;
    sql("INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp1', 't'), (2, 'fp2', 't')");
    // Only card 1 has an owner in this event. Files of card 2 therefore show an empty owner field
    // in the CSV and no owner key in the JSON.
    sql("INSERT INTO event_cards (event_id, card_id, owner) VALUES (1, 1, 'Anna K.')");
  }
  void sql(const std::string& s) { db_->hold().execScript(s); }
  int64_t addFile(int64_t card, const std::string& label, const std::string& path, int64_t size,
                  const std::string& hash) {
    // One connection is held for both calls, because SQLite keeps the last insert id per
    // connection.
    store::Conn c = db_->hold();
    c.exec(
        "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime, hash) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        event_, card, label, path, path, size, ++mtime_, hash);
    return c.lastInsertId();
  }
  // The copy lies at E/ and the file's path below its Location's folder.
  void addCopy(int64_t file, int64_t loc, const std::string& status,
               const std::string& error = "") {
    // ?1 and ?2 are each used twice, as the row's ids and as keys of the subqueries. DCIM/b.JPG on
    // Alpha gets the path /v/a/E/DCIM/b.JPG; the report leaves out the root and prints
    // E/DCIM/b.JPG.
    db_->hold().exec(
        "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at, error) "
        "VALUES (?1, ?2, (SELECT root_path FROM locations WHERE id = ?2) || '/E/' || "
        "(SELECT rel_path FROM files WHERE id = ?1), ?3, 't', ?4)",
        file, loc, status, error);
  }
  std::string csv() { return svc_->events().ExportReport(ctx_, event_, "csv"); }
  Json json() { return Json::parse(svc_->events().ExportReport(ctx_, event_, "json")); }

  // Declared first and so destroyed last: the service and the database go before the folder that
  // holds the catalogue file.
  testutil::TempDir dir_;
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  std::unique_ptr<Service> svc_;
  int64_t event_ = 0;
  // Raised for each insert, so two files with the same card, label and path still differ in mtime.
  int64_t mtime_ = 0;
};

TEST_F(ReportTest, EmptyEventHasOnlyTheFixedColumnsAndNoFiles) {
  EXPECT_EQ(csv(), "card,owner,path,size,xxh128\n");
  std::string text = svc_->events().ExportReport(ctx_, event_, "json");
  // Pins the two-space indent, and that an event without files gives an empty array and not null.
  EXPECT_THAT(text, HasSubstr("\n  \"files\": []"));
  EXPECT_NE(text.back(), '\n');
  Json r = Json::parse(text);
  // The key is left out altogether, not written as null, until a check result is in the service's
  // cache.
  EXPECT_FALSE(r.contains("lastCheck")) << "no final check since start-up";
  EXPECT_EQ(r["event"]["id"], event_);
}

TEST_F(ReportTest, CsvColumnsFollowFirstUseAndFieldsAreQuoted) {
  // The first file has a copy on Beta only, so Beta is the first column;
  // Gamma holds no copy and gets none.
  int64_t a = addFile(1, "EOS-c1", "DCIM/a,1.JPG", 10, "h1");
  addCopy(a, 2, "verified");
  int64_t b = addFile(1, "EOS-c1", "DCIM/b.JPG", 20, "h2");
  addCopy(b, 1, "verified");
  addCopy(b, 2, "failed");
  addFile(2, "NIKON-c2", " DSC.NEF", 30, "");
  // In the last file row the size is followed by an empty hash and four empty fields, a status and
  // a path for each of the two drives. The failed copy is also an incident, so a blank line and a
  // second table with its own header follow; the CSV of the empty event has neither.
  EXPECT_EQ(csv(),
            "card,owner,path,size,xxh128,Beta,Beta path,Alpha,Alpha path\n"
            "EOS-c1,Anna K.,\"DCIM/a,1.JPG\",10,h1,verified,\"E/DCIM/a,1.JPG\",,\n"
            "EOS-c1,Anna K.,DCIM/b.JPG,20,h2,failed,E/DCIM/b.JPG,verified,E/DCIM/b.JPG\n"
            "NIKON-c2,,\" DSC.NEF\",30,,,,,\n"
            "\n"
            "at,incident,what happened\n"
            "t,copies-failed,1 copy on \u201cBeta\u201d failed and has not been made again.\n");
}

TEST_F(ReportTest, JsonDocumentCarriesEventCheckAndFiles) {
  int64_t a = addFile(1, "EOS-c1", "DCIM/<a>.JPG", 10, "h1");
  addCopy(a, 2, "pending");
  addCopy(a, 1, "verified");
  addFile(2, "NIKON-c2", "DSC.NEF", 30, "");
  CloseSummary sum;
  sum.EventID = event_;
  sum.SummaryHash = "abc";
  // Puts a result into the cache as if a final check had run, which is what makes lastCheck appear
  // in the report.
  svc_->events().cacheCheck(sum);

  std::string text = svc_->events().ExportReport(ctx_, event_, "json");
  EXPECT_THAT(text, HasSubstr(R"("name": "Tom \u0026 Jerry's")"));
  EXPECT_THAT(text, HasSubstr(R"("path": "DCIM/\u003ca\u003e.JPG")"));
  EXPECT_THAT(text, Not(HasSubstr("&")));
  Json r = Json::parse(text);
  std::vector<std::string> keys;
  // The items come in document order, so the comparison covers the order of the keys as well as
  // their names. Sorted keys would put hashAlgorithm before lastCheck and fail.
  for (const auto& [k, v] : r.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "lastCheck", "hashAlgorithm", "files",
                                            "incidents"}));
  EXPECT_EQ(r["hashAlgorithm"], "xxh128");
  // Neither a pending copy nor a file without copies counts as an incident.
  EXPECT_EQ(r["incidents"], Json::array());
  EXPECT_EQ(r["lastCheck"]["summaryHash"], "abc");
  ASSERT_EQ(r["files"].size(), 2u);
  // Alpha stands before Beta although the copy on Beta was added first, so the first-use order of
  // the CSV columns does not apply to these objects.
  EXPECT_EQ(r["files"][0].dump(),
            R"({"card":"EOS-c1","owner":"Anna K.","path":"DCIM/<a>.JPG","size":10,"xxh128":"h1",)"
            R"("copies":{"Alpha":"verified","Beta":"pending"},)"
            R"("paths":{"Alpha":"E/DCIM/<a>.JPG","Beta":"E/DCIM/<a>.JPG"}})");
  // Without an owner the key is dropped, while an empty hash stays as an empty string and missing
  // copies as empty objects.
  EXPECT_EQ(r["files"][1].dump(),
            R"({"card":"NIKON-c2","path":"DSC.NEF","size":30,"xxh128":"","copies":{},"paths":{}})");
}

TEST_F(ReportTest, FilesSharingCardLabelAndPathStayApart) {
  // The card file changed between two insertions: two files, one path. By
  // label alone their rows would interleave Alpha, Alpha, Beta, Beta.
  int64_t first = addFile(1, "EOS-c1", "DCIM/IMG_1.JPG", 10, "old");
  int64_t second = addFile(1, "EOS-c1", "DCIM/IMG_1.JPG", 11, "new");
  addCopy(first, 1, "verified");
  addCopy(first, 2, "verified");
  addCopy(second, 1, "pending");
  addCopy(second, 2, "failed");
  // Each file keeps a whole row with its own size and hash. Of the second file's copies only the
  // failed one becomes an incident; the pending one on Alpha is not counted.
  EXPECT_EQ(csv(),
            "card,owner,path,size,xxh128,Alpha,Alpha path,Beta,Beta path\n"
            "EOS-c1,Anna K.,DCIM/IMG_1.JPG,10,old,verified,E/DCIM/IMG_1.JPG,verified,"
            "E/DCIM/IMG_1.JPG\n"
            "EOS-c1,Anna K.,DCIM/IMG_1.JPG,11,new,pending,E/DCIM/IMG_1.JPG,failed,"
            "E/DCIM/IMG_1.JPG\n"
            "\n"
            "at,incident,what happened\n"
            "t,copies-failed,1 copy on \u201cBeta\u201d failed and has not been made again.\n");
  Json files = json()["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["copies"].size(), 2u);
  EXPECT_EQ(files[1]["copies"]["Beta"], "failed");
}

// Each kind of incident in words, from the audit log's entries and the
// catalogue's rows, told only for this event and oldest first.
TEST_F(ReportTest, IncidentsAreToldFromTheAuditLogAndTheCatalogue) {
  const int64_t other = svc_->events().CreateEvent(ctx_, "ann", "Other", "2024-06-02", 1, {1}).ID;
  int64_t a = addFile(1, "EOS-c1", "DCIM/a.JPG", 10, "h1");
  int64_t b = addFile(1, "EOS-c1", "DCIM/b.JPG", 10, "h2");
  // Both failed copies on Alpha carry the same "not responding" error and become one
  // drive-not-responding incident with a count of 2. The "No space left" error on Beta stays a
  // copies-failed incident that quotes it.
  addCopy(a, 1, "failed", "write: drive not responding \u2014 eject it and plug it in again");
  addCopy(b, 1, "failed", "write: drive not responding \u2014 eject it and plug it in again");
  addCopy(a, 2, "failed", "write: No space left on device");
  // Event 1 and files 1 and 2 are event_, a and b, the first rows of their tables. The ingest rows
  // supply the event and card that the ingest.finish entries below do not carry. The two
  // hash_mismatch rows become one line with one acknowledged, the missing row a line of its own,
  // and the unexpected row none.
  sql("INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES "
      "(5, 1, 1, 'EOS-c1', 't', 'failed'), (6, 1, 1, 'EOS-c1', 't', 'done'), "
      "(7, 1, 1, 'EOS-c1', 't', 'done');"
      "INSERT INTO location_checks (id, location_id, deep, started_at) VALUES "
      "(1, 3, 1, '2024-06-01T20:00:00Z');"
      "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind) VALUES "
      "(1, 3, 1, 1, 'p1', 'hash_mismatch'), (1, 3, 2, 1, 'p2', 'hash_mismatch'), "
      "(1, 3, 2, 1, 'p3', 'missing'), (1, 3, NULL, 1, 'p4', 'unexpected');"
      "UPDATE discrepancies SET acknowledged_at = 't' WHERE path = 'p1';");
  const std::string self = core::entity("event", event_);
  struct entry {
    const char* action;
    std::string entity;
    Json payload;
  };
  // Some entries must tell nothing: those of the other event, the repair of file 999, which is not
  // in the catalogue, and ingest 7, which finished without a failed copy. The two repairs on Gamma
  // from Alpha merge into one line.
  const entry entries[] = {
      {"location.disconnected", "location:2",
       Json{{"label", "Beta"},
            {"interrupted", Json::array({Json{{"eventId", event_}, {"card", "EOS-c1"}}})}}},
      {"location.disconnected", "location:1",  // another event's backup
       Json{{"label", "Alpha"},
            {"interrupted", Json::array({Json{{"eventId", other}, {"card", "X"}}})}}},
      {"copy.repair", "location:3", Json{{"fileId", a}, {"source", Json{{"label", "Alpha"}}}}},
      {"copy.repair", "location:3", Json{{"fileId", b}, {"source", Json{{"label", "Alpha"}}}}},
      {"copy.repair", "location:3", Json{{"fileId", 999}, {"source", Json{{"label", "Alpha"}}}}},
      {"ingest.finish", "ingest:5",
       Json{{"status", "failed"}, {"reason", "card read failed"}, {"failedCopies", 2}}},
      {"ingest.finish", "ingest:6", Json{{"status", "done"}, {"failedCopies", 1}}},
      {"ingest.finish", "ingest:7", Json{{"status", "done"}, {"failedCopies", 0}}},
      {"event.final_check", self,
       Json{{"allGood", false}, {"reverified", 3}, {"problems", Json::array({"p one", "p two"})}}},
      {"event.final_check", core::entity("event", other), Json{{"allGood", false}}},
      {"event.closed", self,
       Json{{"override", true}, {"reason", "client waits"}, {"problems", Json::array({"p one"})}}},
      {"backup.remove", "backup:1",
       Json{{"eventId", event_},
            {"location", "Alpha"},
            {"card", "EOS-c1"},
            {"files", 2},
            {"belowMinimum", true},
            {"belowMinimumFiles", 2},
            {"reason", ""}}},
      {"backup.remove", "backup:2", Json{{"eventId", other}, {"location", "Alpha"}}},
  };
  for (const entry& e : entries)
    audit::Append(ctx_, *db_, "ann", e.action, e.entity, e.payload);

  std::vector<std::pair<std::string, std::string>> got;
  for (const Incident& i : svc_->events().Incidents(ctx_, event_))
    got.emplace_back(i.Kind, i.Text);
  // The list must match completely, so an incident of the other event would fail the test. Order
  // is left open because the rows have fixed times while no time is passed for the audit entries;
  // the sort check below covers it.
  EXPECT_THAT(
      got,
      testing::UnorderedElementsAre(
          std::pair{"drive-disconnected",
                    "Drive \u201cBeta\u201d was disconnected during the backup of EOS-c1."},
          std::pair{
              "copies-repaired",
              "2 copies on \u201cGamma\u201d found damaged and repaired from \u201cAlpha\u201d."},
          std::pair{"backup-ended",
                    "The backup of card EOS-c1 failed: card read failed (2 copies failed)."},
          std::pair{"check-problems", "The final check of 3 copies found problems: p one; p two"},
          std::pair{"close-overridden",
                    "The event was closed by ann despite the final check's problems (p one). "
                    "Reason given: \u201cclient waits\u201d"},
          std::pair{"copies-removed",
                    "2 copies of card EOS-c1 removed from \u201cAlpha\u201d by ann to free space, "
                    "leaving 2 files below the minimum of verified copies."},
          std::pair{"drive-not-responding",
                    "Drive \u201cAlpha\u201d stopped responding: 2 copies were not made."},
          std::pair{"copies-failed",
                    "1 copy on \u201cBeta\u201d failed and has not been made again (for "
                    "example: write: No space left on device)."},
          std::pair{"backup-ended", "The backup of card EOS-c1 ended with 1 failed copy."},
          std::pair{"copies-damaged",
                    "A check of \u201cGamma\u201d found 2 copies damaged (content changed) (1 "
                    "acknowledged)."},
          std::pair{"copies-damaged", "A check of \u201cGamma\u201d found 1 copy missing."}));
  std::vector<Incident> all = svc_->events().Incidents(ctx_, event_);
  // Incidents with equal times may come in either order.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const Incident& x, const Incident& y) { return x.At < y.At; }));
  EXPECT_EQ(json()["incidents"].size(), all.size());
}

TEST_F(ReportTest, FormatOtherThanCsvIsJsonAndUnknownEventIsNotFound) {
  addFile(1, "EOS-c1", "DCIM/IMG_1.JPG", 10, "h");
  std::string asJson = svc_->events().ExportReport(ctx_, event_, "json");
  // The format is matched exactly, so even upper-case "CSV" gives JSON. Comparing whole texts also
  // requires that two exports of unchanged data are identical.
  for (const char* format : {"xml", "", "CSV"})
    EXPECT_EQ(svc_->events().ExportReport(ctx_, event_, format), asJson) << format;
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().ExportReport(ctx_, 99, "csv"); }), "not found");
}

}  // namespace
}  // namespace quillstow::backup
