// The real program started in a child process with a temporary home and
// volumes folder, its standard output and error read through pipes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillstow::testutil {

namespace fs = std::filesystem;

// The program running with a temporary home and volumes folder.
class Program {
 public:
  Program(const fs::path& home, const fs::path& volumes, std::vector<std::string> flags,
          std::vector<std::string> extraEnv = {}, std::string bin = QUILLSTOW_BIN) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      bool replaced = false;
      for (const auto& e : extraEnv)
        replaced = replaced || v.rfind(e.substr(0, e.find('=') + 1), 0) == 0;
      if (replaced || v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 ||
          v.rfind("QUILLSTOW_VOLUMES=", 0) == 0) {
        continue;
      }
      env.push_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("QUILLSTOW_VOLUMES=" + volumes.string());
    for (auto& e : extraEnv)
      env.push_back(e);
    std::vector<char*> envp;
    for (auto& v : env)
      envp.push_back(v.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> args = {bin};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // The first line on standard output, "" when the program ended first.
  std::string firstLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }
  // Waits for the exit; the exit status, or -1 after the time-out.
  int wait(std::chrono::seconds timeout = std::chrono::seconds(40)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // The rest of standard error or output, up to the program's end.
  std::string stderrText() { return readAll(err_); }
  std::string stdoutText() { return readAll(out_); }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  static std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

}  // namespace quillstow::testutil
