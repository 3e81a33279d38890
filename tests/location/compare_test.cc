/*
 * Builds a small Location on disk, changes it and checks the exact list of differences that
 * Compare returns. The fixture lays down two catalogued copies for event 12; each test then
 * removes, resizes or adds files and passes the expected copies, the event folders and the known
 * paths. Whole vectors are compared, so order and the absence of extra entries count as much as
 * the entries themselves. The last tests cover the cases where the comparison must throw: a walk
 * error other than absence, and a cancelled context.
 */
#include "location/compare.h"

#include <filesystem>
#include <ostream>

#include <gtest/gtest.h>

#include "core/context.h"
#include "location/location.h"
#include "testutil.h"

namespace quillstow::location {

// Lets gtest print a Diff in failure messages. It is found by argument-dependent lookup, so it has
// to be in the namespace of Diff and not in the unnamed one below.
void PrintTo(const Diff& d, std::ostream* os) {
  *os << "{" << d.FileID << ", " << d.EventID << ", " << d.Path << ", " << d.Kind << ", "
      << d.Detail << "}";
}

namespace {

namespace fs = std::filesystem;

// A Location root holding one event with two 2048-byte copies on card CARD-1.
class CompareTest : public testing::Test {
 protected:
  void SetUp() override {
    // Present in every test but listed in no expected result: only the event folders are to be
    // walked, not the root around them.
    testutil::writeFile(root_ + "/notes.txt", "outside every event folder");
    for (int i = 0; i < 2; ++i) {
      // Gives file IDs 1 and 2, both in event 12, with names IMG_0001.CR3 and IMG_0002.CR3. The
      // size must match the 2048 bytes written below.
      Expected e{i + 1, 12,
                 DestPath(card_, "DCIM/100CANON/IMG_000" + std::to_string(i + 1) + ".CR3"), 2048};
      testutil::writeFile(e.DestPath, std::string(2048, 'p'));
      expected_.push_back(e);
    }
  }

  std::vector<Diff> compare(const std::vector<std::string>& known = {}) {
    return Compare(core::Context::background(), expected_, folders_, known);
  }

  // An unknown file has no catalogue entry, so its file ID is 0 and only the event is given.
  Diff unexpected(const std::string& path, int64_t eventID = 12) {
    return Diff{0, eventID, path, "unexpected", ""};
  }

