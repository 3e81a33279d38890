// What re-reading a whole drive costs: VerifyLocation of a drive holding
// 2 GB of verified copies (60 files of 25 MB and 1,000 of 500 kB, as a
// card's raw files and JPEGs), against `xxhsum -H2` over the same files on
// the same drive, in interleaved rounds, the page cache dropped (after a
// sync) before every timed part. The drive is a loop-mounted ext4 image
// when run as root, else a folder on this machine's disk (then the cache
// cannot be dropped and the figures say so). Goal: VerifyLocation at least
// as fast as the tool.
//
// Run: build/bench/verify_bench [--runs N] [--quick] [--dir FOLDER]
//   --quick: a tenth of the files, to try the benchmark out.
//   --dir FOLDER: where the image (or folder) and the catalogue go.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "copier/copier.h"
#include "core/timefmt.h"
#include "loopimage.h"
#include "service/service.h"
#include "store/store.h"

extern char** environ;

namespace {

using namespace quillstow;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Fast random bytes: a disk may treat zeros specially.
void fillRandom(std::string& buf, uint64_t seed) {
  uint64_t s = seed;
  for (size_t i = 0; i < buf.size(); i += 8) {
    uint64_t z = (s += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(buf.data() + i, &z, std::min<size_t>(8, buf.size() - i));
  }
}

// Drops the page cache; false where this process may not.
bool dropCaches() {
  ::sync();
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "3\n", 2) == 2;
  ::close(fd);
  return ok;
}

// Runs argv with its output (and xxhsum's progress lines) thrown away;
// its exit status.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct planted {
  std::string rel;
  int64_t size;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 6;
  bool quick = false;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      fmt::print(stderr, "usage: verify_bench [--runs N] [--quick] [--dir FOLDER]\n");
      return 2;
    }
  }
  const int big = quick ? 6 : 60;
  const int small = quick ? 100 : 1000;

  fs::path tmp = base / fmt::format("verify-bench-{}", ::getpid());
  fs::path volumes = tmp / "volumes";
  fs::path drive = volumes / "BENCH";
  fs::create_directories(drive);
  ::setenv("QUILLSTOW_VOLUMES", volumes.c_str(), 1);
  int result = 0;
  {
    testutil::LoopImage image;
    std::string kind = "ext4 image on a loop device";
    std::string why =
        image.make(tmp / "drive.img", "ext4", "BENCH",
                   (int64_t{big} * 25'000'000 + int64_t{small} * 500'000) * 5 / 4 + (256 << 20));
    if (why.empty()) why = image.mount(drive);
    if (!why.empty()) kind = "folder (" + why + ")";
    bool dropped = dropCaches();

    auto db = store::Open((tmp / "quillstow.db").string());
    auto svc = backup::New(db, nullptr);
    auto ctx = core::Context::background();
    fs::create_directories(drive / "Photos");
    card::Volume vol;
    vol.Path = drive.string();
    int64_t loc =
        svc->drives().AddDriveLocation(ctx, "bench", "Bench", vol.Path + "/Photos", vol, false).ID;
    int64_t ev = svc->events().CreateEvent(ctx, "bench", "Bench", "2026-05-01", 1, {loc}).ID;

    // The copies are planted as a finished backup leaves them: files on the
    // drive, their rows verified with the hash of their bytes.
    std::vector<planted> files;
    for (int i = 0; i < big; ++i)
      files.push_back({fmt::format("DCIM/100BENCH/MOV_{:04}.CR3", i), 25'000'000});
    for (int i = 0; i < small; ++i)
      files.push_back({fmt::format("DCIM/101BENCH/IMG_{:04}.JPG", i), 500'000});
    fs::path folder = drive / "Photos" / "bench";
    int64_t total = 0;
    std::vector<std::string> paths;
    {
      store::Conn c = db->hold();
      c.exec("BEGIN");
      c.exec(
          "INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'bench', "
          "'2026-05-01T00:00:00Z')");
      std::string buf;
      int64_t id = 0;
      for (const planted& f : files) {
        buf.resize(static_cast<size_t>(f.size));
        fillRandom(buf, static_cast<uint64_t>(++id));
        fs::path p = folder / f.rel;
        fs::create_directories(p.parent_path());
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
          fmt::print(stderr, "cannot write {}: {}\n", p.string(), std::strerror(errno));
          return 1;
        }
        ::close(fd);
        std::string hash = copier::hashText(buf.data(), buf.size());
        c.exec(
            "INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, "
            "mtime, hash) VALUES (?, ?, 1, 'B', ?, ?, ?, 0, ?)",
            id, ev, f.rel, f.rel, f.size, hash);
        c.exec(
            "INSERT INTO copies (file_id, location_id, dest_path, status, verified_hash, "
            "updated_at) VALUES (?, ?, ?, 'verified', ?, ?)",
            id, loc, p.string(), hash, core::Now());
        total += f.size;
        paths.push_back(p.string());
      }
      c.exec("COMMIT");
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> xxh{"xxhsum", "-H2"};
    xxh.insert(xxh.end(), paths.begin(), paths.end());

    fmt::print("drive: {}\n", kind);
    fmt::print("copies: {} files, {:.0f} MB\n", files.size(), total / 1e6);
    fmt::print("page cache dropped before each timed part: {}\n",
               dropped ? "yes" : "no (not root)");
    // Each round times both, the order alternating (ours first, then the
    // tool first), so that a drift of the shared machine's load favours
    // neither; the verdict is the median of the per-round ratios.
    auto timeOurs = [&] {
      dropCaches();
      auto t0 = Clock::now();
      backup::VerifyResult v = svc->upkeep().VerifyLocation(ctx, "bench", loc);
      double t = seconds(Clock::now() - t0);
      if (v.Matched != static_cast<int>(files.size())) {
        fmt::print(stderr, "VerifyLocation matched {} of {}\n", v.Matched, files.size());
        result = 1;
      }
      return t;
    };
    auto timeTool = [&] {
      dropCaches();
      auto t0 = Clock::now();
      int rc = run(xxh);
      double t = seconds(Clock::now() - t0);
      if (rc != 0) {
        fmt::print(stderr, "xxhsum failed with {}\n", rc);
        result = 1;
      }
      return t;
    };
    std::vector<double> ours, tool, ratios;
    for (int r = 0; r < runs; ++r) {
      double a = 0;
      double b = 0;
      if (r % 2 == 0) {
        a = timeOurs();
        b = timeTool();
      } else {
        b = timeTool();
        a = timeOurs();
      }
      ours.push_back(a);
      tool.push_back(b);
      ratios.push_back(b / a);
      fmt::print(
          "round {}: VerifyLocation {:.2f} s ({:.0f} MB/s), xxhsum -H2 {:.2f} s ({:.0f} MB/s), "
          "ratio {:.2f}\n",
          r + 1, a, total / 1e6 / a, b, total / 1e6 / b, b / a);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    fmt::print(
        "median: VerifyLocation {:.0f} MB/s, xxhsum -H2 {:.0f} MB/s; median ratio (tool time / "
        "ours) {:.2f} (goal >= 1)\n",
        total / 1e6 / median(ours), total / 1e6 / median(tool), median(ratios));
    svc.reset();
    db.reset();
  }
  fs::remove_all(tmp);
  return result;
}
