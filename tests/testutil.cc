/*
 * Helpers for tests that need real processes, files and environment variables. Both spawn
 * functions go through spawnWith and report failure as 0, while the file helpers and the TempDir
 * constructor throw. Neither spawn function waits for the child to exit, so a caller that gets an
 * id still has to reap it. TempDir and ScopedEnv undo their work in their destructors.
 */
#include "testutil.h"

#include "core/error.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quillstow::testutil {

namespace {

// posix_spawn of args with the given file actions (null for none); the
// child's id, or 0.
pid_t spawnWith(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions) {
  // posix_spawn wants writable char pointers, so argv points into this copy, which must not change
  // or go away before the call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // The closing null is already in argv, so a size below 2 means args was empty.
  if (argv.size() < 2 ||
      posix_spawn(&child, argv[0], actions, nullptr, argv.data(), environ) != 0) {
    return 0;
  }
  return child;
}

}  // namespace

int spawnProcess(const std::vector<std::string>& args) {
  return spawnWith(args, nullptr);
}

int spawnUntilSaid(const std::vector<std::string>& args, std::string& said) {
  said.clear();
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto descriptor 1 leaves only its
  // standard output connected.
  if (::pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t child = spawnWith(args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (child == 0) {
    ::close(out[0]);
    return 0;
  }
  char buf[512];
  // One read may bring more than the first line; what follows the line end is cut off below.
  while (said.find('\n') == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (auto nl = said.find('\n'); nl != std::string::npos) said.resize(nl);
  return child;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qs-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  // Each step uses eight bytes of one number, the last perhaps fewer: n = 20 copies 8, 8 and 4.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
    return "ok";
  } catch (const core::Error& e) {
    return e.message();
  }
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied before the variable is changed, since getenv's pointer may not survive setenv or
  // unsetenv.
  if (const char* v = getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  if (value) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace quillstow::testutil
