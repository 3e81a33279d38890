#include "card/scan.h"

#include "core/helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "testutil.h"

namespace quillstow::card {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::TempDir;
using testutil::writeFile;

// Writes a file and sets its modification time to the nanosecond.
void put(const fs::path& p, const std::string& bytes, int64_t mtimeNs) {
  writeFile(p, bytes);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // Floor division, so that times before 1970 keep 0 <= tv_nsec < 1e9.
  times[1].tv_sec = mtimeNs / 1000000000 - (mtimeNs % 1000000000 < 0 ? 1 : 0);
  times[1].tv_nsec = mtimeNs - times[1].tv_sec * 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << strerror(errno);
}

// The message of the Error that fn throws, or a failure when it does not.
template <typename F>
std::string errorOf(F fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.message();
  }
  ADD_FAILURE() << "no core::Error thrown";
  return "";
}

TEST(ScanTest, ListsRegularFilesInByteOrderSkippingSystemFilesAndLinks) {
  TempDir t;
  const fs::path r = t.path();
  put(r / "DCIM/100CANON/IMG_0001.JPG", "jpeg!", 1700000000123456789);
  put(r / "DCIM/100CANON/IMG_0001.CR3", "raw", 1700000001000000001);
  put(r / "DCIM/100CANON/img_0001.jpg", "", 1700000002999999999);  // lower case after upper
  put(r / "DCIM/100CANON/._IMG_0001.JPG", "fork", 1);
  put(r / "DCIM/100CANON/.DS_Store", "x", 1);
  put(r / "a.b", "12", 2);
  put(r / "a/b", "123", 3);
  put(r / "\xc3\xa9t\xc3\xa9.mov", "4", 4);  // bytes above 0x7f sort after ASCII
  put(r / "z", "z", -500000000);             // half a second before 1970
  put(r / ".metadata_never_index", "", 1);
  for (const char* system : {".Spotlight-V100", ".Trashes", ".fseventsd", ".TemporaryItems",
                             "System Volume Information", ".DocumentRevisions-V100"}) {
    put(r / system / "junk", "junk", 1);
  }
  put(r / "DCIM/101CANON/.Trashes/501/IMG_0009.JPG", "deleted", 1);
  // The card's own hash list history is not one of its files; a nested one
  // (a folder's of its own) is copied as files.
  put(r / "ascmhl/ascmhl_chain.xml", "chain", 1);
  put(r / "a/ascmhl/x.mhl", "6", 6);
  // A regular file that shares a system folder's name is still a file.
  put(r / "DCIM/101CANON/.fseventsd", "f", 5);
  fs::create_directories(r / "DCIM/empty");
  fs::create_symlink(r / "DCIM/100CANON/IMG_0001.JPG", r / "link-to-file");
  fs::create_directory_symlink(r / "DCIM", r / "link-to-folder");
  ASSERT_EQ(mkfifo((r / "DCIM/fifo").c_str(), 0644), 0) << strerror(errno);

  const std::vector<Entry> want = {
      {"DCIM/100CANON/IMG_0001.CR3", 3, 1700000001000000001},
      {"DCIM/100CANON/IMG_0001.JPG", 5, 1700000000123456789},
      {"DCIM/100CANON/img_0001.jpg", 0, 1700000002999999999},
      {"DCIM/101CANON/.fseventsd", 1, 5},
      {"a.b", 2, 2},
      {"a/ascmhl/x.mhl", 1, 6},
      {"a/b", 3, 3},
      {"z", 1, -500000000},
      {"\xc3\xa9t\xc3\xa9.mov", 1, 4},
  };
  EXPECT_EQ(Scan(r.string()), want);
  // The same card named with a trailing slash or through a link gives the same list.
  EXPECT_EQ(Scan(r.string() + "/"), want);
  EXPECT_EQ(Scan((r / "link-to-folder").string()),
            (std::vector<Entry>{{"100CANON/IMG_0001.CR3", 3, 1700000001000000001},
                                {"100CANON/IMG_0001.JPG", 5, 1700000000123456789},
                                {"100CANON/img_0001.jpg", 0, 1700000002999999999},
                                {"101CANON/.fseventsd", 1, 5}}));
}

