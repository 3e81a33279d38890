// The copier with real files: hashes against xxhsum, copies to several
// folders, failures on the way (a full drive, a missing source, a folder that
// cannot be made, an interrupted read, a discarded copy) and verification
// reads. The full-drive, cache-bypass and device-read cases mount real file
// systems and skip with the reason where mounting is refused.
#include "copier/copier.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/durable.h"
#include "core/threads.h"
#include "fsprobe/fsprobe.h"
#include "loopimage.h"
#include "platform/platform.h"
#include "stallfs.h"
#include "testutil.h"

namespace quillstow::copier {
namespace {

using testutil::randomBytes;

namespace fs = std::filesystem;
using platform::runCommand;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

constexpr size_t kMiB = 1 << 20;
// A source time with nanoseconds, to see that copies keep all of it.
constexpr timespec kShot{1'700'000'000, 123'456'789};
constexpr int64_t kShotNs = 1'700'000'000'123'456'789;

void writeSource(const fs::path& p, const std::string& bytes) {
  writeFile(p, bytes);
  const timespec times[2] = {kShot, kShot};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// What the standard tool says the file's XXH3-128 is. Its output line is
// "HASH  PATH"; progress text on the error stream may come before it.
std::string xxhsum(const fs::path& p) {
  auto r = runCommand({"xxhsum", "-H2", p.string()});
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  size_t at = r.output.rfind("  " + p.string() + "\n");
  if (at == std::string::npos || at < 32) {
    ADD_FAILURE() << "unexpected xxhsum output: " << r.output;
    return "";
  }
  return r.output.substr(at - 32, 32);
}

std::vector<std::string> partFiles(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".part") found.push_back(e.path().string());
  }
  return found;
}

struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

int64_t mtimeNs(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

// A file system mounted for one test; unmounted, and its loop device
// detached, on every way out of the test.
class Mounted {
 public:
  Mounted() = default;
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted() {
    if (!at_.empty()) runCommand({"umount", at_.string()});
    // A device just unmounted can be busy for a moment (udev probes it).
    for (int i = 0; !device_.empty() && i < 20; ++i) {
      if (runCommand({"losetup", "-d", device_}).exitStatus == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Each returns an empty text when mounted, else why not.
  std::string memory(const std::string& type, const std::string& options, const fs::path& at) {
    if (geteuid() != 0) return "mounting " + type + " needs root";
    fs::create_directories(at);
    std::vector<std::string> argv{"mount", "-t", type};
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.insert(argv.end(), {type, at.string()});
    return run(argv, at);
  }
  std::string ext4Image(const fs::path& image, off_t bytes, const fs::path& at) {
    if (geteuid() != 0) return "loop mounts need root";
    {
      int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      bool sized = fd >= 0 && ftruncate(fd, bytes) == 0;
      if (fd >= 0) ::close(fd);
      if (!sized) return "cannot create the image";
    }
    auto mk = runCommand({"mkfs.ext4", "-q", "-F", image.string()});
    if (mk.exitStatus != 0) return "mkfs.ext4: " + mk.output;
    auto loop = runCommand({"losetup", "-f", "--show", image.string()});
    if (loop.exitStatus != 0) return "losetup refused: " + loop.output;
    device_ = trim(loop.output);
    fs::create_directories(at);
    return run({"mount", device_, at.string()}, at);
  }
  const std::string& device() const { return device_; }

 private:
  std::string run(const std::vector<std::string>& argv, const fs::path& at) {
    try {
      auto r = runCommand(argv);
      if (r.exitStatus != 0) return "mount refused: " + r.output;
    } catch (const std::exception& e) {
      return e.what();
    }
    at_ = at;
    return "";
  }
  fs::path at_;
  std::string device_;
};

std::vector<Dest> destsAt(const std::vector<fs::path>& paths) {
  std::vector<Dest> dests;
  for (size_t i = 0; i < paths.size(); ++i) {
    Dest d;
    d.LocationID = static_cast<int64_t>(10 + i);
    d.Path = paths[i].string();
    dests.push_back(std::move(d));
  }
  return dests;
}

core::Ctx background() {
  return core::Context::background();
}

// Sizes around the chunk boundary, the chunks the reader hands on, and the
// hash xxhsum gives: the source hash, a verification read and the hash of the
// bytes in memory must all agree with it.
TEST(Copier, CopiesMatchTheSourceAndXxhsum) {
  struct Case {
    size_t size;
    std::vector<int64_t> chunks;
  };
  const int64_t full = kChunkSize;
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {4095, {4095}},  // a direct read of the rest asks for whole blocks
      {4096, {4096}},
      {4097, {4097}},
      {kChunkSize - 1, {full - 1}},
      {kChunkSize, {full}},  // one full chunk, then an empty read ends it
      {kChunkSize + 1, {full, 1}},
      {10 * kMiB, {full, full, 2 * int64_t{kMiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string data = randomBytes(c.size, c.size + 1);
    const fs::path src = dir.path() / "card/IMG_0001.CR3";
    writeSource(src, data);
    const std::string want = xxhsum(src);
    ASSERT_EQ(want.size(), 32u);
    EXPECT_EQ(hashText(data.data(), data.size()), want);

    int64_t readBack = 0;
    EXPECT_EQ(HashFileProgress(src, [&](int64_t n) { readBack += n; }), want);
    EXPECT_EQ(readBack, static_cast<int64_t>(c.size));

    const std::vector<fs::path> finals = {dir.path() / "a/IMG_0001.CR3",
                                          dir.path() / "b/deep/er/IMG_0001.CR3"};
    std::vector<int64_t> chunks;
    auto w =
        WriteHooks(background(), src, destsAt(finals), [&](int64_t n) { chunks.push_back(n); });
    EXPECT_FALSE(w->Err());
    EXPECT_EQ(w->SourceHash(), want);
    EXPECT_EQ(w->stats().SourceBytes, static_cast<int64_t>(c.size));
    EXPECT_EQ(w->MTime(), kShotNs);
    EXPECT_THAT(chunks, ElementsAreArray(c.chunks));

    Result r = w->Finish();
    EXPECT_EQ(r.SourceHash, want);
    ASSERT_EQ(r.Dests.size(), finals.size());
    for (size_t i = 0; i < finals.size(); ++i) {
      SCOPED_TRACE(finals[i]);
      const DestResult& d = r.Dests[i];
      EXPECT_FALSE(d.Err) << d.Err->message();
      EXPECT_EQ(d.LocationID, static_cast<int64_t>(10 + i));
      EXPECT_EQ(d.Path, finals[i].string());
      EXPECT_FALSE(d.Replaced);
      struct stat st = statOf(finals[i]);  // before reading it moves the access time
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(mtimeNs(st), kShotNs);
      EXPECT_EQ(st.st_atim.tv_sec, kShot.tv_sec);
      EXPECT_EQ(st.st_atim.tv_nsec, kShot.tv_nsec);
      EXPECT_EQ(statOf(finals[i].parent_path()).st_mode & 07777, 0755u);
      EXPECT_EQ(readFile(finals[i]), data);
      Verified v = VerifyProgress(finals[i], want);
      EXPECT_EQ(v.Hash, want);
      EXPECT_FALSE(v.Err);
    }
    EXPECT_EQ(statOf(dir.path() / "b/deep").st_mode & 07777, 0755u);
    EXPECT_THAT(partFiles(dir.path()), ::testing::IsEmpty());
  }
}

int threadsNow() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The chunk buffers and the threads are kept while copies are in flight and
// given back once the work is over: an idle host holds none of them.
TEST(Copier, IdleBuffersAndThreadsAreGivenBackOnceTheWorkIsOver) {
  TempDir dir;
  const fs::path src = dir.path() / "card/IMG_0001.CR3";
  writeSource(src, randomBytes(2 * kChunkSize + 7, 3));
  core::setKeptIdleTime(std::chrono::milliseconds(50));
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (core::keptThreads() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The process's own threads (a sanitizer starts its own at the first
  // thread); alone in its process, no watchdog yet.
  std::thread([] {}).join();
  const int before = threadsNow();
  auto w = WriteHooks(background(), src,
                      destsAt({dir.path() / "a/IMG_0001.CR3", dir.path() / "b/IMG_0001.CR3"}),
                      [](int64_t) {});
  Result r = w->Finish();
  ASSERT_FALSE(r.Dests[0].Err);
  w.reset();
  EXPECT_GT(pooledBuffers(), 0u) << "kept for the next copy meanwhile";
  give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((core::keptThreads() > 0 || pooledBuffers() > 0 || threadsNow() > before) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(core::keptThreads(), 0);
  EXPECT_EQ(pooledBuffers(), 0u);
  EXPECT_LE(threadsNow(), before) << "the writers' watchdog ends too";
  core::setKeptIdleTime(std::chrono::milliseconds(2000));
}

TEST(Copier, ReplacesAnExistingCopyAndAStaleTemporaryFile) {
  TempDir dir;
  const std::string data = randomBytes(5 * kMiB, 7);
  writeSource(dir.path() / "src.bin", data);
  const fs::path final = dir.path() / "out/src.bin";
  writeFile(final, std::string(6 * kMiB, 'o'));            // longer than the new copy
  writeFile(final.string() + ".part", "left by a crash");  // must be truncated, not appended to

  auto w = WriteHooks(background(), dir.file("src.bin"), destsAt({final}));
  DestResult d = w->FinishDest(0);
  EXPECT_FALSE(d.Err);
  EXPECT_TRUE(d.Replaced);
  EXPECT_EQ(readFile(final), data);
  EXPECT_FALSE(fs::exists(final.string() + ".part"));
}

// On exFAT, which takes IMG_CASE.JPG and img_case.jpg for one name, a copy
// to img_case.jpg never replaces IMG_CASE.JPG nor removes another copy's
// IMG_CASE.JPG.part; one of exactly its own name it replaces.
TEST(Copier, FileTheDriveTakesForTheSameNameIsNeverReplaced) {
  TempDir dir;
  testutil::LoopImage drive;
  std::string why = drive.make(dir.path() / "drive.img", "exfat", "SANDISK", 64 << 20);
  if (why.empty()) why = drive.mount(dir.path() / "SanDisk");
  if (!why.empty()) GTEST_SKIP() << why;
  const fs::path folder = dir.path() / "SanDisk/DCIM";
  writeSource(dir.path() / "src.bin", "the lower-case shot");
  writeFile(folder / "IMG_CASE.JPG", "a verified copy of the upper-case shot");
  writeFile(folder / "CLIP.MP4.part", "another copy being written");

  struct Case {
    std::string name, other;
  } cases[] = {{"img_case.jpg", "IMG_CASE.JPG"}, {"clip.mp4", "CLIP.MP4.part"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = WriteHooks(background(), dir.file("src.bin"), destsAt({folder / c.name}));
    DestResult d = w->FinishDest(0);
    ASSERT_TRUE(d.Err);
    EXPECT_THAT(d.Err->message(), HasSubstr("the drive already holds " + c.other +
                                            ", which it takes for the same name"));
    EXPECT_FALSE(d.Replaced);
  }
  EXPECT_EQ(readFile(folder / "IMG_CASE.JPG"), "a verified copy of the upper-case shot");
  EXPECT_EQ(readFile(folder / "CLIP.MP4.part"), "another copy being written");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"CLIP.MP4.part", "IMG_CASE.JPG"}));

  auto w = WriteHooks(background(), dir.file("src.bin"), destsAt({folder / "IMG_CASE.JPG"}));
  DestResult d = w->FinishDest(0);
  EXPECT_FALSE(d.Err) << d.Err->message();
  EXPECT_TRUE(d.Replaced);
  EXPECT_EQ(readFile(folder / "IMG_CASE.JPG"), "the lower-case shot");
}

// A destination on a drive that fills up fails with the system's message and
// leaves nothing behind; the other destination of the same copy is unharmed.
TEST(Copier, DriveThatFillsUpFailsAloneAndLeavesNoTemporaryFile) {
  TempDir dir;
  Mounted small;
  const fs::path full = dir.path() / "full";
  std::string why = small.memory("tmpfs", "size=1m", full);
  if (!why.empty()) GTEST_SKIP() << why;

  const std::string data = randomBytes(3 * kMiB, 3);
  writeSource(dir.path() / "src.bin", data);
  const fs::path ok = dir.path() / "ok/src.bin";
  auto w = WriteHooks(background(), dir.file("src.bin"), destsAt({full / "src.bin", ok}));
  Result r = w->Finish();

  ASSERT_TRUE(r.Dests[0].Err);
  EXPECT_THAT(r.Dests[0].Err->message(), StartsWith("write " + (full / "src.bin.part").string()));
  EXPECT_THAT(r.Dests[0].Err->message(), HasSubstr("No space left on device"));
  EXPECT_FALSE(fs::exists(full / "src.bin"));
  EXPECT_THAT(partFiles(full), ::testing::IsEmpty());

  EXPECT_FALSE(r.Dests[1].Err);
  Verified v = VerifyProgress(ok, r.SourceHash);
  EXPECT_FALSE(v.Err);
  EXPECT_EQ(v.Hash, hashText(data.data(), data.size()));
}

TEST(Copier, SourceThatCannotBeOpenedFailsEveryDestinationAndCreatesNothing) {
  TempDir dir;
  const std::string src = dir.file("card/missing.JPG");
  const std::string cause = "open " + src + ": No such file or directory";
  auto w = WriteHooks(background(), src, destsAt({dir.path() / "a/x.JPG", dir.path() / "b/x.JPG"}));
  ASSERT_TRUE(w->Err());
  EXPECT_EQ(w->Err()->message(), cause);
  EXPECT_EQ(w->SourceHash(), "");
  ASSERT_EQ(w->Dests(), 2u);

  Result r = w->Finish();
  ASSERT_EQ(r.Dests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.Dests[i].LocationID, static_cast<int64_t>(10 + i));
    ASSERT_TRUE(r.Dests[i].Err);
    EXPECT_EQ(r.Dests[i].Err->message(), cause);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_FALSE(fs::exists(dir.path() / "b"));
}

// A destination that cannot be prepared fails with the system's message; the
// destination beside it is copied as usual.
TEST(Copier, DestinationThatCannotBePreparedFailsAlone) {
  struct Case {
    const char* name;
    const char* final;
    const char* blocker;  // made first: a file, or a folder when it ends in '/'
    const char* failedAt;
    const char* reason;
  };
  const Case cases[] = {
      {"parent folder", "blocked/sub/x.JPG", "blocked", "mkdir {}/blocked/sub", "Not a directory"},
      {"temporary file", "out/x.JPG", "out/x.JPG.part/", "open {}/out/x.JPG.part",
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string blocker = c.blocker;
    if (blocker.back() == '/') {
      fs::create_directories(dir.path() / blocker);
    } else {
      writeFile(dir.path() / blocker, "a file in the way");
    }
    const std::string data = randomBytes(kMiB, 11);
    writeSource(dir.path() / "src.bin", data);
    auto w = WriteHooks(background(), dir.file("src.bin"),
                        destsAt({dir.path() / c.final, dir.path() / "good/x.JPG"}));
    EXPECT_FALSE(w->Err());
    Result r = w->Finish();
    ASSERT_TRUE(r.Dests[0].Err);
    EXPECT_EQ(r.Dests[0].Err->message(),
              fmt::format(fmt::runtime(c.failedAt), dir.path().string()) + ": " + c.reason);
    EXPECT_FALSE(fs::exists(dir.path() / c.final));
    EXPECT_FALSE(r.Dests[1].Err);
    EXPECT_EQ(readFile(dir.path() / "good/x.JPG"), data);
  }
}

// A destination bound to a device (its drive, as last measured) creates
// nothing where its folders are no longer on that device: what a drive
// unmounted under a backup leaves behind is the system disk.
TEST(Copier, DestinationNoLongerOnItsDriveCreatesNothing) {
  TempDir dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  const std::string data = randomBytes(kMiB, 12);
  writeSource(dir.path() / "src.bin", data);
  auto dests = destsAt({dir.path() / "gone/DCIM/x.JPG", dir.path() / "here/DCIM/x.JPG"});
  dests[0].Device = static_cast<uint64_t>(st.st_dev) + 1;
  dests[1].Device = static_cast<uint64_t>(st.st_dev);
  Result r = WriteHooks(background(), dir.file("src.bin"), dests)->Finish();
  ASSERT_TRUE(r.Dests[0].Err);
  EXPECT_EQ(r.Dests[0].Err->message(),
            dir.path().string() + ": no longer on the drive (was it unmounted?)");
  EXPECT_FALSE(fs::exists(dir.path() / "gone")) << "no folder was made";
  EXPECT_FALSE(r.Dests[1].Err);
  EXPECT_EQ(readFile(dir.path() / "here/DCIM/x.JPG"), data);
}

// A read that ends early fails every destination with the cause and leaves
// no temporary file.
TEST(Copier, InterruptedReadFailsEveryDestination) {
  struct Case {
    const char* name;
    bool cancelAfterFirstChunk;  // else the source is a folder, which cannot be read
    const core::ErrorId* identity;
    std::vector<int64_t> chunks;
  };
  const Case cases[] = {
      {"cancelled between chunks", true, &core::kCanceled, {int64_t{kChunkSize}}},
      {"read error", false, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path src = dir.path() / "src.bin";
    std::string cause;
    if (c.cancelAfterFirstChunk) {
      writeSource(src, randomBytes(10 * kMiB, 5));
      cause = "context canceled";
    } else {
      fs::create_directories(src);
      cause = "read " + src.string() + ": Is a directory";
    }
    auto ctx = core::Context::withCancel(background());
    std::vector<int64_t> chunks;
    auto onChunk = [&](int64_t n) {
      chunks.push_back(n);
      if (c.cancelAfterFirstChunk) ctx->cancel();
    };
    const std::vector<fs::path> finals = {dir.path() / "a/x.bin", dir.path() / "b/x.bin"};
    auto w = WriteHooks(ctx, src, destsAt(finals), onChunk);
    EXPECT_THAT(chunks, ElementsAreArray(c.chunks));
    EXPECT_EQ(w->stats().SourceBytes, c.cancelAfterFirstChunk ? int64_t{kChunkSize} : 0);
    ASSERT_TRUE(w->Err());
    EXPECT_EQ(w->Err()->message(), cause);

    Result r = w->Finish();
    for (const DestResult& d : r.Dests) {
      ASSERT_TRUE(d.Err);
      EXPECT_EQ(d.Err->message(), "source read failed: " + cause);
      EXPECT_EQ(d.Err->identity(), c.identity);
      EXPECT_FALSE(fs::exists(d.Path));
    }
    EXPECT_THAT(partFiles(dir.path()), ::testing::IsEmpty());
  }
}

TEST(Copier, SourceChangedWhileReadFailsEveryDestination) {
  // Each change happens after the first chunk was read; the file's time is
  // put back, as a camera or a careless tool may do.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"truncated", [](const fs::path& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); }},
      {"grown", [](const fs::path& p) { ASSERT_EQ(truncate(p.c_str(), 12 * kMiB), 0); }},
      {"rewritten with a new time",
       [](const fs::path& p) {
         const timespec later[2] = {{kShot.tv_sec + 5, 0}, {kShot.tv_sec + 5, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path src = dir.path() / "src.bin";
    writeSource(src, randomBytes(10 * kMiB, 6));
    bool changed = false;
    auto onChunk = [&](int64_t) {
      if (changed) return;
      changed = true;
      c.change(src);
      if (std::string(c.name) != "rewritten with a new time") {
        const timespec times[2] = {kShot, kShot};
        ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
      }
    };
    const std::vector<fs::path> finals = {dir.path() / "a/x.bin", dir.path() / "b/x.bin"};
    auto w = WriteHooks(background(), src.string(), destsAt(finals), onChunk);
    ASSERT_TRUE(w->Err());
    EXPECT_EQ(w->Err()->identity(), &ErrSourceChanged);
    for (const DestResult& d : w->Finish().Dests) {
      ASSERT_TRUE(d.Err);
      EXPECT_EQ(d.Err->message(), "source changed since the card was read; insert it again");
      EXPECT_FALSE(fs::exists(d.Path));
    }
    EXPECT_THAT(partFiles(dir.path()), ::testing::IsEmpty());
  }
}

TEST(Copier, LinksPlantedOnTheDriveAreNeverWrittenThrough) {
  // A drive folder "root" holds an earlier copy "old.bin"; "outside" is
  // another folder of the machine. Each case plants one link before a copy
  // of new bytes to root/card/x.bin.
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> plant;
    bool copied;  // else the copy fails, saying why
  };
  const Case cases[] = {
      {"temporary name linked to a file outside the drive",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "card");
         fs::create_symlink(outside / "precious", root / "card/x.bin.part");
       },
       true},
      {"temporary name linked to another copy on the drive",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "card");
         fs::create_symlink(root / "old.bin", root / "card/x.bin.part");
       },
       true},
      {"card folder linked to a folder outside the drive",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directory_symlink(outside, root / "card");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    writeFile(root / "old.bin", "an earlier, verified copy");
    writeFile(outside / "precious", "not ours to touch");
    c.plant(root, outside);
    const std::string data = randomBytes(3 * kMiB, 11);
    writeSource(dir.path() / "src.bin", data);

    Dest d;
    d.LocationID = 1;
    d.Path = (root / "card/x.bin").string();
    d.Root = root.string();
    auto w = WriteHooks(background(), dir.file("src.bin"), {d});
    DestResult r = w->FinishDest(0);
    if (c.copied) {
      EXPECT_FALSE(r.Err) << r.Err->message();
      EXPECT_FALSE(fs::is_symlink(d.Path));
      EXPECT_EQ(readFile(d.Path), data);
      EXPECT_FALSE(VerifyProgress(d.Path, w->SourceHash()).Err);
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->message(),
                (root / "card").string() + ": is a link; copies are never written through links");
    }
    EXPECT_EQ(readFile(outside / "precious"), "not ours to touch");
    EXPECT_EQ(readFile(root / "old.bin"), "an earlier, verified copy");
    EXPECT_EQ(fs::directory_iterator(outside) == fs::directory_iterator(), false);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1)
        << "nothing was created outside the drive";
  }
}

std::mutex syncedMu;
std::vector<std::string> synced;
void recordFolderSync(const char* step, const std::string& path) {
  std::lock_guard l(syncedMu);
  if (std::string_view(step) == "folder sync") synced.push_back(path);
}

// The folders a copy needs and the drive lacks are made one by one, each
// synced with the folder holding its name: else a power cut can take a new
// card folder, with copies reported verified, off the drive.
TEST(Copier, FoldersMadeForACopyAreSyncedWithTheirParents) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "event");
  const std::string data = randomBytes(kMiB, 13);
  writeSource(dir.path() / "src.bin", data);
  Dest d;
  d.LocationID = 1;
  d.Path = (root / "event/CARD-1/DCIM/x.bin").string();
  d.Root = root.string();
  synced.clear();
  core::setDurableHook(recordFolderSync);
  auto w = WriteHooks(background(), dir.file("src.bin"), {d});
  DestResult r = w->FinishDest(0);
  core::setDurableHook(nullptr);
  ASSERT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(readFile(d.Path), data);
  const std::string event = (root / "event").string(), card = event + "/CARD-1";
  std::lock_guard l(syncedMu);
  EXPECT_EQ(synced, (std::vector<std::string>{card, event, card + "/DCIM", card}));
}

// Copies finished with their folder's sync deferred are made durable by
// their verification: one sync serves every copy renamed before it began, a
// copy renamed while a sync runs waits for the next one, and a sync that
// fails fails every copy it was to serve, which is then not read back.
TEST(Copier, DeferredFolderSyncIsSharedAndOnlyASyncAfterTheRenameCounts) {
  TempDir dir;
  const fs::path folder = dir.path() / "drive/DCIM";
  std::map<std::string, std::string> bytes;
  auto finish = [&](const std::string& name) {
    bytes[name] = randomBytes(64 * 1024 + name.size(), static_cast<unsigned>(name[0]));
    writeSource(dir.path() / (name + ".src"), bytes[name]);
    Dest d;
    d.LocationID = 1;
    d.Path = (folder / name).string();
    d.DeferFolderSync = true;
    auto w = WriteHooks(background(), dir.file(name + ".src"), {d});
    DestResult r = w->FinishDest(0);
    EXPECT_FALSE(r.Err) << r.Err->message();
    EXPECT_TRUE(r.FolderSync) << name;
    EXPECT_EQ(readFile(folder / name), bytes[name]) << "renamed before its folder's sync";
    return std::make_pair(r.FolderSync, w->SourceHash());
  };
  std::mutex mu;
  std::vector<std::set<std::string>> syncs;  // the copies in the folder as each sync began
  std::atomic<int> failWith{0};
  std::function<void()> during;  // run inside the next sync, once
  setFolderSyncHook([&](int fd, const std::string& path) {
    EXPECT_EQ(path, folder.string());
    std::set<std::string> present;
    for (const auto& e : fs::directory_iterator(folder))
      present.insert(e.path().filename().string());
    std::function<void()> now;
    {
      std::lock_guard l(mu);
      syncs.push_back(present);
      now = std::exchange(during, nullptr);
    }
    if (now) now();
    if (int e = failWith.load()) return e;
    return ::fsync(fd) == 0 ? 0 : errno;
  });
  fs::create_directories(folder);
  auto a = finish("A.JPG"), b = finish("B.JPG"), c = finish("C.JPG");
  EXPECT_TRUE(syncs.empty()) << "finishing deferred the folder's sync";
  std::pair<std::shared_ptr<const PendingSync>, std::string> d;
  during = [&] { d = finish("D.JPG"); };  // renamed while the first sync runs
  for (auto* copy : {&a, &b, &c}) {
    Verified v =
        VerifyProgress(fs::path(folder / "X").string(), copy->second, nullptr, {}, copy->first);
    // The read is of X, which does not exist: the sync comes before the read.
    ASSERT_TRUE(v.Err);
    EXPECT_THAT(v.Err->message(), HasSubstr("No such file"));
  }
  {
    std::lock_guard l(mu);
    ASSERT_EQ(syncs.size(), 1u) << "one sync for the three copies renamed before it";
    EXPECT_EQ(syncs[0], (std::set<std::string>{"A.JPG", "B.JPG", "C.JPG"}));
  }
  EXPECT_FALSE(VerifyProgress((folder / "D.JPG").string(), d.second, nullptr, {}, d.first).Err);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(syncs.size(), 2u) << "D was renamed after the first sync began";
  }

  // A sync that fails: the copy it served and one renamed before it fail,
  // unread; one renamed after it gets a sync of its own.
  auto e = finish("E.JPG"), f = finish("F.JPG");
  failWith = EIO;
  Verified ve = VerifyProgress((folder / "E.JPG").string(), e.second, nullptr, {}, e.first);
  failWith = 0;
  ASSERT_TRUE(ve.Err);
  EXPECT_EQ(ve.Err->message(), "fsync " + folder.string() + ": Input/output error");
  EXPECT_TRUE(ve.Hash.empty()) << "not read back";
  Verified vf = VerifyProgress((folder / "F.JPG").string(), f.second, nullptr, {}, f.first);
  ASSERT_TRUE(vf.Err) << "renamed before the failed sync began";
  EXPECT_EQ(vf.Err->message(), ve.Err->message());
  auto g = finish("G.JPG");
  EXPECT_FALSE(VerifyProgress((folder / "G.JPG").string(), g.second, nullptr, {}, g.first).Err);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(syncs.size(), 4u);
  }

  // Without deferral the copy is finished with its folder synced, and a
  // failed sync fails the copy, which stays complete under its name.
  writeSource(dir.path() / "h.src", "h");
  failWith = EIO;
  auto w = WriteHooks(background(), dir.file("h.src"), destsAt({folder / "H.JPG"}));
  DestResult rh = w->FinishDest(0);
  failWith = 0;
  setFolderSyncHook(nullptr);
  ASSERT_TRUE(rh.Err);
  EXPECT_EQ(rh.Err->message(), "fsync " + folder.string() + ": Input/output error");
  EXPECT_FALSE(rh.FolderSync);
  EXPECT_EQ(readFile(folder / "H.JPG"), "h");
  std::lock_guard l(mu);
  EXPECT_EQ(syncs.size(), 5u);
}

// Open descriptors of this process on the folder at path.
int openOn(const fs::path& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// A folder kept open for the copies that follow is used only while its path
// still names it: after each change below, the next copy lands at its own
// path (or is refused), never in the folder kept from before.
TEST(Copier, KeptFolderIsUsedOnlyWhileItsPathStillNamesIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> change;
    bool copied;  // else refused as written through a link
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&, const fs::path&) {}, true},
      {"folder renamed",
       [](const fs::path& root, const fs::path&) { fs::rename(root / "ev/DCIM", root / "ev/OLD"); },
       true},
      {"folder removed",
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "ev/DCIM", root / "OLD");
         fs::remove_all(root / "OLD");
       },
       true},
      {"folder above renamed and made again",
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "ev", root / "OLD");
         fs::create_directories(root / "ev/DCIM");
       },
       true},
      {"folder replaced by a link to a folder outside the drive",
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "ev/DCIM", root / "ev/OLD");
         fs::create_directory_symlink(outside, root / "ev/DCIM");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path() / "root", outside = dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(root);
    auto kept = keepFolders();
    auto copy = [&](const std::string& name, const std::string& bytes) {
      writeSource(dir.path() / name, bytes);
      Dest d;
      d.LocationID = 1;
      d.Path = (root / "ev/DCIM" / name).string();
      d.Root = root.string();
      d.Folders = kept;
      auto w = WriteHooks(background(), dir.file(name), {d});
      DestResult r = w->FinishDest(0);
      if (!r.Err) EXPECT_FALSE(VerifyProgress(d.Path, w->SourceHash()).Err);
      return r;
    };
    const std::string a = randomBytes(70'000, 21), b = randomBytes(90'000, 22);
    ASSERT_FALSE(copy("A.JPG", a).Err);
    EXPECT_EQ(openOn(root / "ev/DCIM"), 1) << "the folder is kept open";
    c.change(root, outside);
    DestResult r = copy("B.JPG", b);
    if (c.copied) {
      EXPECT_FALSE(r.Err) << r.Err->message();
      if (fs::exists(root / "ev/DCIM/B.JPG")) {
        EXPECT_EQ(readFile(root / "ev/DCIM/B.JPG"), b);
      } else {
        ADD_FAILURE() << "not at its path";
      }
    } else {
      EXPECT_EQ(
          r.Err ? r.Err->message() : "copied",
          (root / "ev/DCIM").string() + ": is a link; copies are never written through links");
    }
    EXPECT_TRUE(fs::is_empty(outside));
    for (const char* old : {"ev/OLD", "OLD/DCIM"}) {
      if (fs::exists(root / old)) {
        EXPECT_FALSE(fs::exists(root / old / "B.JPG")) << "written into the folder kept before";
      }
    }
  }
}

