// The program's command line: help and version go to standard output with
// exit status 0 and start nothing; a command line it cannot follow prints the
// usage on standard error and exits with status 2; the window without a
// display says so and starts nothing either.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program.h"
#include "testutil.h"

namespace quillstow {
namespace {

namespace fs = std::filesystem;
using testing::IsEmpty;
using testing::StartsWith;

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;  // expected on standard output ("" = nothing at all)
  std::string err;  // expected on standard error ("" = nothing at all)
};

TEST(CommandLine, HelpVersionAndMistakes) {
  const std::string usage = "usage: quillstow [--serve [--port N]]\n";
  const std::vector<Case> cases = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--serve", "--help"}, 0, usage, ""},
      {{"--version"}, 0, "Quillstow 1.0.0-beta.6 (build 12)\n", ""},
      {{"--frobnicate"}, 2, "", "quillstow: unknown option --frobnicate\n" + usage},
      {{"--serve", "-x"}, 2, "", "quillstow: unknown option -x\n" + usage},
      {{"photos"}, 2, "", "quillstow: unexpected argument photos\n" + usage},
      {{"--serve", "--port", "70000"}, 2, "", "quillstow: --port needs a number from 0 to 65535\n"},
      {{"--port", "8080"}, 2, "", "quillstow: --port goes with --serve\n"},
#ifdef QS_HAVE_DESKTOP
      // The window without a display to open it on points to the browser.
      {{}, 1, "", "quillstow: no display: run `quillstow --serve` to use Quillstow in a browser\n"},
#endif
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    std::string shown;
    for (const auto& a : c.args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    testutil::Program p(dir.path() / "home", dir.path() / "volumes", c.args,
                        {"DISPLAY=", "WAYLAND_DISPLAY="});
    std::string out = p.stdoutText();
    std::string err = p.stderrText();
    EXPECT_EQ(p.wait(), c.status);
    if (c.out.empty()) {
      EXPECT_THAT(out, IsEmpty());
    } else {
      EXPECT_THAT(out, StartsWith(c.out));
    }
    if (c.err.empty()) {
      EXPECT_THAT(err, IsEmpty());
    } else {
      EXPECT_THAT(err, StartsWith(c.err));
    }
    // Nothing started: no catalogue, no log.
    EXPECT_FALSE(fs::exists(dir.path() / "home" / ".local")) << "the program started";
  }
}

}  // namespace
}  // namespace quillstow
