// A drive that stops answering on demand: a folder served through the
// tests' own FUSE file system (fixtures/stallfs.py). While stalled, calls
// that read, write, create or flush wait as on a drive whose controller
// hangs; examining files still answers. Needs root, /dev/fuse and Debian's
// python3-fusepy; why() says what was missing.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/threads.h"

extern char** environ;

namespace quillstow::testutil {

class StallFs {
 public:
  StallFs(const std::filesystem::path& backing, const std::filesystem::path& mountpoint)
      : mount_(mountpoint),
        control_(backing.parent_path() / (backing.filename().string() + ".stall")) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) {
      why_ = "a FUSE mount needs root";
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no /dev/fuse";
      return;
    }
    if (!fs::exists("/usr/lib/python3/dist-packages/fusepy.py")) {
      why_ = "python3-fusepy is not installed";
      return;
    }
    fs::create_directories(backing);
    fs::create_directories(mountpoint);
    std::string script = STALLFS;
    std::string b = backing.string(), m = mountpoint.string(), c = control_.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"),
                    script.data(),
                    b.data(),
                    m.data(),
                    c.data(),
                    nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
      why_ = "cannot start the FUSE file system";
      pid_ = 0;
      return;
    }
    struct stat parent {};
    stat(mountpoint.parent_path().c_str(), &parent);
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (stat(mountpoint.c_str(), &st) == 0 && st.st_dev != parent.st_dev) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        why_ = "the FUSE file system did not start (mount refused?)";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why_ = "the FUSE file system did not mount in 10 s";
  }
  ~StallFs() {
    resume();
    if (pid_ == 0) return;
    // Calls given up on finish once resumed; let them, then go.
    for (int i = 0; i < 1000 && core::lingering() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    umount2(mount_.c_str(), MNT_DETACH);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  StallFs(const StallFs&) = delete;
  StallFs& operator=(const StallFs&) = delete;

  // Empty when mounted.
  const std::string& why() const { return why_; }
  void stall() { writeFile(control_, ""); }
  // Only the named calls wait ("rename", "mkdir rename", ...).
  void stallOnly(const std::string& calls) { writeFile(control_, calls); }
  void resume() {
    std::error_code ec;
    std::filesystem::remove(control_, ec);
  }
  // Holds reads and writes of file contents to these many bytes per second
  // each, in all (0: as fast as they come), from the next call on.
  void pace(double readBytesPerSecond, double writeBytesPerSecond = 0) {
    // Whole or not at all: the file system reads it at every call.
    const std::string to = control_.string() + ".pace";
    writeFile(to + ".new",
              std::to_string(readBytesPerSecond) + " " + std::to_string(writeBytesPerSecond));
    std::filesystem::rename(to + ".new", to);
  }
  // Bytes read so far of each file that was closed since, by its path in
  // the file system ("/DCIM/IMG_0001.JPG").
  std::map<std::string, int64_t> bytesRead() const {
    std::map<std::string, int64_t> out;
    if (FILE* f = fopen((control_.string() + ".reads").c_str(), "r")) {
      long long n = 0;
      char path[4096];
      while (fscanf(f, "%lld %4095[^\n]\n", &n, path) == 2)
        out[path] += n;
      fclose(f);
    }
    return out;
  }
  // The calls that began waiting, one name a line.
  std::string held() const {
    std::string out;
    if (FILE* f = fopen((control_.string() + ".held").c_str(), "r")) {
      char buf[256];
      size_t n = 0;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
      fclose(f);
    }
    return out;
  }

 private:
  static void writeFile(const std::filesystem::path& p, const std::string& s) {
    FILE* f = fopen(p.c_str(), "w");
    if (f == nullptr) return;
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
  }

  std::filesystem::path mount_;
  std::filesystem::path control_;
  pid_t pid_ = 0;
  std::string why_;
};

}  // namespace quillstow::testutil
