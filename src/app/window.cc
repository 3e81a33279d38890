#include "app/window.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace quillstow::app {

namespace {

int within(int side, int limit) {
  return limit > 0 ? std::min(side, limit) : side;
}

}  // namespace

WindowFit fitWindow(std::optional<WindowSize> saved, WindowSize work) {
  WindowFit fit;
  fit.minimum = {within(kMinimumWindow.width, work.width),
                 within(kMinimumWindow.height, work.height)};
  WindowSize want = saved.value_or(kDefaultWindow);
  // A size kept on a larger screen (or a damaged one) still fits this one,
  // and is never below the least size.
  fit.size = {within(std::max(want.width, fit.minimum.width), work.width),
              within(std::max(want.height, fit.minimum.height), work.height)};
  return fit;
}

std::string windowSizeText(WindowSize s) {
  return fmt::format("{}x{}", s.width, s.height);
}

std::optional<WindowSize> parseWindowSize(const std::string& text) {
  WindowSize s;
  const char* end = text.data() + text.size();
  auto [x, e1] = std::from_chars(text.data(), end, s.width);
  if (e1 != std::errc() || x == end || *x != 'x') return std::nullopt;
  auto [rest, e2] = std::from_chars(x + 1, end, s.height);
  if (e2 != std::errc() || rest != end || s.width <= 0 || s.height <= 0) return std::nullopt;
  return s;
}

}  // namespace quillstow::app