// The store keeps a bounded number of folders open, and a folder closes once
// the store and the copies still waiting for its sync let go of it; such a
// copy's sync still works after the store is gone.
TEST(Copier, KeptFoldersAreBoundedAndClosedOnceLetGo) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  auto kept = keepFolders(2);
  std::vector<std::pair<std::shared_ptr<const PendingSync>, std::string>> pending;
  const char* folders[] = {"F1", "F2", "F3"};
  for (const char* f : folders) {
    writeSource(dir.path() / f, randomBytes(50'000, static_cast<unsigned>(f[1])));
    Dest d;
    d.LocationID = 1;
    d.Path = (root / f / "X.JPG").string();
    d.Root = root.string();
    d.Folders = kept;
    d.DeferFolderSync = true;
    auto w = WriteHooks(background(), dir.file(f), {d});
    DestResult r = w->FinishDest(0);
    ASSERT_FALSE(r.Err) << r.Err->message();
    pending.emplace_back(r.FolderSync, w->SourceHash());
  }
  EXPECT_EQ(openOn(root / "F1"), 1) << "held by its copy's sync";
  pending[0].first.reset();
  EXPECT_EQ(openOn(root / "F1"), 0) << "the oldest one is no longer kept";
  EXPECT_EQ(openOn(root / "F3"), 1);
  kept.reset();
  EXPECT_EQ(openOn(root / "F3"), 1) << "still held by its copy's sync";
  for (size_t i = 1; i < pending.size(); ++i) {
    Verified v = VerifyProgress((root / folders[i] / "X.JPG").string(), pending[i].second, nullptr,
                                {}, pending[i].first);
    EXPECT_FALSE(v.Err) << v.Err->message();
  }
  pending.clear();
  for (const char* f : folders)
    EXPECT_EQ(openOn(root / f), 0) << f;
}

TEST(Copier, VerificationDoesNotFollowALinkInPlaceOfTheCopy) {
  TempDir dir;
  const std::string data = randomBytes(kMiB, 12);
  writeFile(dir.path() / "elsewhere.bin", data);
  fs::create_symlink(dir.path() / "elsewhere.bin", dir.path() / "copy.bin");
  Verified v = VerifyProgress(dir.file("copy.bin"), hashText(data.data(), data.size()));
  ASSERT_TRUE(v.Err) << "a link matching the hash is still not the copy";
  EXPECT_THAT(v.Err->message(), HasSubstr("Too many levels of symbolic links"));
}

TEST(Copier, NameTooLongForItsTemporarySuffixIsCopied) {
  TempDir dir;
  const std::string name = std::string(251, 'n') + ".JPG";  // 255 bytes, the most a name may have
  EXPECT_EQ(temporaryName("IMG_0001.JPG"), "IMG_0001.JPG.part");
  const std::string tmp = temporaryName(name);
  EXPECT_LE(tmp.size(), 255u);
  EXPECT_THAT(tmp, ::testing::EndsWith(".part"));
  EXPECT_NE(tmp, temporaryName(std::string(251, 'm') + ".JPG"));

  const std::string data = randomBytes(2 * kMiB, 13);
  writeSource(dir.path() / "src.bin", data);
  auto w = WriteHooks(background(), dir.file("src.bin"), destsAt({dir.path() / "out" / name}));
  DestResult r = w->FinishDest(0);
  EXPECT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(readFile(dir.path() / "out" / name), data);
  EXPECT_THAT(partFiles(dir.path()), ::testing::IsEmpty());
}

// A copy to a healthy folder and to a drive that stops answering.
class HungDriveTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!drive_.why().empty()) GTEST_SKIP() << drive_.why();
    writeSource(dir_.path() / "src.bin", data_);
  }
  std::vector<Dest> dests(Nanos stall) {
    std::vector<Dest> out = destsAt({dir_.path() / "good/x.bin", dir_.path() / "hung/card/x.bin"});
    for (Dest& d : out)
      d.Stall = stall;
    return out;
  }
  void expectNoTemporaryFileOnceItAnswers() {
    drive_.resume();
    for (int i = 0; i < 200 && !partFiles(dir_.path() / "backing").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_THAT(partFiles(dir_.path() / "backing"), ::testing::IsEmpty());
  }

  TempDir dir_;
  testutil::StallFs drive_{dir_.path() / "backing", dir_.path() / "hung"};
  const std::string data_ = randomBytes(24 * kMiB, 14);
};

