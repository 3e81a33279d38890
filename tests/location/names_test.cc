// Names on drives that fold case or Unicode forms: which names a drive takes
// for one, the distinct names given to the second of them, and the probe that
// asks a real file system (a temporary folder, and exFAT through a loop
// image, skipped with the reason where mounting is refused).
#include "location/names.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopimage.h"
#include "testutil.h"

namespace quillstow::location {
namespace {

namespace fs = std::filesystem;

constexpr Folding kNone{};
constexpr Folding kCase{true, false};
constexpr Folding kForms{false, true};

// é composed and decomposed.
const std::string kNfc = "\xC3\xA9";
const std::string kNfd = "e\xCC\x81";

TEST(NamesTest, NamesADriveTakesForOne) {
  struct Case {
    std::string a, b;
    Folding f;
    bool same;
  } cases[] = {
      {"IMG_CASE.JPG", "img_case.jpg", kCase, true},
      {"IMG_CASE.JPG", "img_case.jpg", kNone, false},
      {"IMG_CASE.JPG", "img_case.jpg", kForms, false},
      {"DCIM/100/A.JPG", "dcim/100/a.jpg", kCase, true},
      {"Caf" + kNfc + ".jpg", "Caf" + kNfd + ".jpg", kForms, true},
      {"Caf" + kNfc + ".jpg", "Caf" + kNfd + ".jpg", kCase, false},  // exFAT keeps forms apart
      {"CAF\xC3\x89.JPG", "caf" + kNfd + ".jpg", kFoldsAll, true},   // É against e and U+0301
      {"\xC3\x84RGER.JPG", "\xC3\xA4rger.jpg", kCase, true},         // Ä and ä
      {"\xC4\xB1.jpg", "I.JPG", kCase, true},                        // dotless ı, upper case I
      {"a.jpg", "b.jpg", kFoldsAll, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldKey(c.a, c.f) == FoldKey(c.b, c.f), c.same)
        << c.a << " / " << c.b << " case " << c.f.Case << " forms " << c.f.Unicode;
  }
  EXPECT_EQ(FoldKey("IMG_0001.JPG", kNone), "IMG_0001.JPG");
}

// The files of one card folder in scan order, each given a name that no
// file before it (nor a name already used there) takes on the drive.
std::vector<std::string> named(const std::vector<std::string>& rels, Folding f,
                               const std::vector<std::string>& existing = {}) {
  std::set<std::string> keys;
  for (const std::string& e : existing)
    keys.insert(FoldKey(e, f));
  std::map<std::string, std::string> folders;
  for (const std::string& e : existing)
    (void)sameFolders(e, folders, f);
  std::vector<std::string> out;
  for (const std::string& rel : rels) {
    out.push_back(distinctRel(sameFolders(rel, folders, f), keys, f));
    keys.insert(FoldKey(out.back(), f));
  }
  return out;
}

TEST(NamesTest, SecondOfTwoNamesADriveTakesForOneGetsItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> rels;
    Folding f;
    std::vector<std::string> existing;
    std::vector<std::string> want;
  } cases[] = {
      {"case variants",
       {"DCIM/100/IMG_CASE.JPG", "DCIM/100/img_case.jpg"},
       kCase,
       {},
       {"DCIM/100/IMG_CASE.JPG", "DCIM/100/img_case~2.jpg"}},
      {"kept apart where the drive keeps case",
       {"IMG_CASE.JPG", "img_case.jpg"},
       kNone,
       {},
       {"IMG_CASE.JPG", "img_case.jpg"}},
      {"NFC and NFD",
       {"Caf" + kNfc + ".jpg", "Caf" + kNfd + ".jpg"},
       kForms,
       {},
       {"Caf" + kNfc + ".jpg", "Caf" + kNfd + "~2.jpg"}},
      {"three-way clash",
       {"IMG_CASE.JPG", "Img_Case.jpg", "img_case.jpg"},
       kCase,
       {},
       {"IMG_CASE.JPG", "Img_Case~2.jpg", "img_case~3.jpg"}},
      {"clash with a name already used",
       {"img_case.jpg"},
       kCase,
       {"IMG_CASE.JPG", "IMG_CASE~2.JPG"},
       {"img_case~3.jpg"}},
      {"a chosen name clashing with a later file",
       {"A.JPG", "a.jpg", "a~2.jpg"},
       kCase,
       {},
       {"A.JPG", "a~2.jpg", "a~2~2.jpg"}},
      {"extension kept, only the last one",
       {"CLIP.MP4.XMP", "clip.mp4.xmp"},
       kCase,
       {},
       {"CLIP.MP4.XMP", "clip.mp4~2.xmp"}},
      {"no extension, and a dot file",
       {"README", "readme", ".Profile", ".profile"},
       kCase,
       {},
       {"README", "readme~2", ".Profile", "~2.profile"}},
      {"folders spelt as the drive shows them",
       {"DCIM/100/A.JPG", "dcim/100/A.JPG", "dcim/100/B.JPG", "dcim/101/C.JPG"},
       kCase,
       {"Dcim/099/Z.JPG"},
       {"Dcim/100/A.JPG", "Dcim/100/A~2.JPG", "Dcim/100/B.JPG", "Dcim/101/C.JPG"}},
      {"folders kept apart where the drive keeps case",
       {"DCIM/A.JPG", "dcim/A.JPG"},
       kNone,
       {},
       {"DCIM/A.JPG", "dcim/A.JPG"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(named(c.rels, c.f, c.existing), ::testing::ElementsAreArray(c.want)) << c.what;
  }
}

TEST(NamesTest, ProbeOfAFolderThatKeepsNamesApart) {
  testutil::TempDir dir;
  EXPECT_EQ(ProbeFolding(dir.path().string()), kNone);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe file is removed";
  EXPECT_ANY_THROW(ProbeFolding((dir.path() / "missing").string()));
}

TEST(NamesTest, ProbeOfExfatFindsThatItFoldsCaseButNotForms) {
  testutil::TempDir dir;
  testutil::LoopImage drive;
  std::string why = drive.make(dir.path() / "drive.img", "exfat", "SANDISK", 64 << 20);
  if (why.empty()) why = drive.mount(dir.path() / "SanDisk");
  if (!why.empty()) GTEST_SKIP() << why;
  fs::create_directories(dir.path() / "SanDisk/.quillstow");
  EXPECT_EQ(ProbeFolding((dir.path() / "SanDisk/.quillstow").string()), kCase);
  EXPECT_TRUE(fs::is_empty(dir.path() / "SanDisk/.quillstow")) << "the probe files are removed";
}

}  // namespace
}  // namespace quillstow::location
