/*
 * Exercises whole-file replacement and folder creation on a real temporary directory, checking
 * both what ends up on disk and the order of the steps taken. The fixture installs record() as the
 * hook of the durable writes, so each reported step lands in the shared list and is then passed to
 * an optional callback. Tests clear the list before an action whose steps they compare, since
 * setup or an earlier action may have filled it. The callback also lets a test change the disk in
 * the middle of a write.
 */
#include "core/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil.h"

namespace quillstow::core {
namespace {

namespace fs = std::filesystem;
using testutil::errorOf;
using testutil::readFile;
using testutil::writeFile;

// What the durable writes did, step by step, while a test records them.
std::mutex stepsMu;
// Each entry is the step, a space and the path, such as "create /x/d/t.abc.part". Cutting at the
// first space recovers the path for a one-word step only, not for "folder sync".
std::vector<std::string> steps;
// Runs while record() holds stepsMu, which is not recursive, so a callback must not itself cause a
// recorded step.
std::function<void(const std::string& step, const std::string& path)> onStep;

void record(const char* step, const std::string& path) {
  std::lock_guard l(stepsMu);
  steps.push_back(std::string(step) + " " + path);
  if (onStep) onStep(step, path);
}

class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, hence the restore in TearDown. 077 strips the group
    // and other bits: a file created with 0644 would come out as 0600 unless its mode is set apart
    // from the umask.
    oldMask_ = ::umask(077);
    steps.clear();
    onStep = nullptr;
    setDurableHook(record);
  }
  void TearDown() override {
    setDurableHook(nullptr);
    // The callback may hold references to locals of the test body, which are gone by now.
    onStep = nullptr;
    ::umask(oldMask_);
  }
  // A set, because directory iteration has no fixed order.
  std::set<std::string> names(const fs::path& dir) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      out.insert(e.path().filename().string());
    return out;
  }

  testutil::TempDir tmp_;
  mode_t oldMask_ = 0;
};

// The permission bits of what is at p itself, a link not followed.
mode_t modeOf(const fs::path& p) {
  return static_cast<mode_t>(fs::symlink_status(p).permissions());
}

