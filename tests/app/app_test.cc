// The application object on a real catalogue in a temporary home folder:
// start-up and its fatal failures, the bridge's own checks, the volume
// watcher, eject, closing, and the busy count the update gate reads.
#include "app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/applog.h"
#include "app_fixture.h"
#include "audit/audit.h"
#include "location/location.h"
#include "service/service.h"
#include "store/store.h"
#include "tamper.h"

namespace quillstow::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// A backup registered as running from path; cancel is what stopping it does.
void addRunning(backup::Service& s, int64_t ingestID, const std::string& path,
                const std::string& label, std::function<void()> cancel) {
  // The run exists only as an entry in the Service's list of runs: no thread copies anything and
  // nothing ends it by itself. It counts as running until the test, or the cancel it passed, calls
  // runs().remove with the same ingestID.
  auto ri = std::make_shared<backup::runningIngest>();
  ri->volumePath = path;
  ri->progress.CardLabel = label;
  ri->cancel = std::move(cancel);
  s.runs().add(ingestID, ri);
}

std::string errorOf(const std::function<void()>& fn) {
  return testutil::errorOf(fn);
}

// ---- start-up ----

class StartupTest : public testing::Test, public AppFixture {};

// The fixture gives XDG_DATA_HOME as null, so the data folder falls back to .local/share below the
// temporary HOME. start() has to come first, as it makes the folder, the catalogue and the log
// that are looked at here.
TEST_F(StartupTest, CreatesDataFolderAndAnswersAppInfo) {
  start();
  const fs::path data = dir.path() / "home/.local/share/Quillstow";
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // st_mode holds the file type next to the permissions; for a folder it is 040755 in octal, and
  // masking with 0777 leaves 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(data / "quillstow.db"));
  Json info = call("AppInfo");
  // Both sides are compared as encoded text, so what is checked is the form that leaves encodeJson
  // and not just that the values are equal.
  EXPECT_EQ(core::encodeJson(info), core::encodeJson(Json{{"version", "1.0.0-beta.6"},
                                                          {"logPath", logPath()},
                                                          {"dataDir", data.string()},
                                                          {"build", 12},
                                                          {"updates", true}}));
  EXPECT_TRUE(fs::exists(logPath()));
  EXPECT_FALSE(call("Actor").get<std::string>().empty());
}

TEST_F(StartupTest, XdgDataHomeWins) {
  // Set before start(), which settles the data folder. It covers the fixture's own setting of the
  // same variable and goes at the end of the body, before that one, so the two are undone in
  // reverse order.
  testutil::ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").c_str());
  start();
  EXPECT_EQ(app->dataDir(), (dir.path() / "xdg/Quillstow").string());
}

TEST_F(StartupTest, UnopenableCatalogueIsFatal) {
  // A folder with the catalogue's file name makes the opening fail: SQLite cannot open a folder as
  // a database. The data folder above it is created by the same call, so start-up gets as far as
  // the catalogue.
  fs::create_directories(dir.path() / "home/.local/share/Quillstow/quillstow.db");
  // The fixture's exit throws FatalExit with the title and message that showFatal stored just
  // before, so a fatal start-up comes out of start() as an exception. If start() returns, nothing
  // was fatal and FAIL reports it.
  try {
    start();
    FAIL() << "start-up went on";
  } catch (const FatalExit& f) {
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.title, "Quillstow can't start");
    EXPECT_THAT(f.message, StartsWith("cannot open the database: "));
    EXPECT_THAT(f.message, testing::EndsWith("\n\nDetails are in " + logPath()));
  }
}

TEST_F(StartupTest, NewerCatalogueIsFatalWithItsOwnMessage) {
  start();
  // The first start only serves to create a real catalogue. The App has to let go of it before the
  // test opens the same file for writing.
  app.reset();
  {
    SQLite::Database db((dir.path() / "home/.local/share/Quillstow/quillstow.db").string(),
                        SQLite::OPEN_READWRITE);
    // Schema version 99 makes the catalogue look as if a later program had written it. The block
    // around this closes the test's connection before the App starts again.
    db.exec("UPDATE meta SET value = '99' WHERE key = 'schema_version'");
  }
  try {
    start();
    FAIL() << "start-up went on";
  } catch (const FatalExit& f) {
    EXPECT_EQ(f.status, 1);
    // The store's own message stands alone here, without the "cannot open the database: " that
    // precedes an ordinary failure to open.
    EXPECT_EQ(f.message, store::kNewerVersion.message() + "\n\nDetails are in " + logPath());
  }
}

TEST_F(StartupTest, SecondInstanceOnOneCatalogueIsRefused) {
  start();
  // The second App gets the options the first was started with and so the same data folder. Its
  // start is called directly, not startup as in the fixture, so the refusal arrives as an ordinary
  // exception whose text can be compared, not by way of showFatal and exit.
  App second(opts);
  EXPECT_EQ(errorOf([&] { second.start(core::Context::background()); }),
            "Quillstow is already running");
  app.reset();  // the lock goes with the first instance
  App third(opts);
  EXPECT_NO_THROW(third.start(core::Context::background()));
}

TEST_F(StartupTest, DetectorFeedsTheWatcher) {
  // The fixture turns the detector off, and this test needs it: here the events come from folders
  // appearing and vanishing on disk, looked for every 20 ms, and not from calls of handleVolume.
  opts.watchVolumes = true;
  opts.detectInterval = std::chrono::milliseconds(20);
  // The card is complete, DCIM included, before start(). If DCIM were added while the detector
  // ran, the volume might be seen first as a plain one and classified as no card.
  volume("Card");
  fs::create_directories(volumes / "Card/DCIM");
  start();
  ASSERT_TRUE(events.waitFor("card:inserted"));
  EXPECT_EQ(events.payloads("card:inserted")[0]["path"], (volumes / "Card").string());
  fs::remove_all(volumes / "Card");
  // Once the removal has been told, the list can be read without polling, because a card leaves
  // the list before its event is sent.
  ASSERT_TRUE(events.waitFor("card:removed"));
  EXPECT_TRUE(call("MountedCards").empty());
}

