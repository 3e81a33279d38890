// A photographer's desk, measured through the program the user runs: the web
// host (`quillstow --serve` under a temporary HOME and volumes folder) called
// over its HTTP API with its token, as the page calls it, while its resident
// memory and threads are read from /proc.
//
// The rig: camera cards as images on this machine's disk, each once as exFAT
// read through exfat-fuse and once as ext4 (a card the kernel mounts):
//   - "shoot": 60 files of 25 MB and 1,000 of 300 kB (1,800 MB);
//   - "small": 10,000 files of 32 to 200 kB in ten folders (about 1,160 MB);
//   - "start": 100,000 files of 2 to 8 kB (ext4 only), for the start's time
//     to its first copied byte and the memory of a backup of that many files;
// and three ext4 drives on loop images in /dev/shm (drives that share nothing
// with the card or with each other). The card is unmounted, the page cache
// dropped and the card mounted again before every part of a round:
//   - the card's cold read (every file once, 4 MiB reads);
//   - the drives' floor: the card's bytes written past the page cache to each
//     drive (dd oflag=direct, the three at once), read back (iflag=direct),
//     and half of them written while the other half is read back;
//   - the backup: a fresh host and catalogue, the three drives given to it
//     with "Use this drive", an event, the card inspected and then started
//     as the page starts it, awaited on the event stream; the first byte of
//     a copy is seen with fanotify on the first drive;
//   - verification: "Verify all copies" (VerifyLocation of the three drives at
//     once) against xxhsum -H2 of the same copies, the cache dropped first;
//   - the standard tools: three cp -r in parallel, sync, the cache dropped,
//     xxhsum -H2 over the card and the three copies in parallel.
// A load variant runs the same parts with N busy processes beside them. The
// backup and the tools alternate which goes first. Root only; everything made
// is removed at the end, also on Ctrl-C. See bench/README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "core/json.h"
#include "platform/platform.h"
#include "store/store.h"

extern char** environ;

namespace {

using namespace quillstow;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;

constexpr int64_t kMB = 1'000'000;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kDrives = 3;

std::atomic<bool> gStop{false};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double monoSeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void pause(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

// Fast random bytes: this machine's virtual disk treats zeros specially.
struct SplitMix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      uint64_t z = next();
      std::memcpy(p + i, &z, std::min<size_t>(8, n - i));
    }
  }
};

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

platform::CommandResult run(const std::vector<std::string>& argv) {
  return platform::runCommand(argv);
}

void runOrThrow(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (r.exitStatus != 0) throw std::runtime_error(argv[0] + " failed: " + r.output);
}

void dropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  f << "3\n";
  f.flush();
  if (!f) throw std::runtime_error("cannot drop the page cache");
}

// The device line of `losetup --show`; warnings may come with it.
std::string loopDevice(const std::string& output) {
  size_t at = output.find("/dev/loop");
  if (at == std::string::npos) return "";
  return output.substr(at, output.find_first_of(" \n", at) - at);
}

// Sectors the block device has read (field 3 of its stat file).
int64_t sectorsRead(const std::string& statFile) {
  std::ifstream in(statFile);
  int64_t v[3] = {};
  in >> v[0] >> v[1] >> v[2];
  return v[2];
}

struct ProcStatus {
  double rss = 0, hwm = 0;  // MiB
  int threads = 0;
};

ProcStatus procStatus(pid_t pid) {
  ProcStatus s;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> s.rss;
      s.rss /= 1024;
    } else if (key == "VmHWM:") {
      in >> s.hwm;
      s.hwm /= 1024;
    } else if (key == "Threads:") {
      in >> s.threads;
    }
    in.ignore(1 << 20, '\n');
  }
  return s;
}

// The CPU time a process and all its threads have used, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's name, which is in brackets and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

struct CardFile {
  std::string rel;
  int64_t size;
};

// One card: its files, its image, its loop device, where it is mounted.
struct Card {
  std::string set;   // "shoot", "small" or "start"
  std::string type;  // "exfat" (through exfat-fuse) or "ext4"
  std::string name() const { return set + "-" + type; }
  std::vector<CardFile> files;
  int64_t bytes = 0;
  fs::path image, at;
  std::string device;
  bool mounted = false;
};