TEST_F(DurableTest, ReplaceFile) {
  struct Case {
    const char* name;
    // Made before the write in the folder "d", beside "outside".
    std::function<void(const fs::path& dir, const fs::path& outside)> before;
    mode_t mode;
  };
  const Case cases[] = {
      {"new file", [](const fs::path&, const fs::path&) {}, 0644},
      {"replaced file", [](const fs::path& d, const fs::path&) { writeFile(d / "t", "old"); },
       0644},
      {"another mode", [](const fs::path&, const fs::path&) {}, 0600},
      {"link planted at the target: replaced, never followed",
       [](const fs::path& d, const fs::path& outside) {
         fs::create_symlink(outside / "precious", d / "t");
       },
       0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that a file left by one cannot hide in or upset the listing
    // of the next.
    testutil::TempDir t;
    const fs::path d = t.path() / "d", outside = t.path() / "outside";
    fs::create_directories(d);
    fs::create_directories(outside);
    writeFile(outside / "precious", "not ours");
    c.before(d, outside);
    struct stat before {};
    // lstat, so that for the planted link the inode noted is the link's own and not that of
    // "precious".
    bool existed = ::lstat((d / "t").c_str(), &before) == 0;
    steps.clear();

    replaceFile((d / "t").string(), "new bytes", c.mode);

    EXPECT_EQ(readFile(d / "t"), "new bytes");
    EXPECT_FALSE(fs::is_symlink(d / "t"));
    EXPECT_EQ(modeOf(d / "t"), c.mode) << "whatever the umask (077 here)";
    EXPECT_EQ(names(d), std::set<std::string>{"t"}) << "no temporary file left";
    EXPECT_EQ(readFile(outside / "precious"), "not ours");
    struct stat after {};
    ASSERT_EQ(::stat((d / "t").c_str(), &after), 0);
    // The old entry exists until the rename puts the new file in its place, so the two cannot
    // share an inode number.
    if (existed) EXPECT_NE(after.st_ino, before.st_ino) << "a new file, not the old one rewritten";
    // Created, synced, renamed, then the folder synced: in that order.
    ASSERT_EQ(steps.size(), 4u);
    // The test cannot know the temporary name beforehand, so it takes it from the first step; the
    // size assertion above keeps steps[0] valid.
    const std::string tmp = steps[0].substr(steps[0].find(' ') + 1);
    EXPECT_THAT(tmp, ::testing::StartsWith((d / "t.").string()));
    EXPECT_THAT(tmp, ::testing::EndsWith(".part"));
    // Syncing before the rename keeps a crash from leaving the target name on incomplete bytes;
    // the folder sync then makes the rename itself last. The rename step carries the temporary
    // path, not the target's.
    EXPECT_EQ(steps, (std::vector<std::string>{"create " + tmp, "sync " + tmp, "rename " + tmp,
                                               "folder sync " + d.string()}));
  }
}

// A replacement written in parts: the target keeps its old bytes until the
// commit, which takes the same steps as a whole write, in the same order;
// one dropped before its commit (a writer that failed) leaves the target
// as it was and no temporary file.
TEST_F(DurableTest, ReplacementInParts) {
  const fs::path d = tmp_.path() / "d";
  fs::create_directories(d);
  writeFile(d / "t", "old");
  {
    // Leaves scope without a commit, so its destructor has to do the cleaning up.
    Replacement r((d / "t").string());
    r.write("first ");
    r.write("second");
    EXPECT_EQ(readFile(d / "t"), "old");
    EXPECT_EQ(names(d).size(), 2u) << "the target and one temporary file";
  }
  EXPECT_EQ(readFile(d / "t"), "old");
  EXPECT_EQ(names(d), std::set<std::string>{"t"});

  steps.clear();
  Replacement r((d / "t").string());
  std::string want;
  for (int i = 0; i < 100; ++i) {
    // Parts of 1000 to 1099 bytes, 104950 in all, with the letter changing each time, so a lost,
    // repeated or swapped part shows in the comparison.
    std::string part(1000 + i, static_cast<char>('a' + i % 26));
    r.write(part);
    want += part;
  }
  EXPECT_EQ(readFile(d / "t"), "old");
  r.commit();
  EXPECT_EQ(readFile(d / "t"), want);
  // The Replacement is still alive here, so it is the commit, not the destructor, that leaves the
  // target alone in the folder.
  EXPECT_EQ(names(d), std::set<std::string>{"t"});
  ASSERT_EQ(steps.size(), 4u);
  const std::string tmp = steps[0].substr(steps[0].find(' ') + 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"create " + tmp, "sync " + tmp, "rename " + tmp,
                                             "folder sync " + d.string()}));
  EXPECT_THAT(errorOf([&] { r.write("more"); }), ::testing::HasSubstr("already ended"));
}

// A link planted at the very temporary name a write draws (by whoever can
// write to the drive, or left by a crash) is never opened: another name is
// drawn, and the link stays as it was.
TEST_F(DurableTest, LinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path d = tmp_.path() / "d";
  fs::create_directories(d);
  writeFile(tmp_.path() / "precious", "not ours");
  fs::path planted;
  const fs::path target = tmp_.path() / "precious";
  onStep = [&](const std::string& step, const std::string& path) {
    // Only the first name drawn gets a link, so the second attempt can succeed. The step has to be
    // reported before the file is created, or create_symlink would find the name taken and throw.
    if (step == "create" && planted.empty()) {
      planted = path;
      fs::create_symlink(target, path);
    }
  };
  replaceFile((d / "t").string(), "new bytes");
  // Without a planted link the checks below would prove nothing.
  ASSERT_FALSE(planted.empty());
  EXPECT_EQ(readFile(tmp_.path() / "precious"), "not ours");
  EXPECT_EQ(readFile(d / "t"), "new bytes");
  EXPECT_TRUE(fs::is_symlink(planted)) << "not removed either: it is not ours";
  EXPECT_EQ(names(d), (std::set<std::string>{"t", planted.filename().string()}));
}