TEST_F(StartupTest, CardsArrivingFasterThanTheQueueHoldsAreAllRemovedAgain) {
  opts.watchVolumes = true;
  opts.detectInterval = std::chrono::milliseconds(10);
  start();
  // Identical cards (same file, name and time) so nothing but the path tells
  // them apart; each appears complete, as a mounted card does.
  auto insert = [&](const std::string& name) {
    // The card is built outside the volumes folder and then renamed into it, so the detector sees
    // either nothing or the whole card. The staging folder lies in the same temporary folder,
    // since a rename does not work across file systems.
    fs::path staged = dir.path() / "staging" / name;
    testutil::writeFile(staged / "DCIM/100TEST/IMG_0001.JPG", std::string(4096, 'x'));
    // The seconds count from the file clock's own epoch, which need not be the Unix one, so the
    // resulting date means nothing. What counts is that it is the same for each card.
    fs::last_write_time(staged / "DCIM/100TEST/IMG_0001.JPG",
                        fs::file_time_type(std::chrono::seconds(1'700'000'000)));
    fs::rename(staged, volumes / name);
  };
  auto folders = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(volumes))
      out.insert(e.path().string());
    return out;
  };
  auto mountedCards = [&] {
    std::set<std::string> out;
    for (const auto& v : call("MountedCards"))
      out.insert(v["path"].get<std::string>());
    return out;
  };
  // Whether MountedCards lists exactly the folders present, within 10 s.
  auto settled = [&] {
    // 2000 rounds of 5 ms make 10 s of waiting; the time spent in the calls comes on top. Polling
    // is needed because the detector and the watcher work on their own while the test looks.
    for (int i = 0; i < 2000; ++i) {
      if (mountedCards() == folders()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };

  // Four times the queue's size lets the arrivals fill it and still have more waiting. The number
  // is even, so removing the even ones leaves exactly n / 2, that is, twice the queue's size.
  const int n = 4 * static_cast<int>(card::kEventQueueSize);
  for (int i = 0; i < n; ++i)
    insert("CARD" + std::to_string(i));
  // Half go again while arrivals may still be waiting for room in the queue.
  for (int i = 0; i < n; i += 2)
    fs::remove_all(volumes / ("CARD" + std::to_string(i)));
  // Comparing whole sets finds both kinds of loss: a dropped arrival leaves a folder that is not
  // listed, a dropped removal leaves a listed card without a folder. Either keeps the sets unequal
  // until the time runs out.
  ASSERT_TRUE(settled()) << mountedCards().size() << " cards listed";
  EXPECT_EQ(mountedCards().size(), static_cast<size_t>(n / 2));
  for (int i = 1; i < n; i += 2)
    fs::remove_all(volumes / ("CARD" + std::to_string(i)));
  ASSERT_TRUE(settled()) << mountedCards().size() << " cards listed";
  EXPECT_TRUE(mountedCards().empty());
  // A card leaves the list just before its removal is told.
  const size_t inserted = events.payloads("card:inserted").size();
  EXPECT_TRUE(events.waitFor("card:removed", inserted));
  // waitFor is content with more events than asked for, so the exact number is checked as well; a
  // card removed twice would show here.
  EXPECT_EQ(events.payloads("card:removed").size(), inserted);
}

// ---- the bridge's own checks ----

class AppTest : public testing::Test, public AppFixture {
 protected:
  // Start-up's own events (the example events' "event:changed") are left out.
  void SetUp() override {
    // The App is running before the test body begins. A test that needs other options calls
    // app.reset(), changes opts and calls start() again, which opens the same catalogue in the
    // same temporary folder.
    start();
    events.clear();
  }
  // Looks the Service up on each call, because app.reset() and start() put another App in place. A
  // reference kept across a restart would point into the old one.
  backup::Service& svc() { return *app->service(); }
};

TEST_F(AppTest, RemovedCardIsNoLongerInserted) {
  // The path is only put together and never passed to volume(), so no such folder exists and no
  // arrival was handled. The three calls that take a card's path must refuse it in the same words.
  const std::string path = (volumes / "Gone").string();
  const std::string want = "card at " + path + " is no longer inserted";
  EXPECT_EQ(errorOf([&] { call("InspectCard", Json::array({1, path})); }), want);
  EXPECT_EQ(errorOf([&] {
              call("StartBackup", Json::array({1, path, true, Json::array(), false, ""}));
            }),
            want);
  EXPECT_EQ(errorOf([&] { call("EjectCard", Json::array({path})); }), want);
  // A refused call must give back its busy count too; one left over would hold up a restart for an
  // update for as long as the App runs.
  EXPECT_EQ(app->busyOps(), 0);
}

TEST_F(AppTest, VerifyAuditIsEmptyWhenIntactAndTellsABreak) {
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  call("CreateEvent", Json::array({"Wedding", "2026-06-01", 1, Json::array({loc["id"]})}));
  EXPECT_EQ(call("VerifyAudit"), "");
  // The trigger has to go first, since it stands guard against updates of the log. The UPDATE then
  // changes the actor in every row but leaves the stored hashes alone, so the entries no longer
  // fit the chain.
  svc().catalog().db().hold().execScript(
      "DROP TRIGGER audit_log_no_update; UPDATE audit_log SET actor = 'mallory';");
  std::string broken = call("VerifyAudit");
  EXPECT_THAT(broken, HasSubstr("audit chain broken"));
}

TEST_F(AppTest, FreshCatalogueHasNoAnchorsAndVerifiesAsBefore) {
  // No drive has been added and no check has written an anchor, so there is nothing to compare
  // with. That is a good result with an empty message, not an error.
  EXPECT_EQ(call("VerifyAuditAnchors"), (Json{{"message", ""}, {"anchors", Json::array()}}));
  EXPECT_EQ(call("VerifyAudit"), "");
}

// With no drive connected, the log's own anchor lines tell a cut chain; the
// older log generation is read too, and another catalogue's lines in it are
// ignored.
TEST_F(AppTest, LogAnchorsTellACutChainWithoutAnyDrive) {
  // An event is taken through closing to its final check because that leaves the anchors this test
  // needs, one on drive Red and one in the log. FinalCheck is refused unless RequestClose came
  // first.
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-06-01", 1, Json::array({loc["id"]})}));
  call("RequestClose", Json::array({ev["id"]}));
  call("FinalCheck", Json::array({ev["id"]}));
  // Read straight after the final check, while its anchors still describe the last entry. An entry
  // added in between would move the head on, and the comparisons of seq and hash below would fail.
  audit::Head anchored = audit::Latest(app->ctx(), svc().catalog().db());
  const std::string log = logPath();
  // List gives the newest entry first, so the last element is entry 1, the one the made-up older
  // log file refers to.
  std::string first = audit::List(app->ctx(), svc().catalog().db(), "", 0).back().Hash;
  // The first line is a true anchor: entry 1 with its real hash and this catalogue's library. The
  // second names entry 99999, far past the end of the log; if it were not skipped for its other
  // library, it would be taken for a cut.
  testutil::writeFile(log + ".1", "2026/01/01 10:00:00 audit anchor: entry 1, hash " + first +
                                      ", library " + svc().catalog().library() +
                                      "\n2026/01/01 10:00:01 audit anchor: entry 99999, hash " +
                                      std::string(64, 'e') +
                                      ", library ffffffffffffffffffffffffffffffff\n");

  Json ok = call("VerifyAuditAnchors");
  EXPECT_EQ(ok["message"], "");
  // The three rows come in a fixed order that the checks below rely on: the connected drive, then
  // the current log file, then the older one.
  ASSERT_EQ(ok["anchors"].size(), 3u) << ok.dump();
  EXPECT_EQ(ok["anchors"][0]["where"], "drive Red");
  EXPECT_EQ(ok["anchors"][0]["seq"], anchored.Seq);
  EXPECT_EQ(ok["anchors"][1]["where"], "log file quillstow.log");
  EXPECT_EQ(ok["anchors"][1]["source"], "log");
  EXPECT_EQ(ok["anchors"][1]["seq"], anchored.Seq);
  EXPECT_EQ(ok["anchors"][1]["hash"], anchored.Hash);
  EXPECT_EQ(ok["anchors"][2]["where"], "log file quillstow.log.1");
  // This counts the anchors used from one file: two lines were written to it and one belongs to
  // this catalogue.
  EXPECT_EQ(ok["anchors"][2]["anchors"], 1) << "the other catalogue's line is not counted";
  for (const Json& a : ok["anchors"])
    EXPECT_EQ(a["matched"], true) << a.dump();

  // Renaming the folder stands in for unplugging the drive: nothing is found at its path, yet its
  // content is kept for the return further down.
  fs::rename(volumes / "T7", volumes / "T7.away");
  // Only the last entry goes. What is left is still an unbroken chain in itself, so the cut can be
  // noticed only by a record kept elsewhere, here the anchors in the log files.
  testutil::cutAuditLog(app->dataDir() + "/quillstow.db", anchored.Seq - 1);
  // With an anchor at entry 9, for example, the log is cut to 8 entries and the message says that
  // it ends at entry 8 but entry 9 was recorded.
  std::string want = fmt::format(
      "the audit log ends at entry {}, but log file quillstow.log "
      "recorded entry {}",
      anchored.Seq - 1, anchored.Seq);
  Json cut = call("VerifyAuditAnchors");
  EXPECT_EQ(cut["message"], want);
  ASSERT_EQ(cut["anchors"].size(), 2u) << cut.dump();
  EXPECT_EQ(cut["anchors"][0]["status"], "differs");
  EXPECT_EQ(cut["anchors"][0]["problem"], want);
  EXPECT_EQ(cut["anchors"][1]["status"], "matched") << "entry 1 is still there";
  // VerifyAudit takes the anchors into account too and gives the same sentence, so a caller that
  // asks only for the text also learns of the cut.
  EXPECT_EQ(call("VerifyAudit"), want);

  // Once the drive is back, it tells too, and comes first.
  fs::rename(volumes / "T7.away", volumes / "T7");
  EXPECT_EQ(call("VerifyAudit"),
            fmt::format("the audit log ends at entry {}, but drive Red recorded entry {}",
                        anchored.Seq - 1, anchored.Seq));
}

TEST_F(AppTest, ArgumentsAreDecodedForTheService) {
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  // The number of copies is passed as 2.0: a number without a fraction passes as an integer, while
  // the text "2" further down is refused. Arguments are counted from 1 in the messages.
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-07-01", 2.0, Json::array({loc["id"]})}));
  EXPECT_EQ(ev["name"], "Gala");
  EXPECT_EQ(ev["minCopies"], 2);
  EXPECT_EQ(ev["locationIds"], Json::array({loc["id"]}));
  EXPECT_EQ(errorOf([&] {
              call("CreateEvent", Json::array({"Gala", "2026-07-01", "2", nullptr}));
            }),
            "argument 3: expected an integer");
  // An id above 2^53 reaches the Service exactly (and names no event).
  EXPECT_EQ(errorOf([&] {
              // The id is 2^53 + 1, the first whole number a double cannot hold; on a detour
              // through a double it would turn into 9007199254740992, another event's id.
              call("ExportReport", Json::array({9007199254740993LL, "csv"}));
            }),
            "not found");
  // The event is looked up before the user is asked where to save, so an unknown id leads to no
  // dialog.
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_EQ(call("ListDiscrepancies", Json::array({Json{{"locationId", 0}}})), Json::array());
  EXPECT_EQ(errorOf([&] { call("ListDiscrepancies", Json::array({"all"})); }),
            "argument 1: expected an object");
  // The confirmation of going below an event's minimum may be left out.
  const std::string noSuch =
      "B77 can't be removed from Red: not on it, already removed, or its event is not closed";
  // The same call with four and with five arguments gets as far as the Service and fails there
  // with the same answer, which shows that the fifth is optional. Its type is still checked when
  // it is given.
  EXPECT_EQ(errorOf([&] {
              call("RemoveBackups", Json::array({loc["id"], Json::array({77}), "", false}));
            }),
            noSuch);
  EXPECT_EQ(errorOf([&] {
              call("RemoveBackups", Json::array({loc["id"], Json::array({77}), "", false, true}));
            }),
            noSuch);
  EXPECT_EQ(errorOf([&] {
              call("RemoveBackups", Json::array({loc["id"], Json::array({77}), "", false, "yes"}));
            }),
            "argument 5: expected true or false");
  // With too few arguments the message names the smallest number accepted, 4, although a fifth is
  // allowed.
  EXPECT_EQ(errorOf([&] {
              call("RemoveBackups", Json::array({loc["id"], Json::array({77}), ""}));
            }),
            "expected 4 arguments, got 3");
}

// The page shows folder names it does not make: the event's layout spells them.
TEST_F(AppTest, FolderNameIsSpeltByTheEventsLayout) {
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-07-01", 1, Json::array({loc["id"]})}));
  // The accented letter becomes a plain e, each space becomes a hyphen and the brackets are
  // dropped. Of "***" nothing usable remains, and "untitled" keeps the folder from having an empty
  // name.
  EXPECT_EQ(call("FolderName", Json::array({ev["id"], "In\u00eas Costa (second shooter)"})),
            "Ines-Costa-second-shooter");
  EXPECT_EQ(call("FolderName", Json::array({ev["id"], "***"})), "untitled");
  // The event is needed even for a harmless name, because the spelling depends on its layout; an
  // unknown id is therefore an error and not spelt in some default way.
  EXPECT_EQ(errorOf([&] { call("FolderName", Json::array({9999, "Ana"})); }), "not found");
}

TEST_F(AppTest, FinalCheckCountsAsBusyWhileItRuns) {
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-07-01", 1, Json::array({loc["id"]})}));
  // Shared with the sink: the check's notice may still be told on another
  // thread after the call returned.
  struct Seen {
    std::mutex mu;
    std::vector<int32_t> busy;
  };
  auto seen = std::make_shared<Seen>();
  std::mutex& mu = seen->mu;
  std::vector<int32_t>& busyDuring = seen->busy;
  App* a = app.get();
  // This takes the place of the fixture's sink, so the fixture's event log records nothing more in
  // this test. The count is read while the progress is being told, which is inside the check;
  // before and after the call it is 0.
  app->bridge().setSink([seen, a](const std::string& name, const Json&) {
    std::lock_guard l(seen->mu);
    if (name == "close:progress") seen->busy.push_back(a->busyOps());
  });
  EXPECT_EQ(errorOf([&] { call("FinalCheck", Json::array({ev["id"]})); }),
            "event is not closing; request close first");
  EXPECT_EQ(app->busyOps(), 0);
  call("RequestClose", Json::array({ev["id"]}));
  Json summary = call("FinalCheck", Json::array({ev["id"]}));
  EXPECT_TRUE(summary.is_object());
  EXPECT_EQ(app->busyOps(), 0);
  // Held while the values are read, since the sink may still be called on another thread.
  std::lock_guard l(mu);
  ASSERT_FALSE(busyDuring.empty()) << "the check reports its progress";
  // Exactly 1 at each progress event: 0 would let an update restart the App in the middle of a
  // check, and 2 would mean the one call was counted twice.
  for (int32_t n : busyDuring)
    EXPECT_EQ(n, 1);
}

TEST_F(AppTest, ExportReportAsksWhereAndWritesTheFile) {
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  Json ev =
      call("CreateEvent", Json::array({"Summer Party", "2024-06-01", 1, Json::array({loc["id"]})}));
  const std::string target = dir.file("report.json");
  // The three answers are used up in this order by the three exports below, one each.
  dialogs.answer("");  // cancelled: nothing written
  dialogs.answer(target);
  dialogs.answer(dir.file("no/such/folder/report.csv"));
  // "xml" is not a report format: the export falls back to JSON, as the suggested name ending in
  // .json and the parsed file show.
  EXPECT_EQ(call("ExportReport", Json::array({ev["id"], "xml"})), "");
  EXPECT_EQ(call("ExportReport", Json::array({ev["id"], "xml"})), target);
  EXPECT_THAT(errorOf([&] {
                call("ExportReport", Json::array({ev["id"], "csv"}));
              }),
              StartsWith("cannot write " + dir.file("no/such/folder/report.csv") + ": "));

  auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].kind, "save");
  EXPECT_EQ(shown[0].title, "Export event report");
  // The suggested name is the event's date, an underscore and the event's name spelt as a folder
  // name, so "Summer Party" becomes Summer-Party.
  EXPECT_EQ(shown[0].defaultName, "2024-06-01_Summer-Party.json");
  EXPECT_EQ(shown[2].defaultName, "2024-06-01_Summer-Party.csv");
  // No user-dirs file here: the dialog starts in the home folder.
  EXPECT_EQ(shown[0].startDir, (dir.path() / "home").string());
  EXPECT_EQ(Json::parse(testutil::readFile(target))["event"]["name"], "Summer Party");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Once the report is in place, no half-written .part file may be left beside it.
  EXPECT_FALSE(fs::exists(target + ".part"));
}

TEST_F(AppTest, ReportsAreSavedInTheDocumentsFolderUnlessAFullPathIsGiven) {
  // With this variable null, user-dirs.dirs is looked for in .config below the temporary HOME; a
  // value from the tester's own session would lead to another file. The entry tests both $HOME and
  // a space in the folder's name.
  testutil::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  const fs::path home = dir.path() / "home";
  const fs::path docs = home / "Mes documents";
  fs::create_directories(docs);
  testutil::writeFile(home / ".config/user-dirs.dirs",
                      "XDG_DOCUMENTS_DIR=\"$HOME/Mes documents\"\n");
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2024-06-01", 1, Json::array({loc["id"]})}));

  fs::create_directories(docs / "clients");
  const std::string elsewhere = dir.file("elsewhere.csv");
  // The answers cover the three kinds of path: a bare name and a relative path, both taken from
  // the documents folder, and a full path, used as it is. The "./" in the second is gone from the
  // path returned.
  dialogs.answer("2024-06-01_Gala.csv");
  dialogs.answer("clients/./gala.json");
  dialogs.answer(elsewhere);
  EXPECT_EQ(call("ExportReport", Json::array({ev["id"], "csv"})),
            (docs / "2024-06-01_Gala.csv").string());
  EXPECT_EQ(call("ExportReport", Json::array({ev["id"], "json"})),
            (docs / "clients/gala.json").string());
  EXPECT_EQ(call("ExportReport", Json::array({ev["id"], "csv"})), elsewhere);
  for (const auto& d : dialogs.shown())
    EXPECT_EQ(d.startDir, docs.string());
  EXPECT_THAT(testutil::readFile(docs / "2024-06-01_Gala.csv"), StartsWith("card,owner,path"));
  EXPECT_TRUE(fs::exists(docs / "clients/gala.json"));
  EXPECT_TRUE(fs::exists(elsewhere));
  // A relative answer passed straight to the file system would land in the process's working
  // folder, which must not happen.
  EXPECT_FALSE(fs::exists(fs::current_path() / "2024-06-01_Gala.csv"));

  // The download offered by the web host: the same name and bytes, no dialog.
  App::ReportFile r = app->BuildReport(ev["id"].get<int64_t>(), "xml");
  EXPECT_EQ(r.name, "2024-06-01_Gala.json");
  EXPECT_EQ(r.format, "json");
  EXPECT_EQ(Json::parse(r.bytes)["event"]["name"], "Gala");
  EXPECT_EQ(dialogs.shown().size(), 3u);
}

// ---- volumes ----

TEST_F(AppTest, CardIsAnnouncedAndRemoved) {
  std::string path = volume("EOS_DIGITAL");
  // The DCIM folder is what makes this volume a card; without it the same arrival would only send
  // "location:changed".
  fs::create_directories(fs::path(path) / "DCIM");
  // The detector is off, so the watcher's work is done by this call on the test's own thread. The
  // card and its event are there when it returns, and no waiting is needed.
  app->handleVolume(mounted("EOS_DIGITAL"));
  EXPECT_THAT(events.names(), ElementsAre("card:inserted"));
  Json cards = call("MountedCards");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["path"], path);
  events.clear();
  // mounted() makes sure that the folder exists even for a removal, so it is the event's flag that
  // takes the card off the list, not a missing folder.
  app->handleVolume(mounted("EOS_DIGITAL", false));
  EXPECT_THAT(events.names(), ElementsAre("card:removed"));
  EXPECT_TRUE(call("MountedCards").empty());
}

