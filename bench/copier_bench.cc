// What a verified backup to three drives costs. A synthetic card of random
// bytes (60 files of 25 MB and 1,000 of 300 kB) on this machine's disk is
// copied, in interleaved rounds, by
//   1. the copier, driven as the ingest run drives it: files one after
//      another, each read once; each file's destinations finished on threads
//      of their own while the next file is read; every copy re-read from its
//      drive, one copy at a time per drive, the drives in parallel;
//   2. the standard tools: three cp -r in parallel, sync, xxhsum -H2 over the
//      source and over every copy, the hash lists compared;
//   3. the floor of one drive: dd oflag=direct of the same number of bytes and
//      its dd iflag=direct read back.
// The destinations are three loop-mounted ext4 images (direct I/O to their
// backing files, so no second cache sits below them) when run as root, else
// three folders. The page cache is dropped before every timed part where
// permitted. Everything lives under one temporary folder, removed at the end.
//
// Run: build/bench/copier_bench [--runs N] [--quick] [--finishers N] [--loop-buffered]
//                               [--dir FOLDER] [--images FOLDER]
//   --quick: a tenth of the card and two rounds, to try the benchmark out.
//   --finishers N: files finished at once (4, as in the ingest run).
//   --loop-buffered: loop devices through the page cache of their images.
//   --images FOLDER: the drive images there instead of beside the card, for
//     drives that do not share the card's disk (a folder on /dev/shm: three
//     RAM drives, each with bandwidth of its own).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "copier/copier.h"
#include "core/queue.h"
#include "core/threads.h"
#include "platform/platform.h"

namespace {

using namespace quillstow;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMB = 1'000'000;
constexpr int kDrives = 3;
int gFinishers = 4;  // as many as the ingest run has
constexpr int64_t kFreeSpaceNeeded = int64_t{12} << 30;

std::atomic<bool> gStop{false};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Fast random bytes: this machine's virtual disk treats zeros specially.
struct SplitMix {
  uint64_t s;
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      uint64_t z = (s += 0x9e3779b97f4a7c15);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      z ^= z >> 31;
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

bool dropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  f << "3\n";
  f.flush();
  return static_cast<bool>(f);
}

// What a block device has served: bytes read and written, and flush requests
// (fields 3, 7 and 16 of its stat file).
struct DiskCounts {
  int64_t read = 0, written = 0, flushes = 0;
  DiskCounts operator-(const DiskCounts& o) const {
    return {read - o.read, written - o.written, flushes - o.flushes};
  }
};

// The whole disk under path (the one the card and the drive images live on).
std::string diskStatFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  std::string dev = fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev));
  std::error_code ec;
  fs::path real = fs::canonical(dev, ec);
  if (ec) return "";
  return (real / "stat").string();
}

DiskCounts countsOf(const std::string& statFile) {
  DiskCounts c;
  if (statFile.empty()) return c;
  std::ifstream in(statFile);
  std::vector<int64_t> v;
  int64_t x;
  while (in >> x)
    v.push_back(x);
  if (v.size() >= 17) c = {v[2] * 512, v[6] * 512, v[15]};
  return c;
}

// The device line of `losetup --show`; warnings may come with it.
std::string loopDevice(const std::string& output) {
  size_t at = output.find("/dev/loop");
  if (at == std::string::npos) return "";
  return output.substr(at, output.find_first_of(" \n", at) - at);
}

struct CardFile {
  std::string rel;
  int64_t size;
};

