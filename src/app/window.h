// The desktop window's size: where it opens (the size it had last, else the
// default) and its least size, both kept within the screen's work area so
// that no part of the window is out of reach, also without a window manager.
// Pure functions of their inputs.
#pragma once

#include <optional>
#include <string>

namespace quillstow::app {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

inline constexpr WindowSize kDefaultWindow{1200, 820};
inline constexpr WindowSize kMinimumWindow{900, 600};

struct WindowFit {
  WindowSize size;     // to open at
  WindowSize minimum;  // the least the user may make it
};

// saved: the size kept from last time, if any. workArea: the monitor's
// area left by panels and docks; a side of 0 or less is unknown and limits
// nothing.
WindowFit fitWindow(std::optional<WindowSize> saved, WindowSize workArea);

// The kept form "1000x700", and back; nothing for text that is not a size.
std::string windowSizeText(WindowSize s);
std::optional<WindowSize> parseWindowSize(const std::string& text);

}  // namespace quillstow::app
