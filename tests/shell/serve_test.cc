// The real program in web mode, as a user starts it: its printed line,
// start-up failures on standard error with exit status 1, one instance per
// catalogue, the update restart that keeps the address, and quitting with
// Ctrl+C while a backup runs.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json.h"
#include "program.h"
#include "testutil.h"

namespace quillstow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::HasSubstr;
using testutil::Program;

// Each test gets its own home and volumes under one temporary directory, so the catalogue, the log
// and the instance check stay inside that test. The members are initialised in the order they are
// declared, and the two paths are built from dir, so dir must stay first.
class ServeTest : public testing::Test {
 protected:
  // Only the volumes directory is made here. A test that needs something in the home directory
  // before the program starts creates it itself, as StartupFailureEndsWithStatusOne does.
  void SetUp() override { fs::create_directories(volumes); }
  fs::path dataDir() { return home / ".local/share/Quillstow"; }

  testutil::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path volumes = dir.path() / "volumes";
};

TEST_F(ServeTest, PrintsItsAddressAndQuitsOnSignal) {
  Program p(home, volumes, {"--serve"});
  std::string line = p.firstLine();
  std::smatch m;
  // The groups in m point into line, so line has to be a named string that lives as long as m is
  // read.
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"(Quillstow web UI: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
      << line;
  httplib::Client cli("127.0.0.1", std::stoi(m[1]));
  auto r = cli.Post("/api/call/VerifyAudit", {{"Authorization", "Bearer " + m[2].str()}}, "[]",
                    "application/json");
  ASSERT_TRUE(r);
  // The operation returns an empty string, which as JSON is two quote characters, so an empty body
  // would fail here.
  EXPECT_EQ(r->body, "\"\"");

  // It shares the first program's home, and so its catalogue. It must run to its end before p gets
  // its signal, or there would be no running instance to refuse it.
  Program second(home, volumes, {"--serve"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.stderrText(),
              HasSubstr("Quillstow can't start\nQuillstow is already running\n"));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// The program's printed address: its port and token.
std::pair<int, std::string> addressOf(const std::string& line) {
  std::smatch m;
  // Takes the token after either "#" or "?". A line that does not match gives port 0, which the
  // caller has to check, because a function that returns a value can't use the ASSERT macros to
  // stop the test.
  if (!std::regex_match(
          line, m,
          std::regex(R"(Quillstow web UI: http://127\.0\.0\.1:(\d+)/[?#]token=([0-9a-f]{64}))"))) {
    ADD_FAILURE() << "not an address line: " << line;
    return {0, ""};
  }
  return {std::stoi(m[1]), m[2]};
}

TEST_F(ServeTest, UpdateRestartRunsTheNewFileAndNoticesTheNextUpdateToo) {
  // An installed copy of the program, replaced as a package manager does:
  // a new file renamed over the old one.
  const fs::path installed = dir.path() / "bin/quillstow";
  fs::create_directories(installed.parent_path());
  fs::copy_file(QUILLSTOW_BIN, installed);
  // Copies beside the target and renames, so the path changes from the old file to the new one in
  // a single step while the running process keeps the old inode. The rename also frees the ".new"
  // name, without which the next copy_file would throw on an existing file. Returns the new file's
  // inode number.
  auto install = [&] {
    fs::copy_file(QUILLSTOW_BIN, installed.string() + ".new");
    fs::rename(installed.string() + ".new", installed);
    struct stat st {};
    stat(installed.c_str(), &st);
    return st.st_ino;
  };
  Program p(home, volumes, {"--serve"}, {}, installed.string());
  auto [port, token] = addressOf(p.firstLine());
  ASSERT_GT(port, 0);

  // The second round shows that a program which was itself started by an update restart still
  // notices the next one.
  for (int update = 1; update <= 2; ++update) {
    SCOPED_TRACE(update);
    ino_t fresh = install();
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Post("/api/call/CheckForUpdates", {{"Authorization", "Bearer " + token}}, "[]",
                      "application/json");
    // The answer may be lost: an idle program restarts at once.
    if (r) {
      EXPECT_EQ(r->status, 200) << r->body;
    }
    auto [again, newToken] = addressOf(p.firstLine());  // printed by the restarted program
    EXPECT_EQ(again, port) << "the restart keeps the port";
    token = newToken;
    char link[4096] = {};
    // readlink writes no terminating zero, hence the length n. Linux adds " (deleted)" to the link
    // of a replaced file, so the comparison below fails if the old file still runs.
    ssize_t n =
        readlink(("/proc/" + std::to_string(p.pid()) + "/exe").c_str(), link, sizeof link - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(link, static_cast<size_t>(n)), installed.string())
        << "not the old, deleted file";
    struct stat running {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(p.pid()) + "/exe").c_str(), &running), 0);
    // The path is the same in both rounds; only the inode tells this round's file from the one
    // before.
    EXPECT_EQ(running.st_ino, fresh);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(ServeTest, TheUpdateRestartKeepsTheAddressAndToken) {
  Program p(home, volumes, {"--serve"});
  const std::string line = p.firstLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(.*http://127\.0\.0\.1:(\d+)/#token=(\w+))")));
  const httplib::Headers auth{{"Authorization", "Bearer " + m[2].str()}};
  // What the update gate does once the program file was replaced.
  p.signal(SIGUSR1);
  // Comparing the whole line covers the port and the token at once.
  EXPECT_EQ(p.firstLine(), line);
  httplib::Client cli("127.0.0.1", std::stoi(m[1]));
  auto r = cli.Post("/api/call/AppInfo", auth, "[]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The restarted program hands it over in turn.
  p.signal(SIGUSR1);
  EXPECT_EQ(p.firstLine(), line);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(ServeTest, StartupFailureEndsWithStatusOne) {
  // A directory where the database file belongs makes opening it fail, whatever rights the test
  // runs with.
  fs::create_directories(dataDir() / "quillstow.db");
  Program p(home, volumes, {"--serve"});
  EXPECT_EQ(p.firstLine(), "");
  EXPECT_EQ(p.wait(), 1);
  std::string err = p.stderrText();
  EXPECT_THAT(err, HasSubstr("Quillstow can't start\ncannot open the database: "));
  EXPECT_THAT(err, HasSubstr("\n\nDetails are in " +
                             (home / ".local/state/Quillstow/quillstow.log").string() + "\n"));
}

TEST_F(ServeTest, CtrlCDuringABackupLeavesItCancelledNotCopying) {
  // A card large enough that the backup is still copying when Ctrl+C comes.
  fs::path card = volumes / "CARD";
  // 4 << 20 is 4 MiB, so the 64 files make 256 MiB. The first byte is set to i in each, so no two
  // files have the same content.
  std::string block(4 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    block[0] = static_cast<char>(i);
    testutil::writeFile(card / "DCIM/100CANON" / ("IMG_" + std::to_string(1000 + i) + ".CR3"),
                        block);
  }
  fs::create_directories(volumes / "DRIVE");

  Program p(home, volumes, {"--serve"});
  std::smatch m;
  std::string line = p.firstLine();
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(.*http://127\.0\.0\.1:(\d+)/#token=(\w+))")));
  httplib::Client cli("127.0.0.1", std::stoi(m[1]));
  cli.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers auth{{"Authorization", "Bearer " + m[2].str()}};
  // Throws instead of asserting, since the lambda returns a value; the test framework reports the
  // exception as a failure. Arguments go by position in a JSON array.
  auto call = [&](const std::string& name, const Json& args) {
    auto r = cli.Post(("/api/call/" + name).c_str(), auth, args.dump(), "application/json");
    if (!r) throw std::runtime_error(name + ": no answer");
    if (r->status != 200) throw std::runtime_error(name + ": " + r->body);
    return Json::parse(r->body);
  };
  Json loc = call("UseDrive", Json::array({(volumes / "DRIVE").string(), "Drive"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2026-07-01", 1, Json::array({loc["id"]})}));
  // The detector finds the card within its one-second poll.
  for (int i = 0; i < 500 && call("MountedCards", Json::array()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Json id =
      call("StartBackup",
           Json::array({ev["id"], card.string(), false, Json::array({loc["id"]}), false, "Anna"}));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);

  // Read only after wait() has returned, so the row holds what the program left behind at exit,
  // not a state on the way there.
  SQLite::Database db((dataDir() / "quillstow.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT status FROM ingests WHERE id = ?");
  q.bind(1, id.get<int64_t>());
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "cancelled");
  for (const auto& e : fs::recursive_directory_iterator(volumes / "DRIVE")) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

}  // namespace
}  // namespace quillstow
