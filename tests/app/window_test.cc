// The desktop window's size: where it opens and its least size, within the
// screen's work area, and the kept form of a size.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/window.h"

namespace quillstow::app {
namespace {

// Checks how fitWindow derives an opening size and a least size from the kept size and the work
// area, then how windowSizeText and parseWindowSize write and read a size as text. The tests share
// no state.
TEST(Window, FitsTheWorkArea) {
  struct Case {
    const char* what;
    std::optional<WindowSize> saved;
    WindowSize work;
    WindowSize size, minimum;
  };
  // The work area caps both results on each axis: 1200x820 on a 1280x800 area opens at 1200x800,
  // and a 900x570 area lowers the minimum itself to 900x570. An area of {0, 0} sets no cap.
  const std::vector<Case> cases = {
      {"the default on a large screen", std::nullopt, {1920, 1050}, {1200, 820}, {900, 600}},
      {"the default on a laptop's", std::nullopt, {1280, 800}, {1200, 800}, {900, 600}},
      {"a panel takes some of a small screen", std::nullopt, {900, 570}, {900, 570}, {900, 570}},
      {"kept", WindowSize{1000, 700}, {1920, 1050}, {1000, 700}, {900, 600}},
      {"kept on a larger screen", WindowSize{1900, 1000}, {1280, 800}, {1280, 800}, {900, 600}},
      {"kept below the least size", WindowSize{300, 200}, {1920, 1050}, {900, 600}, {900, 600}},
      {"no work area known", WindowSize{1000, 700}, {0, 0}, {1000, 700}, {900, 600}},
      {"no work area known, nothing kept", std::nullopt, {0, 0}, {1200, 820}, {900, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowFit fit = fitWindow(c.saved, c.work);
    EXPECT_EQ(fit.size, c.size);
    EXPECT_EQ(fit.minimum, c.minimum);
  }
}

TEST(Window, KeptForm) {
  EXPECT_EQ(windowSizeText({1000, 700}), "1000x700");
  EXPECT_EQ(parseWindowSize("1000x700"), (WindowSize{1000, 700}));
  // Parsing takes the whole string or nothing: a trailing x, a space, a sign or a zero width gives
  // nullopt.
  for (const char* bad :
       {"", "1000", "1000x", "x700", "1000x700x", "0x700", "-5x700", "ax700", "1000 x 700"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseWindowSize(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace quillstow::app
