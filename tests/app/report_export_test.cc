// The event's reports as the user saves them, from a real backup onto two
// drives: the PDF hand-over report read back with poppler's and qpdf's
// tools, the CSV and JSON with the drives' paths and the incidents, and the
// ASC MHL manifests written into one chosen folder.
#include <clocale>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/applog.h"
#include "app_fixture.h"
#include "audit/audit.h"
#include "media_fixtures.h"
#include "mhl/mhl.h"
#include "platform/platform.h"
#include "service/service.h"

namespace quillstow::app {

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::HasSubstr;
using testing::Not;
using testutil::errorOf;

// A tool's output, or why it could not give one.
std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
  platform::CommandResult r = platform::runCommand(argv);
  if (status) *status = r.exitStatus;
  return r.output;
}

// pdftotext's raw text without its line breaks: a long line of the PDF may
// wrap, after a space, a hyphen or a slash.
std::string flat(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\f') {
      if (!out.empty() && out.back() != '-' && out.back() != '/' && out.back() != ' ') out += ' ';
      continue;
    }
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  }
  return out;
}

class ReportExportTest : public testing::Test, public AppFixture {
 protected:
  void SetUp() override {
    start();
    events.clear();
  }
  backup::Service& svc() { return *app->service(); }

  // Two drives, an event needing a copy on each, and a card of three photos
  // backed up onto both.
  void backUp(const std::string& first, const std::string& second) {
    red = call("UseDrive", Json::array({volume("DriveA"), first}));
    blue = call("UseDrive", Json::array({volume("DriveB"), second}));
    ev = call("CreateEvent", Json::array({"Clara & Tom Wedding", "2026-06-01", 2,
                                          Json::array({red["id"], blue["id"]})}));
    const std::string card = volume("EOS_R6");
    for (int i = 1; i <= 3; ++i) {
      testutil::writeFile(fs::path(card) / fmt::format("DCIM/100CANON/IMG_000{}.CR3", i),
                          testutil::randomBytes(20000 + i, i));
    }
    app->handleVolume(mounted("EOS_R6"));
    call("StartBackup", Json::array({ev["id"], card, false, Json::array({red["id"], blue["id"]}),
                                     false, "Anna K."}));
    ASSERT_TRUE(events.waitFor("ingest:finished"));
    Json done = events.payloads("ingest:finished").front();
    ASSERT_EQ(done["status"], "done") << done.dump();
  }
  // A copy's file on the drive, as the catalogue records it.
  std::string copyOf(int64_t locationID, const std::string& name) {
    store::Conn c = svc().catalog().db().hold();
    auto p = c.queryText(
        "SELECT cp.dest_path FROM copies cp JOIN files f ON f.id = cp.file_id "
        "WHERE cp.location_id = ? AND f.rel_path LIKE ?",
        locationID, "%" + name);
    return p.value_or("");
  }
  int64_t fileID(const std::string& name) {
    store::Conn c = svc().catalog().db().hold();
    return c.queryInt("SELECT id FROM files WHERE rel_path LIKE ?", "%" + name).value_or(0);
  }
  std::string exported(const std::string& format, const std::string& name) {
    const std::string target = dir.file(name);
    dialogs.answer(target);
    EXPECT_EQ(call("ExportReport", Json::array({ev["id"], format})), target);
    return target;
  }

  Json red, blue, ev;
};

bool haveTools() {
  for (const char* t : {"pdftotext", "pdffonts", "pdfinfo", "qpdf"})
    if (!platform::onPath(t)) return false;
  return true;
}