  // The order of these members matters: each path is built from the one before it, and folders_
  // needs event_.
  testutil::TempDir tmp_;
  std::string root_ = tmp_.file("T7");
  std::string event_ = EventDir(root_, 12, "2024-05-01", "Smith & Jones wedding", 1);
  std::string card_ = CardDir(event_, 1, "", "CARD 1");
  std::vector<Expected> expected_;
  std::vector<EventFolder> folders_{{12, event_}};
};

TEST_F(CompareTest, CompanionAndPartialFilesIgnored) {
  testutil::writeFile(card_ + "/DCIM/100CANON/.DS_Store", "x");
  testutil::writeFile(card_ + "/DCIM/100CANON/._IMG_0001.CR3", "x");
  testutil::writeFile(card_ + "/DCIM/100CANON/IMG_0003.CR3.part", "x");
  // The card folder's hash list history.
  testutil::writeFile(card_ + "/ascmhl/ascmhl_chain.xml", "x");
  testutil::writeFile(card_ + "/ascmhl/0001_CARD-1_2024-05-01_101500Z.mhl", "x");
  fs::create_directories(event_ + "/empty/deeper");
  EXPECT_EQ(compare(), std::vector<Diff>{});
}

// Temporary files are listed apart (in walk order), except where a catalogue
// path itself ends in ".part"; those at the root are outside every event.
TEST_F(CompareTest, ListsTemporaryFiles) {
  std::string dcim = card_ + "/DCIM/100CANON/";
  testutil::writeFile(dcim + "IMG_0003.CR3.part", "x");
  testutil::writeFile(dcim + "a1b2c3.part", "x");  // a shortened temporary name
  // Its path is passed below as a known one, so it may appear neither among the temporaries nor as
  // unexpected.
  testutil::writeFile(dcim + "CLIP.part", "a camera file of that name");
  testutil::writeFile(root_ + "/stray.part", "x");
  std::vector<std::string> temporaries;
  EXPECT_EQ(
      Compare(core::Context::background(), expected_, folders_, {dcim + "CLIP.part"}, &temporaries),
      std::vector<Diff>{});
  EXPECT_EQ(temporaries,
            (std::vector<std::string>{dcim + "IMG_0003.CR3.part", dcim + "a1b2c3.part"}));
}

// Catalogued copies are reported first, in the order of expected_. Unknown files follow, one event
// folder after the other in the order of folders_.
TEST_F(CompareTest, MissingResizedAndUnknownInOrder) {
  fs::remove(expected_[0].DestPath);
  fs::resize_file(expected_[1].DestPath, 10);
  testutil::writeFile(event_ + "/zz.txt", "x");
  testutil::writeFile(event_ + "/a.txt", "x");
  testutil::writeFile(card_ + "/DCIM/extra.jpg", "x");
  // A link to a folder is a file of its own; its target is not walked again.
  fs::create_directory_symlink(card_, event_ + "/link");

  std::string event13 = EventDir(root_, 13, "2024-05-02", "Gala", 1);
  testutil::writeFile(event13 + "/b.txt", "x");
  // The second folder carries its own event ID, which must show up in the differences found below
  // it.
  folders_.push_back({13, event13});

  const std::vector<Diff> want = {
      {1, 12, expected_[0].DestPath, "missing", ""},
      {2, 12, expected_[1].DestPath, "size_mismatch", "expected 2048 bytes, found 10"},
      // Depth first in byte order: "CARD-1" sorts before "a.txt".
      unexpected(card_ + "/DCIM/extra.jpg"),
      unexpected(event_ + "/a.txt"),
      unexpected(event_ + "/link"),
      unexpected(event_ + "/zz.txt"),
      unexpected(event13 + "/b.txt", 13),
  };
  EXPECT_EQ(compare(), want);
}

TEST_F(CompareTest, KnownPathsAreNotUnknownFiles) {
  std::string pending = card_ + "/DCIM/100CANON/IMG_0009.CR3";
  testutil::writeFile(pending, "being copied");
  // Without the known path the same file is reported, which shows that the next call hides it
  // because of the list.
  EXPECT_EQ(compare(), std::vector<Diff>{unexpected(pending)});
  // Known paths are not expected copies either: one that is absent is fine.
  EXPECT_EQ(compare({pending, card_ + "/DCIM/100CANON/IMG_0010.CR3"}), std::vector<Diff>{});
}

TEST_F(CompareTest, AbsentFoldersSkipped) {
  fs::remove_all(event_);
  testutil::writeFile(root_ + "/not-a-folder", "x");
  // A plain file where a folder should be, and a path below that file, count as absent just as the
  // removed event folder does.
  folders_.push_back({13, root_ + "/not-a-folder"});
  folders_.push_back({14, root_ + "/not-a-folder/below"});
  const std::vector<Diff> want = {
      {1, 12, expected_[0].DestPath, "missing", ""},
      {2, 12, expected_[1].DestPath, "missing", ""},
  };
  EXPECT_EQ(compare(), want);
}

TEST_F(CompareTest, OtherWalkErrorsThrow) {
  // 300 bytes is over the 255-byte limit for one name on common Linux file systems, so opening
  // fails for a reason other than absence.
  std::string tooLong = root_ + "/" + std::string(300, 'x');
  folders_.push_back({13, tooLong});
  try {
    compare();
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "open " + tooLong + ": File name too long");
  }
}

TEST_F(CompareTest, CancelledContextThrows) {
  struct Case {
    const char* name;
    std::vector<Expected> expected;
    std::vector<EventFolder> folders;
  };
  // Each case leaves the other list empty, so cancellation has to be noticed both while checking
  // copies and while walking folders.
  const Case cases[] = {
      {"copies", expected_, {}},
      {"folders", {}, folders_},
  };
  for (const Case& c : cases) {
    core::Ctx ctx = core::Context::withCancel(core::Context::background());
    ctx->cancel();
    try {
      Compare(ctx, c.expected, c.folders, {});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.message(), "context canceled") << c.name;
      EXPECT_TRUE(core::is(e, core::kCanceled)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillstow::location