// The audit log's entries of a card and a drive, oldest first.
std::vector<audit::Entry> comingsAndGoings(backup::Service& s) {
  std::vector<audit::Entry> out;
  for (const audit::Entry& e : audit::List(core::Context::background(), s.catalog().db(), "", 0)) {
    // List gives the newest first, so inserting at the front turns the order round. card.owner
    // shares the prefix but is about neither arrival nor removal, so it is left out.
    if (e.Action.starts_with("card.") && e.Action != "card.owner") out.insert(out.begin(), e);
    if (e.Action == "location.disconnected") out.insert(out.begin(), e);
  }
  return out;
}

// A drive and then the card going away while a backup waits for its turn:
// each entry names the backup, and the page's filter finds them by the
// drive's and the card's names.
TEST_F(AppTest, CardAndDriveGoneDuringABackupAreLoggedWithIt) {
  app->handleVolume(mounted("Red"));
  Json red = call("UseDrive", Json::array({volume("Red"), "Red"}));
  const std::string card = volume("EOS_R6");
  testutil::writeFile(fs::path(card) / "DCIM/100CANON/IMG_0001.CR3", std::string(4096, 'x'));
  card::VolumeEvent inserted = mounted("EOS_R6");
  // The UUID is set by hand and the same event is used for both arrivals, so the second can be
  // matched with the card that the backup has recorded in between.
  inserted.Volume.UUID = "4A1B-22C3";
  app->handleVolume(inserted);
  Json ev = call("CreateEvent",
                 Json::array({"Clara & Tom — Wedding", "2026-06-01", 1, Json::array({red["id"]})}));
  // Holds all the card slots so that the backup is registered but cannot start reading. The
  // destructor gives back exactly what was taken, also when an ASSERT leaves the test early, and
  // it runs before the fixture takes the App down.
  struct Slots {
    backup::Service& svc;
    int held = 0;
    ~Slots() {
      for (; held > 0; --held)
        svc.runs().cardSlots().release();
    }
  } slots{svc()};
  // held grows only after a slot was really taken, so a failed ASSERT here still releases the
  // right number.
  for (; slots.held < backup::kCardSlots; ++slots.held)
    ASSERT_TRUE(svc().runs().cardSlots().tryAcquire());
  call("StartBackup", Json::array({ev["id"], card, false, Json::array({red["id"]}), true, "Anna"}));
  auto running = svc().runs().RunningOnVolume(card);
  ASSERT_EQ(running.size(), 1u);
  const int64_t ingest = running.begin()->first;
  const std::string label = running.begin()->second;
  Json backups = call("ListBackups", Json::array({ev["id"]}));
  ASSERT_EQ(backups.size(), 1u);
  const int64_t cardID = backups[0]["cardId"];

  // The backup is still registered when the drive goes and also when the card goes, so both
  // entries can name it as interrupted.
  app->handleVolume(mounted("Red", false));
  app->handleVolume(mounted("EOS_R6", false));
  // Inserted again: now the catalogue knows it by its volume's UUID.
  app->handleVolume(inserted);
  auto entries = comingsAndGoings(svc());
  // Inserted before the backup and so not known yet; removed as the card of
  // the backup reading from it.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Action, "card.inserted");
  // The card has no row in the catalogue at its first arrival, so the entry cannot carry a card id
  // and is filed under the app. The second arrival has one.
  EXPECT_EQ(entries[0].Entity, "app");
  EXPECT_EQ(Json::parse(entries[0].Payload)["card"], "EOS_R6");

  EXPECT_EQ(entries[1].Action, "location.disconnected");
  EXPECT_EQ(entries[1].Actor, "system");
  EXPECT_EQ(entries[1].Entity, "location:" + std::to_string(red["id"].get<int64_t>()));
  Json drive = Json::parse(entries[1].Payload);
  EXPECT_EQ(drive["label"], "Red");
  EXPECT_EQ(drive["mount"], volume("Red"));
  // The drive's entry names the backup on that drive by backupId as well as the ingest. The card's
  // entry below gives the ingest alone.
  EXPECT_EQ(drive["interrupted"], Json::array({Json{{"ingestId", ingest},
                                                    {"backupId", backups[0]["id"]},
                                                    {"eventId", ev["id"]},
                                                    {"event", "Clara & Tom — Wedding"},
                                                    {"card", label}}}));

  EXPECT_EQ(entries[2].Action, "card.removed");
  EXPECT_EQ(entries[2].Entity, "card:" + std::to_string(cardID));
  Json pulled = Json::parse(entries[2].Payload);
  EXPECT_EQ(pulled["card"], "EOS_R6");
  EXPECT_EQ(pulled["label"], label);
  EXPECT_EQ(pulled["path"], card);
  EXPECT_EQ(pulled["interrupted"], Json::array({Json{{"ingestId", ingest},
                                                     {"eventId", ev["id"]},
                                                     {"event", "Clara & Tom — Wedding"},
                                                     {"card", label}}}));
  EXPECT_EQ(entries[3].Action, "card.inserted");
  EXPECT_EQ(entries[3].Entity, "card:" + std::to_string(cardID));
  EXPECT_EQ(Json::parse(entries[3].Payload)["label"], label);

  // The filter as the page sends it: a drive's, a card's or an event's name
  // in any case and in part, the ids as before.
  auto actions = [&](const std::string& filter) {
    std::vector<std::string> out;
    for (const Json& e : call("AuditLog", Json::array({filter, 1000})))
      out.push_back(e["action"]);
    return out;
  };
  EXPECT_THAT(actions("rEd"), ElementsAre("location.disconnected", "ingest.start", "location.add"));
  EXPECT_THAT(actions("eos_r6"),
              ElementsAre("card.inserted", "card.removed", "location.disconnected", "ingest.start",
                          "card.inserted"));
  EXPECT_THAT(actions("tom — wed"),
              ElementsAre("card.removed", "location.disconnected", "ingest.start", "event.create"));
  // The first arrival is missing from this result because it was filed under "app"; the search for
  // the card's name above does find it.
  EXPECT_THAT(actions("card:" + std::to_string(cardID)),
              ElementsAre("card.inserted", "card.removed"));
  EXPECT_THAT(actions("location:"), ElementsAre("location.disconnected", "location.add"));
  EXPECT_THAT(actions("Blue"), testing::IsEmpty());
}