TEST_F(HungDriveTest, DriveThatStopsAnsweringIsDroppedAndTheOtherCompletes) {
  // It hangs once the copy is under way, in a write.
  bool stalled = false;
  auto onChunk = [&](int64_t) {
    if (!stalled) drive_.stall();
    stalled = true;
  };
  auto w = WriteHooks(background(), dir_.file("src.bin"), dests(std::chrono::milliseconds(500)),
                      onChunk);
  EXPECT_FALSE(w->Err()) << "the reader is not held back by the hung drive";
  EXPECT_EQ(w->stats().SourceBytes, static_cast<int64_t>(data_.size()));
  Result r = w->Finish();
  EXPECT_FALSE(r.Dests[0].Err);
  EXPECT_EQ(readFile(dir_.path() / "good/x.bin"), data_);
  ASSERT_TRUE(r.Dests[1].Err);
  EXPECT_EQ(r.Dests[1].Err->identity(), &fsprobe::kDriveNotResponding);
  EXPECT_THAT(r.Dests[1].Err->message(), StartsWith("drive not responding — "));
  expectNoTemporaryFileOnceItAnswers();
  EXPECT_FALSE(fs::exists(dir_.path() / "backing/card/x.bin"));
}

TEST_F(HungDriveTest, CancelledCopyGivesUpOnAHungDriveAtOnce) {
  // The drive hangs before the copy's folder is made; the stall limit is
  // far away, the cancel is not.
  drive_.stall();
  auto ctx = core::Context::withCancel(background());
  std::vector<Dest> far = dests(std::chrono::minutes(10));
  far[1].CancelGrace = std::chrono::milliseconds(200);
  auto w = WriteHooks(ctx, dir_.file("src.bin"), far, [&](int64_t) { ctx->cancel(); });
  Result r = w->Finish();
  ASSERT_TRUE(r.Dests[1].Err);
  EXPECT_EQ(r.Dests[1].Err->identity(), &fsprobe::kDriveNotResponding);
  expectNoTemporaryFileOnceItAnswers();
}

