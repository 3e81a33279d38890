// The application's version, for what it writes about itself: the About
// box and the log (app) and the tool named in the drives' hash lists (mhl).
#pragma once

namespace quillstow::core {

inline constexpr const char* kVersion = "1.0.0-beta.6";

}  // namespace quillstow::core