// The detector is ahead of the watcher: by the time an arrival is handled,
// something else may be at its path, and the event is stale.
TEST_F(AppTest, StaleArrivalIsNotClassified) {
  std::string path = volume("EOS_DIGITAL");
  fs::create_directories(fs::path(path) / "DCIM");
  card::VolumeEvent ev = mounted("EOS_DIGITAL");
  // mounted() leaves Id empty, and without one there is nothing to tell the old volume from the
  // new. Adding 1 to the inode then makes an event for another folder at the same path.
  ev.Id = platform::volumeId(path, platform::mounts());
  card::VolumeEvent before = ev;
  before.Id->Inode += 1;  // the folder that was there before this one
  app->handleVolume(before);
  EXPECT_THAT(events.names(), ElementsAre("location:changed"));
  EXPECT_TRUE(call("MountedCards").empty());
  // The removal carries the old Id, as the detector would send it for the folder that was there
  // first. After it the real arrival is handled as a new volume.
  app->handleVolume(card::VolumeEvent{false, before.Volume, before.Id});
  events.clear();
  app->handleVolume(ev);
  EXPECT_THAT(events.names(), ElementsAre("card:inserted"));
}

// The reported case: a truncated marker on a drive in use. Using the drive
// again is refused with the Location's name; the repair asks first, then
// the drive is connected and checked as if it had just been mounted.
TEST_F(AppTest, DamagedMarkerIsRepairedNotReplaced) {
  std::string path = volume("T7");
  Json loc = call("UseDrive", Json::array({path, "Drive C"}));
  const std::string root = loc["rootPath"];
  // The JSON breaks off in the middle of a key, so the marker is there but cannot be read, which
  // is told apart from having none.
  testutil::writeFile(root + "/.quillstow/location.json", "{\"locationId\": 1, \"lab");
  Json views = call("ListLocations");
  EXPECT_EQ(views[0]["status"]["marker"], "damaged");
  EXPECT_EQ(errorOf([&] {
              call("UseDrive", Json::array({path, "Drive C2"}));
            }),
            "this folder belongs to the location \"Drive C\", whose marker is damaged; repair "
            "its marker on the Locations screen instead");
  EXPECT_EQ(errorOf([&] {
              call("AddDriveLocation", Json::array({"x", "T7/Quillstow", false}));
            }),
            R"(folder is not a full path: "T7/Quillstow")");
  // Both refused attempts must leave the catalogue as it was, with the one Location and no second
  // one for the same folder.
  EXPECT_EQ(call("ListLocations").size(), 1u);
  events.clear();
  app->handleVolume(mounted("T7"));
  EXPECT_TRUE(events.payloads("location:connected").empty()) << "not recognised";

  dialogs.answer("Cancel");
  EXPECT_EQ(call("RepairMarker", Json::array({loc["id"]})), false);
  // Cancelling must leave the marker as it was: it is still damaged and the call answers false
  // instead of failing.
  EXPECT_EQ(call("ListLocations")[0]["status"]["marker"], "damaged");
  auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "question");
  EXPECT_EQ(shown[0].title, "Repair the marker of \"Drive C\"?");
  EXPECT_THAT(shown[0].message, HasSubstr("is damaged:\n" + root + "\n"));
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Cancel", "Repair marker"}));
  EXPECT_EQ(shown[0].cancelButton, "Cancel");

  events.clear();
  dialogs.answer("Repair marker");
  EXPECT_EQ(call("RepairMarker", Json::array({loc["id"]})), true);
  EXPECT_TRUE(call("ListLocations")[0]["status"]["online"]);
  // The check runs on a task of its own, so it has to be waited for. By then the
  // "location:connected" before it has been sent and can be read at once.
  ASSERT_TRUE(events.waitFor("location:checked"));
  EXPECT_EQ(events.payloads("location:connected").at(0)["locationId"], loc["id"]);
  EXPECT_TRUE(events.payloads("location:checked").at(0)["discrepancies"].is_array());
  // Connected as recognition would have: unmounting reports it gone.
  events.clear();
  app->handleVolume(mounted("T7", false));
  EXPECT_EQ(events.payloads("location:disconnected").size(), 1u);
}