TEST_F(HungDriveTest, VerificationOfAHungDriveGivesUp) {
  auto w = WriteHooks(background(), dir_.file("src.bin"), dests(std::chrono::seconds(30)));
  Result r = w->Finish();
  ASSERT_FALSE(r.Dests[1].Err);
  drive_.stall();
  std::atomic<int64_t> read{0};
  Verified v = VerifyProgress(r.Dests[1].Path, r.SourceHash, [&](int64_t n) { read += n; },
                              {nullptr, std::chrono::milliseconds(500)});
  ASSERT_TRUE(v.Err);
  EXPECT_EQ(v.Err->identity(), &fsprobe::kDriveNotResponding);
  EXPECT_THAT(v.Err->message(), HasSubstr("read " + r.Dests[1].Path));
  int64_t seen = read;
  // Resumed, the abandoned read returns and its thread lets go.
  drive_.resume();
  for (int i = 0; i < 10000 && core::lingering() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(core::lingering(), 0) << "the abandoned read has not returned";
  EXPECT_EQ(read, seen) << "what the abandoned read reads no longer counts";
  Verified again = VerifyProgress(r.Dests[1].Path, r.SourceHash);
  EXPECT_FALSE(again.Err) << "and once it answers, it passes: " << again.Err->message();
}

TEST_F(HungDriveTest, BatchOfVerificationsStopsAtTheCopyWhoseDriveStoppedAnswering) {
  auto w = WriteHooks(background(), dir_.file("src.bin"), dests(std::chrono::seconds(30)));
  Result r = w->Finish();
  ASSERT_FALSE(r.Dests[0].Err);
  ASSERT_FALSE(r.Dests[1].Err);
  drive_.stall();
  Watch watch{nullptr, std::chrono::milliseconds(500), (dir_.path() / "hung").string()};
  std::vector<BatchVerified> got = VerifyBatch({{r.Dests[0].Path, r.SourceHash},
                                                {r.Dests[1].Path, r.SourceHash},
                                                {r.Dests[0].Path, r.SourceHash}},
                                               nullptr, watch);
  ASSERT_EQ(got.size(), 2u) << "the copy after the hung one is not read";
  EXPECT_FALSE(got[0].V.Err);
  EXPECT_EQ(got[0].Read, static_cast<int64_t>(data_.size()));
  ASSERT_TRUE(got[1].V.Err);
  EXPECT_EQ(got[1].V.Err->identity(), &fsprobe::kDriveNotResponding);
  EXPECT_THAT(got[1].V.Err->message(), HasSubstr("read " + r.Dests[1].Path));
  drive_.resume();
  for (int i = 0; i < 10000 && core::lingering() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(core::lingering(), 0) << "the abandoned read has not returned";
}

TEST(Copier, BatchOfVerificationsGivesEachCopyItsOwnOutcomeInOrder) {
  TempDir dir;
  const std::string a = randomBytes(300 * 1024, 21), b = randomBytes(5 * kMiB + 3, 22);
  writeSource(dir.path() / "a.bin", a);
  writeSource(dir.path() / "b.bin", b);
  const std::string wantA = hashText(a.data(), a.size()), wantB = hashText(b.data(), b.size());
  std::atomic<int64_t> read{0};
  std::vector<BatchVerified> got = VerifyBatch({{dir.file("a.bin"), wantA},
                                                {dir.file("b.bin"), wantA},
                                                {dir.file("gone.bin"), wantA},
                                                {dir.file("b.bin"), wantB}},
                                               [&](int64_t n) { read += n; });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].V.Err);
  EXPECT_EQ(got[0].V.Hash, wantA);
  EXPECT_EQ(got[0].Read, static_cast<int64_t>(a.size()));
  ASSERT_TRUE(got[1].V.Err);
  EXPECT_TRUE(core::is(*got[1].V.Err, ErrHashMismatch));
  EXPECT_EQ(got[1].V.Hash, wantB) << "what was read back";
  ASSERT_TRUE(got[2].V.Err);
  EXPECT_FALSE(core::is(*got[2].V.Err, ErrHashMismatch));
  EXPECT_EQ(got[2].Read, 0);
  EXPECT_FALSE(got[3].V.Err);
  EXPECT_EQ(read, static_cast<int64_t>(a.size() + 2 * b.size()));

  // Stopped before it began: nothing is read.
  auto stopped = core::Context::withCancel(background());
  stopped->cancel();
  EXPECT_THAT(VerifyBatch({{dir.file("a.bin"), wantA}}, nullptr, {stopped}), ::testing::IsEmpty());
}

