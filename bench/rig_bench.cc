// A photographer's desk, measured through the real program: a camera card
// (60 files of 25 MB and 1,000 of 300 kB, random bytes) as an exFAT image
// read through exfat-fuse, and the same card as an ext4 image (a card the
// kernel mounts), each backed up to three ext4 drives on loop images in
// /dev/shm (drives that share nothing with the card or with each other).
// Every round, for each card, with the page cache dropped and the card
// mounted afresh before each part:
//   - the card's cold read: every file read once, 4 MiB reads;
//   - the backup: a fresh catalogue in a child process (its peak memory is
//     its own), the card started with Ingest::StartIngest exactly as the
//     page starts it, waited for to its end; its own statistics read back
//     from the catalogue, and when the card's device served its last read;
//   - the standard tools: three cp -r in parallel, sync, the cache dropped,
//     xxhsum -H2 over the card and the three copies in parallel, the lists
//     compared;
//   - the drives' floor: the card's bytes written past the page cache to one
//     file on each drive and read back from the devices, the three drives at
//     once (dd); a backup's floor is the slower of this and the card's read;
//   - the card's cold read again, with the drives' floor running beside it.
// The backup and the tools alternate which goes first, as this machine's
// speed drifts. Root only; everything made is removed at the end, also on
// Ctrl-C.
//
// Run: build/bench/rig_bench [--rounds N] [--quick] [--card exfat|ext4|both]
//                            [--card-dir FOLDER] [--images FOLDER] [--media]
//   --media: the photos begin as raw files do (a TIFF header with the
//     camera's tags and a JPEG preview) and the videos carry their movie
//     header after the frames; each round backs the card up with the
//     reading of that metadata on and off (in place of the tools), so the
//     two are compared on the same card.
//   --card-dir: where the card images go (default the system's temporary
//     folder, on this machine's disk); --images: where the drive images go
//     (default /dev/shm).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "media_fixtures.h"
#include "platform/platform.h"
#include "service/service.h"