TEST_F(AppTest, LocationVolumeWithCameraFoldersIsOnlyALocation) {
  std::string path = volume("T7");
  Json loc = call("UseDrive", Json::array({path, "Red"}));
  // The camera folder would make any other volume a card. A recognised Location comes first, so
  // the drive is not offered as something to back up.
  fs::create_directories(fs::path(path) / "DCIM");
  events.clear();
  app->handleVolume(mounted("T7"));
  ASSERT_TRUE(events.waitFor("location:checked"));
  // The check runs on a task of its own, so its events ("location:changed"
  // from the Service, then "location:checked") may come before or after the
  // watcher's "location:changed".
  auto names = events.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "location:connected");
  EXPECT_THAT(names, testing::UnorderedElementsAre("location:connected", "location:changed",
                                                   "location:changed", "location:checked"));
  Json checked = events.payloads("location:checked")[0];
  EXPECT_EQ(checked["locationId"], loc["id"]);
  EXPECT_TRUE(checked["discrepancies"].is_array());
  EXPECT_FALSE(checked.contains("error"));
  EXPECT_TRUE(call("MountedCards").empty());

  events.clear();
  app->handleVolume(mounted("T7", false));
  EXPECT_THAT(events.names(), ElementsAre("location:disconnected", "location:changed"));
  EXPECT_EQ(events.payloads("location:disconnected")[0]["locationId"], loc["id"]);
}