TEST(Copier, DiscardedOrAbandonedCopiesLeaveNoTemporaryFiles) {
  TempDir dir;
  writeSource(dir.path() / "src.bin", randomBytes(5 * kMiB, 9));
  const std::vector<fs::path> finals = {dir.path() / "a/x.bin", dir.path() / "b/x.bin"};

  {
    // Discarded while its writers may still be creating and writing the
    // temporary files.
    auto w = WriteHooks(background(), dir.file("src.bin"), destsAt(finals));
    w->Discard(core::Error("source content differs from earlier read of this file"));
    Result r = w->Finish();
    for (const DestResult& d : r.Dests) {
      ASSERT_TRUE(d.Err);
      EXPECT_EQ(d.Err->message(), "source content differs from earlier read of this file");
      EXPECT_FALSE(fs::exists(d.Path));
    }
    EXPECT_THAT(partFiles(dir.path()), ::testing::IsEmpty());
  }
  {
    // One destination finished, the other never: destruction removes the
    // unfinished one's temporary file and leaves the finished copy alone.
    auto w = WriteHooks(background(), dir.file("src.bin"), destsAt(finals));
    EXPECT_FALSE(w->FinishDest(0).Err);
    w.reset();
    EXPECT_TRUE(fs::exists(finals[0]));
    EXPECT_FALSE(fs::exists(finals[1]));
    EXPECT_THAT(partFiles(dir.path()), ::testing::IsEmpty());
  }
}

