// Desktop notices after real backups, verifications, drive checks and a drive
// pulled out mid-backup: under dbus-run-session, the tests' own notification
// service records what the App sends, and its click raises the window on the
// event; without a session bus the App runs on silently. Run by CTest under
// dbus-run-session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/json.h"
#include "loopimage.h"
#include "stallfs.h"
#include "testutil.h"

// Runs the App against a notification service of the tests' own and compares the JSON lines that
// service records with the expected summaries, bodies and hints. NotificationServer owns the
// service's process and reads its record; NotifyTest adds the App's fixture, a count of window
// raises and helpers that fill cards and run backups. Where a test has a server, it is ready
// before start(), and the test then drives the App by calls and volume events. Notices arrive on
// their own time and are told apart by their position in the record, so tests wait for an earlier
// one before provoking the next.
extern char** environ;

namespace quillstow::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::HasSubstr;

// The tests' notification service, recording into a file.
class NotificationServer {
 public:
  // Starts the service and blocks until it has written its first line. Only the exact line "ready"
  // sets ready_; a failed pipe, a failed spawn or an early exit leaves it false, which the tests
  // assert on before they start the App.
  explicit NotificationServer(fs::path record) : record_(std::move(record)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child keeps just these two duplicates as its standard input and output: dup2 clears
    // close-on-exec on the new descriptor, while the pipes' original descriptors close at the
    // exec.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = NOTIFYD, file = record_.string();
    // Debian's Python, which has the python3-dbus and python3-gi packages.
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), file.data(),
                               nullptr};
    // On failure the value of pid_ is not to be relied on, so it goes back to -1, which the
    // destructor takes as no child to stop.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The write end stays open as long as this object lives, so the service's standard input does
    // not end before the destructor runs. Close-on-exec keeps other programs the test starts from
    // holding it open too.
    stdin_ = in[1];
    std::string line;
    char c;
    // Reads up to the newline or the end of the pipe. The parent has closed its own copy of the
    // write end above; otherwise a child that died without a word would leave this read blocked
    // forever.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    ::close(out[0]);
    ready_ = line == "ready";
  }
  ~NotificationServer() {
    ::close(stdin_);
    // The check matters: kill() with -1 would signal every process the user may signal. The
    // waitpid() reaps the child, so no zombie is left and the service is gone before the next test
    // starts its own.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  // The recorded Notify calls once there are at least n, within 10 s.
  std::vector<Json> waitForNotices(size_t n) {
    // Polls 1000 times, 10 ms apart, and returns whatever is there at the end, be it fewer or more
    // than n. Callers therefore check the exact size before they index into the result.
    std::vector<Json> got;
    for (int i = 0; i < 1000; ++i) {
      got = notices();
      if (got.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }
  // Reads the whole record anew at each call, one JSON value per non-empty line, in the order
  // written. A file that does not exist yet counts as no notices.
  std::vector<Json> notices() {
    std::vector<Json> got;
    std::error_code ec;
    if (!fs::exists(record_, ec)) return got;
    std::istringstream in(testutil::readFile(record_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) got.push_back(Json::parse(line));
    return got;
  }
  // The user clicks notice id.
  int click(int64_t id) {
    // Calls the test service's own Click method over the session bus. The result is gdbus's exit
    // status, so 0 says only that the call went through; what the App did about it must be awaited
    // separately.
    platform::CommandResult r = platform::runCommand(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
         "/org/freedesktop/Notifications", "--method", "org.quillstow.Test.Click",
         std::to_string(id)});
    return r.exitStatus;
  }

 private:
  fs::path record_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// Sets the options but leaves start() to each test, because the service must be running, or the
// environment changed, before the App starts. Without a session bus the skip here keeps the test's
// body from running.
class NotifyTest : public testing::Test, public AppFixture {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a session bus: CTest runs this under dbus-run-session";
    }
    opts.raise = [this] { ++raised; };
    opts.desktopNotices = true;
    opts.sounds = true;  // no sound device here: it must stay silent
  }
  // A card with files in its camera folder, inserted.
  std::string insertCard(const std::string& name, int files) {
    // The files are written before the volume is announced, so the App finds a filled card. Sizes
    // and seeds differ by index: IMG_0 has 20000 bytes from seed 1, IMG_2 has 20002 from seed 3.
    std::string path = volume(name);
    for (int i = 0; i < files; ++i) {
      testutil::writeFile(fs::path(path) / "DCIM/100CANON" / ("IMG_" + std::to_string(i) + ".CR3"),
                          testutil::randomBytes(20000 + i, static_cast<uint64_t>(i + 1)));
    }
    app->handleVolume(mounted(name));
    return path;
  }
  Json backUp(int64_t eventID, const std::string& card, const Json& locations, bool fewer) {
    // Old events are dropped first, so the finish waited for belongs to this backup. Pass fewer as
    // true when locations holds fewer drives than the event requires.
    events.clear();
    call("StartBackup", Json::array({eventID, card, false, locations, fewer, "Anna"}));
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a timeout the caller gets a null Json.
    EXPECT_TRUE(events.waitFor("ingest:finished"));
    auto done = events.payloads("ingest:finished");
    return done.empty() ? Json() : done[0];
  }

  // The copy of a card file on a drive's volume.
  fs::path copyOf(const std::string& drive, const std::string& name) {
    // Searches the whole volume, so the tests need not know the folder layout of a backup. The
    // first file of that name wins, so a name should occur once on the drive.
    for (const auto& e : fs::recursive_directory_iterator(volume(drive)))
      if (e.path().filename() == name) return e.path();
    ADD_FAILURE() << "no copy of " << name << " on " << drive;
    return {};
  }

  // Atomic so that the count holds whichever thread calls raise.
  std::atomic<int> raised{0};
};

TEST_F(NotifyTest, VerifyingAllCopiesTellsTheDamageItFoundAsTheSettingAllows) {
  NotificationServer server(dir.path() / "notices.jsonl");
  ASSERT_TRUE(server.ready());
  start();
  Json a = call("UseDrive", Json::array({volume("DRIVE_A"), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-06-01", 1, Json::array({a["id"]})}));
  std::string card = insertCard("EOS_DIGITAL", 3);
  ASSERT_EQ(backUp(ev["id"], card, Json::array({a["id"]}), false)["status"], "done");
  // The backup's own notice must be recorded first: the verification's is then surely at index 1.
  ASSERT_EQ(server.waitForNotices(1).size(), 1u);

  // A copy whose bytes changed in place, and one gone.
  fs::path changed = copyOf("DRIVE_A", "IMG_0.CR3");
  // The new bytes have the old length, so the size cannot give the damage away, only the content.
  testutil::writeFile(changed, testutil::randomBytes(fs::file_size(changed), 99));
  fs::remove(copyOf("DRIVE_A", "IMG_1.CR3"));
  // Runs one verification and returns its last progress payload, the one with done set, or null
  // after about 10 s. Clearing the events first keeps the second run from taking the first run's
  // end for its own.
  auto verify = [&] {
    events.clear();
    call("VerifyLocation", Json::array({a["id"], 0}));
    for (int i = 0; i < 1000; ++i) {
      for (const Json& p : events.payloads("location:progress"))
        if (p.value("done", false)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json();
  };
  Json done = verify();
  ASSERT_TRUE(done.is_object()) << "the verification did not end";
  // Of the three copies IMG_0 is changed, IMG_1 is missing and IMG_2 is still intact, which gives
  // the 1, 1 and 3 in the notice's body.
  EXPECT_EQ(done["result"]["changed"], 1);
  EXPECT_EQ(done["result"]["missing"], 1);
  auto notices = server.waitForNotices(2);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1]["summary"], "Damaged copies found on Red");
  EXPECT_EQ(notices[1]["body"],
            "1 changed and 1 missing of 3 copies: repair them from another drive in Locations");
  // Urgency 2 is the critical level of the desktop notification specification.
  EXPECT_EQ(notices[1]["hints"]["urgency"], 2);

  // Turned off, the next verification's finding is only logged. (It reads
  // the one copy still verified, damaged now too.)
  call("SetSetting", Json::array({"notifications", false}));
  fs::path last = copyOf("DRIVE_A", "IMG_2.CR3");
  testutil::writeFile(last, testutil::randomBytes(fs::file_size(last), 98));
  ASSERT_TRUE(verify().is_object());
  const std::string logPath = app->Info().LogPath;
  const std::string left =
      "notice not shown, notifications are turned off: Damaged copies found on Red";
  // Waits up to about 10 s for the log line, which marks the point where the notice would have
  // been sent. Counting the notices before that would prove nothing, as one could still be on its
  // way.
  for (int i = 0; i < 2000 && testutil::readFile(logPath).find(left) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(testutil::readFile(logPath), HasSubstr(left));
  EXPECT_EQ(server.notices().size(), 2u);
}

TEST_F(NotifyTest, TheCheckOfADrivePluggedBackInTellsAMissingCopy) {
  NotificationServer server(dir.path() / "notices.jsonl");
  ASSERT_TRUE(server.ready());
  start();
  app->handleVolume(mounted("DRIVE_A"));
  Json a = call("UseDrive", Json::array({volume("DRIVE_A"), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-06-01", 1, Json::array({a["id"]})}));
  std::string card = insertCard("EOS_DIGITAL", 3);
  ASSERT_EQ(backUp(ev["id"], card, Json::array({a["id"]}), false)["status"], "done");
  ASSERT_EQ(server.waitForNotices(1).size(), 1u);

  // Pulled, a copy lost meanwhile, plugged back in: the automatic check.
  app->handleVolume(mounted("DRIVE_A", false));
  // The volume is a plain folder here and the unplugging only an event, so the copy can be deleted
  // while the App takes the drive to be gone.
  fs::remove(copyOf("DRIVE_A", "IMG_2.CR3"));
  // Cleared before the drive returns, so that the check awaited is the one this return sets off.
  events.clear();
  app->handleVolume(mounted("DRIVE_A"));
  ASSERT_TRUE(events.waitFor("location:checked"));
  auto notices = server.waitForNotices(2);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1]["summary"], "Differences found on Red");
  EXPECT_EQ(notices[1]["body"], "1 difference on the backup drive: review them in Locations");

  // The drive's tile is told what the check found, from what it recorded.
  Json views = call("ListLocations");
  ASSERT_EQ(views.size(), 1u);
  const Json& last = views[0]["lastCheck"];
  // The missing copy still counts among the copies checked: 3 recorded, of which 1 is missing, 0
  // changed, and 0 files unexpected, so 1 difference.
  EXPECT_EQ(last["copies"], 3);
  EXPECT_EQ(last["differences"], 1);
  EXPECT_EQ(last["missing"], 1);
  EXPECT_EQ(last["changed"], 0);
  EXPECT_EQ(last["unexpected"], 0);
  EXPECT_TRUE(last["at"].is_string());
}

TEST_F(NotifyTest, ADrivePulledOutMidBackupIsToldByName) {
  // A real drive, pulled out as the system lets a drive go (lazily, with
  // files open), and a card whose reads are held so the backup is running.
  testutil::LoopImage drive;
  // A 64 MiB image. Where the machine cannot make or mount it, the test is skipped with the reason
  // rather than failed.
  if (std::string why = drive.make(dir.path() / "red.img", "ext4", "RED", 64 << 20); !why.empty())
    GTEST_SKIP() << why;
  if (std::string why = drive.mount(volume("DRIVE_A")); !why.empty()) GTEST_SKIP() << why;
  fs::path backing = dir.path() / "card-backing";
  for (int i = 0; i < 3; ++i) {
    testutil::writeFile(backing / "DCIM/100CANON" / ("IMG_" + std::to_string(i) + ".CR3"),
                        testutil::randomBytes(20000 + i, static_cast<uint64_t>(i + 1)));
  }
  // The card's files lie in the backing folder and are shown through this file system at the
  // card's mount point, where single operations can be held.
  testutil::StallFs cardFs(backing, volumes / "EOS_DIGITAL");
  if (!cardFs.why().empty()) GTEST_SKIP() << cardFs.why();
  NotificationServer server(dir.path() / "notices.jsonl");
  ASSERT_TRUE(server.ready());
  start();
  app->handleVolume(mounted("DRIVE_A"));
  Json a = call("UseDrive", Json::array({volume("DRIVE_A"), "Red"}));
  Json b = call("UseDrive", Json::array({volume("DRIVE_B"), "Blue"}));
  Json ev =
      call("CreateEvent", Json::array({"Gala", "2026-06-01", 2, Json::array({a["id"], b["id"]})}));
  app->handleVolume(mounted("EOS_DIGITAL"));
  ASSERT_EQ(call("MountedCards").size(), 1u);

  // Set only once the card is listed, so that its detection is not held up as well.
  cardFs.stallOnly("read");
  call("StartBackup", Json::array({ev["id"], volume("EOS_DIGITAL"), false,
                                   Json::array({a["id"], b["id"]}), false, "Anna"}));
  // A held read proves that the backup is under way; pulling the drive before that would not test
  // a loss in the middle.
  for (int i = 0; i < 1000 && cardFs.held().find("read") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_THAT(cardFs.held(), HasSubstr("read")) << "the backup never read the card";

  ASSERT_EQ(drive.unmount(true), "");
  // The event carries only the path, so the name Red in the notice has to come from what the App
  // knows of the drive.
  app->handleVolume(card::VolumeEvent{false, platform::Volume{.Path = volume("DRIVE_A")}, {}});
  // The card's reads are still held here, so this notice cannot be the one for the backup's end.
  auto notices = server.waitForNotices(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["summary"], "Red was disconnected during the backup");
  EXPECT_EQ(notices[0]["body"],
            "The backup of EOS_DIGITAL goes on without it. Plug the drive in again, then insert "
            "the card again to copy what is missing.");
  EXPECT_EQ(notices[0]["hints"]["urgency"], 2);

  // The backup goes on to Blue alone; its end names the drive too.
  cardFs.resume();
  ASSERT_TRUE(events.waitFor("ingest:finished", 1, std::chrono::seconds(60)));
  notices = server.waitForNotices(2);
  ASSERT_EQ(notices.size(), 2u);
  // Only Blue received the files, so each of the 3 has one verified copy where the event asks for
  // 2.
  EXPECT_EQ(notices[1]["summary"], "Red was disconnected during the backup");
  EXPECT_THAT(notices[1]["body"].get<std::string>(),
              HasSubstr("3 of 3 files have fewer than 2 verified copies: do not format the card"));
}

TEST_F(NotifyTest, BackupEndsAreToldWithTheCardsStateAndAClickShowsTheEvent) {
  NotificationServer server(dir.path() / "notices.jsonl");
  ASSERT_TRUE(server.ready());
  start();
  Json a = call("UseDrive", Json::array({volume("DRIVE_A"), "Red"}));
  Json b = call("UseDrive", Json::array({volume("DRIVE_B"), "Blue"}));
  Json ev =
      call("CreateEvent", Json::array({"Gala", "2026-06-01", 2, Json::array({a["id"], b["id"]})}));

  // Both copies verified: safe to format.
  std::string card = insertCard("EOS_DIGITAL", 3);
  Json finished = backUp(ev["id"], card, Json::array({a["id"], b["id"]}), false);
  EXPECT_EQ(finished["status"], "done");
  EXPECT_EQ(finished["volumePath"], card);
  EXPECT_EQ(finished["safeToFormat"], true);
  EXPECT_EQ(finished["filesBelowMinimum"], 0);
  auto notices = server.waitForNotices(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["summary"], "Backup finished");
  EXPECT_EQ(notices[0]["body"], "EOS_DIGITAL: 3 files, 2 verified copies each: safe to format");
  EXPECT_EQ(notices[0]["appName"], "Quillstow");
  EXPECT_EQ(notices[0]["appIcon"], "org.quillstow.Quillstow");
  EXPECT_EQ(notices[0]["hints"]["desktop-entry"], "org.quillstow.Quillstow");
  // The action named "default" is the one a click on the notice itself invokes.
  EXPECT_THAT(notices[0]["actions"], testing::Contains(Json("default")));

  // The click: the window comes up on the event.
  events.clear();
  ASSERT_EQ(server.click(notices[0]["id"].get<int64_t>()), 0);
  ASSERT_TRUE(events.waitFor("app:show"));
  EXPECT_EQ(events.payloads("app:show")[0], (Json{{"route", "event"}, {"eventId", ev["id"]}}));
  EXPECT_EQ(raised.load(), 1);

  // One copy where two are required: the card must be kept.
  std::string second = insertCard("NIKON_Z6", 2);
  // One drive for an event that requires two copies, hence fewer is true. Both files end with one
  // copy, so filesBelowMinimum is 2.
  finished = backUp(ev["id"], second, Json::array({a["id"]}), true);
  EXPECT_EQ(finished["safeToFormat"], false);
  EXPECT_EQ(finished["filesBelowMinimum"], 2);
  notices = server.waitForNotices(2);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1]["summary"], "Backup finished");
  EXPECT_EQ(notices[1]["body"],
            "NIKON_Z6: 2 of 2 files have fewer than 2 verified copies: do not format the card");
  EXPECT_EQ(notices[1]["hints"]["urgency"], 2);
}

TEST_F(NotifyTest, TheSettingTurnsNoticesOff) {
  NotificationServer server(dir.path() / "notices.jsonl");
  ASSERT_TRUE(server.ready());
  start();
  // Both settings are on before anything is stored.
  EXPECT_EQ(call("Settings"), (Json{{"notifications", true}, {"sounds", true}}));
  call("SetSetting", Json::array({"notifications", false}));
  EXPECT_EQ(call("Settings")["notifications"], false);
  Json a = call("UseDrive", Json::array({volume("DRIVE_A"), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-06-01", 1, Json::array({a["id"]})}));
  std::string card = insertCard("EOS_DIGITAL", 1);
  EXPECT_EQ(backUp(ev["id"], card, Json::array({a["id"]}), false)["safeToFormat"], true);
  // Where the notice would be shown, the log says it was not.
  const std::string logPath = app->Info().LogPath;
  const std::string left = "notice not shown, notifications are turned off: Backup finished";
  for (int i = 0; i < 2000 && testutil::readFile(logPath).find(left) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(testutil::readFile(logPath), HasSubstr(left));
  EXPECT_TRUE(server.notices().empty());
}

TEST_F(NotifyTest, WithoutASessionBusTheAppRunsOnSilently) {
  // Both variables are unset before start(), since a session bus can also be found by its socket
  // in the runtime directory. ScopedEnv limits the change to this test.
  testutil::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  testutil::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  start();
  Json a = call("UseDrive", Json::array({volume("DRIVE_A"), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-06-01", 1, Json::array({a["id"]})}));
  std::string card = insertCard("EOS_DIGITAL", 2);
  Json finished = backUp(ev["id"], card, Json::array({a["id"]}), false);
  EXPECT_EQ(finished["status"], "done");
  EXPECT_EQ(finished["safeToFormat"], true);
  EXPECT_THAT(testutil::readFile(app->Info().LogPath), HasSubstr("notifications: no session bus"));
}

}  // namespace
}  // namespace quillstow::app