TEST_F(DurableTest, WritersAtOnceEachLandWhole) {
  // record() takes one lock for every step, which would make the writers wait for each other.
  setDurableHook(nullptr);
  const fs::path d = tmp_.path() / "d";
  fs::create_directories(d);
  const std::string target = (d / "shared.json").string();
  constexpr int kWriters = 8, kRounds = 20;
  // Each writer has its own letter and length, from 65536 bytes for writer 0 to 94229 for writer
  // 7, so a mixed or cut file equals none of the texts.
  std::vector<std::string> texts;
  for (int i = 0; i < kWriters; ++i)
    texts.push_back(std::string(64 * 1024 + i * 4099, static_cast<char>('a' + i)));
  std::latch start(kWriters);
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // An exception leaving a thread's function would end the process, so it is kept as text in
      // the writer's own slot, which needs no lock.
      try {
        for (int r = 0; r < kRounds; ++r)
          replaceFile(target, texts[i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(errors[i], "") << "writer " << i;
  const std::string got = readFile(target);
  EXPECT_THAT(texts, ::testing::Contains(got)) << "one writer's bytes, whole";
  EXPECT_EQ(names(d), std::set<std::string>{"shared.json"}) << "no temporary file left";
}

TEST_F(DurableTest, FolderChainIsMadeAndEachLevelSynced) {
  const fs::path root = tmp_.path() / "drive";
  fs::create_directories(root / "a");
  const std::string a = (root / "a").string(), b = a + "/b", c = b + "/c";

  // Only "b" and "c" are missing, so two folders are made with two syncs each.
  Fd fd = makeFolders(root.string(), c);
  struct stat got {
  }, want{};
  ASSERT_EQ(::fstat(fd.get(), &got), 0);
  ASSERT_EQ(::stat(c.c_str(), &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino) << "the deepest folder is returned open";
  EXPECT_EQ(modeOf(b), 0700u) << "mkdir's mode under the umask";
  // Each folder made, then the folder holding its name; the existing "a"
  // is not made again.
  EXPECT_EQ(steps, (std::vector<std::string>{"folder sync " + b, "folder sync " + a,
                                             "folder sync " + c, "folder sync " + b}));

  steps.clear();
  makeFolders(root.string(), c);
  EXPECT_THAT(steps, ::testing::IsEmpty()) << "nothing made, nothing to sync";
  // True when the call made the folder, false when it was already there.
  EXPECT_TRUE(makeFolder(c + "/d"));
  EXPECT_FALSE(makeFolder(c + "/d"));
}

TEST_F(DurableTest, FolderChainErrors) {
  const fs::path root = tmp_.path() / "drive", outside = tmp_.path() / "home";
  fs::create_directories(root);
  fs::create_directories(outside);
  // The link leads to a real folder, so "Not a directory" shows that the link itself was opened
  // and not followed.
  fs::create_directory_symlink(outside, root / "card");
  writeFile(root / "file", "x");
  const std::string r = root.string();
  struct Case {
    std::string dir, error;
  };
  // The first two fail on opening a level of the chain, the other three on the path alone.
  // "/../elsewhere" starts with the root yet climbs out of it, and "drive2" shares the root's
  // leading characters, so comparing bare prefixes would let both through.
  const Case cases[] = {
      {r + "/card/DCIM", "open " + r + "/card: Not a directory"},
      {r + "/file/sub", "open " + r + "/file: Not a directory"},
      {r + "/../elsewhere", r + "/../elsewhere: not below " + r},
      {tmp_.path().string() + "/drive2/x", tmp_.path().string() + "/drive2/x: not below " + r},
      {(tmp_.path() / "absent").string(), (tmp_.path() / "absent").string() + ": not below " + r},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf([&] { makeFolders(r, c.dir); }), c.error) << c.dir;
  EXPECT_FALSE(fs::exists(outside / "DCIM")) << "nothing made through the link";
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
  // The root has to exist already; only folders below it are made.
  EXPECT_EQ(errorOf([&] { makeFolders(r + "/absent", r + "/absent/x"); }),
            "open " + r + "/absent: No such file or directory");
  EXPECT_EQ(errorOf([&] { replaceFile(r + "/none/t", "x"); }),
            "cannot write " + r + "/none/t: No such file or directory");
}

// A file system that cannot sync folders (here /proc: EINVAL) counts as
// synced; any other failure of a folder's sync is an error.
TEST_F(DurableTest, RefusedFolderSyncCountsAsDone) {
  syncFolder("/proc");
  EXPECT_EQ(steps, std::vector<std::string>{"folder sync /proc"});
  // An O_PATH descriptor refers to the folder but cannot be synced: fsync fails with EBADF, an
  // error other than the tolerated EINVAL.
  int fd = ::open(tmp_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Fd path(fd);
  EXPECT_EQ(errorOf([&] { syncFolder(path.get(), "D"); }), "sync D: Bad file descriptor");
}

}  // namespace
}  // namespace quillstow::core