TEST(Copier, VerificationReportsWhatItReadBack) {
  TempDir dir;
  const std::string data = randomBytes(6 * kMiB, 13);
  writeSource(dir.path() / "src.bin", data);
  const fs::path copy = dir.path() / "drive/src.bin";
  auto w = WriteHooks(background(), dir.file("src.bin"), destsAt({copy}));
  Result r = w->Finish();
  ASSERT_FALSE(r.Dests[0].Err);
  EXPECT_FALSE(VerifyProgress(copy, r.SourceHash).Err);

  // One byte changed on the drive after the copy was finished.
  {
    int fd = ::open(copy.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    char flipped = static_cast<char>(data[5 * kMiB] ^ 0x01);
    EXPECT_EQ(pwrite(fd, &flipped, 1, 5 * kMiB), 1);
    EXPECT_EQ(fsync(fd), 0);
    ::close(fd);
  }
  const std::string changed = xxhsum(copy);
  ASSERT_NE(changed, r.SourceHash);
  int64_t readBack = 0;
  Verified v = VerifyProgress(copy, r.SourceHash, [&](int64_t n) { readBack += n; });
  EXPECT_EQ(v.Hash, changed);
  ASSERT_TRUE(v.Err);
  EXPECT_EQ(v.Err->message(), "hash mismatch: " + copy.string());
  EXPECT_TRUE(core::is(*v.Err, ErrHashMismatch));
  EXPECT_EQ(readBack, static_cast<int64_t>(data.size()));

  // A copy that is gone: the failure and no hash.
  const std::string gone = dir.file("drive/gone.bin");
  Verified missing = VerifyProgress(gone, r.SourceHash);
  EXPECT_EQ(missing.Hash, "");
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Err->message(), "open " + gone + ": No such file or directory");
  EXPECT_THROW(HashFileProgress(gone), core::Error);
}