// The temporary folder with the card and the drives; unmounts, detaches and
// removes everything on the way out.
class Bench {
 public:
  explicit Bench(const fs::path& parent) {
    std::string tmpl = (parent / "qs-copier-bench-XXXXXX").string();
    must(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    root = tmpl;
    card = root / "card";
  }
  ~Bench() {
    for (const fs::path& m : mounted)
      run({"umount", m.string()});
    // A device just unmounted can be busy for a moment (udev probes it).
    for (const std::string& d : loops) {
      for (int i = 0; i < 20 && run({"losetup", "-d", d}).exitStatus != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!imagesDir.empty()) fs::remove_all(imagesDir, ec);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  void makeCard(int large, int small) {
    SplitMix rng{42};
    std::vector<char> buf(25 * kMB);
    auto add = [&](const std::string& rel, int64_t size) {
      fs::path p = card / rel;
      fs::create_directories(p.parent_path());
      rng.fill(buf.data(), static_cast<size_t>(size));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      must(fd >= 0, "create " + p.string());
      bool ok = ::write(fd, buf.data(), static_cast<size_t>(size)) == size;
      ::close(fd);
      must(ok, "write " + p.string());
      files.push_back({rel, size});
      bytes += size;
    };
    // Videos and photos interleaved, as a camera writes them.
    int photosPerVideo = large > 0 ? (small + large - 1) / large : small;
    int s = 0;
    for (int v = 0; v < std::max(large, 1); ++v) {
      if (v < large) add(fmt::format("PRIVATE/M4ROOT/CLIP/C{:04}.MP4", v + 1), 25 * kMB);
      for (int k = 0; k < photosPerVideo && s < small; ++k, ++s)
        add(fmt::format("DCIM/{}MSDCF/DSC{:05}.ARW", 100 + s / 500, s + 1), 300'000);
    }
    ::sync();
  }

  // Three drives: loop-mounted ext4 images where permitted, else folders.
  void makeDrives(int64_t imageBytes) {
    for (int i = 0; i < kDrives; ++i) {
      fs::path at = root / fmt::format("drive{}", i + 1);
      fs::create_directories(at);
      drives.push_back(at);
    }
    if (geteuid() != 0) {
      driveKind = "three folders on the machine's disk (loop mounts need root)";
      return;
    }
    bool direct = loopDirect;
    for (int i = 0; i < kDrives; ++i) {
      fs::path image = (imagesDir.empty() ? root : imagesDir) / fmt::format("drive{}.img", i + 1);
      {
        int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        must(fd >= 0 && ftruncate(fd, imageBytes) == 0, "create " + image.string());
        ::close(fd);
      }
      runOrThrow({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                  image.string()});
      auto loop = run({"losetup", loopDirect ? "--direct-io=on" : "--direct-io=off", "-f", "--show",
                       image.string()});
      if (loop.exitStatus != 0 && loopDirect) {
        direct = false;
        loop = run({"losetup", "-f", "--show", image.string()});
      }
      if (loop.exitStatus != 0) {
        driveKind = "three folders on the machine's disk (losetup refused: " + loop.output + ")";
        return;
      }
      std::string dev = loopDevice(loop.output);
      if (dev.empty()) {
        driveKind = "three folders on the machine's disk (losetup said: " + loop.output + ")";
        return;
      }
      loops.push_back(dev);
      auto m = run({"mount", dev, drives[i].string()});
      if (m.exitStatus != 0) {
        driveKind = "three folders on the machine's disk (mount refused: " + m.output + ")";
        return;
      }
      mounted.push_back(drives[i]);
    }
    driveKind = fmt::format("three loop-mounted ext4 images of {:.1f} GB{}", imageBytes / 1e9,
                            direct ? " (loop direct I/O)" : "");
  }

  // Empties every drive for the next timed part.
  void clearDrives() {
    for (const fs::path& d : drives) {
      for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().filename() != "lost+found") fs::remove_all(e.path());
      }
    }
    ::sync();
  }

  fs::path root, card;
  fs::path imagesDir;  // where the drive images live when not beside the card
  std::vector<fs::path> drives;
  std::vector<std::string> loops;
  std::vector<fs::path> mounted;
  std::string driveKind;
  bool loopDirect = true;
  std::vector<CardFile> files;
  int64_t bytes = 0;
};

// Figures the copier's child process sends back.
struct CopierFigures {
  double seconds = 0;
  double readEnd = 0, finishEnd = 0;  // when the last file was read, and finished
  int64_t failed = 0, verified = 0;
  double sourceSec = 0, waitSec = 0;
  double copySec = 0, handOffSec = 0;  // the reader inside WriteHooks, and handing files on
  double createSec[kDrives] = {}, writeSec[kDrives] = {}, syncSec[kDrives] = {},
         verifySec[kDrives] = {};
  int64_t vmHwmKiB = 0;
};

int64_t vmHwmKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

struct VerifyJob {
  std::string path, hash;
};

// The copier as the ingest run drives it (see the top of this file).
CopierFigures copierRun(const Bench& b) {
  CopierFigures out;
  std::atomic<int64_t> failed{0}, verified{0};
  std::atomic<int64_t> syncNs[kDrives] = {}, verifyNs[kDrives] = {}, writeNs[kDrives] = {},
                       createNs[kDrives] = {};
  auto ctx = core::Context::background();
  auto start = Clock::now();

  // One verifier per drive: copies on one drive are re-read one at a time.
  std::vector<std::unique_ptr<core::BoundedQueue<std::optional<VerifyJob>>>> verifyQ;
  for (int d = 0; d < kDrives; ++d)
    verifyQ.push_back(
        std::make_unique<core::BoundedQueue<std::optional<VerifyJob>>>(b.files.size() + 1));
  std::vector<std::jthread> verifiers;
  for (int d = 0; d < kDrives; ++d) {
    verifiers.emplace_back([&, d] {
      while (auto job = verifyQ[d]->take(*ctx)) {
        if (!*job) break;
        auto t0 = Clock::now();
        copier::Verified v = copier::VerifyProgress((*job)->path, (*job)->hash);
        verifyNs[d] += (Clock::now() - t0).count();
        if (v.Err) {
          fmt::print(stderr, "verify: {}\n", v.Err->message());
          ++failed;
        } else {
          ++verified;
        }
      }
    });
  }

  // Finishers: each finishes one file's destinations in parallel, then hands
  // the copies to their drives' verifiers.
  core::BoundedQueue<std::shared_ptr<copier::Written>> finishQ(1);
  std::vector<std::jthread> finishers;
  for (int f = 0; f < gFinishers; ++f) {
    finishers.emplace_back([&] {
      while (auto item = finishQ.take(*ctx)) {
        std::shared_ptr<copier::Written> w = *item;
        if (!w) break;
        std::vector<copier::DestResult> results(w->Dests());
        core::parallelFor(w->Dests(), [&](size_t i) { results[i] = w->FinishDest(i); });
        for (size_t i = 0; i < results.size(); ++i) {
          syncNs[i] += results[i].SyncTime.count();
          writeNs[i] += results[i].WriteTime.count();
          createNs[i] += results[i].CreateTime.count();
          if (results[i].Err) {
            fmt::print(stderr, "finish: {}\n", results[i].Err->message());
            ++failed;
          } else {
            verifyQ[i]->put(*ctx, VerifyJob{results[i].Path, w->SourceHash()});
          }
        }
      }
    });
  }

  for (const CardFile& f : b.files) {
    std::vector<copier::Dest> dests;
    for (int d = 0; d < kDrives; ++d) {
      copier::Dest dest;
      dest.LocationID = d + 1;
      dest.Path = (b.drives[d] / "card" / f.rel).string();
      dests.push_back(std::move(dest));
    }
    auto t0 = Clock::now();
    std::shared_ptr<copier::Written> w = copier::WriteHooks(ctx, (b.card / f.rel).string(), dests);
    auto t1 = Clock::now();
    out.copySec += seconds(t1 - t0);
    out.sourceSec += seconds(w->stats().SourceTime);
    out.waitSec += seconds(w->stats().WaitTime);
    finishQ.put(*ctx, std::move(w));
    out.handOffSec += seconds(Clock::now() - t1);
  }
  out.readEnd = seconds(Clock::now() - start);
  for (int f = 0; f < gFinishers; ++f)
    finishQ.put(*ctx, nullptr);
  finishers.clear();
  out.finishEnd = seconds(Clock::now() - start);
  for (int d = 0; d < kDrives; ++d)
    verifyQ[d]->put(*ctx, std::nullopt);
  verifiers.clear();

  out.seconds = seconds(Clock::now() - start);
  out.failed = failed;
  out.verified = verified;
  for (int d = 0; d < kDrives; ++d) {
    out.writeSec[d] = writeNs[d] / 1e9;
    out.createSec[d] = createNs[d] / 1e9;
    out.syncSec[d] = syncNs[d] / 1e9;
    out.verifySec[d] = verifyNs[d] / 1e9;
  }
  out.vmHwmKiB = vmHwmKiB();
  return out;
}

// Runs the copier in a child process so that its peak resident memory is its
// own: ru_maxrss from wait4.
CopierFigures copierInChild(const Bench& b, int64_t* maxRssKiB) {
  int ends[2];
  must(pipe(ends) == 0, "pipe");
  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    ::close(ends[0]);
    CopierFigures f;
    int code = 0;
    try {
      f = copierRun(b);
    } catch (const std::exception& e) {
      fmt::print(stderr, "copier run: {}\n", e.what());
      code = 1;
    }
    bool sent = ::write(ends[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    _exit(sent ? code : 1);
  }
  ::close(ends[1]);
  CopierFigures f;
  ssize_t n = ::read(ends[0], &f, sizeof f);
  ::close(ends[0]);
  int status = 0;
  struct rusage ru {};
  must(wait4(pid, &status, 0, &ru) == pid, "wait4");
  if (n != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the copier run failed");
  }
  *maxRssKiB = ru.ru_maxrss;
  return f;
}

// cp -r to the three drives in parallel, sync, then xxhsum over the source
// and every copy in parallel, the lists compared.
double pipelineRun(const Bench& b) {
  std::string s;
  for (int d = 0; d < kDrives; ++d)
    s += fmt::format("cp -r '{}' '{}/' & p{}=$!\n", b.card.string(), b.drives[d].string(), d);
  s += "wait $p0 && wait $p1 && wait $p2 || exit 1\nsync\n";
  std::vector<fs::path> trees = {b.card};
  for (const fs::path& d : b.drives)
    trees.push_back(d / "card");
  for (size_t t = 0; t < trees.size(); ++t) {
    s += fmt::format(
        "(cd '{}' && find . -type f | LC_ALL=C sort | xargs xxhsum -H2 > '{}/sums{}') & h{}=$!\n",
        trees[t].string(), b.root.string(), t, t);
  }
  s += "wait $h0 && wait $h1 && wait $h2 && wait $h3 || exit 1\n";
  for (size_t t = 1; t < trees.size(); ++t)
    s += fmt::format("cmp -s '{0}/sums0' '{0}/sums{1}' || exit 1\n", b.root.string(), t);
  auto start = Clock::now();
  auto r = run({"/bin/sh", "-c", s});
  double sec = seconds(Clock::now() - start);
  if (r.exitStatus != 0) throw std::runtime_error("the tool pipeline failed: " + r.output);
  return sec;
}

// dd oflag=direct of the card's byte count to one drive, fed with random
// bytes through a pipe; returns the seconds of the write.
double ddWrite(const fs::path& to, int64_t bytes) {
  int ends[2];
  must(pipe(ends) == 0, "pipe");
  auto start = Clock::now();
  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    std::string of = "of=" + to.string();
    execlp("dd", "dd", of.c_str(), "bs=4M", "oflag=direct", "iflag=fullblock", "conv=fsync",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(ends[0]);
  SplitMix rng{7};
  std::vector<char> buf(4 << 20);
  for (int64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    rng.fill(buf.data(), n);
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(ends[1], buf.data() + off, n - off);
      must(w > 0, "feed dd");
      off += static_cast<size_t>(w);
    }
    left -= static_cast<int64_t>(n);
  }
  ::close(ends[1]);
  int status = 0;
  must(waitpid(pid, &status, 0) == pid, "waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("dd write failed");
  return seconds(Clock::now() - start);
}

double ddRead(const fs::path& from) {
  auto start = Clock::now();
  runOrThrow({"dd", "if=" + from.string(), "of=/dev/null", "bs=4M", "iflag=direct"});
  return seconds(Clock::now() - start);
}

// The card read alone, from its disk: every file with O_DIRECT.
double cardRead(const Bench& b) {
  void* buf = std::aligned_alloc(4096, 4 << 20);
  must(buf != nullptr, "aligned_alloc");
  auto start = Clock::now();
  for (const CardFile& f : b.files) {
    fs::path p = b.card / f.rel;
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    must(fd >= 0, "open " + p.string());
    ssize_t n;
    while ((n = ::read(fd, buf, 4 << 20)) > 0) {
    }
    ::close(fd);
    must(n == 0, "read " + p.string());
  }
  double sec = seconds(Clock::now() - start);
  std::free(buf);
  return sec;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void onSignal(int) {
  gStop = true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool quick = false;
  bool loopBuffered = false;
  fs::path parent = fs::temp_directory_path();
  fs::path imagesParent;  // --images: the drive images elsewhere (another disk, or RAM)
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--finishers" && i + 1 < argc) {
      gFinishers = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--loop-buffered") {
      loopBuffered = true;
    } else if (a == "--dir" && i + 1 < argc) {
      parent = argv[++i];
    } else if (a == "--images" && i + 1 < argc) {
      imagesParent = argv[++i];
    } else {
      fmt::print(stderr,
                 "usage: {} [--runs N] [--quick] [--finishers N] [--loop-buffered] [--dir FOLDER] "
                 "[--images FOLDER]\n",
                 argv[0]);
      return 2;
    }
  }
  if (quick && runs == 5) runs = 2;
  const int large = quick ? 6 : 60, small = quick ? 100 : 1000;
  // Whole sectors: the loop driver ignores (and warns about) a partial one.
  const int64_t imageBytes = quick ? int64_t{400} << 20 : int64_t{2500} << 20;

  struct statvfs fsInfo {};
  if (statvfs(parent.c_str(), &fsInfo) != 0) {
    fmt::print(stderr, "cannot examine {}\n", parent.string());
    return 1;
  }
  const int64_t freeBytes = static_cast<int64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
  if (!quick && freeBytes < kFreeSpaceNeeded) {
    fmt::print(stderr, "{} has {:.1f} GB free; the benchmark needs {:.1f} GB\n", parent.string(),
               freeBytes / 1e9, kFreeSpaceNeeded / 1e9);
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  try {
    Bench b(parent);
    if (!imagesParent.empty()) {
      std::string tmpl = (imagesParent / "qs-copier-images-XXXXXX").string();
      must(mkdtemp(tmpl.data()) != nullptr, "mkdtemp " + tmpl);
      b.imagesDir = tmpl;
    }
    b.makeCard(large, small);
    b.loopDirect = !loopBuffered;
    b.makeDrives(imageBytes);
    const bool dropping = dropCaches();
    const double mb = b.bytes / double(kMB);
    fmt::print("card: {} files, {:.0f} MB of random bytes in {}\n", b.files.size(), mb,
               b.card.string());
    fmt::print("destinations: {}\n", b.driveKind);
    fmt::print("page cache {}dropped before each timed part\n", dropping ? "" : "NOT ");
    const std::string disk = diskStatFile(b.root);
    fmt::print("disk statistics: {}\n", disk.empty() ? "none" : disk);
    fmt::print("{:>5} {:>9} {:>9} {:>9} {:>9} {:>9} {:>6} {:>6} {:>7} {:>11} {:>11}\n", "round",
               "card MB/s", "copier", "tools", "floor", "dd read", "1/2", "1/3", "RSS MiB",
               "disk GB c/t", "flushes c/t");

    std::vector<double> copierS, toolsS, floorS, cardS, readS, r12, r13, goalRatio;
    std::vector<double> copierDisk, toolsDisk;  // MB/s the shared disk moved during each
    int64_t peakRss = 0;
    CopierFigures last;
    const fs::path floorFile = b.drives[0] / "floor.bin";
    for (int r = 0; r < runs && !gStop; ++r) {
      b.clearDrives();
      dropCaches();
      double card = cardRead(b);

      // Alternate which of the two goes first, as the machine's speed drifts.
      double copierSec = 0, toolsSec = 0;
      int64_t rss = 0;
      DiskCounts copierIo, toolsIo;
      for (int k = 0; k < 2 && !gStop; ++k) {
        b.clearDrives();
        dropCaches();
        DiskCounts before = countsOf(disk);
        if ((k == 0) == (r % 2 == 0)) {
          last = copierInChild(b, &rss);
          copierIo = countsOf(disk) - before;
          copierSec = last.seconds;
          if (last.failed != 0 || last.verified != kDrives * int64_t(b.files.size()))
            throw std::runtime_error(
                fmt::format("copier: {} failed, {} verified", last.failed, last.verified));
        } else {
          toolsSec = pipelineRun(b);
          toolsIo = countsOf(disk) - before;
        }
      }
      if (gStop) break;

      b.clearDrives();
      dropCaches();
      double w = ddWrite(floorFile, b.bytes);
      dropCaches();
      double rd = ddRead(floorFile);
      double floor = w + rd;

      peakRss = std::max(peakRss, rss);
      copierS.push_back(copierSec);
      toolsS.push_back(toolsSec);
      floorS.push_back(floor);
      cardS.push_back(card);
      readS.push_back(rd);
      r12.push_back(toolsSec / copierSec);
      r13.push_back(floor / copierSec);
      goalRatio.push_back(copierSec / (card + rd));
      fmt::print(
          "{:>5} {:>9.0f} {:>9.0f} {:>9.0f} {:>9.0f} {:>9.0f} {:>6.2f} {:>6.2f} {:>7.1f} {:>11} "
          "{:>11}\n",
          r + 1, mb / card, mb / copierSec, mb / toolsSec, mb / floor, mb / rd,
          toolsSec / copierSec, floor / copierSec, rss / 1024.0,
          fmt::format("{:.1f}/{:.1f}", (copierIo.read + copierIo.written) / 1e9,
                      (toolsIo.read + toolsIo.written) / 1e9),
          fmt::format("{}/{}", copierIo.flushes, toolsIo.flushes));
      copierDisk.push_back((copierIo.read + copierIo.written) / 1e6 / copierSec);
      toolsDisk.push_back((toolsIo.read + toolsIo.written) / 1e6 / toolsSec);
      std::fflush(stdout);
    }
    if (copierS.empty()) return 1;

    fmt::print("\nmedians over {} rounds (MB/s of card bytes; 1 MB = 10^6 bytes):\n",
               copierS.size());
    fmt::print("  1. copier, 3 drives, fsync + verify from the drives: {:.0f} MB/s ({:.2f} s)\n",
               mb / median(copierS), median(copierS));
    fmt::print("  2. cp -r x3, sync, xxhsum -H2 x4:                    {:.0f} MB/s ({:.2f} s)\n",
               mb / median(toolsS), median(toolsS));
    fmt::print("  3. floor, dd direct write + read of one drive:       {:.0f} MB/s ({:.2f} s)\n",
               mb / median(floorS), median(floorS));
    fmt::print("  card read alone (O_DIRECT): {:.0f} MB/s; one drive's direct read: {:.0f} MB/s\n",
               mb / median(cardS), mb / median(readS));
    if (!disk.empty()) {
      fmt::print(
          "  the shared disk moved {:.0f} MB/s during the copier, {:.0f} MB/s during the tools\n",
          median(copierDisk), median(toolsDisk));
    }
    fmt::print("  ratio 1/2 (speed-up over the tools): {:.2f} (goal >= 1.5)\n", median(r12));
    fmt::print("  ratio 1/3 (share of the floor's speed): {:.2f}\n", median(r13));
    fmt::print("  copier time / (card read + one direct re-read): {:.2f} (goal <= 1.25)\n",
               median(goalRatio));
    fmt::print("  copier peak resident memory: {:.1f} MiB (goal < 40 MiB; VmHWM {:.1f} MiB)\n",
               peakRss / 1024.0, last.vmHwmKiB / 1024.0);
    fmt::print(
        "  last copier run: last file read at {:.2f} s, finished at {:.2f} s, verified at {:.2f} s;"
        " the reader: {:.2f} s copying ({:.2f} s reading the source, {:.2f} s blocked on"
        " writers), {:.2f} s handing files to the finishers\n",
        last.readEnd, last.finishEnd, last.seconds, last.copySec, last.sourceSec, last.waitSec,
        last.handOffSec);
    for (int d = 0; d < kDrives; ++d) {
      fmt::print(
          "    drive {}: creating {:.2f} s, writing {:.2f} s, finishing {:.2f} s, verifying {:.2f} "
          "s\n",
          d + 1, last.createSec[d], last.writeSec[d], last.syncSec[d], last.verifySec[d]);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "copier_bench: {}\n", e.what());
    return 1;
  }
  return gStop ? 130 : 0;
}