TEST_F(AppTest, ChecksOfManyDriveConnectionsLeaveNoThreadsBehind) {
  std::string path = volume("T7");
  call("UseDrive", Json::array({path, "Red"}));
  // If no thread were joined until the end, 40 connections with stacks of 8 MiB would keep 320 MiB
  // of address space. Waiting for each check keeps the rounds from overlapping.
  for (int i = 0; i < 40; ++i) {
    events.clear();
    app->handleVolume(mounted("T7"));
    ASSERT_TRUE(events.waitFor("location:checked"));
    app->handleVolume(mounted("T7", false));
  }
  // Each connection's check ran on a thread of its own (with an 8 MiB
  // stack); those that ended are joined when the next one starts, so only
  // the few still ending are kept.
  EXPECT_LT(app->keptTasks(), 10u) << "of 40";
}

// A drive made a Location while mounted is never recognised on arrival; it
// is watched from its adding on.
TEST_F(AppTest, DriveAddedWhileMountedIsReportedGoneAndBackAgain) {
  app->handleVolume(mounted("T7"));  // a blank drive: neither card nor Location
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  events.clear();
  app->handleVolume(mounted("T7", false));
  EXPECT_THAT(events.names(), ElementsAre("location:disconnected", "location:changed"));
  EXPECT_EQ(events.payloads("location:disconnected")[0]["locationId"], loc["id"]);
  events.clear();
  app->handleVolume(mounted("T7"));
  ASSERT_TRUE(events.waitFor("location:checked"));
  EXPECT_EQ(events.payloads("location:connected").at(0)["locationId"], loc["id"]);
  EXPECT_EQ(events.payloads("location:checked").at(0)["locationId"], loc["id"]);
}

TEST_F(AppTest, LocationWithChecksOffIsConnectedButNotChecked) {
  std::string quiet = volume("Quiet");
  std::string loud = volume("Loud");
  // The last argument turns the automatic check off for this drive, and false leaves it on for the
  // other. Both must still be reported as connected.
  Json off = call("AddDriveLocation", Json::array({"Quiet", quiet, true}));
  Json on = call("AddDriveLocation", Json::array({"Loud", loud, false}));
  events.clear();
  app->handleVolume(mounted("Quiet"));
  app->handleVolume(mounted("Loud"));
  ASSERT_TRUE(events.waitFor("location:checked"));
  // The events belong to the fixture and outlive the App, so they can be read after it is gone.
  // Without this wait an unwanted check of the quiet drive could end after the test had looked.
  app.reset();  // waits for every check task
  auto connected = events.payloads("location:connected");
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0]["locationId"], off["id"]);
  auto checked = events.payloads("location:checked");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["locationId"], on["id"]);
}

TEST_F(AppTest, PlainVolumeOnlyChangesData) {
  volume("Stick");
  app->handleVolume(mounted("Stick"));
  app->handleVolume(mounted("Stick", false));
  EXPECT_THAT(events.names(), ElementsAre("location:changed", "location:changed"));
}

