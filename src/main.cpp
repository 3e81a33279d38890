// Entry point: parses the few flags, builds the App and runs one host, the
// desktop window or (with --serve) the loopback web host.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/applog.h"
#include "app/update.h"
#include "core/log.h"
#include "core/threads.h"
#include "shell/web/web_host.h"
#ifdef QS_HAVE_DESKTOP
#include <dlfcn.h>

#include <filesystem>
#endif

namespace {

using namespace quillstow;

constexpr auto kQuitBackupsWait = std::chrono::seconds(30);
// The update restart hands the web host's token to the new program through a
// pipe whose descriptor this names: never the command line or the token
// itself in the environment, which other processes can read.
constexpr const char* kTokenFdVar = "QUILLSTOW_TOKEN_FD";
// Room for the web host's connections beside the backups' own files.
constexpr rlim_t kWantedFiles = 4096;

struct Flags {
  bool serve = false;
  int port = 0;
};

constexpr const char* kUsage =
    "usage: quillstow [--serve [--port N]]\n"
    "       quillstow --help | --version\n";

constexpr const char* kHelp =
    "Backs up camera memory cards to several drives at once and proves every copy.\n"
    "\n"
    "  (no option)   open the Quillstow window\n"
    "  --serve       run the web host on 127.0.0.1 instead and print its address\n"
    "                (with its access token) for a browser on this computer\n"
    "  --port N      the port for --serve (default 0: any free port)\n"
    "  --help        print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Cards and drives are looked for in $QUILLSTOW_VOLUMES when set, else in\n"
    "/run/media/$USER or /media/$USER. The catalogue is in\n"
    "${XDG_DATA_HOME:-~/.local/share}/Quillstow, the log in\n"
    "${XDG_STATE_HOME:-~/.local/state}/Quillstow. See quillstow(1).\n";

// A command line that cannot be followed: the reason and the usage on
// standard error, exit status 2.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "quillstow: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void printAndExit(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

Flags parseFlags(int argc, char** argv) {
  Flags f;
  bool portGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--serve") {
      f.serve = true;
    } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
      std::string_view v;
      if (a == "--port") {
        if (i + 1 >= argc) usage("--port needs a number");
        v = argv[++i];
      } else {
        v = a.substr(7);
      }
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f.port);
      if (ec != std::errc() || end != v.data() + v.size() || f.port < 0 || f.port > 65535) {
        usage("--port needs a number from 0 to 65535");
      }
      portGiven = true;
    } else if (a == "--help" || a == "-h") {
      printAndExit(std::string(kUsage) + "\n" + kHelp);
    } else if (a == "--version" || a == "-V") {
      printAndExit(fmt::format("Quillstow {} (build {})\n", app::kVersion, app::kBuild));
    } else if (a.rfind("-", 0) == 0) {
      usage(fmt::format("unknown option {}", a));
    } else {
      usage(fmt::format("unexpected argument {}", a));
    }
  }
  if (portGiven && !f.serve) usage("--port goes with --serve");
  return f;
}

// The token handed over by the restart, or "" (and a new token) when there
// is none or it is unusable.
std::string takeInheritedToken() {
  const char* v = std::getenv(kTokenFdVar);
  if (v == nullptr) return {};
  std::string_view text = v;
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  ::unsetenv(kTokenFdVar);
  struct stat st {};
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3 || ::fstat(fd, &st) != 0 ||
      !S_ISFIFO(st.st_mode)) {
    return {};
  }
  std::string token;
  char buf[128];
  ssize_t n;
  while (token.size() < sizeof buf && (n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    token.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return shell::web::looksLikeToken(token) ? token : std::string();
}

// Leaves the token in a pipe that the restarted program inherits.
void handOverToken(const std::string& token) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  bool ok = ::write(p[1], token.data(), token.size()) == static_cast<ssize_t>(token.size());
  ::close(p[1]);
  if (!ok || ::fcntl(p[0], F_SETFD, 0) != 0) {
    ::close(p[0]);
    return;
  }
  ::setenv(kTokenFdVar, std::to_string(p[0]).c_str(), 1);
}

void raiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= kWantedFiles) return;
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? kWantedFiles : std::min(kWantedFiles, r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// Restarts the program file in place (an installed update).
[[noreturn]] void reexec(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The path the program was started from, which now holds the new version;
  // /proc/self/exe would run the old, deleted file again.
  const std::string& exe = app::executablePath();
  ::execv(exe.empty() ? "/proc/self/exe" : exe.c_str(), argv.data());
  core::logf("restart failed: {}", std::strerror(errno));
  std::_Exit(1);
}

// The signals the web host ends on, written here by their handler. A
// library thread started before main (the JavaScript engine's) does not block
// them, and a signal the kernel hands to that thread would end the process
// by its default action; with a handler, whichever thread takes it tells the
// main thread.
int signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const auto c = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
  errno = saved;
}

// Installs the handler; the program's own threads start with the signals
// blocked, so only library threads and the waiting main thread take them.
void catchStopSignals(sigset_t& wanted) {
  sigemptyset(&wanted);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
    sigaddset(&wanted, s);
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
    std::perror("quillstow: pipe");
    std::exit(1);
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  // No SA_RESTART: the main thread's read of the pipe must return when a
  // signal interrupts it, so a handler held back until then (as under the
  // thread sanitizer) still runs.
  sa.sa_flags = 0;
  sigfillset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
    ::sigaction(s, &sa, nullptr);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
}

// Blocks until one of the signals arrives; the signal.
int waitStopSignal(const sigset_t& wanted) {
  pthread_sigmask(SIG_UNBLOCK, &wanted, nullptr);
  unsigned char c = 0;
  ssize_t n;
  do {
    n = ::read(signalPipe[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  return n == 1 ? c : SIGTERM;
}

int runWeb(const Flags& flags, char** argv) {
  // SIGUSR1 is the update gate's restart request.
  sigset_t wanted;
  catchStopSignals(wanted);

  raiseFileLimit();
  int port = 0;
  bool restart = false;
  bool stoppedInTime = true;
  std::string token = takeInheritedToken();
  {
    app::AppOptions opts;
    opts.relaunch = [] { ::kill(::getpid(), SIGUSR1); };
    app::App app(opts);
    shell::web::WebHostOptions hostOpts;
    hostOpts.token = token;
    shell::web::WebHost host(app, hostOpts);
    token = host.token();
    app.startup(core::Context::background());
    try {
      port = host.bind(flags.port);
    } catch (const std::exception& e) {
      app.fatal(core::Error(e.what()));
    }
    std::printf("Quillstow web UI: %s\n", host.url().c_str());
    std::fflush(stdout);
    host.start();

    const int sig = waitStopSignal(wanted);
    restart = sig == SIGUSR1;
    core::logf("{}", restart ? "restarting for the update" : "quitting");
    app.shutdown(nullptr);
    host.stop();
    stoppedInTime = app.stopBackups(kQuitBackupsWait);
    if (!stoppedInTime) {
      // A backup still runs on its own thread; leave without tearing down
      // what it uses.
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  if (restart) {
    handOverToken(token);
    reexec({argv[0], "--serve", "--port", std::to_string(port)});
  }
  return 0;
}

#ifdef QS_HAVE_DESKTOP
// The window lives in a module beside the program (the build folder) or in
// its private library folder (installed), loaded only here. -1 when it cannot be
// loaded, after saying why: the web host starts instead.
int runDesktop(int argc, char** argv, bool& restart) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(app::executablePath()).parent_path();
  std::string why;
  for (const fs::path& p :
       {dir / "quillstow-desktop.so", dir.parent_path() / QS_MODULE_DIR / "quillstow-desktop.so"}) {
    if (!fs::exists(p)) continue;
    void* module = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      why = dlerror();
      continue;
    }
    using Run = int (*)(int, char**, bool*);
    auto run = reinterpret_cast<Run>(dlsym(module, "quillstow_desktop_run"));
    if (run == nullptr) {
      why = dlerror();
      continue;
    }
    return run(argc, argv, &restart);  // never unloaded: its threads may outlive the window
  }
  std::fprintf(stderr, "quillstow: cannot load the desktop window (%s); starting the web host\n",
               why.empty() ? "quillstow-desktop.so not found" : why.c_str());
  return -1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  quillstow::core::tuneAllocator();
  (void)quillstow::app::executablePath();  // before an upgrade can replace the file
  Flags flags = parseFlags(argc, argv);
#ifdef QS_HAVE_DESKTOP
  if (!flags.serve) {
    bool restart = false;
    int status = runDesktop(argc, argv, restart);
    if (restart) reexec({argv[0]});
    if (status >= 0) return status;
  }
#else
  if (!flags.serve) {
    std::fprintf(stderr, "quillstow: built without the desktop window; starting the web host\n");
  }
#endif
  return runWeb(flags, argv);
}