std::vector<CardFile> planCard(const std::string& set, bool quick) {
  std::vector<CardFile> files;
  if (set == "shoot") {
    // Videos and photos interleaved, as a camera writes them.
    const int large = quick ? 6 : 60, small = quick ? 100 : 1000;
    const int photosPerVideo = (small + large - 1) / large;
    int s = 0;
    for (int v = 0; v < large; ++v) {
      files.push_back({fmt::format("PRIVATE/M4ROOT/CLIP/C{:04}.MP4", v + 1), 25 * kMB});
      for (int k = 0; k < photosPerVideo && s < small; ++k, ++s)
        files.push_back({fmt::format("DCIM/{}MSDCF/DSC{:05}.ARW", 100 + s / 500, s + 1), 300'000});
    }
  } else {
    const bool start = set == "start";
    const int n = start ? (quick ? 10'000 : 100'000) : (quick ? 1'000 : 10'000);
    const int64_t lo = start ? 2'000 : 32'000, hi = start ? 8'000 : 200'000;
    SplitMix rng{7};
    for (int i = 0; i < n; ++i) {
      int64_t size = lo + static_cast<int64_t>(rng.next() % uint64_t(hi - lo + 1));
      files.push_back({fmt::format("DCIM/{}CANON/IMG_{:05}.JPG", 100 + i / 1000, i), size});
    }
  }
  return files;
}

int64_t cardImageBytes(const Card& c) {
  // Room for the bytes, exFAT's clusters and ext4's metadata.
  int64_t perFile = c.type == "exfat" ? 64 * 1024 : 8 * 1024;
  return (c.bytes + int64_t(c.files.size()) * perFile) * 5 / 4 + (int64_t{200} << 20);
}

// Everything the benchmark made; unmounted, detached and removed on the way
// out, whichever way that is.
class Rig {
 public:
  Rig(const fs::path& cardParent, const fs::path& imageParent) {
    std::string tmpl = (cardParent / "qs-rig-XXXXXX").string();
    must(mkdtemp(tmpl.data()) != nullptr, "mkdtemp " + tmpl);
    root = tmpl;
    tmpl = (imageParent / "qs-rig-drives-XXXXXX").string();
    must(mkdtemp(tmpl.data()) != nullptr, "mkdtemp " + tmpl);
    imagesDir = tmpl;
    volumes = root / "volumes";
    fs::create_directories(volumes);
  }
  ~Rig() {
    for (Card& c : cards)
      unmountCard(c);
    for (const fs::path& m : drives)
      run({"umount", m.string()});
    // A device just unmounted can be busy for a moment (udev probes it).
    for (const std::string& d : loops) {
      for (int i = 0; i < 20 && run({"losetup", "-d", d}).exitStatus != 0; ++i)
        pause(0.1);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(imagesDir, ec);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  static void createImage(const fs::path& image, int64_t bytes) {
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ftruncate(fd, bytes) == 0;
    if (fd >= 0) ::close(fd);
    must(ok, "create " + image.string());
  }

  std::string loop(const fs::path& image) {
    auto r = run({"losetup", "--direct-io=on", "-f", "--show", image.string()});
    if (r.exitStatus != 0) r = run({"losetup", "-f", "--show", image.string()});
    std::string dev = loopDevice(r.output);
    if (r.exitStatus != 0 || dev.empty()) throw std::runtime_error("losetup: " + r.output);
    loops.push_back(dev);
    return dev;
  }

  void makeDrives(int64_t imageBytes, int64_t inodes) {
    for (int i = 0; i < kDrives; ++i) {
      fs::path image = imagesDir / fmt::format("drive{}.img", i + 1);
      createImage(image, imageBytes);
      runOrThrow({"mkfs.ext4", "-q", "-F", "-L", fmt::format("RIG{}", i + 1), "-N",
                  std::to_string(inodes), "-E", "lazy_itable_init=0,lazy_journal_init=0",
                  image.string()});
      std::string dev = loop(image);
      fs::path at = volumes / fmt::format("RIG{}", i + 1);
      fs::create_directories(at);
      runOrThrow({"mount", dev, at.string()});
      drives.push_back(at);
    }
  }

  void mountCard(Card& c) {
    if (c.mounted) return;
    fs::create_directories(c.at);
    if (c.type == "exfat") {
      runOrThrow({"mount.exfat-fuse", c.device, c.at.string()});
    } else {
      runOrThrow({"mount", "-t", "ext4", c.device, c.at.string()});
    }
    c.mounted = true;
  }
  void unmountCard(Card& c) {
    if (!c.mounted) return;
    for (int i = 0; i < 20 && run({"umount", c.at.string()}).exitStatus != 0; ++i)
      pause(0.1);
    c.mounted = false;
  }
  // As a card freshly inserted: nothing of it in any cache.
  void reinsert(Card& c) {
    unmountCard(c);
    dropCaches();
    mountCard(c);
  }

  Card& makeCard(const std::string& set, const std::string& type, bool quick) {
    Card c;
    c.set = set;
    c.type = type;
    c.files = planCard(set, quick);
    for (const CardFile& f : c.files)
      c.bytes += f.size;
    c.image = root / fmt::format("card-{}.img", c.name());
    createImage(c.image, cardImageBytes(c));
    if (type == "exfat") {
      runOrThrow({"mkfs.exfat", "-L", "CARD_" + set, c.image.string()});
    } else {
      runOrThrow({"mkfs.ext4", "-q", "-F", "-L", "CARD_" + set, "-N",
                  std::to_string(c.files.size() + 10'000), "-E",
                  "lazy_itable_init=0,lazy_journal_init=0", c.image.string()});
    }
    c.device = loop(c.image);
    c.at = volumes / fmt::format("CARD_{}_{}", set, type);
    cards.push_back(c);
    Card& card = cards.back();
    mountCard(card);
    SplitMix rng{42};
    std::vector<char> buf(25 * kMB);
    std::set<fs::path> made;
    for (const CardFile& f : card.files) {
      fs::path p = card.at / f.rel;
      if (made.insert(p.parent_path()).second) fs::create_directories(p.parent_path());
      rng.fill(buf.data(), static_cast<size_t>(f.size));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      must(fd >= 0, "create " + p.string());
      bool ok = ::write(fd, buf.data(), static_cast<size_t>(f.size)) == f.size;
      ::close(fd);
      must(ok, "write " + p.string());
    }
    ::sync();
    unmountCard(card);
    return card;
  }

  // Empties every drive for the next part, and gives the freed blocks back
  // to the images' memory.
  void clearDrives() {
    for (const fs::path& d : drives) {
      for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().filename() != "lost+found") fs::remove_all(e.path());
      }
    }
    ::sync();
    for (const fs::path& d : drives)
      run({"fstrim", d.string()});
  }

  fs::path root, imagesDir, volumes;
  std::vector<fs::path> drives;
  std::vector<std::string> loops;
  std::list<Card> cards;  // a list: the references handed out stay valid
};

// N processes that only spin, beside a part: the parallel load of a busy
// machine (another program building, say).
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t p = fork();
      must(p >= 0, "fork");
      if (p == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        volatile uint64_t x = 0;
        for (;;)
          x = x + 1;
      }
      pids_.push_back(p);
    }
  }
  ~Load() {
    for (pid_t p : pids_)
      kill(p, SIGKILL);
    for (pid_t p : pids_)
      waitpid(p, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The card read alone: every file once, 4 MiB reads, as the copier reads.
double cardRead(const Card& c) {
  std::vector<char> buf(4 << 20);
  auto start = Clock::now();
  for (const CardFile& f : c.files) {
    fs::path p = c.at / f.rel;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    must(fd >= 0, "open " + p.string());
    ssize_t n;
    int64_t got = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      got += n;
    ::close(fd);
    must(n == 0 && got == f.size, "read " + p.string());
  }
  return seconds(Clock::now() - start);
}

double timedShell(const std::string& script, const std::string& what) {
  auto start = Clock::now();
  auto r = run({"/bin/sh", "-c", script});
  double sec = seconds(Clock::now() - start);
  if (r.exitStatus != 0) throw std::runtime_error(what + " failed: " + r.output);
  return sec;
}

std::string waitAll(int n, const char* prefix) {
  // `wait` of several pids gives only the last one's status: each in turn.
  std::string s;
  for (int i = 0; i < n; ++i)
    s += fmt::format("{}wait ${}{}", i ? " && " : "", prefix, i);
  return s + " || exit 1\n";
}

// xxhsum -H2 over each tree in parallel (the lists sorted by path), each
// list written to sums<i> in `out`; the first list is compared with the rest.
std::string hashTrees(const std::vector<fs::path>& trees, const fs::path& out) {
  std::string s;
  for (size_t t = 0; t < trees.size(); ++t) {
    s += fmt::format(
        "(cd '{}' && find . -type f ! -path './lost+found/*' ! -name '*.mhl' ! -name '*.xml' "
        "! -path '*/ascmhl/*' ! -name '.*' | LC_ALL=C sort | xargs xxhsum -H2 > '{}/sums{}') & "
        "h{}=$!\n",
        trees[t].string(), out.string(), t, t);
  }
  s += waitAll(int(trees.size()), "h");
  return s;
}

// cp -r to the three drives in parallel, sync, the cache dropped, then
// xxhsum over the card and every copy in parallel, the lists compared.
double toolsRun(const std::vector<fs::path>& drives, const Card& c, const fs::path& scratch) {
  std::string s;
  for (int d = 0; d < kDrives; ++d)
    s += fmt::format("cp -r '{}' '{}/card' & p{}=$!\n", c.at.string(), drives[d].string(), d);
  s += waitAll(kDrives, "p") + "sync\necho 3 > /proc/sys/vm/drop_caches\n";
  std::vector<fs::path> trees = {c.at};
  for (const fs::path& d : drives)
    trees.push_back(d / "card");
  s += hashTrees(trees, scratch);
  for (size_t t = 1; t < trees.size(); ++t)
    s += fmt::format("cmp -s '{0}/sums0' '{0}/sums{1}' || exit 1\n", scratch.string(), t);
  return timedShell(s, "the tool pipeline");
}

// What the three drives themselves take for the card's bytes, with no file
// system work per file: each writes that many bytes past the page cache (dd
// oflag=direct, 4 MiB blocks, fsync at the end) as two files, the three
// drives at once; then, the cache dropped, reads them back (iflag=direct);
// then writes the second file again while it reads the first back, which
// is the drives' work in a run that writes and reads back at once (timed on
// half the bytes, and given for all of them).
struct Floor {
  double write = 0, read = 0, atOnce = 0;
};

Floor drivesFloor(const std::vector<fs::path>& drives, int64_t bytes) {
  const int64_t blocks =
      std::max<int64_t>(2, (bytes + (int64_t{4} << 20) - 1) / (int64_t{4} << 20));
  const int64_t half = blocks / 2, rest = blocks - half;
  auto writeCmd = [](const fs::path& to, int64_t n) {
    return fmt::format("dd if=/dev/zero of='{}' bs=4M count={} oflag=direct conv=fsync status=none",
                       to.string(), n);
  };
  auto readCmd = [](const fs::path& from) {
    return fmt::format("dd if='{}' of=/dev/null bs=4M iflag=direct status=none", from.string());
  };
  Floor f;
  std::string s;
  for (int d = 0; d < kDrives; ++d) {
    s += fmt::format("({} && {}) & p{}=$!\n", writeCmd(drives[d] / "floor1", half),
                     writeCmd(drives[d] / "floor2", rest), d);
  }
  f.write = timedShell(s + waitAll(kDrives, "p"), "the drives' writes");
  dropCaches();
  s.clear();
  for (int d = 0; d < kDrives; ++d) {
    s += fmt::format("({} && {}) & p{}=$!\n", readCmd(drives[d] / "floor1"),
                     readCmd(drives[d] / "floor2"), d);
  }
  f.read = timedShell(s + waitAll(kDrives, "p"), "the drives' reads");
  for (const fs::path& d : drives)
    fs::remove(d / "floor2");
  dropCaches();
  s.clear();
  for (int d = 0; d < kDrives; ++d) {
    s += fmt::format("{} & r{}=$!\n{} & p{}=$!\n", readCmd(drives[d] / "floor1"), d,
                     writeCmd(drives[d] / "floor2", rest), d);
  }
  f.atOnce = timedShell(s + waitAll(kDrives, "r") + waitAll(kDrives, "p"), "the drives' mix") *
             double(blocks) / double(std::max(half, rest));
  return f;
}

// ---- the web host ----

// `quillstow --serve` with a HOME and catalogue of its own, the rig's volumes
// folder as its volumes, called as the page calls it.
class Host {
 public:
  Host(const fs::path& bin, const fs::path& home, const fs::path& volumes) : home_(home) {
    fs::create_directories(home);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string k = kv.substr(0, kv.find('='));
      if (k == "HOME" || k == "QUILLSTOW_VOLUMES" || k == "USER" || k.rfind("XDG_", 0) == 0 ||
          k == "DISPLAY" || k == "WAYLAND_DISPLAY")
        continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("QUILLSTOW_VOLUMES=" + volumes.string());
    env.push_back("USER=bench");
    std::vector<char*> envp;
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binText = bin.string(), serve = "--serve";
    char* argv[] = {binText.data(), serve.data(), nullptr};
    const std::string logPath = (home / "host.log").string();
    int out[2];
    must(pipe2(out, O_CLOEXEC) == 0, "pipe");
    pid_ = fork();
    must(pid_ >= 0, "fork");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) dup2(log, STDERR_FILENO);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // The address and token line; the rest of its output is drained.
    std::string text;
    char buf[4096];
    const std::string mark = "Quillstow web UI: http://127.0.0.1:";
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the web host ended before it served: " + text);
      text.append(buf, size_t(n));
      size_t at = text.find(mark);
      size_t tok = text.find("#token=", at);
      if (at != std::string::npos && tok != std::string::npos && text.size() >= tok + 7 + 64) {
        port_ = std::atoi(text.c_str() + at + mark.size());
        token_ = text.substr(tok + 7, 64);
        break;
      }
    }
    drain_ = std::thread([fd = out_] {
      char b[4096];
      for (;;) {
        ssize_t n = ::read(fd, b, sizeof b);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
    });
    events_ = std::thread([this] { listen(); });
    // The page opens its event stream first.
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return listening_; });
  }
  ~Host() { stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  pid_t pid() const { return pid_; }
  static fs::path catalogue(const fs::path& home) {
    return home / ".local/share/Quillstow/quillstow.db";
  }

  Json call(const std::string& name, const Json& args) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(3600, 0);
    httplib::Headers h = {{"Authorization", "Bearer " + token_}};
    auto res = cli.Post("/api/call/" + name, h, args.dump(), "application/json");
    if (!res) throw std::runtime_error(name + ": " + httplib::to_string(res.error()));
    if (res->status != 200)
      throw std::runtime_error(fmt::format("{}: {} {}", name, res->status, res->body));
    return res->body.empty() ? Json() : Json::parse(res->body);
  }

  // The first event named `name` after event number `from` for which `match`
  // holds; its payload.
  Json waitEvent(size_t from, const std::string& name,
                 const std::function<bool(const Json&)>& match, double timeout) {
    std::unique_lock l(mu_);
    auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    for (size_t i = from;; ++i) {
      while (i >= log_.size()) {
        if (gStop || ended_ || cv_.wait_until(l, deadline) == std::cv_status::timeout)
          throw std::runtime_error("timed out waiting for " + name);
      }
      if (log_[i].first == name && match(log_[i].second)) return log_[i].second;
    }
  }
  size_t eventCount() {
    std::lock_guard l(mu_);
    return log_.size();
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (events_.joinable()) events_.join();
    if (drain_.joinable()) drain_.join();
    ::close(out_);
  }

 private:
  // Only the events waited for keep their payload.
  void listen() {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(24 * 3600, 0);
    httplib::Headers h = {{"Authorization", "Bearer " + token_}};
    std::string buf;
    cli.Get(
        "/api/events", h,
        [&](const httplib::Response&) {
          std::lock_guard l(mu_);
          listening_ = true;
          cv_.notify_all();
          return true;
        },
        [&](const char* data, size_t n) {
          buf.append(data, n);
          size_t end;
          while ((end = buf.find("\n\n")) != std::string::npos) {
            std::string block = buf.substr(0, end);
            buf.erase(0, end + 2);
            std::string name, payload;
            std::istringstream lines(block);
            std::string line;
            while (std::getline(lines, line)) {
              if (line.rfind("event: ", 0) == 0) name = line.substr(7);
              if (line.rfind("data:", 0) == 0)
                payload += line.substr(line.rfind("data: ", 0) == 0 ? 6 : 5);
            }
            if (name.empty()) continue;
            Json j;
            if ((name == "ingest:finished" || name == "location:progress") && !payload.empty()) {
              try {
                j = Json::parse(payload);
              } catch (const std::exception&) {
              }
            }
            std::lock_guard l(mu_);
            log_.emplace_back(name, std::move(j));
            cv_.notify_all();
          }
          return true;
        });
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  fs::path home_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string token_;
  std::thread drain_, events_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool listening_ = false, ended_ = false;
  std::vector<std::pair<std::string, Json>> log_;
};

// Samples a process's memory and threads every 20 ms until stopped.
class Sampler {
 public:
  explicit Sampler(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!done_) {
            ProcStatus s = procStatus(pid_);
            {
              std::lock_guard l(mu_);
              peak_.rss = std::max(peak_.rss, s.rss);
              peak_.threads = std::max(peak_.threads, s.threads);
            }
            pause(0.02);
          }
        }) {}
  ProcStatus stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }
  ~Sampler() { stop(); }

 private:
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  ProcStatus peak_;
  std::thread thread_;
};