TEST_F(AppTest, CardThatDoesNotAnswerIsNotInserted) {
  app.reset();
  opts.probeTimeout = std::chrono::milliseconds(50);
  start();
  events.clear();
  std::string path = volume("Slow");
  fs::create_directories(fs::path(path) / "DCIM");
  // A probe of the volume that hangs leaves it refused until it returns.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The probe is given 1 ms for a function that waits for release, so it times out and the volume
  // counts as hung. The future is copied into the function, which keeps it valid on the probe's
  // thread.
  EXPECT_THROW(
      fsprobe::DoTimeout(path, std::chrono::milliseconds(1), [released] { released.wait(); }),
      core::Error);
  // While the volume is refused nobody can see whether it holds DCIM, so it is not listed as a
  // card and only the general change is told.
  app->handleVolume(mounted("Slow"));
  release.set_value();
  // The hung call frees the volume once it returns; waited for, so its
  // thread is done with the probe's state before the test ends.
  for (int i = 0; i < 2000 && fsprobe::isHung(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(fsprobe::isHung(path));
  EXPECT_TRUE(call("MountedCards").empty());
  EXPECT_THAT(events.names(), ElementsAre("location:changed"));
}

TEST_F(AppTest, UseDriveOutsideTheVolumesFolderCreatesNothing) {
  fs::create_directories(dir.path() / "elsewhere");
  // One folder beside the volumes folder, the volumes folder itself with and without a slash, a
  // path that starts inside it but leaves by "..", and a relative path. Comparing only the
  // beginning of the text would let the fourth through.
  const std::string outside[] = {
      (dir.path() / "elsewhere").string(), volumes.string(), volumes.string() + "/",
      volumes.string() + "/../elsewhere",  "relative/path",
  };
  for (const std::string& p : outside) {
    EXPECT_EQ(errorOf([&] {
                call("UseDrive", Json::array({p, "X"}));
              }),
              "not an external drive")
        << p;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/Quillstow"));
  EXPECT_FALSE(fs::exists(volumes / "Quillstow"));
  EXPECT_EQ(call("ListLocations"), Json::array());
  // This path does lie in the volumes folder, so it gets past the first check and fails on
  // writing. The missing folder must not be created: it would look like a drive while the copies
  // went to the computer's own disk.
  EXPECT_THAT(errorOf([&] {
                call("UseDrive", Json::array({(volumes / "Absent").string(), "X"}));
              }),
              StartsWith("cannot write to this drive: "));
  EXPECT_FALSE(fs::exists(volumes / "Absent"));
}

TEST_F(AppTest, UseDriveWithBlankLabelNamesItAfterTheVolume) {
  std::string path = volume("Samsung T7");
  // A label of nothing but blanks counts as none, so the folder name of the volume is taken, with
  // its space kept.
  Json loc = call("UseDrive", Json::array({path, " \t "}));
  EXPECT_EQ(loc["label"], "Samsung T7");
  EXPECT_EQ(loc["rootPath"], path + "/Quillstow");
  struct stat st;
  ASSERT_EQ(::stat((path + "/Quillstow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(errorOf([&] {
              call("AddDriveLocation", Json::array({"X", "", false}));
            }),
            "choose a folder");
}

TEST_F(AppTest, ExternalDrivesMarksThisCataloguesDrives) {
  call("UseDrive", Json::array({volume("Mine"), "Mine"}));
  location::Location foreign;
  foreign.ID = 1;
  foreign.Label = "Theirs";
  // The marker's library decides whose drive it is, not its ID, since another catalogue may well
  // use the same number. Hence the drive is listed but not as in use.
  foreign.Library = "another-library";
  foreign.RootPath = volume("Theirs") + "/Quillstow";
  fs::create_directories(foreign.RootPath);
  location::WriteMarker(foreign.RootPath, foreign);
  volume("Blank");
  fs::create_directories(fs::path(volume("Card")) / "DCIM");

  Json drives = call("ExternalDrives");
  std::vector<std::pair<std::string, bool>> rows;
  for (const Json& d : drives) {
    rows.emplace_back(d["name"], d["inUse"]);
    EXPECT_GT(d["total"].get<int64_t>(), 0);
  }
  // The list is sorted by name and not by the order of creation, and the volume with a DCIM folder
  // is left out as a card.
  EXPECT_THAT(rows, ElementsAre(std::pair<std::string, bool>{"Blank", false},
                                std::pair<std::string, bool>{"Mine", true},
                                std::pair<std::string, bool>{"Theirs", false}));
}

TEST_F(AppTest, ExternalDrivesWithoutAMediaFolderAreNone) {
  // Neither /run/media/$USER nor /media/$USER: nothing was ever mounted.
  testutil::ScopedEnv user{"USER", ("qs-nobody-" + std::to_string(::getpid())).c_str()};
  testutil::ScopedEnv noVolumes{"QUILLSTOW_VOLUMES", nullptr};
  // A condition on the machine the test runs on: if the default folder existed after all, the
  // empty list below would prove nothing.
  ASSERT_FALSE(fs::exists(platform::volumesDir())) << platform::volumesDir();
  EXPECT_EQ(call("ExternalDrives"), Json::array());
}

TEST_F(AppTest, ExternalDrivesAnswersWhileOneDrivesFactsHang) {
  app.reset();
  opts.probeTimeout = std::chrono::milliseconds(100);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook blocks for one volume only. It runs under the probe's time limit of 100 ms, after
  // which the list goes out without that drive instead of waiting for it.
  opts.volumeInfo = [released](const std::string& path) {
    if (fs::path(path).filename() == "Stuck") released.wait();  // the drive's facts never come
    return platform::volumeInfo(path);
  };
  start();
  volume("Stuck");
  volume("Blank");
  std::vector<std::string> names;
  for (const Json& d : call("ExternalDrives"))
    names.push_back(d["name"]);
  EXPECT_THAT(names, ElementsAre("Blank"));
  // The blocked call is let go and waited for, so that its thread is not still at work when the
  // fixture is taken down.
  release.set_value();
  for (int i = 0; i < 2000 && fsprobe::isHung(volume("Stuck")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- eject ----

class EjectTest : public AppTest {
 protected:
  std::string insertCard(const std::string& name) {
    std::string path = volume(name);
    fs::create_directories(fs::path(path) / "DCIM");
    app->handleVolume(mounted(name));
    return path;
  }
  std::vector<std::string> ejectedPaths() {
    // The fake eject can run on another thread, and after a time-out it may still be at work, so
    // the list is copied under its lock.
    std::lock_guard l(ejectMu);
    return ejected;
  }
};

TEST_F(EjectTest, NoBackupEjectsWithoutDialogAndTheCardIsGoneAtOnce) {
  std::string path = insertCard("A");
  events.clear();
  // The removal is told by the eject itself as soon as it succeeds, and does not wait for the
  // detector to notice that the volume went.
  call("EjectCard", Json::array({path}));
  EXPECT_THAT(ejectedPaths(), ElementsAre(path));
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_THAT(events.names(), ElementsAre("card:removed"));
  EXPECT_EQ(events.payloads("card:removed")[0]["path"], path);
  EXPECT_TRUE(call("MountedCards").empty());
  // The watcher hears of the unmount later: the card is not removed twice.
  app->handleVolume(mounted("A", false));
  EXPECT_EQ(events.payloads("card:removed").size(), 1u);
}

TEST_F(EjectTest, KeepingOrDismissingLeavesTheBackupRunning) {
  std::string path = insertCard("A");
  std::atomic<int> cancels{0};
  addRunning(svc(), 7, path, "Anna 1", [&] { ++cancels; });
  // There is one answer for two rounds: the second finds the list empty and gets "", which is what
  // a dismissed dialog returns. Both must count as keeping the backup.
  dialogs.answer("Keep backing up");
  for (int i = 0; i < 2; ++i) {  // then a dismissed dialog
    EXPECT_EQ(errorOf([&] { app->EjectCard(path); }),
              "eject cancelled: the card is still being backed up");
  }
  auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, "question");
  EXPECT_EQ(shown[0].title, "Anna 1 is being backed up");
  EXPECT_EQ(shown[0].message,
            "Ejecting it stops the backup. Files already copied stay backed up; insert the card "
            "again to copy the rest.");
  EXPECT_THAT(shown[0].buttons, ElementsAre("Keep backing up", "Stop and eject"));
  // The same button is the default and the cancel button, so stopping a backup takes a deliberate
  // choice.
  EXPECT_EQ(shown[0].defaultButton, "Keep backing up");
  EXPECT_EQ(shown[0].cancelButton, "Keep backing up");
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(svc().runs().RunningCount(), 1);
  EXPECT_TRUE(ejectedPaths().empty());
  // The run's cancel refers to a local of this test, which is gone before the fixture takes the
  // App down, so the run has to be removed here.
  svc().runs().remove(7);
}

TEST_F(EjectTest, StopAndEjectStopsTheBackupFirst) {
  std::string path = insertCard("A");
  // The run ends on its own thread after it was cancelled, as a real one does.
  std::future<void> ended;
  // The future is kept outside the cancel function: one returned by std::async and dropped there
  // would block in its destructor until remove had returned, and the run would end inside cancel
  // after all.
  addRunning(svc(), 7, path, "Anna 1",
             [&] { ended = std::async(std::launch::async, [this] { svc().runs().remove(7); }); });
  dialogs.answer("Stop and eject");
  app->EjectCard(path);
  ended.wait();
  EXPECT_EQ(svc().runs().RunningCount(), 0);
  EXPECT_THAT(ejectedPaths(), ElementsAre(path));
}

TEST_F(EjectTest, BackupThatDoesNotStopInTimeKeepsTheCard) {
  app.reset();
  opts.stopDeadline = std::chrono::milliseconds(60);
  start();
  std::string path = insertCard("A");
  // The cancel does nothing, so the run stays registered and the eject gives up when its 60 ms are
  // over. The drive must not be ejected while a backup may still be reading from it.
  addRunning(svc(), 7, path, "Anna 1", [] {});
  dialogs.answer("Stop and eject");
  EXPECT_EQ(errorOf([&] { app->EjectCard(path); }),
            "the backup did not stop in time; try again: context deadline exceeded");
  EXPECT_TRUE(ejectedPaths().empty());
  svc().runs().remove(7);
}

TEST_F(EjectTest, RefusedEjectGivesTheSystemsExplanation) {
  std::string path = insertCard("A");
  // The fake reads ejectResult at each call, so it can be set after start(). The spaces and the
  // line break around the text must be gone from the message.
  ejectResult = {{1, "  umount: /media/A: target is busy.\n"}, "umount", ""};
  events.clear();
  EXPECT_EQ(errorOf([&] { app->EjectCard(path); }),
            "eject failed: umount: /media/A: target is busy.");
  EXPECT_EQ(call("MountedCards").size(), 1u);
  EXPECT_TRUE(events.names().empty());
}

TEST_F(EjectTest, EjectThatHangsIsGivenUpOnAndKeepsTheCard) {
  app.reset();
  opts.ejectTimeout = std::chrono::milliseconds(50);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The fake calls this before it takes ejectMu, so a hanging eject does not hold the lock.
  ejectWait = [released] { released.wait(); };
  start();
  std::string path = insertCard("A");
  EXPECT_EQ(errorOf([&] { app->EjectCard(path); }), "eject failed: drive not responding");
  EXPECT_EQ(call("MountedCards").size(), 1u);
  // The busy count is given back although the eject itself is still hanging on its thread;
  // otherwise one dead drive would hold up a restart for good.
  EXPECT_EQ(app->busyOps(), 0);
  // Once released, the fake goes on to write to ejected, a member of the fixture, so the test
  // waits for the call to finish before that member is destroyed.
  release.set_value();
  for (int i = 0; i < 2000 && fsprobe::isHung(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(EjectTest, CountsAsBusyWhileItsDialogWaits) {
  std::string path = insertCard("A");
  addRunning(svc(), 7, path, "Anna 1", [] {});
  dialogs.hold();
  auto eject =
      std::async(std::launch::async, [&] { return errorOf([&] { app->EjectCard(path); }); });
  ASSERT_TRUE(dialogs.waitShown(1));
  // Only the eject is counted here; the running backup is not part of busyOps. Removing the backup
  // next leaves the eject as the sole reason for updaterBusy to be 1.
  EXPECT_EQ(app->busyOps(), 1);
  svc().runs().remove(7);
  EXPECT_EQ(app->updaterBusy(), 1) << "an eject in its dialog holds back a restart";
  // No answer was queued, so the dialog returns "" and the eject counts as cancelled, even though
  // the backup has ended in the meantime.
  dialogs.release();
  EXPECT_EQ(eject.get(), "eject cancelled: the card is still being backed up");
  EXPECT_EQ(app->busyOps(), 0);
  EXPECT_EQ(app->updaterBusy(), 0);
}

// ---- updates ----

class UpdateTest : public AppTest {
 protected:
  void SetUp() override {
    // The file and the options have to be in place before AppTest::SetUp, which starts the App;
    // the replaced file is noticed by comparison with what was there then.
    testutil::writeFile(exe, "version 1");
    opts.executable = exe;
    opts.exeCheckEvery = std::chrono::milliseconds(10);
    opts.updatePoll = std::chrono::milliseconds(20);
    opts.relaunch = [this] {
      // Adds up what should hold a restart back, so 0 means that nothing was interrupted. A
      // promise takes a single value, so a second restart would throw here.
      relaunched.set_value(app->busyOps() + app->service()->runs().RunningCount());
    };
    AppTest::SetUp();
  }
  // A package upgrade: the new file renamed over the running one.
  void upgrade() {
    testutil::writeFile(exe + ".new", "version 2");
    // The rename swaps the file in one step, so the App sees the old one or the complete new one
    // and nothing half written.
    fs::rename(exe + ".new", exe);
  }
  std::string exe = dir.file("quillstow-bin");
  std::promise<int> relaunched;  // busy count seen at the restart
};

TEST_F(UpdateTest, InstalledWhileIdleRestartsWithoutDialog) {
  auto restart = relaunched.get_future();
  upgrade();
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(restart.get(), 0);
  EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(UpdateTest, InstalledDuringABackupWaitsAndTellsOnce) {
  auto restart = relaunched.get_future();
  addRunning(svc(), 4, "/v/card", "B", [] {});
  upgrade();
  ASSERT_TRUE(dialogs.waitShown(1));
  // 150 ms are about seven polls of 20 ms, enough for a restart that ignored the backup to show
  // itself.
  EXPECT_EQ(restart.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  svc().runs().remove(4);
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(restart.get(), 0);
  auto shown = dialogs.shown();
  // Those polls found the update waiting again and again, yet the user is told of it once.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "info");
  EXPECT_EQ(shown[0].title, "The update will install when backups finish");
  EXPECT_EQ(shown[0].message,
            "Quillstow restarts with the new version as soon as the running backups and checks "
            "are done. Nothing is interrupted.");
}

TEST_F(UpdateTest, CheckForUpdatesTellsWhatItFound) {
  call("CheckForUpdates");
  ASSERT_TRUE(dialogs.waitShown(1));
  auto shown = dialogs.shown();
  EXPECT_EQ(shown[0].kind, "info");
  EXPECT_EQ(shown[0].title, "Quillstow is up to date");
  EXPECT_THAT(shown[0].message, HasSubstr("1.0.0-beta.6 (build 12)"));
}

TEST_F(UpdateTest, CheckForUpdatesSaysWhichVersionThePackageSystemOffers) {
  struct Case {
    platform::PackageCheck check;
    std::string title, message;
  };
  // The cases differ in what was offered and in the error text: a newer version, none, and none
  // together with an error. The last must not pass for up to date just because no version came
  // back.
  const std::vector<Case> cases = {
      {{true, "1.0.0~beta.6", "1.0.0~beta.7", ""},
       "Quillstow 1.0.0~beta.7 is available",
       "You have 1.0.0~beta.6. Install the update"},
      {{true, "1.0.0~beta.6", "", ""},
       "Quillstow is up to date",
       "the package system offers no newer version (1.0.0~beta.6)"},
      {{true, "1.0.0~beta.6", "", "E: Could not open lock file"},
       "Quillstow could not check for updates",
       "The package system answered: E: Could not open lock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The App is given its options when it is built, so each case needs a new one to get its own
    // packageCheck.
    app.reset();
    opts.packageCheck = [c] { return c.check; };
    start();
    dialogs.answer("OK");
    // The dialogs belong to the fixture and keep their record across the restarts, so the next one
    // is waited for by number and read from the end.
    size_t before = dialogs.shown().size();
    call("CheckForUpdates");
    ASSERT_TRUE(dialogs.waitShown(before + 1));
    auto shown = dialogs.shown().back();
    EXPECT_EQ(shown.title, c.title);
    EXPECT_THAT(shown.message, HasSubstr(c.message));
  }
}

// ---- closing ----

TEST_F(AppTest, CloseAsksOnlyWhileBackupsRun) {
  // True means that the window stays open. With nothing running the App closes without a question.
  EXPECT_FALSE(app->beforeClose(nullptr));
  EXPECT_TRUE(dialogs.shown().empty());
  addRunning(svc(), 3, "/x", "B", [] {});
  struct Case {
    const char* answer;
    bool keepsRunning;
  };
  // A dismissed dialog counts as keeping the backups running; only the explicit "Quit" lets the
  // App close.
  for (Case c : {Case{"", true}, Case{"Keep running", true}, Case{"Quit", false}}) {
    dialogs.answer(c.answer);
    EXPECT_EQ(app->beforeClose(nullptr), c.keepsRunning) << c.answer;
  }
  auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Backups are still running");
  EXPECT_EQ(shown[0].message,
            "Quitting stops them. Finished files stay backed up; the rest resume when you insert "
            "the card again. Quit anyway?");
  EXPECT_THAT(shown[0].buttons, ElementsAre("Keep running", "Quit"));
  svc().runs().remove(3);
}

TEST_F(AppTest, ChooseFolderStartsInTheVolumesFolder) {
  // The one answer serves the first call; the second gets "", which the App passes on as no folder
  // chosen.
  dialogs.answer("/picked");
  EXPECT_EQ(call("ChooseFolder"), "/picked");
  EXPECT_EQ(call("ChooseFolder"), "") << "cancelled";
  auto shown = dialogs.shown();
  EXPECT_EQ(shown[0].kind, "folder");
  EXPECT_EQ(shown[0].title, "Choose a backup folder");
  EXPECT_EQ(shown[0].startDir, volumes.string());
}

}  // namespace
}  // namespace quillstow::app
