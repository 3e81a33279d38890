/*
 * Checks where the log file goes, how its lines look, and what setup does with an existing file or
 * a path it cannot use. The path and OS name tests compare one function's result with the
 * environment or with /etc/os-release. The rest share a fixture that points XDG_STATE_HOME into a
 * temporary folder, so they prepare the disk, call setupLog(), log through core::logf() and read
 * the results back. Environment, umask, time zone and default logger belong to the whole process,
 * so the order of setting and restoring them matters.
 */
#include "app/applog.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "testutil.h"

namespace quillstow::app {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeFile;

TEST(LogPathTest, FollowsEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* tmpdir;
    const char* want;
  };
  // A null pointer stands for an unset variable. Empty counts as unset at each step of the
  // fallback from XDG_STATE_HOME to HOME to TMPDIR to /tmp. The last two put the file directly in
  // the folder, without a Quillstow level.
  const Case cases[] = {
      {"/s/state", "/h", "/t", "/s/state/Quillstow/quillstow.log"},
      {nullptr, "/h", "/t", "/h/.local/state/Quillstow/quillstow.log"},
      {"", "/h", "/t", "/h/.local/state/Quillstow/quillstow.log"},
      {nullptr, nullptr, "/t/x", "/t/x/quillstow.log"},
      {"", "", "/t/x", "/t/x/quillstow.log"},
      {nullptr, nullptr, "", "/tmp/quillstow.log"},
      {nullptr, nullptr, nullptr, "/tmp/quillstow.log"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(logPath(), c.want) << "XDG_STATE_HOME=" << (c.xdg ? c.xdg : "(unset)")
                                 << " HOME=" << (c.home ? c.home : "(unset)")
                                 << " TMPDIR=" << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(OsNameTest, IsPrettyNameWithoutQuotes) {
  std::ifstream in("/etc/os-release");
  std::string line;
  std::string raw;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) raw = line;
  }
  if (raw.empty()) GTEST_SKIP() << "no PRETTY_NAME in /etc/os-release";
  const std::string name = osName();
  ASSERT_FALSE(name.empty());
  EXPECT_NE(name.front(), '"');
  EXPECT_NE(name.back(), '"');
  // Searching the raw line avoids a second parser here, and works whether or not the value is
  // quoted.
  EXPECT_NE(raw.find(name), std::string::npos) << raw;
}

// Points the log into a fresh folder and leaves a harmless default logger
// behind, so later tests never write into the removed folder.
class SetupLogTest : public ::testing::Test {
 protected:
  // Fixes the umask so the permission checks do not depend on the caller's shell.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the logger is swapped while the
    // temporary folder still exists.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    ::umask(oldMask_);
  }

  // Splits "a\nb\n" into "a" and "b". Text after the last newline is not returned but fails the
  // check on start; empty text passes and gives no lines.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "last line not ended";
    return out;
  }

  static std::string startLine() {
    return std::string("Quillstow ") + kVersion + " starting · " + osName() + " · " + kArch;
  }

  static bool isStartLine(const std::string& line) {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    // The stamp takes 10 + 1 + 8 + 1 = 20 characters. The regex must match first, because
    // substr(20) throws on a shorter line.
    return std::regex_search(line, prefix) && line.substr(20) == startLine();
  }

  // Keep tmp_ first: the next two members are initialized from it, and reverse destruction
  // restores the variable before the folder goes.
  TempDir tmp_;
  ScopedEnv state_{"XDG_STATE_HOME", tmp_.file("state").c_str()};
  const std::string path_ = tmp_.file("state/Quillstow/quillstow.log");
  mode_t oldMask_ = 0;
};

TEST_F(SetupLogTest, FileAtLimitStaysAndGrows) {
  // Exactly at the limit, so rotation must need at least one byte more.
  const std::string old(kLogRotateBytes, 'a');
  writeFile(path_, old);
  setupLog();
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  const std::string now = readFile(path_);
  ASSERT_GT(now.size(), old.size());
  EXPECT_EQ(now.compare(0, old.size(), old), 0);
  // The old content has no newline, so splitting the whole file would glue it to the start line.
  const auto added = lines(now.substr(old.size()));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(isStartLine(added[0])) << added[0];
}

