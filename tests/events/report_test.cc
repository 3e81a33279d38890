// The event report on a real catalogue file: CSV quoting, column order,
// one entry per file, and the JSON document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

using core::Json;
using testing::HasSubstr;
using testing::Not;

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
  for (const Case& c : cases)
    EXPECT_EQ(csvField(c.in), c.want) << testing::PrintToString(c.in);
}

class ReportTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = store::Open(dir_.file("quillstow.db"));
    svc_ = New(db_, nullptr);
    // Ids chosen so that id order and label order disagree.
    sql("INSERT INTO locations (id, kind, label, root_path, created_at) VALUES "
        "(1, 'drive', 'Alpha', '/v/a', 't'), (2, 'drive', 'Beta', '/v/b', 't'), "
        "(3, 'drive', 'Gamma', '/v/g', 't')");
    event_ =
        svc_->events().CreateEvent(ctx_, "ann", "Tom & Jerry's", "2024-06-01", 2, {1, 2, 3}).ID;
    sql("INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp1', 't'), (2, 'fp2', 't')");
    sql("INSERT INTO event_cards (event_id, card_id, owner) VALUES (1, 1, 'Anna K.')");
  }
  void sql(const std::string& s) { db_->hold().execScript(s); }
  int64_t addFile(int64_t card, const std::string& label, const std::string& path, int64_t size,
                  const std::string& hash) {
    store::Conn c = db_->hold();
    c.exec(
        "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime, hash) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        event_, card, label, path, path, size, ++mtime_, hash);
    return c.lastInsertId();
  }
  void addCopy(int64_t file, int64_t loc, const std::string& status) {
    db_->hold().exec(
        "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
        "VALUES (?, ?, 'd', ?, 't')",
        file, loc, status);
  }
  std::string csv() { return svc_->events().ExportReport(ctx_, event_, "csv"); }
  Json json() { return Json::parse(svc_->events().ExportReport(ctx_, event_, "json")); }

  testutil::TempDir dir_;
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  std::unique_ptr<Service> svc_;
  int64_t event_ = 0;
  int64_t mtime_ = 0;
};

TEST_F(ReportTest, EmptyEventHasOnlyTheFixedColumnsAndNoFiles) {
  EXPECT_EQ(csv(), "card,owner,path,size,hash\n");
  std::string text = svc_->events().ExportReport(ctx_, event_, "json");
  EXPECT_THAT(text, HasSubstr("\n  \"files\": []"));
  EXPECT_NE(text.back(), '\n');
  Json r = Json::parse(text);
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
  EXPECT_EQ(csv(),
            "card,owner,path,size,hash,Beta,Alpha\n"
            "EOS-c1,Anna K.,\"DCIM/a,1.JPG\",10,h1,verified,\n"
            "EOS-c1,Anna K.,DCIM/b.JPG,20,h2,failed,verified\n"
            "NIKON-c2,,\" DSC.NEF\",30,,,\n");
}

TEST_F(ReportTest, JsonDocumentCarriesEventCheckAndFiles) {
  int64_t a = addFile(1, "EOS-c1", "DCIM/<a>.JPG", 10, "h1");
  addCopy(a, 2, "pending");
  addCopy(a, 1, "verified");
  addFile(2, "NIKON-c2", "DSC.NEF", 30, "");
  CloseSummary sum;
  sum.EventID = event_;
  sum.SummaryHash = "abc";
  svc_->events().cacheCheck(sum);

  std::string text = svc_->events().ExportReport(ctx_, event_, "json");
  EXPECT_THAT(text, HasSubstr(R"("name": "Tom \u0026 Jerry's")"));
  EXPECT_THAT(text, HasSubstr(R"("path": "DCIM/\u003ca\u003e.JPG")"));
  EXPECT_THAT(text, Not(HasSubstr("&")));
  Json r = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "lastCheck", "files"}));
  EXPECT_EQ(r["lastCheck"]["summaryHash"], "abc");
  ASSERT_EQ(r["files"].size(), 2u);
  EXPECT_EQ(r["files"][0].dump(),
            R"({"card":"EOS-c1","owner":"Anna K.","path":"DCIM/<a>.JPG","size":10,"hash":"h1",)"
            R"("copies":{"Alpha":"verified","Beta":"pending"}})");
  EXPECT_EQ(r["files"][1].dump(),
            R"({"card":"NIKON-c2","path":"DSC.NEF","size":30,"hash":"","copies":{}})");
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
  EXPECT_EQ(csv(),
            "card,owner,path,size,hash,Alpha,Beta\n"
            "EOS-c1,Anna K.,DCIM/IMG_1.JPG,10,old,verified,verified\n"
            "EOS-c1,Anna K.,DCIM/IMG_1.JPG,11,new,pending,failed\n");
  Json files = json()["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["copies"].size(), 2u);
  EXPECT_EQ(files[1]["copies"]["Beta"], "failed");
}

TEST_F(ReportTest, FormatOtherThanCsvIsJsonAndUnknownEventIsNotFound) {
  addFile(1, "EOS-c1", "DCIM/IMG_1.JPG", 10, "h");
  std::string asJson = svc_->events().ExportReport(ctx_, event_, "json");
  for (const char* format : {"xml", "", "CSV"})
    EXPECT_EQ(svc_->events().ExportReport(ctx_, event_, format), asJson) << format;
  EXPECT_EQ(testutil::errorOf([&] { svc_->events().ExportReport(ctx_, 99, "csv"); }), "not found");
}

}  // namespace
}  // namespace quillstow::backup