TEST(ScanTest, RootNamedLikeASystemFolderIsScanned) {
  TempDir t;
  put(t.path() / ".Trashes/IMG_0001.JPG", "abc", 7);
  EXPECT_EQ(Scan(t.file(".Trashes")), (std::vector<Entry>{{"IMG_0001.JPG", 3, 7}}));
}

TEST(ScanTest, RootThatCannotBeOpenedThrows) {
  TempDir t;
  writeFile(t.path() / "file", "x");
  EXPECT_EQ(errorOf([&] { Scan(t.file("missing")); }),
            "open " + t.file("missing") + ": " + strerror(ENOENT));
  EXPECT_EQ(errorOf([&] { Scan(t.file("file")); }),
            "open " + t.file("file") + ": " + strerror(ENOTDIR));
}

// Root reads folders whatever their permission bits: while this lives, the
// calling thread has lost the two capabilities that let it, so a folder's
// mode counts as it does for a user. Capabilities are per thread on Linux.
class PermissionBitsCount {
 public:
  PermissionBitsCount() {
    if (syscall(SYS_capget, &head_, saved_) != 0) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      less[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = syscall(SYS_capset, &head_, less) == 0;
  }
  ~PermissionBitsCount() {
    if (ok_) syscall(SYS_capset, &head_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
};

TEST(ScanTest, UnreadableFolderStopsTheScan) {
  PermissionBitsCount asAUser;
  ASSERT_TRUE(asAUser.ok()) << strerror(errno);
  TempDir t;
  put(t.path() / "DCIM/100CANON/IMG_0001.JPG", "x", 1);
  put(t.path() / "DCIM/101CANON/IMG_0002.JPG", "x", 1);
  ASSERT_EQ(chmod(t.file("DCIM/100CANON").c_str(), 0), 0);
  std::string msg = errorOf([&] { Scan(t.path().string()); });
  chmod(t.file("DCIM/100CANON").c_str(), 0755);  // so that TempDir can remove it
  EXPECT_EQ(msg, "open " + t.file("DCIM/100CANON") + ": " + strerror(EACCES));
}

// Descriptors open in this process, counted before the limit is lowered.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// Running out of descriptors inside a deep tree fails for root too: the
// error names the folder below the root that could not be opened, and every
// descriptor the walk held is released.
TEST(ScanTest, FolderThatCannotBeOpenedStopsTheScanAndReleasesDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own; runs in the normal build";
#endif
  TempDir t;
  const std::vector<int> before = openDescriptors();
  const int highest = *std::max_element(before.begin(), before.end());
  const rlim_t limit = highest + 1 + 4;
  // Slots left under the limit; the listing's own descriptor is closed again.
  const int spare = static_cast<int>(limit) - static_cast<int>(before.size() - 1);
  fs::path deep = t.path();
  for (int i = 0; i < spare + 4; ++i)
    deep /= "d";
  put(deep / "IMG_0001.JPG", "x", 1);

  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string msg = errorOf([&] { Scan(t.path().string()); });
  // The walk's descriptors are back: as many can be opened as before it.
  std::vector<int> opened;
  for (int i = 0; i < spare; ++i) {
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) break;
    opened.push_back(fd);
  }
  for (int fd : opened)
    close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_THAT(msg, StartsWith("open " + t.file("d/d/")));
  EXPECT_THAT(msg, EndsWith(std::string(": ") + strerror(EMFILE)));
  EXPECT_EQ(static_cast<int>(opened.size()), spare);
}

struct CardCase {
  const char* name;
  std::vector<std::string> folders;  // created as folders
  std::vector<std::string> files;    // created as files
  bool want;
};

TEST(IsCameraCardTest, RecognisesCameraFolders) {
  std::vector<CardCase> cases = {
      {"empty root", {}, {}, false},
      {"DCIM as a plain file", {}, {"DCIM"}, false},
      {"PRIVATE alone", {"PRIVATE"}, {}, false},
      {"PRIVATE with other content", {"PRIVATE/SONY"}, {"PRIVATE/M4ROOT"}, false},
      {"unrelated folders", {"Documents", "dcim.old"}, {}, false},
      {"file before a later folder", {"CLIP"}, {"DCIM"}, true},
  };
  for (const char* folder : {"DCIM", "PRIVATE/M4ROOT", "PRIVATE/AVCHD", "AVCHD", "CLIP", "XDROOT",
                             "CONTENTS", "MP_ROOT", "PRIVATE/PANA_GRP"}) {
    cases.push_back({folder, {folder}, {}, true});
  }
  for (const CardCase& c : cases) {
    TempDir t;
    for (const std::string& f : c.folders)
      fs::create_directories(t.path() / f);
    for (const std::string& f : c.files)
      writeFile(t.path() / f, "x");
    EXPECT_EQ(IsCameraCard(t.path().string()), c.want) << c.name;
  }
}

TEST(IsCameraCardTest, FollowsLinksAndNeverFails) {
  TempDir t;
  fs::create_directories(t.path() / "media");
  fs::create_directories(t.path() / "card");
  fs::create_directory_symlink(t.path() / "media", t.path() / "card/DCIM");
  fs::create_directories(t.path() / "dangling");
  fs::create_symlink(t.path() / "nowhere", t.path() / "dangling/DCIM");
  EXPECT_TRUE(IsCameraCard(t.file("card")));
  EXPECT_FALSE(IsCameraCard(t.file("dangling")));
  EXPECT_FALSE(IsCameraCard(t.file("missing")));
  EXPECT_FALSE(IsCameraCard(""));
}

TEST(EntryTest, KeyAndJson) {
  Entry e{"DCIM/A\"<.JPG", 3, -100};
  EXPECT_EQ(e.Key(), std::string("DCIM/A\"<.JPG\0"
                                 "3\0"
                                 "-100",
                                 19));
  EXPECT_EQ(core::encodeJson(core::Json(e)),
            R"({"relPath":"DCIM/A\"\u003c.JPG","size":3,"mtime":-100})");
}

TEST(FingerprintTest, HashesSortedKeys) {
  // SHA-256 of no bytes.
  EXPECT_EQ(Fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // printf 'DCIM/A.JPG\0003\000100\n' | sha256sum
  EXPECT_EQ(Fingerprint({{"DCIM/A.JPG", 3, 100}}),
            "f74703070438b55b89d8d1b0187c59e0c3112771ed0eb221ad1cb93294c5e54c");

  const std::vector<Entry> list = {{"a.b", 1, 10}, {"a/b", 2, 20}, {"B", 3, 30}, {"b", 3, 30}};
  std::vector<Entry> shuffled = {list[3], list[1], list[0], list[2]};
  EXPECT_EQ(Fingerprint(shuffled), Fingerprint(list));
  std::vector<Entry> touched = list;
  touched[1].MTime += 1;
  EXPECT_NE(Fingerprint(touched), Fingerprint(list));
  std::vector<Entry> grown = list;
  grown[2].Size += 1;
  EXPECT_NE(Fingerprint(grown), Fingerprint(list));
}

// The keys of a list in path order are hashed as they come; the hash is the
// one of the sorted keys, whatever the list's order, for paths one of which
// starts another, sizes and times whose decimal order is not their order.
TEST(FingerprintTest, PathOrderHashesAsSortedKeys) {
  const std::vector<Entry> inOrder = {
      {"DCIM", 5, 1},        {"DCIM/100/A.JPG", 10, 9},   {"DCIM/100/A.JPG~", 9, 10},
      {"DCIM/100/B", 2, -3}, {"DCIM/100/B.JPG", 100, 20}, {"DCIM/100a", 0, 0},
      {"DCIM0", 7, 7}};
  ASSERT_TRUE(std::is_sorted(inOrder.begin(), inOrder.end(),
                             [](const Entry& a, const Entry& b) { return a.RelPath < b.RelPath; }));
  auto reference = [](const std::vector<Entry>& list) {
    std::vector<std::string> keys;
    for (const Entry& e : list)
      keys.push_back(e.Key());
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (const std::string& k : keys)
      text += k + "\n";
    return core::sha256Hex(text);
  };
  EXPECT_EQ(Fingerprint(inOrder), reference(inOrder));
  std::vector<Entry> reversed(inOrder.rbegin(), inOrder.rend());
  EXPECT_EQ(Fingerprint(reversed), reference(inOrder));
  // Not strictly in order: a path twice (not a card's list, still hashed as its sorted keys).
  std::vector<Entry> twice = {{"A", 2, 1}, {"A", 10, 1}};
  EXPECT_EQ(Fingerprint(twice), reference(twice));
}

}  // namespace
}  // namespace quillstow::card
