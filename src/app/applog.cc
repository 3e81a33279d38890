#include "app/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/log.h"

namespace quillstow::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

// An environment variable, or nullptr when it is unset or empty: an empty
// value means "not configured" for every variable used here.
const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

void install(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("quillstow", sinks.begin(), sinks.end());
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::trace);
  // Every line reaches the disk at once, so a crash or power cut loses nothing.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void installStderrOnly() noexcept {
  try {
    install({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  } catch (...) {
    // Nothing left to report to; spdlog keeps whatever default it had.
  }
}

// mkdir -p with an explicit mode for each folder it creates.
bool makeFolders(const fs::path& dir) {
  fs::path sofar;
  for (const fs::path& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A start-time rotation keeps the last run's history without letting the file
// grow without bound; rename replaces an older ".1" in one step.
void rotateIfLarge(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<long long>(st.st_size) <= kLogRotateBytes) return;
  ::rename(path.c_str(), (path + ".1").c_str());  // on failure, keep appending
}

// Creates the file with our mode before spdlog opens it, so its permissions
// do not depend on how spdlog opens files.
bool createForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One os-release value: double quotes allow backslash escapes (shell style),
// single quotes take the text literally, bare values may still escape.
std::string unquote(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
    v.remove_suffix(1);
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::string logPath() {
  if (const char* state = envOrNull("XDG_STATE_HOME")) {
    return (fs::path(state) / "Quillstow" / "quillstow.log").string();
  }
  if (const char* home = envOrNull("HOME")) {
    return (fs::path(home) / ".local" / "state" / "Quillstow" / "quillstow.log").string();
  }
  const char* tmp = envOrNull("TMPDIR");
  return (fs::path(tmp != nullptr ? tmp : "/tmp") / "quillstow.log").string();
}

void setupLog() {
  try {
    const std::string path = logPath();
    const fs::path dir = fs::path(path).parent_path();
    if (!dir.empty() && !makeFolders(dir)) {
      installStderrOnly();
      return;
    }
    rotateIfLarge(path);
    if (!createForAppend(path)) {
      installStderrOnly();
      return;
    }
    install({std::make_shared<spdlog::sinks::stderr_sink_mt>(),
             std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false)});
    core::logf("Quillstow {} starting · {} · {}", kVersion, osName(), kArch);
  } catch (...) {
    installStderrOnly();
  }
}

namespace {

// "2026/12/20 14:03:07 ": the pattern's time stamp and its blank.
bool stamped(std::string_view line) {
  constexpr std::string_view form = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<audit::Anchor>> readLogAnchors(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<audit::Anchor> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!stamped(line)) continue;
    if (auto a = audit::parseAnchorLogText(std::string_view(line).substr(20))) {
      out.push_back(std::move(*a));
    }
  }
  return out;
}

std::string osName() {
  try {
    std::ifstream in("/etc/os-release");
    std::string line;
    std::string name;
    while (std::getline(in, line)) {
      std::string_view l = line;
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t'))
        l.remove_prefix(1);
      constexpr std::string_view key = "PRETTY_NAME=";
      // The file is shell-like: a later assignment overrides an earlier one.
      if (l.substr(0, key.size()) == key) name = unquote(l.substr(key.size()));
    }
    return name;
  } catch (...) {
    return {};
  }
}

}  // namespace quillstow::app