// A backup with a drive pulled, a copy found damaged by the final check and
// repaired, the close overridden and one drive's copies removed for space:
// the hand-over report tells all of it in words beside the cards, drives,
// hash algorithm and the audit chain's head.
TEST_F(ReportExportTest, PdfOfARealBackupTellsEveryIncident) {
  if (!haveTools()) GTEST_SKIP() << "needs poppler-utils and qpdf (scripts/setup)";
  backUp("Red", "Blue");
  const int64_t eventID = ev["id"], redID = red["id"], blueID = blue["id"];

  // A drive pulled during the backup and a repair leave these entries (the
  // parts that write them have tests of their own).
  {
    store::Conn c = svc().catalog().db().hold();
    audit::Append(core::Context::background(), c, "system", "location.disconnected",
                  core::entity("location", blueID),
                  Json{{"label", "Blue"},
                       {"interrupted", Json::array({Json{{"ingestId", 1},
                                                         {"eventId", eventID},
                                                         {"event", "Clara & Tom Wedding"},
                                                         {"card", "EOS_R6-c1"}}})}});
  }
  // The final check finds a copy on Blue changed; the close is overridden.
  const std::string damaged = copyOf(blueID, "IMG_0002.CR3");
  ASSERT_TRUE(fs::exists(damaged)) << damaged;
  testutil::writeFile(damaged, testutil::randomBytes(20002, 99));
  call("RequestClose", Json::array({eventID}));
  Json check = call("FinalCheck", Json::array({eventID}));
  ASSERT_FALSE(check["allGood"].get<bool>());
  call("ConfirmClose", Json::array({eventID, true, "client needs the drives tonight"}));
  {
    const int64_t file = fileID("IMG_0002.CR3");
    const std::string source = copyOf(redID, "IMG_0002.CR3");
    store::Conn c = svc().catalog().db().hold();
    audit::Append(core::Context::background(), c, "ann", "copy.repair",
                  core::entity("location", blueID),
                  Json{{"fileId", file},
                       {"path", damaged},
                       {"source", Json{{"label", "Red"}, {"path", source}}}});
  }
  // Red's copies go to free space, leaving files below the minimum.
  Json plan = call("SpacePlan", Json::array({redID}));
  Json ids = Json::array();
  for (const Json& c : plan["candidates"])
    if (c["eventId"] == eventID) ids.push_back(c["backupId"]);
  ASSERT_FALSE(ids.empty()) << plan.dump();
  call("RemoveBackups", Json::array({redID, ids, "room for the next wedding", true, true}));

  const std::string pdf = exported("pdf", "handover.pdf");
  auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "save");
  EXPECT_EQ(shown[0].defaultName, "2026-06-01_Clara-Tom-Wedding.pdf");
  EXPECT_EQ(shown[0].startDir, (dir.path() / "home").string());

  int status = -1;
  const std::string text = flat(run({"pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"}, &status));
  ASSERT_EQ(status, 0) << text;
  for (const std::string& want : std::vector<std::string>{
           "Clara & Tom Wedding",
           "2026-06-01",
           "2 verified copies of every file",
           "EOS_R6-c1",
           "Anna K.",
           "3 files",
           "no camera data",  // the card
           "Red",
           "Blue",
           red["rootPath"],
           "XXH3-128",
           "xxh128",
           // every incident
           "Drive \u201cBlue\u201d was disconnected during the backup of EOS_R6-c1",
           "The final check of",
           "found problems",
           "closed by",
           "despite the final check's problems",
           "Reason given: \u201cclient needs the drives tonight\u201d",
           "1 copy on \u201cBlue\u201d found damaged and repaired from \u201cRed\u201d",
           "3 copies of card EOS_R6-c1 removed from \u201cRed\u201d",
           "to free space, leaving 3 files below the minimum",
           "Reason given: \u201croom for the next wedding\u201d",
       }) {
    EXPECT_THAT(text, HasSubstr(want));
  }
  EXPECT_THAT(text, Not(HasSubstr("Nothing went wrong")));
  audit::Head head = audit::Latest(core::Context::background(), svc().catalog().db());
  EXPECT_THAT(text, HasSubstr(fmt::format("entry {}, SHA-256: {}", head.Seq, head.Hash)));
  EXPECT_THAT(text,
              HasSubstr(blue["rootPath"].get<std::string>() + "/.quillstow/audit-anchor.json"));
  EXPECT_THAT(text, HasSubstr("the log file " + logPath()));

  std::string checked = run({"qpdf", "--check", pdf}, &status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_THAT(checked, HasSubstr("No syntax or stream encoding errors"));
  // Every font the text uses is embedded (the "emb" column).
  std::string fonts = run({"pdffonts", pdf}, &status);
  ASSERT_EQ(status, 0) << fonts;
  std::istringstream lines(fonts);
  std::string line;
  int rows = 0;
  for (int n = 0; std::getline(lines, line); ++n) {
    if (n < 2 || line.empty()) continue;  // the header and its rule
    ++rows;
    EXPECT_THAT(line, testing::MatchesRegex(".* (TrueType|CID TrueType|Type 1C|CID Type 0C)"
                                            " .* yes +(yes|no) +(yes|no) .*"))
        << line;
  }
  EXPECT_GT(rows, 0) << fonts;
}

