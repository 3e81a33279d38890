// Writing one log line from any module. The sinks are configured by the
// application at start (app/applog); before that, lines go to standard error.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quillstow::core {

// The log's registry is made on first use inside a guarded static of our
// own, so threads that log first at the same moment see it made (the
// library's own guard is invisible to ThreadSanitizer).
inline void logReady() {
  static const bool made = spdlog::default_logger_raw() != nullptr;
  (void)made;
}

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logReady();
  spdlog::info(f, std::forward<Args>(args)...);
}

}  // namespace quillstow::core