// Where the file system refuses O_DIRECT (ramfs), the file's cached pages are
// dropped through the hook before plain reads; an empty file needs no
// eviction.
TEST(Copier, WithoutDirectReadsTheCacheIsEvictedFirst) {
  TempDir dir;
  Mounted ram;
  const fs::path at = dir.path() / "ram";
  std::string why = ram.memory("ramfs", "", at);
  if (!why.empty()) GTEST_SKIP() << why;
  struct RestoreHook {
    ~RestoreHook() { setEvictHook(nullptr); }
  } restore;

  const std::string data = randomBytes(5 * kMiB + 3, 17);
  writeFile(at / "x.bin", data);
  writeFile(at / "empty.bin", "");
  const std::string want = hashText(data.data(), data.size());

  std::vector<int64_t> evicted;
  setEvictHook([&](int fd, int64_t size) {
    EXPECT_GE(fd, 0);
    evicted.push_back(size);
  });
  int64_t readBack = 0;
  EXPECT_EQ(HashFileProgress(at / "x.bin", [&](int64_t n) { readBack += n; }), want);
  EXPECT_EQ(readBack, static_cast<int64_t>(data.size()));
  EXPECT_EQ(HashFileProgress(at / "empty.bin"), hashText("", 0));
  EXPECT_THAT(evicted, ElementsAreArray({static_cast<int64_t>(data.size())}));

  setEvictHook([](int, int64_t) { throw core::Error("Input/output error"); });
  Verified v = VerifyProgress(at / "x.bin", want);
  EXPECT_EQ(v.Hash, "");
  ASSERT_TRUE(v.Err);
  EXPECT_EQ(v.Err->message(),
            "can't bypass the file cache to verify (fadvise): Input/output error");

  setEvictHook(nullptr);  // the real eviction
  EXPECT_FALSE(VerifyProgress(at / "x.bin", want).Err);
}

TEST(Copier, EvictCacheReportsTheSystemsReason) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  try {
    evictCache(ends[0], 1);
    ADD_FAILURE() << "a pipe has no cache to drop";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "Illegal seek");
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

uint64_t sectorsRead(const std::string& device) {
  std::ifstream in("/sys/block/" + fs::path(device).filename().string() + "/stat");
  uint64_t ios = 0, merges = 0, sectors = 0;
  in >> ios >> merges >> sectors;
  EXPECT_TRUE(in) << "no statistics for " << device;
  return sectors;
}

// A copy whose pages are in the page cache must still be verified from the
// device. The loop device counts what it served.
TEST(Copier, VerificationReadsTheDevice) {
  TempDir dir;
  Mounted drive;
  const fs::path at = dir.path() / "drive";
  std::string why = drive.ext4Image(dir.path() / "drive.img", 64 << 20, at);
  if (!why.empty()) GTEST_SKIP() << why;

  const std::string data = randomBytes(8 * kMiB, 19);
  writeSource(dir.path() / "src.bin", data);
  const fs::path copy = at / "DCIM/src.bin";
  Result r = WriteHooks(background(), dir.file("src.bin"), destsAt({copy}))->Finish();
  ASSERT_FALSE(r.Dests[0].Err) << r.Dests[0].Err->message();
  // The copier leaves no pages of its copies in the cache; a plain read
  // brings them back.
  ASSERT_EQ(readFile(copy), data);

  uint64_t before = sectorsRead(drive.device());
  Verified v = VerifyProgress(copy, r.SourceHash);
  uint64_t after = sectorsRead(drive.device());
  EXPECT_FALSE(v.Err);
  EXPECT_GE((after - before) * 512, data.size());

  // So does a batch, every copy of it, the cache warm before each.
  ASSERT_EQ(readFile(copy), data);
  before = sectorsRead(drive.device());
  std::vector<BatchVerified> batch =
      VerifyBatch({{copy.string(), r.SourceHash}, {copy.string(), r.SourceHash}});
  after = sectorsRead(drive.device());
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_FALSE(batch[0].V.Err);
  EXPECT_FALSE(batch[1].V.Err);
  EXPECT_GE((after - before) * 512, 2 * data.size());

  // The counter does tell the two apart: a plain read is served by the cache.
  before = sectorsRead(drive.device());
  EXPECT_EQ(readFile(copy), data);
  after = sectorsRead(drive.device());
  EXPECT_LT((after - before) * 512, data.size());
}