// What the photos said of themselves when they were backed up, read from
// the bytes the backup read: the cameras, body serials, the capture range
// and a strip of their previews.
TEST_F(ReportExportTest, PdfShowsTheCamerasSerialsAndPreviewsOfTheCardsPhotos) {
  if (!haveTools() || !platform::onPath("pdfimages"))
    GTEST_SKIP() << "needs poppler-utils and qpdf";
  if (!testutil::haveExiftool()) GTEST_SKIP() << "needs exiftool (scripts/setup)";
  const fs::path card = volume("EOS_R5");
  ASSERT_EQ(testutil::writeExifJpeg(card / "DCIM/100CANON/IMG_0001.JPG", "Canon", "Canon EOS R5",
                                    "012345678901", "2026:06:01 14:02:03", "+02:00"),
            0);
  ASSERT_EQ(testutil::writeExifJpeg(card / "DCIM/100CANON/IMG_0002.JPG", "Canon", "Canon EOS R5",
                                    "012345678901", "2026:06:01 21:47:10", "+02:00"),
            0);
  testutil::writeFile(
      card / "DCIM/100NIKON/DSC_0001.DNG",
      testutil::makeDng("NIKON CORPORATION", "NIKON Z 6", "6012345", "2026:06:01 15:30:00"));
  // A video, known by its movie header's time (2026-06-01 16:00 UTC).
  testutil::writeFile(card / "DCIM/100CANON/MVI_0003.MP4", testutil::makeMp4(1780329600, 50000));
  red = call("UseDrive", Json::array({volume("DriveA"), "Red"}));
  ev = call("CreateEvent", Json::array({"Gala", "2026-06-01", 1, Json::array({red["id"]})}));
  app->handleVolume(mounted("EOS_R5"));
  call("StartBackup",
       Json::array({ev["id"], card.string(), false, Json::array({red["id"]}), false, "Anna K."}));
  ASSERT_TRUE(events.waitFor("ingest:finished"));
  ASSERT_EQ(events.payloads("ingest:finished").front()["status"], "done");

  const std::string pdf = exported("pdf", "gala.pdf");
  int status = -1;
  const std::string text = flat(run({"pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"}, &status));
  ASSERT_EQ(status, 0) << text;
  for (const std::string& want : {"Canon EOS R5", "NIKON Z 6", "012345678901", "6012345",
                                  "2026-06-01 14:02", "2026-06-01 21:47"}) {
    EXPECT_THAT(text, HasSubstr(want));
  }
  EXPECT_THAT(text, Not(HasSubstr("no camera data")));
  EXPECT_THAT(text, HasSubstr("4 files"));
  std::string checked = run({"qpdf", "--check", pdf}, &status);
  EXPECT_EQ(status, 0) << checked;
  // One preview per photo (the video has none), each drawn as the JPEG it is.
  std::string images = run({"pdfimages", "-list", pdf}, &status);
  ASSERT_EQ(status, 0) << images;
  EXPECT_EQ(std::count(images.begin(), images.end(), '\n') - 2, 3) << images;
  EXPECT_THAT(images, HasSubstr("jpeg"));
}

TEST_F(ReportExportTest, PdfPaperIsA4OrLetter) {
  if (!haveTools()) GTEST_SKIP() << "needs poppler-utils and qpdf (scripts/setup)";
  backUp("Red", "Blue");
  auto pageSize = [&](const std::string& path) {
    std::string info = run({"pdfinfo", path});
    auto at = info.find("Page size:");
    return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
  };
  dialogs.answer(dir.file("letter.pdf"));
  dialogs.answer(dir.file("a4.pdf"));
  call("ExportReport", Json::array({ev["id"], "pdf", "letter"}));
  call("ExportReport", Json::array({ev["id"], "pdf", "a4"}));
  EXPECT_THAT(pageSize(dir.file("letter.pdf")), HasSubstr("612 x 792 pts (letter)"));
  EXPECT_THAT(pageSize(dir.file("a4.pdf")), HasSubstr("595.276 x 841.89 pts (A4)"));
  EXPECT_EQ(errorOf([&] {
              call("ExportReport", Json::array({ev["id"], "pdf", "A5"}));
            }),
            "unknown paper size \"A5\" (the sizes are a4 and letter)");
  // Without a choice, the locale's paper: a US locale compiled here for the
  // test (the machine may have none installed), and the C locale's A4.
  const fs::path locales = dir.path() / "locales";
  fs::create_directories(locales);
  int made = -1;
  run({"localedef", "-i", "en_US", "-f", "UTF-8", (locales / "en_US.UTF-8").string()}, &made);
  ASSERT_EQ(made, 0) << "localedef could not compile en_US";
  testutil::ScopedEnv path("LOCPATH", locales.c_str());
  testutil::ScopedEnv all("LC_ALL", nullptr);
  for (const auto& [locale, want] : {std::pair{"en_US.UTF-8", "letter"}, {"C", "a4"}}) {
    testutil::ScopedEnv lc("LC_PAPER", locale);
    EXPECT_EQ(paperOfLocale(), want) << locale;
  }
}