// When the first byte of a copy reached a drive: the first write to a
// temporary copy (".part") on that drive's file system, seen with fanotify.
class FirstByte {
 public:
  explicit FirstByte(const fs::path& drive) {
    fd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    must(fd_ >= 0, "fanotify_init");
    must(fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_MODIFY, AT_FDCWD,
                       drive.c_str()) == 0,
         "fanotify_mark " + drive.string());
    thread_ = std::thread([this] { watch(); });
  }
  ~FirstByte() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  FirstByte(const FirstByte&) = delete;
  FirstByte& operator=(const FirstByte&) = delete;
  double at() const { return at_; }  // monotonic seconds, 0 if none yet

 private:
  void watch() {
    alignas(struct fanotify_event_metadata) char buf[8192];
    while (!done_ && at_ == 0) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      double now = monoSeconds();
      auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->fd < 0) continue;
        char path[4096];
        ssize_t len = readlink(fmt::format("/proc/self/fd/{}", m->fd).c_str(), path, sizeof path);
        ::close(m->fd);
        if (at_ == 0 && len > 5 && std::string_view(path, size_t(len)).ends_with(".part"))
          at_ = now;
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<double> at_{0};
  std::thread thread_;
};

struct BackupFigures {
  double seconds = 0;    // StartBackup called to "ingest:finished"
  double returned = 0;   // StartBackup called to its answer
  double firstByte = 0;  // StartBackup called to the first byte on a drive
  double tail = 0;       // the card's last read to the end
  double cpu = 0;        // the host's CPU seconds from the start to the end
  double idle = 0, beforeStart = 0, peakAbove = 0, hwm = 0;  // MiB
  int idleThreads = 0, peakThreads = 0;
  std::optional<double> after10;  // MiB above idle 10 s after the end
  std::optional<int> afterThreads;
  std::string status;
  int64_t verified = 0, failed = 0;
  double sourceSec = 0, waitSec = 0, wallSec = 0;
  double writeSec[kDrives] = {}, syncSec[kDrives] = {}, verifySec[kDrives] = {};
  // "Verify all copies" against xxhsum, when asked for.
  double verify = 0, xxhsum = 0;
  std::vector<double> verifyAfter;  // MiB above idle 2 s after each verify round
  std::vector<int> verifyThreads;
};