// A direct read asked for more than the file holds is filled with zeros by the
// kernel past the end: a whole chunk's worth of memory written for every small
// copy read back. Read back from a real drive, each copy hashes right whatever
// its size, and a small one touches about its own size of memory (page
// faults, counted in a child so that every page written is a fault).
TEST(Copier, DirectReadBackAsksForNoMoreThanTheFileHolds) {
  TempDir dir;
  Mounted drive;
  const fs::path at = dir.path() / "drive";
  std::string why = drive.ext4Image(dir.path() / "drive.img", 64 << 20, at);
  if (!why.empty()) GTEST_SKIP() << why;

  for (size_t size : {size_t{1}, size_t{4096}, size_t{300'000}, kChunkSize - 1, kChunkSize,
                      kChunkSize + 1, 2 * kChunkSize + 5000}) {
    SCOPED_TRACE(size);
    const std::string data = randomBytes(size, static_cast<uint32_t>(size));
    const fs::path copy = at / fmt::format("c{}.bin", size);
    writeSource(copy, data);
    int64_t readBack = 0;
    EXPECT_EQ(HashFileProgress(copy, [&](int64_t n) { readBack += n; }),
              hashText(data.data(), data.size()));
    EXPECT_EQ(readBack, static_cast<int64_t>(size));
  }

  const size_t small = 300'000;
  const fs::path copy = at / fmt::format("c{}.bin", small);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rusage before {
    }, after{};
    getrusage(RUSAGE_SELF, &before);
    std::string h = HashFileProgress(copy);
    getrusage(RUSAGE_SELF, &after);
    long faults = h.empty() ? -1 : after.ru_minflt - before.ru_minflt;
    _exit(::write(ends[1], &faults, sizeof faults) == sizeof faults ? 0 : 1);
  }
  ::close(ends[1]);
  long faults = -2;
  ASSERT_EQ(::read(ends[0], &faults, sizeof faults), static_cast<ssize_t>(sizeof faults));
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_GE(faults, 0);
  // The file is 74 pages; a chunk is 1,024. The race detector faults in
  // pages of its own beside those the read touches.
#if defined(__SANITIZE_THREAD__)
  constexpr long kSlack = 4;
#else
  constexpr long kSlack = 1;
#endif
  EXPECT_LT(faults, kSlack * (2 * static_cast<long>(small / 4096) + 64));
}

// The reader runs at most four chunks ahead of the slowest destination, also
// across files: a read phase ends once its last chunk is handed over, and the
// next file read on the same thread counts the chunks still unwritten.
TEST(Copier, ReaderStaysFourChunksAheadOfTheSlowestDestination) {
  TempDir dir;
  constexpr int kFirst = 2, kSecond = 6;
  writeSource(dir.path() / "a.bin", randomBytes(kFirst * kChunkSize, 22));
  writeSource(dir.path() / "b.bin", randomBytes(kSecond * kChunkSize, 23));

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  std::atomic<int> handed{0};
  std::atomic<int> handedAtFirstWait{-1};
  std::atomic<int> waits{0}, waitEnds{0};
  std::atomic<int> fastBusy{0}, slowBusy{0}, slowIdle{0};

  auto destsFor = [&](const std::string& name) {
    std::vector<Dest> dests = destsAt({dir.path() / "fast" / name, dir.path() / "slow" / name});
    dests[0].Busy = [&](bool on) {
      if (on) ++fastBusy;
    };
    dests[1].Busy = [&](bool on) {
      if (!on) {
        ++slowIdle;
        return;
      }
      ++slowBusy;
      std::unique_lock l(mu);  // writes wait until the reader blocks
      cv.wait(l, [&] { return released; });
    };
    return dests;
  };
  auto wait = [&](bool on) {
    if (!on) {
      ++waitEnds;
      return;
    }
    if (waits++ == 0) handedAtFirstWait = handed.load();
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  };
  auto onChunk = [&](int64_t) { ++handed; };

  auto first = WriteHooks(background(), dir.file("a.bin"), destsFor("a.bin"), onChunk, wait);
  EXPECT_EQ(handed, kFirst);  // handed over, not yet written: no wait
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(slowIdle, 0);
  auto second = WriteHooks(background(), dir.file("b.bin"), destsFor("b.bin"), onChunk, wait);
  EXPECT_EQ(handedAtFirstWait, kChunksPerCopy);
  EXPECT_EQ(waits, waitEnds);
  EXPECT_EQ(handed, kFirst + kSecond);

  std::vector<Result> results;
  results.push_back(first->Finish());  // finishing waits for the last writes
  results.push_back(second->Finish());
  EXPECT_EQ(fastBusy, kFirst + kSecond);
  EXPECT_EQ(slowBusy, kFirst + kSecond);
  EXPECT_EQ(slowIdle, kFirst + kSecond);
  for (const Result& r : results) {
    for (const DestResult& d : r.Dests) {
      EXPECT_FALSE(d.Err);
      EXPECT_FALSE(VerifyProgress(d.Path, r.SourceHash).Err);
    }
  }
}

// Copies and verifications at once share only the buffer pool.
TEST(Copier, ConcurrentCopiesAndVerifications) {
  TempDir dir;
  constexpr int kCopies = 4;
  std::vector<std::string> hashes(kCopies);
  for (int i = 0; i < kCopies; ++i) {
    std::string data = randomBytes(9 * kMiB + i, 100 + i);
    hashes[i] = hashText(data.data(), data.size());
    writeSource(dir.path() / fmt::format("src{}.bin", i), data);
  }
  std::vector<Result> results(kCopies);
  std::vector<std::vector<Verified>> checks(kCopies);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCopies; ++i) {
      threads.emplace_back([&, i] {
        std::vector<fs::path> finals;
        for (const char* drive : {"d1", "d2", "d3"})
          finals.push_back(dir.path() / drive / fmt::format("x{}.bin", i));
        results[i] =
            WriteHooks(background(), dir.file(fmt::format("src{}.bin", i)), destsAt(finals))
                ->Finish();
        for (const fs::path& f : finals)
          checks[i].push_back(VerifyProgress(f, results[i].SourceHash));
      });
    }
  }
  for (int i = 0; i < kCopies; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].SourceHash, hashes[i]);
    for (const DestResult& d : results[i].Dests)
      EXPECT_FALSE(d.Err);
    ASSERT_EQ(checks[i].size(), 3u);
    for (const Verified& v : checks[i]) {
      EXPECT_FALSE(v.Err);
      EXPECT_EQ(v.Hash, hashes[i]);
    }
  }
}

}  // namespace
}  // namespace quillstow::copier