// The CSV and JSON say which hash they hold, where each copy lies on each
// drive (a path that leads to the file there) and the incidents, on their
// own; the browser's download is the same bytes (BuildReport).
TEST_F(ReportExportTest, CsvAndJsonNameTheHashTheCopiesPathsAndTheIncidents) {
  backUp("Red", "Blue");
  const int64_t eventID = ev["id"], blueID = blue["id"];
  const std::string damaged = copyOf(blueID, "IMG_0001.CR3");
  testutil::writeFile(damaged, testutil::randomBytes(20001, 7));
  call("RequestClose", Json::array({eventID}));
  call("FinalCheck", Json::array({eventID}));
  call("ConfirmClose", Json::array({eventID, true, "deadline"}));

  const std::string csv = testutil::readFile(exported("csv", "r.csv"));
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "card,owner,path,size,xxh128,Blue,Blue path,Red,Red path");
  EXPECT_EQ(csv, app->BuildReport(eventID, "csv").bytes);
  // The incidents come after the files, after an empty line.
  auto blank = csv.find("\n\n");
  ASSERT_NE(blank, std::string::npos) << csv;
  EXPECT_EQ(csv.substr(blank + 2, csv.find('\n', blank + 2) - blank - 2),
            "at,incident,what happened");
  EXPECT_THAT(csv.substr(blank), HasSubstr(",close-overridden,"));
  EXPECT_THAT(csv.substr(blank), HasSubstr("deadline"));

  Json r = Json::parse(testutil::readFile(exported("json", "r.json")));
  EXPECT_EQ(r["hashAlgorithm"], "xxh128");
  ASSERT_EQ(r["files"].size(), 3u);
  for (const Json& f : r["files"]) {
    EXPECT_EQ(f["xxh128"].get<std::string>().size(), 32u) << f.dump();
    EXPECT_FALSE(f.contains("hash"));
    for (const auto& [label, root] :
         {std::pair{"Red", red["rootPath"]}, std::pair{"Blue", blue["rootPath"]}}) {
      const std::string rel = f["paths"][label];
      EXPECT_EQ(rel.front(), '2') << "below the drive's folder: " << rel;
      const fs::path onDrive = fs::path(root.get<std::string>()) / rel;
      EXPECT_TRUE(fs::exists(onDrive)) << onDrive;
      EXPECT_THAT(csv, HasSubstr(rel));
    }
  }
  std::vector<std::string> kinds;
  for (const Json& i : r["incidents"])
    kinds.push_back(i["kind"]);
  EXPECT_THAT(kinds, testing::Contains("close-overridden"));
  EXPECT_THAT(kinds, testing::Contains("check-problems"));
}

TEST(HashListNames, ALabelTwoLocationsShareGivesEachItsId) {
  auto loc = [](int64_t id, const char* label) {
    location::Location l;
    l.ID = id;
    l.Label = label;
    return l;
  };
  EXPECT_EQ(hashListNames("2026-06-01_Gala", {loc(1, "T7"), loc(2, "Blue"), loc(3, "T7"),
                                              loc(4, "t7"), loc(5, "Red")}),
            (std::vector<std::string>{"2026-06-01_Gala_T7-1.mhl", "2026-06-01_Gala_Blue.mhl",
                                      "2026-06-01_Gala_T7-3.mhl", "2026-06-01_Gala_t7-4.mhl",
                                      "2026-06-01_Gala_Red.mhl"}));
}

// One folder chooser, starting in the documents folder; one manifest per
// Location in it, also for two drives of one label.
TEST_F(ReportExportTest, AscMhlManifestsGoIntoOneChosenFolder) {
  backUp("T7", "T7");
  const fs::path out = dir.path() / "handover";
  fs::create_directories(out);
  dialogs.answer("");  // cancelled: nothing written
  EXPECT_EQ(call("ExportHashLists", Json::array({ev["id"]})), Json::array());
  dialogs.answer(out.string());
  Json written = call("ExportHashLists", Json::array({ev["id"]}));
  auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  for (const DialogRequest& d : shown) {
    EXPECT_EQ(d.kind, "folder");
    EXPECT_EQ(d.startDir, (dir.path() / "home").string());
  }
  ASSERT_EQ(written.size(), 2u) << written.dump();
  EXPECT_NE(written[0], written[1]);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    ++files;
    mhl::Manifest m = mhl::ParseManifest(testutil::readFile(e.path()));
    EXPECT_EQ(m.Records.size(), 3u) << e.path();
  }
  EXPECT_EQ(files, 2u);
  for (const Json& p : written) {
    EXPECT_EQ(fs::path(p.get<std::string>()).parent_path(), out);
    EXPECT_THAT(p.get<std::string>(),
                testing::MatchesRegex(".*/2026-06-01_Clara-Tom-Wedding_T7-[0-9]+\\.mhl"));
  }
  // A folder that is not there is said, and nothing else is asked.
  dialogs.answer(dir.file("missing"));
  EXPECT_EQ(errorOf([&] { call("ExportHashLists", Json::array({ev["id"]})); }),
            dir.file("missing") + " is not a folder");
}

}  // namespace
}  // namespace quillstow::app
