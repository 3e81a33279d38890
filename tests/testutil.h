// Shared test fixtures: temporary folders that clean up after themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillstow::testutil {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating parent folders.
void writeFile(const std::filesystem::path& p, const std::string& bytes);
std::string readFile(const std::filesystem::path& p);
// n bytes that are the same for the same seed and compress to nothing.
std::string randomBytes(size_t n, uint64_t seed);

// The message of the core::Error that fn throws, or "ok" when it returns.
std::string errorOf(const std::function<void()>& fn);

// Starts args[0] with the rest as its arguments, in this process's
// environment; its process id, or 0 when it could not be started.
int spawnProcess(const std::vector<std::string>& args);

// Starts args as spawnProcess does, with its standard output on a pipe, and
// returns once the child wrote its first line (in said, without the line
// end) or closed its output; 0 when it could not be started.
int spawnUntilSaid(const std::vector<std::string>& args, std::string& said);

// Sets an environment variable for the life of the object, restoring the
// old value (or its absence) afterwards. Pass nullptr to unset.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quillstow::testutil
