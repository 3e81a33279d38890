// The real program's window under a private Xvfb server: the page's runtime
// makes a call over the message handler and receives an event, the window
// fits the screen and opens at the size it was left at, and a start-up
// failure shows the "Quillstow can't start" dialog and exits 1, and SIGINT or
// SIGTERM quit it in order. Skips where no X server can start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/media.h"
#include "media_fixtures.h"
#include "platform/platform.h"
#include "program.h"
#include "store/store.h"
#include "testutil.h"

namespace quillstow {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testutil::Program;

// A private X server; display() is "" when none could start.
class Xvfb {
 public:
  explicit Xvfb(std::string screen = "1280x1024x24") {
    if (!platform::onPath("Xvfb")) {
      why_ = "Xvfb is not installed";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The child writes its display number to descriptor 3.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3",         "-screen",
                                     "0",    screen,       "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(devnull);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    if (number.empty()) {
      why_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_ = "no X server";
};

class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    if (x.display().empty()) GTEST_SKIP() << x.why();
    fs::create_directories(volumes);
  }
  std::vector<std::string> env() { return env(x); }
  std::vector<std::string> env(const Xvfb& on) {
    // GTK's and WebKit's one-time allocations at exit are not this program's
    // leaks.
    return {"DISPLAY=" + on.display(), "GSETTINGS_BACKEND=memory",
            "WEBKIT_DISABLE_DMABUF_RENDERER=1", "QUILLSTOW_SMOKE_TEST=1",
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  Xvfb x;
  testutil::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path volumes = dir.path() / "volumes";
};

TEST_F(DesktopTest, PageCallsReceivesEventsAndCannotNavigateAway) {
  Program p(home, volumes, {}, env());
  std::string line = p.firstLine();
  EXPECT_THAT(
      line,
      testing::MatchesRegex(
          R"(smoke: ok \{"version":"1\.0\.0-beta\.6","event":\{"n":[0-9]+\},"route":"#/locations","back":"","stayed":true,"preview":"none"\})"));
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.stderrText();
}

TEST_F(DesktopTest, TheWindowServesAFilesPreviewOnTheWebHostsPath) {
  // A catalogue whose first file has a preview, as a backup leaves it.
  const std::string jpeg = testutil::makeJpeg(160, 120);
  {
    const fs::path data = home / ".local/share/Quillstow";
    fs::create_directories(data);
    auto db = store::Open((data / "quillstow.db").string());
    db->hold().execScript(
        "INSERT INTO events (id, name, event_date, created_at) VALUES (1, 'Gala', '2026-05-30', "
        "'t');"
        "INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'a', 't');"
        "INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
        "VALUES (1, 1, 1, 'C', 'A.JPG', 'A.JPG', 1, 1);");
    ASSERT_EQ(backup::RecordMedia(*db, core::Context::background(),
                                  {{1, "Canon", "Canon EOS R5", "", "", jpeg}}),
              1);
  }
  Program p(home, volumes, {}, env());
  EXPECT_THAT(p.firstLine(), testing::HasSubstr(R"("preview":"160x120")"));
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.stderrText();
}

TEST_F(DesktopTest, TheWindowFitsTheScreenAndOpensAtTheSizeItWasLeftAt) {
  // Each run reports the size it opened at, then is resized to 1000 x 700
  // before it quits, as by its user.
  auto openedAt = [&](const Xvfb& screen) {
    Program p(home, volumes, {}, env(screen));
    EXPECT_THAT(p.firstLine(), testing::StartsWith("smoke: ok "));
    std::string size = p.firstLine();
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.stderrText();
    return size;
  };
  Xvfb laptop("1280x800x24"), small("900x600x24");
  if (laptop.display().empty() || small.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  // The first start on a screen lower than the usual size.
  EXPECT_EQ(openedAt(laptop), "smoke: window 1200x800");
  EXPECT_EQ(openedAt(x), "smoke: window 1000x700");
  // The size kept is larger than this screen.
  EXPECT_EQ(openedAt(small), "smoke: window 900x600");
}

TEST_F(DesktopTest, StartupFailureShowsTheDialog) {
  fs::create_directories(home / ".local/share/Quillstow/quillstow.db");
  Program p(home, volumes, {}, env());
  EXPECT_EQ(p.firstLine(), "fatal dialog: Quillstow can't start");
  EXPECT_THAT(p.firstLine(), testing::StartsWith("cannot open the database: "));
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 1);
}

TEST_F(DesktopTest, StopSignalsQuitInOrder) {
  // Without the smoke test the window stays open until it is told to quit.
  std::vector<std::string> open = env();
  std::erase(open, "QUILLSTOW_SMOKE_TEST=1");
  const fs::path log = home / ".local/state/Quillstow/quillstow.log";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(log);
    Program p(home, volumes, {}, open);
    // The log's first line is written once the handlers are in place.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(fs::exists(log) && testutil::readFile(log).find(" starting ") != std::string::npos) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_THAT(testutil::readFile(log), HasSubstr(" starting ")) << p.stderrText();
    p.signal(sig);
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0);
    const std::string text = testutil::readFile(log);
    EXPECT_THAT(text, HasSubstr(" quitting\n")) << text;
    // The catalogue was let go: the next start is not turned away.
    Program again(home, volumes, {}, env());
    EXPECT_THAT(again.firstLine(), testing::StartsWith("smoke: ok ")) << again.stderrText();
    EXPECT_EQ(again.wait(std::chrono::seconds(60)), 0);
  }
}

}  // namespace
}  // namespace quillstow