TEST_F(SetupLogTest, FileOverLimitReplacesOlderRotation) {
  // One byte over the limit, with a different last byte to show that the tail moved too.
  const std::string old = std::string(kLogRotateBytes, 'b') + "z";
  writeFile(path_, old);
  writeFile(path_ + ".1", "from an even older run\n");
  setupLog();
  EXPECT_EQ(readFile(path_ + ".1"), old);
  const auto now = lines(readFile(path_));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(isStartLine(now[0])) << now[0];
}

TEST_F(SetupLogTest, LinesGoToFileAndStderrWithLocalTime) {
  std::time_t before, after;
  std::string err;
  {
    // A zone far from UTC tells local time from UTC on any machine.
    ScopedEnv tz("TZ", "QST-13");
    ::tzset();
    // The log stamps lines from the precise clock; time() reads a coarse
    // one that can lag it across a second's boundary.
    before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ::testing::internal::CaptureStderr();
    // Capture is already on here because the start line must reach standard error as well.
    setupLog();
    core::logf("card inserted: {} ({}, {} bytes)", "EOS_DIGITAL", "SDXC", 63864569856LL);
    err = ::testing::internal::GetCapturedStderr();
    after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  }
  ::tzset();  // back to the restored zone

  // Read without any explicit flush: every line must already be on disk.
  const auto file = lines(readFile(path_));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_TRUE(isStartLine(file[0])) << file[0];
  const std::regex card(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} card inserted: EOS_DIGITAL \(SDXC, 63864569856 bytes\)$)");
  EXPECT_TRUE(std::regex_match(file[1], card)) << file[1];

  bool localTime = false;
  // The line may be stamped in any second from before to after, so each one is tried.
  for (std::time_t t = before; t <= after; ++t) {
    // POSIX TZ offsets count westward, hence the minus sign for a zone east of UTC. Adding 46800
    // seconds and formatting as UTC gives that zone's clock even though TZ is already restored:
    // time 0 becomes 1970/01/01 13:00:00.
    const std::time_t inZone = t + 13 * 3600;  // QST-13 is UTC+13
    std::tm tm{};
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", ::gmtime_r(&inZone, &tm));
    localTime = localTime || file[1].rfind(stamp, 0) == 0;
  }
  EXPECT_TRUE(localTime) << file[1];

  EXPECT_EQ(err, readFile(path_)) << "standard error should carry the same plain lines";

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits. Under umask 022, 0666 becomes 0644 and, for the folders
  // below, 0777 becomes 0755.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const char* dir : {"state", "state/Quillstow"}) {
    ASSERT_EQ(::stat(tmp_.file(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
}

TEST_F(SetupLogTest, SecondSetupMovesToNewFile) {
  setupLog();
  TempDir other;
  ScopedEnv state("XDG_STATE_HOME", other.file("state").c_str());
  setupLog();
  core::logf("after second setup");
  EXPECT_EQ(readFile(path_).find("after second setup"), std::string::npos);
  const auto now = lines(readFile(other.file("state/Quillstow/quillstow.log")));
  // The new file gets its own start line, then the message.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_NE(now[1].find("after second setup"), std::string::npos);
}

TEST_F(SetupLogTest, FailuresAreSilentAndLeaveStderr) {
  struct Case {
    const char* name;
    const char* blocker;  // a regular file at this path under the temp folder
    const char* state;    // XDG_STATE_HOME under the temp folder
  };
  // In the first case a parent of the log folder is a regular file. In the second, an empty
  // blocker means a directory is created at the log path itself.
  const Case cases[] = {
      {"folder under a file", "blocker", "blocker/state"},
      {"log path is a folder", "", "state2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.blocker != '\0') writeFile(tmp_.file(c.blocker), "x");
    ScopedEnv state("XDG_STATE_HOME", tmp_.file(c.state).c_str());
    // Must follow the ScopedEnv above, since logPath() depends on XDG_STATE_HOME.
    if (*c.blocker == '\0') fs::create_directories(logPath());

    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(setupLog());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    // Captured separately from setup, so silence during the failure and output afterwards are
    // checked apart.
    core::logf("still logging {}", 42);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" still logging 42\n"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace quillstow::app
