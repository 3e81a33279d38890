// Writing one log line from any module. The sinks are configured by the
// application at start (app/applog); before that, lines go to standard error.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quillstow::core {

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  spdlog::info(f, std::forward<Args>(args)...);
}

}  // namespace quillstow::core