namespace {

using namespace quillstow;
namespace fs = std::filesystem;

bool gMedia = false;  // --media
using Clock = std::chrono::steady_clock;

constexpr int64_t kMB = 1'000'000;
constexpr int kDrives = 3;

std::atomic<bool> gStop{false};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double monoSeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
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

struct CardFile {
  std::string rel;
  int64_t size;
};

// One card: its image, its loop device, where it is mounted.
struct Card {
  std::string type;  // "exfat" (through exfat-fuse) or "ext4"
  fs::path image, at;
  std::string device;
  bool mounted = false;
};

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
    for (const fs::path& m : mountedDrives)
      run({"umount", m.string()});
    // A device just unmounted can be busy for a moment (udev probes it).
    for (const std::string& d : loops) {
      for (int i = 0; i < 20 && run({"losetup", "-d", d}).exitStatus != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(imagesDir, ec);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  static void attach(const fs::path& image, int64_t bytes) {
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

  void makeDrives(int64_t imageBytes) {
    for (int i = 0; i < kDrives; ++i) {
      fs::path image = imagesDir / fmt::format("drive{}.img", i + 1);
      attach(image, imageBytes);
      runOrThrow({"mkfs.ext4", "-q", "-F", "-L", fmt::format("RIG{}", i + 1), "-E",
                  "lazy_itable_init=0,lazy_journal_init=0", image.string()});
      std::string dev = loop(image);
      fs::path at = volumes / fmt::format("RIG{}", i + 1);
      fs::create_directories(at);
      runOrThrow({"mount", dev, at.string()});
      mountedDrives.push_back(at);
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
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.mounted = false;
  }
  // As a card freshly inserted: nothing of it in any cache.
  void reinsert(Card& c) {
    unmountCard(c);
    dropCaches();
    mountCard(c);
  }

  void makeCard(const std::string& type, int64_t imageBytes) {
    Card c;
    c.type = type;
    c.image = root / fmt::format("card-{}.img", type);
    attach(c.image, imageBytes);
    if (type == "exfat") {
      runOrThrow({"mkfs.exfat", "-L", "EOS_DIGITAL", c.image.string()});
    } else {
      runOrThrow({"mkfs.ext4", "-q", "-F", "-L", "EOS_EXT4", "-E",
                  "lazy_itable_init=0,lazy_journal_init=0", c.image.string()});
    }
    c.device = loop(c.image);
    c.at = volumes / (type == "exfat" ? "EOS_DIGITAL" : "EOS_EXT4");
    cards.push_back(c);
    Card& card = cards.back();
    mountCard(card);
    SplitMix rng{42};
    std::vector<char> buf(25 * kMB);
    int n = 0;
    for (const CardFile& f : files) {
      fs::path p = card.at / f.rel;
      fs::create_directories(p.parent_path());
      rng.fill(buf.data(), static_cast<size_t>(f.size));
      if (gMedia) withMetadata(f, buf, ++n);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      must(fd >= 0, "create " + p.string());
      bool ok = ::write(fd, buf.data(), static_cast<size_t>(f.size)) == f.size;
      ::close(fd);
      must(ok, "write " + p.string());
    }
    ::sync();
    unmountCard(card);
  }

  // The file's first bytes (and a video's last) as a camera writes them.
  static void withMetadata(const CardFile& f, std::vector<char>& buf, int n) {
    std::string head, tail;
    if (f.rel.ends_with(".ARW")) {
      head = testutil::makeDng("SONY", "ILCE-7M4", "5012345",
                               fmt::format("2026:05:01 10:{:02}:{:02}", n / 60 % 60, n % 60));
    } else {
      tail = testutil::box("moov", testutil::mvhd(1777629600 + n));
      const std::string ftyp = testutil::box("ftyp", std::string("isom\0\0\x02\0isomiso2mp41", 20));
      std::string mdat;
      testutil::detail::be32(mdat, static_cast<uint32_t>(f.size - ftyp.size() - tail.size()));
      head = ftyp + mdat + "mdat";
    }
    std::memcpy(buf.data(), head.data(), head.size());
    std::memcpy(buf.data() + f.size - tail.size(), tail.data(), tail.size());
  }

  // Videos and photos interleaved, as a camera writes them.
  void planCard(int large, int small) {
    int photosPerVideo = large > 0 ? (small + large - 1) / large : small;
    int s = 0;
    for (int v = 0; v < std::max(large, 1); ++v) {
      if (v < large)
        files.push_back({fmt::format("PRIVATE/M4ROOT/CLIP/C{:04}.MP4", v + 1), 25 * kMB});
      for (int k = 0; k < photosPerVideo && s < small; ++k, ++s)
        files.push_back({fmt::format("DCIM/{}MSDCF/DSC{:05}.ARW", 100 + s / 500, s + 1), 300'000});
    }
    for (const CardFile& f : files)
      bytes += f.size;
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
  std::vector<fs::path> mountedDrives;
  std::vector<Card> cards;
  std::vector<CardFile> files;
  int64_t bytes = 0;
};

// The card read alone: every file once, 4 MiB reads, as the copier reads.
double cardRead(const Rig& rig, const Card& c) {
  std::vector<char> buf(4 << 20);
  auto start = Clock::now();
  for (const CardFile& f : rig.files) {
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

// cp -r to the three drives in parallel, sync, the cache dropped, then
// xxhsum over the card and every copy in parallel, the lists compared.
double toolsRun(const Rig& rig, const Card& c) {
  std::string s;
  for (int d = 0; d < kDrives; ++d)
    s += fmt::format("cp -r '{}' '{}/card' & p{}=$!\n", c.at.string(), rig.drives[d].string(), d);
  s += "wait $p0 && wait $p1 && wait $p2 || exit 1\nsync\necho 3 > /proc/sys/vm/drop_caches\n";
  std::vector<fs::path> trees = {c.at};
  for (const fs::path& d : rig.drives)
    trees.push_back(d / "card");
  for (size_t t = 0; t < trees.size(); ++t) {
    s += fmt::format(
        "(cd '{}' && find . -type f ! -path './lost+found/*' | LC_ALL=C sort | xargs xxhsum -H2 "
        "> '{}/sums{}') & h{}=$!\n",
        trees[t].string(), rig.root.string(), t, t);
  }
  s += "wait $h0 && wait $h1 && wait $h2 && wait $h3 || exit 1\n";
  for (size_t t = 1; t < trees.size(); ++t)
    s += fmt::format("cmp -s '{0}/sums0' '{0}/sums{1}' || exit 1\n", rig.root.string(), t);
  auto start = Clock::now();
  auto r = run({"/bin/sh", "-c", s});
  double sec = seconds(Clock::now() - start);
  if (r.exitStatus != 0) throw std::runtime_error("the tool pipeline failed: " + r.output);
  return sec;
}

// What the three drives themselves take for the card's bytes, with no file
// system work per file: each writes that many bytes to one file past the
// page cache (dd oflag=direct, 4 MiB blocks, fsync at the end), the three at
// once, then, with the cache dropped, reads them back from the device
// (iflag=direct), the three at once. A backup cannot end before its drives
// have written and re-read every byte, so it cannot be faster than this.
double drivesFloor(const Rig& rig) {
  const int64_t blocks = (rig.bytes + (int64_t{4} << 20) - 1) / (int64_t{4} << 20);
  std::string s;
  for (int d = 0; d < kDrives; ++d) {
    s += fmt::format(
        "dd if=/dev/zero of='{}/floor' bs=4M count={} oflag=direct conv=fsync status=none & "
        "p{}=$!\n",
        rig.drives[d].string(), blocks, d);
  }
  s += "wait $p0 && wait $p1 && wait $p2 || exit 1\necho 3 > /proc/sys/vm/drop_caches\n";
  for (int d = 0; d < kDrives; ++d) {
    s += fmt::format("dd if='{}/floor' of=/dev/null bs=4M iflag=direct status=none & p{}=$!\n",
                     rig.drives[d].string(), d);
  }
  s += "wait $p0 && wait $p1 && wait $p2 || exit 1\n";
  auto start = Clock::now();
  auto r = run({"/bin/sh", "-c", s});
  double sec = seconds(Clock::now() - start);
  if (r.exitStatus != 0) throw std::runtime_error("the drives' floor failed: " + r.output);
  return sec;
}

// The card's cold read while the three drives do their floor's work beside
// it: what the card gives when this machine's memory and CPUs are shared
// with drives as busy as in a backup (on RAM drives every byte written or
// read is a copy in memory).
double cardReadBesideDrives(const Rig& rig, const Card& c) {
  std::exception_ptr failed;
  std::thread drives([&] {
    try {
      drivesFloor(rig);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  double read = cardRead(rig, c);
  drives.join();
  if (failed) std::rethrow_exception(failed);
  return read;
}

// What the backup's child process reports, and what was seen from outside.
struct BackupFigures {
  double seconds = 0;
  double start = 0, end = 0;  // monotonic seconds, comparable across processes
  double lastCardRead = 0;    // when the card's device last served a read
  std::string status;
  int64_t verified = 0, failed = 0;
  double sourceSec = 0, waitSec = 0, wallSec = 0;
  double writeSec[kDrives] = {}, syncSec[kDrives] = {}, verifySec[kDrives] = {};
  int64_t maxRssKiB = 0;
  int64_t media = 0;  // files whose metadata was kept
};

// The child: a fresh catalogue, three drive Locations, one event, the card
// started as the page starts it and waited for; figures as one JSON line on
// standard output.
int backupChild(int argc, char** argv) {
  // argv: --backup-child DB VOLUMES CARD TAG DRIVE...
  if (argc < 6 + kDrives) return 2;
  const std::string dbPath = argv[2], cardPath = argv[4], tag = argv[5];
  setenv("QUILLSTOW_VOLUMES", argv[3], 1);
  auto ctx = core::Context::background();
  core::Json out;
  {
    auto db = store::Open(dbPath);
    backup::ServiceOptions opts;
    opts.readMedia = std::string(getenv("RIG_READ_MEDIA") ? getenv("RIG_READ_MEDIA") : "1") == "1";
    auto svc = backup::New(db, nullptr, opts);
    std::vector<int64_t> locs;
    for (int i = 0; i < kDrives; ++i) {
      std::string drive = argv[6 + i];
      std::string root = drive + "/" + tag;
      fs::create_directories(root);
      card::Volume v;
      v.Path = drive;
      v.Name = fs::path(drive).filename().string();
      locs.push_back(svc->drives().AddDriveLocation(ctx, "bench", v.Name, root, v, false).ID);
    }
    int64_t event = svc->events().CreateEvent(ctx, "bench", "Rig", "2026-05-01", kDrives, locs).ID;
    backup::IngestRequest req;
    req.EventID = event;
    req.Volume.Path = cardPath;
    req.Volume.Name = fs::path(cardPath).filename().string();
    req.LocationIDs = locs;
    req.Owner = "Bench";
    ::sync();
    double start = monoSeconds();
    svc->ingest().StartIngest(ctx, "bench", req);
    svc->runs().WaitIdle(ctx);
    double end = monoSeconds();
    auto tx = db->hold();
    out["start"] = start;
    out["end"] = end;
    out["status"] = tx.queryText("SELECT status FROM ingests").value_or("?");
    out["verified"] =
        tx.queryInt("SELECT count(*) FROM copies WHERE status = 'verified'").value_or(0);
    out["failed"] =
        tx.queryInt("SELECT count(*) FROM copies WHERE status <> 'verified'").value_or(0);
    out["media"] = tx.queryInt("SELECT count(*) FROM file_media").value_or(0);
    auto rows = tx.query("SELECT source_ns, wait_ns, wall_ns FROM ingest_stats");
    if (rows.next()) {
      out["sourceNs"] = rows.i64(0);
      out["waitNs"] = rows.i64(1);
      out["wallNs"] = rows.i64(2);
    }
    core::Json drives = core::Json::array();
    auto per = tx.query(
        "SELECT s.write_ns, s.sync_ns, s.verify_ns FROM backup_stats s JOIN backups b ON b.id = "
        "s.backup_id ORDER BY b.location_id");
    while (per.next())
      drives.push_back({per.i64(0), per.i64(1), per.i64(2)});
    out["drives"] = drives;
  }
  std::string line = out.dump() + "\n";
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                               : 1;
}

BackupFigures backupRun(Rig& rig, const Card& c, int round, bool readMedia = true) {
  const std::string tag = fmt::format("r{}-{}{}", round, c.type, readMedia ? "" : "-plain");
  // The child reads it before it starts the backup.
  setenv("RIG_READ_MEDIA", readMedia ? "1" : "0", 1);
  const std::string db = (rig.root / (tag + ".db")).string();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--backup-child", db, rig.volumes.string(), c.at.string(),
                                   tag};
  for (const fs::path& d : rig.drives)
    args.push_back(d.string());
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string stat = "/sys/block/" + fs::path(c.device).filename().string() + "/stat";
  int ends[2];
  must(pipe(ends) == 0, "pipe");
  auto t0 = Clock::now();
  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    dup2(ends[1], STDOUT_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  ::close(ends[1]);
  // When the card's device last served a read, watched from here.
  std::atomic<bool> done{false};
  double lastRead = 0;
  std::thread watcher([&] {
    int64_t seen = sectorsRead(stat);
    while (!done) {
      int64_t now = sectorsRead(stat);
      if (now != seen) {
        seen = now;
        lastRead = monoSeconds();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(ends[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  struct rusage ru {};
  pid_t waited;
  do {
    waited = wait4(pid, &status, 0, &ru);
  } while (waited < 0 && errno == EINTR);
  done = true;
  watcher.join();
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    throw std::runtime_error("the backup's process failed");
  }
  // The figures are the last line; the program's log may come before it.
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  core::Json j = core::Json::parse(text.substr(text.rfind('\n') + 1));
  BackupFigures f;
  f.seconds = seconds(Clock::now() - t0);
  f.start = j["start"];
  f.end = j["end"];
  f.seconds = f.end - f.start;
  f.lastCardRead = lastRead > 0 ? lastRead - f.start : 0;
  f.status = j["status"];
  f.verified = j["verified"];
  f.failed = j["failed"];
  f.media = j.value("media", int64_t{0});
  f.sourceSec = j.value("sourceNs", int64_t{0}) / 1e9;
  f.waitSec = j.value("waitNs", int64_t{0}) / 1e9;
  f.wallSec = j.value("wallNs", int64_t{0}) / 1e9;
  for (size_t d = 0; d < j["drives"].size() && d < kDrives; ++d) {
    f.writeSec[d] = j["drives"][d][0].get<int64_t>() / 1e9;
    f.syncSec[d] = j["drives"][d][1].get<int64_t>() / 1e9;
    f.verifySec[d] = j["drives"][d][2].get<int64_t>() / 1e9;
  }
  f.maxRssKiB = ru.ru_maxrss;
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void onSignal(int) {
  gStop = true;
}

struct Series {
  std::vector<double> read, backup, tools, ratio, speedup, tail, rss, drives, floor, overFloor,
      busyRead, plain, withMedia;
  BackupFigures last;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--backup-child") return backupChild(argc, argv);
  int rounds = 5;
  bool quick = false;
  std::vector<std::string> types = {"exfat", "ext4"};
  fs::path cardParent = fs::temp_directory_path();
  fs::path imageParent = "/dev/shm";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--card" && i + 1 < argc) {
      std::string t = argv[++i];
      if (t == "both") {
        types = {"exfat", "ext4"};
      } else if (t == "exfat" || t == "ext4") {
        types = {t};
      } else {
        fmt::print(stderr, "--card takes exfat, ext4 or both\n");
        return 2;
      }
    } else if (a == "--card-dir" && i + 1 < argc) {
      cardParent = argv[++i];
    } else if (a == "--images" && i + 1 < argc) {
      imageParent = argv[++i];
    } else if (a == "--media") {
      gMedia = true;
    } else {
      fmt::print(stderr,
                 "usage: {} [--rounds N] [--quick] [--card exfat|ext4|both] [--card-dir FOLDER] "
                 "[--images FOLDER] [--media]\n",
                 argv[0]);
      return 2;
    }
  }
  if (geteuid() != 0) {
    fmt::print(stderr,
               "rig_bench: run it as root: it makes loop devices, mounts the card (exFAT through "
               "exfat-fuse, and ext4) and three ext4 drives, and drops the page cache\n");
    return 1;
  }
  for (const char* tool :
       {"losetup", "mkfs.ext4", "mkfs.exfat", "mount.exfat-fuse", "xxhsum", "fstrim"}) {
    if (!platform::onPath(tool)) {
      fmt::print(stderr, "rig_bench: {} is missing (scripts/setup installs it)\n", tool);
      return 1;
    }
  }
  if (quick && rounds == 5) rounds = 2;
  const int large = quick ? 6 : 60, small = quick ? 100 : 1000;
  const int64_t cardImage = quick ? int64_t{400} << 20 : int64_t{2200} << 20;
  const int64_t driveImage = quick ? int64_t{400} << 20 : int64_t{2200} << 20;
  for (const fs::path& p : {cardParent, imageParent}) {
    struct statvfs v {};
    int64_t need = (p == imageParent ? kDrives * driveImage : 2 * cardImage) + (int64_t{1} << 30);
    if (statvfs(p.c_str(), &v) != 0 || int64_t(v.f_bavail) * int64_t(v.f_frsize) < need) {
      fmt::print(stderr, "rig_bench: {} needs {:.1f} GB free\n", p.string(), need / 1e9);
      return 1;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::map<std::string, Series> series;
  try {
    Rig rig(cardParent, imageParent);
    rig.planCard(large, small);
    rig.makeDrives(driveImage);
    for (const std::string& t : types) {
      if (gStop) break;
      rig.makeCard(t, cardImage);
    }
    const double mb = rig.bytes / double(kMB);
    fmt::print("card: {} files, {:.0f} MB of random bytes; images in {}\n", rig.files.size(), mb,
               rig.root.string());
    fmt::print("drives: three ext4 loop images of {:.1f} GB in {}\n", driveImage / 1e9,
               rig.imagesDir.string());
    fmt::print("{:>5} {:>6} {:>8} {:>8} {:>8} {:>8} {:>8} {:>7} {:>7} {:>7} {:>6} {:>8} {:>8}\n",
               "round", "card", "read s", "busy s", "drives s", "backup s", "tools s", "b/read",
               "b/floor", "t/b", "tail s", "RSS MiB", "status");
    for (int r = 0; r < rounds && !gStop; ++r) {
      for (Card& c : rig.cards) {
        if (gStop) break;
        rig.clearDrives();
        rig.reinsert(c);
        double read = cardRead(rig, c);
        rig.clearDrives();
        const double drives = drivesFloor(rig);
        const double floor = std::max(read, drives);
        rig.clearDrives();
        rig.reinsert(c);
        const double busyRead = cardReadBesideDrives(rig, c);
        BackupFigures b, plain;
        double tools = 0;
        for (int k = 0; k < 2 && !gStop; ++k) {
          rig.clearDrives();
          rig.reinsert(c);
          if ((k == 0) == (r % 2 == 0)) {
            b = backupRun(rig, c, r);
          } else if (gMedia) {
            plain = backupRun(rig, c, r, false);
          } else {
            tools = toolsRun(rig, c);
          }
        }
        if (gMedia && !gStop) {
          Series& m = series[c.type];
          m.plain.push_back(plain.seconds);
          m.withMedia.push_back(b.seconds / plain.seconds);
          fmt::print(
              "{:>5} {:>6} metadata off {:.2f} s, on {:.2f} s: on/off {:.3f} ({} files with "
              "metadata)\n",
              r + 1, c.type, plain.seconds, b.seconds, b.seconds / plain.seconds, b.media);
          if (plain.failed != 0 || plain.status != "done")
            throw std::runtime_error("the backup without metadata did not verify every copy");
        }
        if (gStop) break;
        bool ok = b.status == "done" && b.failed == 0 &&
                  b.verified == kDrives * static_cast<int64_t>(rig.files.size());
        Series& s = series[c.type];
        s.read.push_back(read);
        s.backup.push_back(b.seconds);
        s.tools.push_back(tools);
        s.ratio.push_back(b.seconds / read);
        s.speedup.push_back(tools / b.seconds);
        s.tail.push_back(b.seconds - b.lastCardRead);
        s.rss.push_back(b.maxRssKiB / 1024.0);
        s.drives.push_back(drives);
        s.busyRead.push_back(busyRead);
        s.floor.push_back(floor);
        s.overFloor.push_back(b.seconds / floor);
        s.last = b;
        fmt::print(
            "{:>5} {:>6} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f} {:>7.2f} {:>7.2f} {:>7.2f} "
            "{:>6.2f} {:>8.1f} {:>8}\n",
            r + 1, c.type, read, busyRead, drives, b.seconds, tools, b.seconds / read,
            b.seconds / floor, tools / b.seconds, b.seconds - b.lastCardRead, b.maxRssKiB / 1024.0,
            ok ? "ok" : fmt::format("{} {}/{}", b.status, b.verified, b.failed));
        std::fflush(stdout);
        if (!ok) throw std::runtime_error("the backup did not verify every copy");
      }
    }
    for (auto& [type, s] : series) {
      if (s.backup.empty()) continue;
      const BackupFigures& l = s.last;
      fmt::print("\n{} card, medians of {} rounds (1 MB = 10^6 bytes):\n", type, s.backup.size());
      fmt::print("  card cold read     {:6.2f} s  {:6.0f} MB/s\n", median(s.read),
                 mb / median(s.read));
      fmt::print("  backup             {:6.2f} s  {:6.0f} MB/s\n", median(s.backup),
                 mb / median(s.backup));
      fmt::print("  standard tools     {:6.2f} s  {:6.0f} MB/s\n", median(s.tools),
                 mb / median(s.tools));
      fmt::print("  card read, drives busy {:6.2f} s  (the cold read beside the drives' floor)\n",
                 median(s.busyRead));
      fmt::print("  drives' floor      {:6.2f} s  (their own write and read-back of the bytes)\n",
                 median(s.drives));
      fmt::print("  backup / card read {:6.2f}    (goal <= 1.15)\n", median(s.ratio));
      fmt::print(
          "  backup / floor     {:6.2f}    (floor: the slower of the card's read and the "
          "drives')\n",
          median(s.overFloor));
      if (gMedia) {
        fmt::print("  metadata off       {:6.2f} s; on / off {:.3f} (goal <= 1.03)\n",
                   median(s.plain), median(s.withMedia));
      } else {
        fmt::print("  tools / backup     {:6.2f}    (goal >= 2)\n", median(s.speedup));
      }
      fmt::print("  after the card's last read {:.2f} s\n", median(s.tail));
      fmt::print("  peak resident memory {:.1f} MiB (max {:.1f}; goal < 64 MiB)\n", median(s.rss),
                 *std::max_element(s.rss.begin(), s.rss.end()));
      fmt::print(
          "  last run's statistics: reading the card {:.2f} s, waiting {:.2f} s, wall {:.2f} s; "
          "card's last read at {:.2f} s\n",
          l.sourceSec, l.waitSec, l.wallSec, l.lastCardRead);
      for (int d = 0; d < kDrives; ++d) {
        fmt::print("    drive {}: write {:.2f} s, finishing {:.2f} s, verification {:.2f} s\n",
                   d + 1, l.writeSec[d], l.syncSec[d], l.verifySec[d]);
      }
    }
  } catch (const std::exception& e) {
    // Ctrl-C reaches the tools and the backup's process too; what they say
    // then is only that they were stopped.
    if (gStop) {
      fmt::print(stderr, "rig_bench: interrupted; everything it made was removed\n");
      return 130;
    }
    fmt::print(stderr, "rig_bench: {}\n", e.what());
    return 1;
  }
  return gStop ? 130 : 0;
}