struct BackupOptions {
  bool verify = false;   // time "Verify all copies" against xxhsum
  int verifyRounds = 0;  // rounds of it in all, memory watched (0: only the timed one)
  bool after = false;    // the memory 10 s after the run
};

// Every Location's verification of the event, at once, as "Verify all
// copies" starts them; waits for each one's last progress event.
double verifyAll(Host& host, const std::vector<int64_t>& locs, int64_t event) {
  size_t from = host.eventCount();
  auto t0 = Clock::now();
  for (int64_t id : locs)
    host.call("VerifyLocation", Json::array({id, event}));
  for (int64_t id : locs) {
    Json p = host.waitEvent(
        from, "location:progress",
        [&](const Json& j) {
          return j.is_object() && j.value("locationId", int64_t{0}) == id && j.value("done", false);
        },
        3600);
    if (p.contains("result") && p["result"].is_object() && p["result"].contains("error"))
      throw std::runtime_error("verification failed: " + p.dump());
  }
  return seconds(Clock::now() - t0);
}

BackupFigures backupRun(Rig& rig, Card& c, const fs::path& bin, const std::string& tag,
                        const BackupOptions& o) {
  const fs::path home = rig.root / ("home-" + tag);
  BackupFigures f;
  int64_t event = 0;
  std::vector<int64_t> locs;
  {
    Host host(bin, home, rig.volumes);
    for (int i = 0; i < kDrives; ++i) {
      Json loc =
          host.call("UseDrive", Json::array({rig.drives[i].string(), fmt::format("RIG{}", i + 1)}));
      locs.push_back(loc["id"].get<int64_t>());
    }
    event = host.call("CreateEvent", Json::array({"Rig", "2026-05-01", kDrives, locs}))["id"]
                .get<int64_t>();
    host.call("ListEvents", Json::array());
    host.call("GetEventOverview", Json::array({event}));
    // Idle: the page's start-up calls answered, nothing running, no card.
    pause(2);
    ProcStatus idle = procStatus(host.pid());
    f.idle = idle.rss;
    f.idleThreads = idle.threads;
    // The card inserted anew while the host watches, as the page sees it.
    rig.reinsert(c);
    const std::string cardPath = c.at.string();
    for (auto until = Clock::now() + std::chrono::seconds(30);;) {
      bool seen = false;
      for (const Json& v : host.call("MountedCards", Json::array()))
        seen = seen || (v.is_object() && v.value("path", std::string()) == cardPath);
      if (seen) break;
      if (Clock::now() > until || gStop) throw std::runtime_error("the host did not see the card");
      pause(0.05);
    }
    host.call("InspectCard", Json::array({event, cardPath}));
    // The card's listing read by the inspection is dropped too: the backup
    // reads the card cold.
    dropCaches();
    f.beforeStart = procStatus(host.pid()).rss;

    const std::string stat = "/sys/block/" + fs::path(c.device).filename().string() + "/stat";
    std::atomic<bool> done{false};
    std::atomic<double> lastRead{0};
    std::thread watcher([&] {
      int64_t seen = sectorsRead(stat);
      while (!done) {
        int64_t now = sectorsRead(stat);
        if (now != seen) {
          seen = now;
          lastRead = monoSeconds();
        }
        pause(0.002);
      }
    });
    FirstByte first(rig.drives[0]);
    Sampler sampler(host.pid());
    size_t from = host.eventCount();
    const double cpu0 = cpuSeconds(host.pid());
    const double t0 = monoSeconds();
    int64_t ingest = 0;
    try {
      ingest = host.call("StartBackup", Json::array({event, cardPath, false, locs, true, "Bench"}))
                   .get<int64_t>();
      f.returned = monoSeconds() - t0;
      Json end = host.waitEvent(
          from, "ingest:finished",
          [&](const Json& j) { return j.is_object() && j.value("ingestId", int64_t{0}) == ingest; },
          3 * 3600);
      f.seconds = monoSeconds() - t0;
      f.cpu = cpuSeconds(host.pid()) - cpu0;
      f.status = end.value("status", std::string("?"));
    } catch (...) {
      done = true;
      watcher.join();
      throw;
    }
    done = true;
    watcher.join();
    ProcStatus peak = sampler.stop();
    f.peakAbove = peak.rss - f.idle;
    f.peakThreads = peak.threads;
    f.firstByte = first.at() > 0 ? first.at() - t0 : 0;
    f.tail = lastRead > 0 ? t0 + f.seconds - lastRead : 0;
    const double ended = t0 + f.seconds;
    if (o.after) {
      pause(std::max(0.0, ended + 10 - monoSeconds()));
      ProcStatus a = procStatus(host.pid());
      f.after10 = a.rss - f.idle;
      f.afterThreads = a.threads;
    }
    if (o.verify && f.status == "done") {
      const int rounds = std::max(1, o.verifyRounds);
      for (int v = 0; v < rounds && !gStop; ++v) {
        if (v == 0) dropCaches();
        double t = verifyAll(host, locs, event);
        if (v == 0) f.verify = t;
        if (o.verifyRounds > 0) {
          // Taken once the jobs' threads have ended (kept threads end 2 s
          // after their last work and give their memory back then).
          ProcStatus a;
          for (auto until = Clock::now() + std::chrono::seconds(10);;) {
            pause(0.1);
            a = procStatus(host.pid());
            if (a.threads <= f.idleThreads || Clock::now() > until) break;
          }
          f.verifyAfter.push_back(a.rss - f.idle);
          f.verifyThreads.push_back(a.threads);
        }
      }
    }
    f.hwm = procStatus(host.pid()).hwm;
    host.stop();
  }
  // The run's own figures, from its catalogue.
  {
    auto db = store::Open(Host::catalogue(home).string());
    auto tx = db->hold();
    f.verified = tx.queryInt("SELECT count(*) FROM copies WHERE status = 'verified'").value_or(0);
    f.failed = tx.queryInt("SELECT count(*) FROM copies WHERE status <> 'verified'").value_or(0);
    auto rows = tx.query("SELECT source_ns, wait_ns, wall_ns FROM ingest_stats");
    if (rows.next()) {
      f.sourceSec = rows.i64(0) / 1e9;
      f.waitSec = rows.i64(1) / 1e9;
      f.wallSec = rows.i64(2) / 1e9;
    }
    auto per = tx.query(
        "SELECT s.write_ns, s.sync_ns, s.verify_ns FROM backup_stats s JOIN backups b ON b.id = "
        "s.backup_id ORDER BY b.location_id");
    for (int d = 0; d < kDrives && per.next(); ++d) {
      f.writeSec[d] = per.i64(0) / 1e9;
      f.syncSec[d] = per.i64(1) / 1e9;
      f.verifySec[d] = per.i64(2) / 1e9;
    }
  }
  if (o.verify && f.status == "done") {
    // The same copies hashed by the tool, from the drives themselves.
    std::vector<fs::path> trees(rig.drives.begin(), rig.drives.end());
    dropCaches();
    f.xxhsum = timedShell(hashTrees(trees, rig.root), "xxhsum of the copies");
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (low–high)", or the one figure.
std::string spread(const std::vector<double>& v, const char* f = "{:.2f}") {
  if (v.empty()) return "-";
  std::string m = fmt::format(fmt::runtime(f), median(v));
  if (v.size() == 1) return m;
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return m + " (" + fmt::format(fmt::runtime(f), *lo) + "–" + fmt::format(fmt::runtime(f), *hi) +
         ")";
}

void onSignal(int) {
  gStop = true;
}

// One card at one load, over the rounds.
struct Series {
  std::vector<double> read, write, readBack, atOnce, backup, tools, overRead, overFloor, overAtOnce,
      speedup, tail, cpu, returned, firstByte, idle, peakAbove, hwm, verify, xxhsum, verifyRatio,
      load;
  BackupFigures last;
};

// The memory rounds: the host 10 s after a run, and through rounds of
// "Verify all copies".
struct MemorySeries {
  std::string card;
  int64_t copies = 0;
  int rounds = 0;
  std::vector<double> after10, growth;
  bool threadsBack = true;
};

struct Options {
  int rounds = 5;
  bool quick = false;
  std::vector<std::string> types = {"exfat", "ext4"};
  std::vector<std::string> sets = {"shoot", "small"};
  std::vector<int> loads = {0};
  bool tools = true, floor = true, verify = true, memory = true, start = true;
  int verifyRounds = 4;
  fs::path cardParent = fs::temp_directory_path();
  fs::path imageParent = "/dev/shm";
  fs::path bin, vs;
};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

constexpr const char* kUsage =
    "usage: rig_bench [--rounds N] [--quick] [--card exfat|ext4|both] [--set shoot,small]\n"
    "                 [--load N[,M...]] [--no-start] [--no-tools] [--no-floor] [--no-verify]\n"
    "                 [--no-memory] [--verify-rounds N] [--card-dir FOLDER] [--images FOLDER]\n"
    "                 [--bin PATH] [--vs PATH]\n";

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quillstow";
  bool roundsGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--rounds") {
        o.rounds = std::max(1, std::stoi(next()));
        roundsGiven = true;
      } else if (a == "--quick") {
        o.quick = true;
      } else if (a == "--card") {
        std::string t = next();
        if (t == "both") {
          o.types = {"exfat", "ext4"};
        } else if (t == "exfat" || t == "ext4") {
          o.types = {t};
        } else {
          throw std::invalid_argument("--card takes exfat, ext4 or both");
        }
      } else if (a == "--set") {
        o.sets.clear();
        for (const std::string& s : splitList(next())) {
          if (s != "shoot" && s != "small" && s != "none")
            throw std::invalid_argument("--set takes shoot, small or none");
          if (s != "none") o.sets.push_back(s);
        }
      } else if (a == "--load") {
        o.loads.clear();
        for (const std::string& s : splitList(next()))
          o.loads.push_back(std::max(0, std::stoi(s)));
        if (o.loads.empty()) o.loads = {0};
      } else if (a == "--no-start") {
        o.start = false;
      } else if (a == "--no-tools") {
        o.tools = false;
      } else if (a == "--no-floor") {
        o.floor = false;
      } else if (a == "--no-verify") {
        o.verify = false;
      } else if (a == "--no-memory") {
        o.memory = false;
      } else if (a == "--verify-rounds") {
        o.verifyRounds = std::max(1, std::stoi(next()));
      } else if (a == "--card-dir") {
        o.cardParent = next();
      } else if (a == "--images") {
        o.imageParent = next();
      } else if (a == "--bin") {
        o.bin = fs::absolute(next());
      } else if (a == "--vs") {
        o.vs = fs::absolute(next());
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    } catch (const std::exception& e) {
      fmt::print(stderr, "rig_bench: {}\n{}", e.what(), kUsage);
      return 2;
    }
  }
  if (geteuid() != 0) {
    fmt::print(stderr,
               "rig_bench: run it as root: it makes loop devices, mounts the cards (exFAT through "
               "exfat-fuse, and ext4) and three ext4 drives, and drops the page cache\n");
    return 1;
  }
  for (const char* tool :
       {"losetup", "mkfs.ext4", "mkfs.exfat", "mount.exfat-fuse", "xxhsum", "fstrim", "dd"}) {
    if (!platform::onPath(tool)) {
      fmt::print(stderr, "rig_bench: {} is missing (scripts/setup installs it)\n", tool);
      return 1;
    }
  }
  for (const fs::path& p : {o.bin, o.vs}) {
    if (!p.empty() && !fs::exists(p)) {
      fmt::print(stderr, "rig_bench: no program at {} (ninja -C build quillstow, or --bin)\n",
                 p.string());
      return 1;
    }
  }
  if (o.quick && !roundsGiven) o.rounds = 2;
  const int64_t driveImage = o.quick ? int64_t{600} << 20 : int64_t{2400} << 20;
  {
    int64_t cardsNeed = 0;
    for (const std::string& s : o.sets) {
      for (const std::string& t : o.types) {
        Card c;
        c.set = s;
        c.type = t;
        c.files = planCard(s, o.quick);
        for (const CardFile& f : c.files)
          c.bytes += f.size;
        cardsNeed += cardImageBytes(c);
      }
    }
    for (const auto& [p, need] :
         {std::pair{o.cardParent, cardsNeed + (int64_t{3} << 30)},
          std::pair{o.imageParent, kDrives * driveImage + (int64_t{1} << 30)}}) {
      struct statvfs v {};
      if (statvfs(p.c_str(), &v) != 0 || int64_t(v.f_bavail) * int64_t(v.f_frsize) < need) {
        fmt::print(stderr, "rig_bench: {} needs {:.1f} GB free\n", p.string(), need / 1e9);
        return 1;
      }
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The program, and the one it is set against (--vs): "/A" and "/B" after
  // the card's name in the figures.
  struct Program {
    fs::path path;
    std::string label;
  };
  std::vector<Program> bins = {{o.bin, ""}};
  if (!o.vs.empty()) {
    bins = {{o.bin, "/A"}, {o.vs, "/B"}};
  }
  std::map<std::pair<std::string, int>, Series> series;
  std::vector<std::string> order;  // card names in the order they were made
  MemorySeries memory;
  Series startSeries;
  std::vector<double> startAfter;
  std::vector<int> idleThreadsSeen, afterThreadsSeen;
  bool threadsBack = true;
  try {
    Rig rig(o.cardParent, o.imageParent);
    rig.makeDrives(driveImage, o.quick ? 60'000 : 400'000);
    std::vector<Card*> cards;
    for (const std::string& s : o.sets) {
      for (const std::string& t : o.types) {
        if (gStop) break;
        cards.push_back(&rig.makeCard(s, t, o.quick));
        for (const Program& b : bins)
          order.push_back(cards.back()->name() + b.label);
      }
    }
    Card* startCard = nullptr;
    if (o.start && !gStop) startCard = &rig.makeCard("start", "ext4", o.quick);
    // The memory rounds go with the small card (ext4 first), else the first.
    Card* memoryCard = nullptr;
    for (Card* c : cards)
      if (c->set == "small" && (!memoryCard || c->type == "ext4")) memoryCard = c;
    if (!memoryCard && !cards.empty()) memoryCard = cards.front();
    if (!o.memory) memoryCard = nullptr;

    for (const Program& b : bins) {
      fmt::print("web host{}: {} --serve, a fresh HOME and catalogue for every backup\n",
                 b.label.empty() ? "" : " " + b.label.substr(1), b.path.string());
    }
    for (const Card& c : rig.cards) {
      fmt::print("card {}: {} files, {:.0f} MB of random bytes, image in {}\n", c.name(),
                 c.files.size(), c.bytes / double(kMB), rig.root.string());
    }
    fmt::print("drives: three ext4 loop images of {:.1f} GB in {}\n", driveImage / 1e9,
               rig.imagesDir.string());
    fmt::print(
        "load: {}; the machine's load average now {:.1f}\n",
        [&] {
          std::string s;
          for (int l : o.loads)
            s += (s.empty() ? "" : ", ") +
                 (l == 0 ? std::string("none added") : fmt::format("{} busy processes", l));
          return s;
        }(),
        loadAverage());
    fmt::print(
        "times in s from each part's start; floor = max(card read, drive write, drive read-back); "
        "at once = the drives writing and reading back at the same time\n\n");

    for (int r = 0; r < o.rounds && !gStop; ++r) {
      for (Card* cp : cards) {
        Card& c = *cp;
        for (int load : o.loads) {
          if (gStop) break;
          Load busy(load);
          const double loadBefore = loadAverage();
          rig.clearDrives();
          rig.reinsert(c);
          const double read = cardRead(c);
          Floor fl;
          if (o.floor) {
            rig.clearDrives();
            fl = drivesFloor(rig.drives, c.bytes);
          }
          BackupOptions bo;
          bo.verify = o.verify;
          const BackupOptions plain = bo;
          const bool memoryRound = &c == memoryCard && load == o.loads.front();
          if (memoryRound) {
            bo.after = true;
            bo.verify = true;
            bo.verifyRounds = o.verifyRounds;
          }
          // The backups (one per program) and the tools in turn, which goes
          // first alternating from round to round.
          std::vector<BackupFigures> backups(bins.size());
          std::vector<int> steps;
          for (size_t i = 0; i < bins.size(); ++i)
            steps.push_back(int(i));
          steps.push_back(-1);
          if (r % 2) std::reverse(steps.begin(), steps.end());
          double tools = 0;
          for (int step : steps) {
            if (gStop) break;
            rig.clearDrives();
            if (step >= 0) {
              backups[step] =
                  backupRun(rig, c, bins[step].path,
                            fmt::format("r{}-{}-l{}{}", r + 1, c.name(), load, bins[step].label),
                            step == 0 ? bo : plain);
            } else if (o.tools) {
              rig.reinsert(c);
              tools = toolsRun(rig.drives, c, rig.root);
            }
          }
          if (gStop) break;
          for (size_t bi = 0; bi < bins.size(); ++bi) {
            const BackupFigures& b = backups[bi];
            const bool ok = b.status == "done" && b.failed == 0 &&
                            b.verified == kDrives * static_cast<int64_t>(c.files.size());
            const double floor = std::max({read, fl.write, fl.read});
            const std::string name = c.name() + bins[bi].label;
            Series& s = series[{name, load}];
            s.read.push_back(read);
            s.backup.push_back(b.seconds);
            s.overRead.push_back(b.seconds / read);
            if (o.floor) {
              s.write.push_back(fl.write);
              s.readBack.push_back(fl.read);
              s.atOnce.push_back(fl.atOnce);
              s.overFloor.push_back(b.seconds / floor);
              s.overAtOnce.push_back(b.seconds / std::max(read, fl.atOnce));
            }
            if (o.tools) {
              s.tools.push_back(tools);
              s.speedup.push_back(tools / b.seconds);
            }
            s.tail.push_back(b.tail);
            s.cpu.push_back(b.cpu);
            s.returned.push_back(b.returned);
            s.firstByte.push_back(b.firstByte);
            s.idle.push_back(b.idle);
            s.peakAbove.push_back(b.peakAbove);
            s.hwm.push_back(b.hwm);
            if (b.verify > 0) {
              s.verify.push_back(b.verify);
              s.xxhsum.push_back(b.xxhsum);
              s.verifyRatio.push_back(b.xxhsum / b.verify);
            }
            s.load.push_back(std::max(loadBefore, loadAverage()));
            s.last = b;
            if (memoryRound && bi == 0 && b.after10) {
              memory.card = c.name();
              memory.copies = kDrives * int64_t(c.files.size());
              memory.rounds = int(b.verifyAfter.size());
              memory.after10.push_back(*b.after10);
              if (!b.verifyAfter.empty())
                memory.growth.push_back(b.verifyAfter.back() - *b.after10);
              bool back = b.afterThreads && *b.afterThreads <= b.idleThreads;
              for (int t : b.verifyThreads)
                back = back && t <= b.idleThreads;
              memory.threadsBack = memory.threadsBack && back;
              threadsBack = threadsBack && back;
            }
            fmt::print(
                "round {} {:<12} load {:>2} (avg {:4.1f}): read {:.2f}, write {:.2f}, read-back "
                "{:.2f}, at once {:.2f}; backup {:.2f} (returned {:.2f}, first byte {:.2f}, tail "
                "{:.2f}, host CPU {:.1f}); b/floor {:.2f}, b/read {:.2f}; tools {:.2f}, t/b "
                "{:.2f}; verify {:.2f}, "
                "xxhsum {:.2f}; host idle {:.1f} MiB, before the start {:.1f}, peak +{:.1f}, VmHWM "
                "{:.1f}{}; {}\n",
                r + 1, name, load, s.load.back(), read, fl.write, fl.read, fl.atOnce, b.seconds,
                b.returned, b.firstByte, b.tail, b.cpu, o.floor ? b.seconds / floor : 0,
                b.seconds / read, tools, o.tools ? tools / b.seconds : 0, b.verify, b.xxhsum,
                b.idle, b.beforeStart, b.peakAbove, b.hwm,
                b.after10 ? fmt::format(", 10 s after +{:.1f} ({} threads, idle {}), verify rounds "
                                        "+{:.1f}",
                                        *b.after10, b.afterThreads.value_or(0), b.idleThreads,
                                        fmt::join(b.verifyAfter, "/"))
                          : "",
                ok ? "ok" : fmt::format("{} {}/{}", b.status, b.verified, b.failed));
            std::fflush(stdout);
            if (!ok) throw std::runtime_error("the backup did not verify every copy");
          }
        }
      }
      if (startCard && !gStop) {
        Card& c = *startCard;
        rig.clearDrives();
        BackupOptions bo;
        bo.after = true;
        BackupFigures b = backupRun(rig, c, bins[0].path, fmt::format("r{}-start", r + 1), bo);
        const bool ok = b.status == "done" && b.failed == 0 &&
                        b.verified == kDrives * static_cast<int64_t>(c.files.size());
        startSeries.backup.push_back(b.seconds);
        startSeries.returned.push_back(b.returned);
        startSeries.firstByte.push_back(b.firstByte);
        startSeries.idle.push_back(b.idle);
        startSeries.peakAbove.push_back(b.peakAbove);
        startSeries.hwm.push_back(b.hwm);
        startSeries.load.push_back(loadAverage());
        if (b.after10) startAfter.push_back(*b.after10);
        bool back = b.afterThreads && *b.afterThreads <= b.idleThreads;
        threadsBack = threadsBack && back;
        fmt::print(
            "round {} {:<12} (avg {:4.1f}): {} files: StartBackup returned {:.2f}, first byte "
            "{:.2f}, backup {:.2f}; host idle {:.1f} MiB, before the start {:.1f}, peak +{:.1f}, "
            "10 "
            "s after +{:.1f} ({} "
            "threads, idle {}); {}\n",
            r + 1, c.name(), startSeries.load.back(), c.files.size(), b.returned, b.firstByte,
            b.seconds, b.idle, b.beforeStart, b.peakAbove, b.after10.value_or(0),
            b.afterThreads.value_or(0), b.idleThreads,
            ok ? "ok" : fmt::format("{} {}/{}", b.status, b.verified, b.failed));
        std::fflush(stdout);
        if (!ok) throw std::runtime_error("the backup did not verify every copy");
      }
    }

    for (const auto& name : order) {
      for (int load : o.loads) {
        auto it = series.find({name, load});
        if (it == series.end() || it->second.backup.empty()) continue;
        const Series& s = it->second;
        const BackupFigures& l = s.last;
        fmt::print("\n{}, {}, {} rounds, load average {} (medians, ranges):\n", name,
                   load == 0 ? "no load added" : fmt::format("{} busy processes beside it", load),
                   s.backup.size(), spread(s.load, "{:.1f}"));
        fmt::print("  card cold read       {} s\n", spread(s.read));
        if (!s.write.empty()) {
          fmt::print("  drives write {} s, read back {} s, both at once {} s\n", spread(s.write),
                     spread(s.readBack), spread(s.atOnce));
        }
        fmt::print("  backup               {} s (StartBackup returned {} s; the host's CPU {} s)\n",
                   spread(s.backup), spread(s.returned), spread(s.cpu));
        if (!s.tools.empty()) fmt::print("  standard tools       {} s\n", spread(s.tools));
        fmt::print("  backup / card read   {}\n", spread(s.overRead));
        if (!s.overFloor.empty()) {
          fmt::print(
              "  backup / floor       {}  (floor: max of card read, drive write, read-back)\n",
              spread(s.overFloor));
          fmt::print("  backup / at once     {}  (max of card read, drives writing and reading)\n",
                     spread(s.overAtOnce));
        }
        if (!s.speedup.empty()) fmt::print("  tools / backup       {}\n", spread(s.speedup));
        if (!s.verify.empty()) {
          fmt::print("  Verify all copies    {} s, xxhsum -H2 {} s, xxhsum / verify {}\n",
                     spread(s.verify), spread(s.xxhsum), spread(s.verifyRatio));
        }
        fmt::print("  host idle {} MiB, peak above idle +{} MiB, VmHWM {} MiB\n",
                   spread(s.idle, "{:.1f}"), spread(s.peakAbove, "{:.1f}"),
                   spread(s.hwm, "{:.1f}"));
        fmt::print("  after the card's last read {} s; first byte {} s after the start\n",
                   spread(s.tail), spread(s.firstByte));
        fmt::print(
            "  last run: reading the card {:.2f} s, waiting for the drives {:.2f} s, wall {:.2f} "
            "s\n",
            l.sourceSec, l.waitSec, l.wallSec);
        for (int d = 0; d < kDrives; ++d) {
          fmt::print("    drive {}: write {:.2f} s, finishing {:.2f} s, verification {:.2f} s\n",
                     d + 1, l.writeSec[d], l.syncSec[d], l.verifySec[d]);
        }
      }
    }

    // Every goal with its figure.
    auto met = [](bool ok) { return ok ? "met" : "no"; };
    fmt::print("\ngoals (medians over the rounds; ranges in brackets):\n");
    std::vector<double> idle = startSeries.idle;
    for (const auto& [k, s] : series)
      idle.insert(idle.end(), s.idle.begin(), s.idle.end());
    if (!idle.empty())
      fmt::print("  idle web host below 32 MiB: {} MiB: {}\n", spread(idle, "{:.1f}"),
                 met(median(idle) < 32));
    if (!startSeries.peakAbove.empty()) {
      fmt::print("  peak during a backup of {} files at most 32 MiB above idle: +{} MiB: {}\n",
                 startCard->files.size(), spread(startSeries.peakAbove, "{:.1f}"),
                 met(median(startSeries.peakAbove) <= 32));
      fmt::print("  within 8 MiB of idle 10 s after that run: +{} MiB: {}\n",
                 spread(startAfter, "{:.1f}"), met(!startAfter.empty() && median(startAfter) <= 8));
    }
    for (const auto& name : order) {
      auto it = series.find({name, o.loads.front()});
      if (it != series.end() && !it->second.peakAbove.empty())
        fmt::print("  (peak above idle, {} card: +{} MiB)\n", name,
                   spread(it->second.peakAbove, "{:.1f}"));
    }
    if (!memory.after10.empty()) {
      fmt::print("  within 8 MiB of idle 10 s after the {} run: +{} MiB: {}\n", memory.card,
                 spread(memory.after10, "{:.1f}"), met(median(memory.after10) <= 8));
      fmt::print(
          "  {} rounds of \"Verify all copies\" of {} copies grow less than 4 MiB: {} MiB: {}\n",
          memory.rounds, memory.copies, spread(memory.growth, "{:+.1f}"),
          met(!memory.growth.empty() && median(memory.growth) < 4));
    }
    if (!memory.after10.empty() || !startAfter.empty())
      fmt::print("  thread count back to idle after every run: {}\n", met(threadsBack));
    for (const auto& name : order) {
      if (name.rfind("small", 0) != 0) continue;
      for (int load : o.loads) {
        auto it = series.find({name, load});
        if (it == series.end() || it->second.speedup.empty()) continue;
        fmt::print("  tools / backup at least 2, {} card, {}: {}: {}\n", name,
                   load ? fmt::format("{} busy processes", load) : "no load added",
                   spread(it->second.speedup), met(median(it->second.speedup) >= 2));
      }
    }
    for (const auto& name : order) {
      for (int load : o.loads) {
        auto it = series.find({name, load});
        if (it == series.end() || it->second.overFloor.empty()) continue;
        const bool ext4 = name.find("ext4") != std::string::npos;
        fmt::print("  backup / max(card read, drive write, drive read-back){}, {} card, {}: {}{}\n",
                   ext4 ? " at most 1.15" : "", name,
                   load ? fmt::format("{} busy processes", load) : "no load added",
                   spread(it->second.overFloor),
                   ext4 ? fmt::format(": {}", met(median(it->second.overFloor) <= 1.15))
                        : " (card sets the pace: no worse than before)");
      }
    }
    if (!startSeries.firstByte.empty()) {
      fmt::print(
          "  a start of {} files copies its first byte within 1 s: {} s: {} (StartBackup "
          "returned after {} s)\n",
          startCard->files.size(), spread(startSeries.firstByte),
          met(median(startSeries.firstByte) <= 1), spread(startSeries.returned));
    }
    for (const auto& name : order) {
      for (int load : o.loads) {
        auto it = series.find({name, load});
        if (it == series.end() || it->second.verifyRatio.empty()) continue;
        fmt::print(
            "  VerifyLocation at least as fast as xxhsum -H2 (xxhsum time / verify time >= 1), "
            "{} copies, {}: {}: {}\n",
            name, load ? fmt::format("{} busy processes", load) : "no load added",
            spread(it->second.verifyRatio), met(median(it->second.verifyRatio) >= 1));
      }
    }
  } catch (const std::exception& e) {
    // Ctrl-C reaches the tools and the host too; what they say then is only
    // that they were stopped.
    if (gStop) {
      fmt::print(stderr, "rig_bench: interrupted; everything it made was removed\n");
      return 130;
    }
    fmt::print(stderr, "rig_bench: {}\n", e.what());
    return 1;
  }
  return gStop ? 130 : 0;
}
