/*
 * Checks how a drive is recognised by the marker file in its .quillstow folder, and how folder
 * names and destination paths on it are built. The tests use real files in temporary folders:
 * WriteMarker lays down a marker, then ReadMarker or Check reads it back, and failures are
 * compared by the exact text of the core::Error. The marker and anchor tests share a fixture that
 * fixes the umask, and add links, fifos, oversized files and a killed child process. Choosing
 * drives, computing the reserve and naming folders are tested as tables of inputs and wanted
 * results, without touching a disk.
 */
#include "location/location.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "fsprobe/fsprobe.h"
#include "testutil.h"

namespace quillstow::location {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Turns a thrown core::Error into its message, so that a test can compare the text. When nothing
// is thrown the result is "no error", which fails a comparison with an expected message.
// Exceptions of other types are not caught here and go on to the test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.message();
  }
  return "no error";
}

// The defaults matter to the callers: id 3 and library "L" are what the ownership cases are built
// around, and the label "Travel SSD" appears in the exact marker bytes expected below.
Location drive(const std::string& root, int64_t id = 3, const std::string& library = "L") {
  Location loc;
  loc.ID = id;
  loc.Kind = "drive";
  loc.Label = "Travel SSD";
  loc.RootPath = root;
  loc.Library = library;
  return loc;
}

// Masking with 07777 drops the file type bits, so that the result compares directly with a value
// such as 0644. The check inside is EXPECT because ASSERT cannot be used in a function that
// returns a value; after a failed stat the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(OwnsTest, MarkerOwnership) {
  struct Case {
    const char* name;
    Marker marker;
    bool acceptLegacy;
    bool want;
  };
  // A marker belongs to a location when both id and library match. AcceptLegacy relaxes only the
  // case of a marker with no library: {3, "M"} is refused for library "L" even with it set, and so
  // is a wrong id.
  const Case cases[] = {
      {"right id and library", {3, "x", "L"}, false, true},
      {"right id, other library", {3, "x", "M"}, true, false},
      {"legacy marker refused", {3, "x", ""}, false, false},
      {"legacy marker accepted", {3, "x", ""}, true, true},
      {"other id", {4, "x", "L"}, true, false},
  };
  for (const Case& c : cases) {
    Location loc = drive("/r");
    loc.AcceptLegacy = c.acceptLegacy;
    EXPECT_EQ(loc.Owns(c.marker), c.want) << c.name;
  }
}

// Pins the exact JSON text, key order included. AcceptLegacy is set and Library is "L", yet
// neither shows in the expected record, so a change that lets them out fails here.
TEST(JsonTest, RecordForms) {
  Location loc = drive("/media/ann/T7/Photos");
  loc.VolumeUUID = "U-1";
  loc.SolidState = true;
  loc.AcceptLegacy = true;
  EXPECT_EQ(core::encodeJson(core::Json(loc)),
            R"({"id":3,"kind":"drive","label":"Travel SSD","volumeUuid":"U-1",)"
            R"("rootPath":"/media/ann/T7/Photos","solidState":true,"checksOff":false})");

  // The three sizes are written even when they are 0, while an empty reason leaves its key out
  // altogether.
  EXPECT_EQ(core::encodeJson(core::Json(Status{true, 10, 5, 20, ""})),
            R"({"online":true,"free":10,"usable":5,"total":20})");
  EXPECT_EQ(core::encodeJson(core::Json(Status{false, 0, 0, 0, "not mounted"})),
            R"({"online":false,"free":0,"usable":0,"total":0,"reason":"not mounted"})");

  // An empty list of ids is written as null, not as [], and a reader of this JSON has to accept
  // that. An empty warning and an empty left list are omitted instead.
  EXPECT_EQ(core::encodeJson(
                core::Json(AutoResult{{}, "no location is online with enough free space", {}})),
            R"({"locationIds":null,"warning":"no location is online with enough free space"})");
  EXPECT_EQ(core::encodeJson(core::Json(AutoResult{{2, 1}, "", {}})), R"({"locationIds":[2,1]})");
  EXPECT_EQ(core::encodeJson(core::Json(AutoResult{{2}, "", {{1, kLeftNoRoom}}})),
            R"({"locationIds":[2],"left":[{"locationId":1,"reason":"not enough free space for )"
            R"(what it lacks of this card"}]})");
}

// The umask decides the modes of newly created files, and these tests compare modes exactly, so it
// is set to 022 whatever the caller's own is. It belongs to the whole process, hence the old value
// is put back after each test.
class MarkerTest : public testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  std::string markerFile() const { return tmp_.file(".quillstow/location.json"); }

  testutil::TempDir tmp_;
  mode_t oldMask_ = 0;
};

TEST_F(MarkerTest, WritesExactBytesAndModes) {
  WriteMarker(tmp_.path().string(), drive(""));
  // The comparison is byte for byte: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(testutil::readFile(markerFile()),
            "{\n  \"locationId\": 3,\n  \"label\": \"Travel SSD\",\n  \"library\": \"L\"\n}");
  EXPECT_EQ(modeOf(markerFile()), 0644u);
  EXPECT_EQ(modeOf(tmp_.file(".quillstow")), 0755u);
  EXPECT_EQ(ReadMarker(tmp_.path().string()).Library, "L");
}

// With an empty library the key is left out rather than written as "". Such a marker is the legacy
// form that Owns accepts only with AcceptLegacy.
TEST_F(MarkerTest, LegacyHasNoLibraryKey) {
  WriteMarker(tmp_.path().string(), drive("", 3, ""));
  EXPECT_EQ(testutil::readFile(markerFile()),
            "{\n  \"locationId\": 3,\n  \"label\": \"Travel SSD\"\n}");
}

// Never truncated in place: a new file takes the old one's name, and no
// temporary file stays beside it.
TEST_F(MarkerTest, RewriteReplacesTheFileWhole) {
  // The old content, 500 bytes, is much longer than the new marker, so any of it left behind by
  // writing over the start of the file would show in the comparison below.
  testutil::writeFile(markerFile(), std::string(500, 'x'));
  struct stat before {};
  ASSERT_EQ(::stat(markerFile().c_str(), &before), 0);

  WriteMarker(tmp_.path().string(), drive("", 7, "L"));
  EXPECT_EQ(testutil::readFile(markerFile()),
            "{\n  \"locationId\": 7,\n  \"label\": \"Travel SSD\",\n  \"library\": \"L\"\n}");
  struct stat after {};
  ASSERT_EQ(::stat(markerFile().c_str(), &after), 0);
  // A different inode number shows that the name now belongs to another file; truncating and
  // rewriting in place would have kept the number.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(modeOf(markerFile()), 0644u);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(tmp_.file(".quillstow")), fs::directory_iterator()), 1);
}

// Whoever can write to a drive can plant links in the marker's place; the
// marker is then refused, never written over what they point at.
TEST_F(MarkerTest, RefusesLinksAndFifosPlantedInItsPlace) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& outside)> plant;
    // The texts are those of the system errors: ELOOP for a link that open was told not to follow,
    // ENOTDIR where a real folder was required, and ENXIO for a fifo opened for writing without
    // blocking while nobody reads it. A blocking open of the fifo would hang the test instead.
    std::string wantError;  // after the path
  };
  const std::vector<Case> cases = {
      {"link in place of the file",
       [](const std::string& root, const std::string& outside) {
         fs::create_directories(root + "/.quillstow");
         fs::create_symlink(outside + "/precious", root + "/.quillstow/location.json");
       },
       "/.quillstow/location.json: Too many levels of symbolic links"},
      {"link in place of the folder",
       [](const std::string& root, const std::string& outside) {
         fs::create_directory_symlink(outside, root + "/.quillstow");
       },
       "/.quillstow: Not a directory"},
      {"fifo in place of the file",
       [](const std::string& root, const std::string&) {
         fs::create_directories(root + "/.quillstow");
         ASSERT_EQ(::mkfifo((root + "/.quillstow/location.json").c_str(), 0644), 0);
       },
       "/.quillstow/location.json: No such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so that what one case plants cannot affect the next.
    testutil::TempDir t;
    const std::string root = t.file("drive"), outside = t.file("home");
    fs::create_directories(root);
    fs::create_directories(outside);
    testutil::writeFile(outside + "/precious", "the user's own file");
    c.plant(root, outside);
    // For the first case this expects "open <root>/.quillstow/location.json: Too many levels of
    // symbolic links".
    EXPECT_EQ(errorOf([&] { WriteMarker(root, drive(root)); }), "open " + root + c.wantError);
    // The error alone would not prove that nothing was written first. The first check covers the
    // link to the file; the second covers the linked folder, through which a marker would have
    // landed in outside.
    EXPECT_EQ(testutil::readFile(outside + "/precious"), "the user's own file");
    EXPECT_FALSE(fs::exists(outside + "/location.json"));
  }
}

TEST_F(MarkerTest, WriteErrorsNameThePath) {
  std::string root = tmp_.file("absent");
  EXPECT_EQ(errorOf([&] { WriteMarker(root, drive(root)); }),
            "mkdir " + root + "/.quillstow: No such file or directory");
}

TEST_F(MarkerTest, ReadCases) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    // Only the start of the message is compared, because what follows the path is the detail of
    // the parse failure. An empty prefix means that the read must succeed and give want.
    std::string wantErrorPrefix;
    Marker want;
  };
  const std::string path = markerFile();
  const Case cases[] = {
      {"missing", nullptr, "open " + path + ": No such file or directory", {}},
      {"not JSON", "{\"locationId\": 3,", "invalid marker " + path + ": ", {}},
      {"id of the wrong type", R"({"locationId": "3"})", "invalid marker " + path + ": ", {}},
      {"id a fraction", R"({"locationId": 3.5})", "invalid marker " + path + ": ", {}},
      {"not an object", R"([3])", "invalid marker " + path + ": ", {}},
      {"unknown keys ignored",
       R"({"extra": [1], "label": "T7", "locationId": 9, "v": 2})",
       "",
       {9, "T7", ""}},
  };
  // The cases share one path, so the file of the case before is removed first. The error_code
  // overload keeps the first round, where there is nothing to remove, from throwing.
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(path, ec);
    if (c.content) testutil::writeFile(path, c.content);
    if (c.wantErrorPrefix.empty()) {
      Marker m = ReadMarker(tmp_.path().string());
      EXPECT_EQ(m.LocationID, c.want.LocationID) << c.name;
      EXPECT_EQ(m.Label, c.want.Label) << c.name;
      EXPECT_EQ(m.Library, c.want.Library) << c.name;
    } else {
      std::string err = errorOf([&] { ReadMarker(tmp_.path().string()); });
      EXPECT_TRUE(err.starts_with(c.wantErrorPrefix)) << c.name << ": " << err;
    }
  }
}

// Only a marker file that is not there at all counts as missing; one that
// is there and cannot be used is damaged. Neither is read past the limit.
TEST_F(MarkerTest, MissingAndDamagedAreToldApart) {
  const std::string root = tmp_.path().string();
  const std::string path = markerFile();
  // Sorts the outcome by the identity of the error and not by its text: kMarkerMissing gives
  // "missing", any other core::Error gives "damaged: " and the message, and a successful read
  // gives "read".
  auto identity = [&]() -> std::string {
    try {
      ReadMarker(root);
    } catch (const core::Error& e) {
      return core::is(e, kMarkerMissing) ? "missing" : "damaged: " + e.message();
    }
    return "read";
  };
  EXPECT_EQ(identity(), "missing");

  fs::create_directories(tmp_.file(".quillstow"));
  // Opening a fifo for reading normally waits for a writer, and none ever comes here. The read has
  // to notice the file type without blocking, or the test would never end.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_EQ(identity(), "damaged: invalid marker " + path + ": not a file") << "and no hang";
  fs::remove(path);

  testutil::writeFile(path, "");
  EXPECT_TRUE(identity().starts_with("damaged: invalid marker " + path + ": ")) << "truncated";

  // A sparse 3 GB file: refused by its size, without reading it.
  {
    // The fifo is gone and an ordinary file stands at the path by now, so this open cannot block.
    // Extending with ftruncate sets the size to 3 GB without writing any data.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3'000'000'000), 0);
    ::close(fd);
  }
  EXPECT_EQ(identity(),
            "damaged: invalid marker " + path + ": 3000000000 bytes is too large for a marker");
  // Just at the limit it is read (and then fails as JSON, not by size).
  fs::resize_file(path, kMaxMarkerSize);
  // The file now has exactly kMaxMarkerSize bytes, so the limit itself is still allowed. The
  // message must come from parsing, which is why "too large" may not appear in it.
  std::string atLimit = identity();
  EXPECT_TRUE(atLimit.starts_with("damaged: invalid marker " + path + ": ")) << atLimit;
  EXPECT_EQ(atLimit.find("too large"), std::string::npos) << atLimit;
}

// A rewrite killed after the new marker's bytes are written, before they
// take the marker's name, leaves the old marker readable and the drive
// recognised by it.
TEST_F(MarkerTest, RewriteCutShortLeavesTheOldMarker) {
  const std::string root = tmp_.path().string();
  Location loc = drive(root, 7);
  WriteMarker(root, loc);
  const std::string old = testutil::readFile(markerFile());

  // Returns once the child reaches its pause point, or ends without it.
  std::string said;
  // MARKER_CHILD is a separate program that rewrites the marker under root with the new label. It
  // has to be a process of its own, because SIGKILL ends it with no chance to clean up, which a
  // thrown error in this process could not imitate.
  pid_t child = testutil::spawnUntilSaid({MARKER_CHILD, root, "Renamed SSD"}, said);
  // This must stop the test before the kill below: kill with a pid of 0 signals the caller's whole
  // process group, the test runner included.
  ASSERT_NE(child, 0);
  ::kill(child, SIGKILL);
  int status = 0;
  // The child is killed and reaped before anything it said is checked, so a failed check leaves no
  // paused process behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(said.starts_with("paused ")) << "the rewrite ended without its pause: " << said;
  // Confirms that the signal ended the child. Had it exited by itself, the rewrite would not have
  // been cut short and the rest would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The new bytes were there, under their temporary name only.
  const std::string temporary = said.substr(7, said.find('\n') - 7);
  EXPECT_NE(testutil::readFile(temporary).find("Renamed SSD"), std::string::npos);
  EXPECT_EQ(testutil::readFile(markerFile()), old);
  Status s = Check(loc);
  EXPECT_TRUE(s.Online) << s.Reason;
  EXPECT_EQ(ReadMarker(root).Label, "Travel SSD");

  // What the kill left does not stand in the way of the next rewrite.
  loc.Label = "Renamed SSD";
  WriteMarker(root, loc);
  EXPECT_EQ(ReadMarker(root).Label, "Renamed SSD");
}

// The anchor file beside the marker is replaced whole: never a half-written
// anchor, nothing left behind, nothing followed.
TEST_F(MarkerTest, AnchorIsReplacedInOneStep) {
  const std::string root = tmp_.path().string();
  const std::string file = tmp_.file(".quillstow/audit-anchor.json");
  // True only for kAnchorMissing; another error, or a successful read, gives false.
  auto missing = [&] {
    try {
      ReadAnchor(root);
    } catch (const core::Error& e) {
      return core::is(e, kAnchorMissing);
    }
    return false;
  };
  EXPECT_TRUE(missing());
  // WriteAnchor needs the .quillstow folder to exist already and does not make it. WriteMarker
  // does, so it has to come first, as it does further down.
  EXPECT_TRUE(errorOf([&] {
                WriteAnchor(root, "x");
              }).starts_with("open " + tmp_.file(".quillstow") + ": "))
      << "no marker folder: not a Location, nothing created";
  EXPECT_FALSE(fs::exists(tmp_.file(".quillstow")));

  WriteMarker(root, drive(""));
  WriteAnchor(root, "first");
  EXPECT_EQ(ReadAnchor(root), "first");
  EXPECT_EQ(modeOf(file), 0644u);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // A link planted where a temporary file could be, to send the write
  // elsewhere, is never written through; the write leaves no file of its own.
  testutil::writeFile(tmp_.file("elsewhere"), "keep");
  fs::create_symlink(tmp_.file("elsewhere"), file + ".part");
  WriteAnchor(root, "second, longer than the first");
  EXPECT_EQ(ReadAnchor(root), "second, longer than the first");
  EXPECT_EQ(testutil::readFile(tmp_.file("elsewhere")), "keep");
  // The iterator counts the link itself as an entry, so the planted link is one of the 3 and a
  // forgotten temporary file would make 4.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(tmp_.file(".quillstow")), fs::directory_iterator()), 3)
      << "the marker, the anchor and the planted link";
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
  EXPECT_EQ(testutil::readFile(markerFile()).find("second"), std::string::npos);

  // Read like a marker: a planted fifo or a huge file is refused unread.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  EXPECT_EQ(errorOf([&] { ReadAnchor(root); }), "invalid audit anchor " + file + ": not a file");
  fs::remove(file);
  // One byte over the limit is refused. Together with the marker test, which reads a file of
  // exactly the limit, this fixes the boundary for both kinds of file.
  testutil::writeFile(file, "");
  fs::resize_file(file, kMaxMarkerSize + 1);
  EXPECT_NE(errorOf([&] { ReadAnchor(root); }).find("too large"), std::string::npos);
}

TEST(CheckTest, Reasons) {
  testutil::TempDir tmp;
  const std::string root = tmp.path().string();
  testutil::writeFile(tmp.file("file"), "x");
  fs::create_directories(tmp.file("empty"));
  // The text stops in the middle of a key, as after an interrupted write. The id 3 in it is the
  // right one, but a marker that does not parse must not count as a match.
  testutil::writeFile(tmp.file("damaged/.quillstow/location.json"), "{\"locationId\": 3, \"la");
  fs::create_directories(tmp.file("other"));
  WriteMarker(tmp.file("other"), drive("", 9, "L"));
  // Same id and library as the default drive but another label. The case that asks for library "M"
  // must quote "Travel", which shows that the name in the reason comes from the marker found on
  // the drive and not from the location asked about.
  Location travel = drive("", 3, "L");
  travel.Label = "Travel";
  fs::create_directories(tmp.file("travel"));
  WriteMarker(tmp.file("travel"), travel);

  // Points at a folder whose marker does match, id 9 and library "L", so the kind is the only
  // thing left that can refuse it.
  Location s3 = drive(tmp.file("other"), 9);
  s3.Kind = "s3";
  struct Case {
    Location loc;
    std::string want;
  };
  const Case cases[] = {
      {s3, "location kind not supported yet"},
      {drive(tmp.file("absent")), "not mounted"},
      {drive(tmp.file("file")), "not mounted"},
      {drive(tmp.file("empty")), "marker missing (is this the right drive?)"},
      {drive(tmp.file("damaged")), "marker damaged or unreadable (is this the right drive?)"},
      {drive(tmp.file("travel"), 3, "M"),
       R"(a different drive ("Travel") is mounted at this path)"},
      {drive(tmp.file("other"), 3, "L"),
       R"(a different drive ("Travel SSD") is mounted at this path)"},
  };
  for (const Case& c : cases) {
    Status s = Check(c.loc);
    EXPECT_FALSE(s.Online) << c.want;
    EXPECT_EQ(s.Reason, c.want);
    // An offline status carries no sizes, even where the folder exists and could have been
    // measured.
    EXPECT_EQ(s.Free, 0) << c.want;
    EXPECT_EQ(s.Usable, 0) << c.want;
    EXPECT_EQ(s.Total, 0) << c.want;
    // The page offers a repair for exactly these two.
    std::string marker = c.want.starts_with("marker missing")   ? "missing"
                         : c.want.starts_with("marker damaged") ? "damaged"
                                                                : "";
    EXPECT_EQ(markerProblem(s), marker) << c.want;
  }
  // A marker problem adds a "marker" key after the reason. The x in the raw string delimiter is
  // needed because the text contains a closing parenthesis followed by a quote, which would end a
  // plain raw string early.
  Status damaged = Check(drive(tmp.file("damaged")));
  EXPECT_EQ(core::encodeJson(core::Json(damaged)),
            R"({"online":false,"free":0,"usable":0,"total":0,)"
            R"x("reason":"marker damaged or unreadable (is this the right drive?)",)x"
            R"("marker":"damaged"})");
}

TEST(CheckTest, OnlineMeasuresSpace) {
  testutil::TempDir tmp;
  Location loc = drive(tmp.path().string());
  WriteMarker(loc.RootPath, loc);
  Status s = Check(loc);
  ASSERT_TRUE(s.Online) << s.Reason;
  EXPECT_EQ(s.Reason, "");
  EXPECT_GT(s.Free, 0);
  EXPECT_GE(s.Total, s.Free);
  // Usable space is worked out from the same Status, since free space can change between two
  // measurements. The reserve is 2 % of the total, at most kMaxReserve, and the result never goes
  // below 0.
  EXPECT_EQ(s.Usable, std::max<int64_t>(0, s.Free - std::min(s.Total / 50, kMaxReserve)));
}

TEST(CheckTest, LegacyMarkerOnlineWhenAccepted) {
  testutil::TempDir tmp;
  Location loc = drive(tmp.path().string(), 3, "L");
  // The marker on the drive has no library while loc expects "L". Only the flag changes between
  // the two checks, so it alone decides the outcome.
  WriteMarker(loc.RootPath, drive("", 3, ""));
  EXPECT_FALSE(Check(loc).Online);
  loc.AcceptLegacy = true;
  EXPECT_TRUE(Check(loc).Online);
}

TEST(SpaceTest, MissingPathThrowsStatfs) {
  testutil::TempDir tmp;
  std::string path = tmp.file("absent");
  EXPECT_EQ(errorOf([&] { Space(path); }), "statfs " + path + ": No such file or directory");
}

TEST(SpaceTest, Reserve) {
  struct Case {
    int64_t free, total, want;
  };
  // In the first case 2 % of 1 TB would be 20 GB, so the cap of 268,435,456 applies. In the
  // second, 10 GB / 50 = 200 MB is under the cap and is used. In the third, 100 MB free is less
  // than that reserve and gives 0, not a negative number.
  const Case cases[] = {
      {500'000'000'000, 1'000'000'000'000, 500'000'000'000 - 268'435'456},  // capped at 256 MiB
      {5'000'000'000, 10'000'000'000, 5'000'000'000 - 200'000'000},         // 2 %
      {100'000'000, 10'000'000'000, 0},                                     // below the reserve
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usableOf(c.free, c.total), c.want) << c.free << " of " << c.total;
  }
}

// A volume whose probe hangs is reported at once, without waiting out the
// time-out again.
TEST(CheckTest, HungDriveNotResponding) {
  testutil::TempDir volumes;
  testutil::ScopedEnv env("QUILLSTOW_VOLUMES", volumes.path().c_str());
  const std::string hungVolume = volumes.file("HUNG");

  std::promise<void> gate;
  // A shared future can be copied, so the blocked call holds its own copy and can still wait on it
  // after DoTimeout has given up.
  std::shared_future<void> opened = gate.get_future().share();
  // Opens the gate and waits for the hung call to return whatever happens,
  // so that no probe thread outlives the test.
  struct Release {
    std::promise<void>& gate;
    std::string path;
    // Being declared after the promise, this object is destroyed before it, so the gate still
    // exists when it is opened. The wait is bounded at 1000 times 5 ms, about 5 seconds.
    ~Release() {
      gate.set_value();
      for (int i = 0; i < 1000 && fsprobe::isHung(path); ++i)
        std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(fsprobe::isHung(path));
    }
  } release{gate, hungVolume};

  try {
    // The call cannot return before the gate opens, so the 20 ms time-out is certain to pass and
    // the volume is marked as hung.
    fsprobe::DoTimeout(hungVolume, 20ms, [opened] { opened.wait(); });
    ADD_FAILURE() << "the gated call returned";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::is(e, fsprobe::kDriveNotResponding)) << e.message();
  }

  // The location is a folder inside the hung volume, not the volume itself, so the refusal has to
  // work for the volume as a whole.
  Location loc = drive(hungVolume + "/Backups");
  // Unrefused, the probe would answer "not mounted" well within the time-out.
  Status s = Check(loc, 50ms);
  EXPECT_FALSE(s.Online);
  // Given up on since the probe above: since when, and what to do.
  EXPECT_THAT(s.Reason, testing::MatchesRegex(
                            "not responding since [0-2][0-9]:[0-5][0-9]: unplug it and plug it in "
                            "again"));
  // The pattern above fixes the wording while leaving the time open; this ties Check to the same
  // text that fsprobe gives for the path.
  EXPECT_EQ(s.Reason, fsprobe::givenUpReason(loc.RootPath));
}

TEST(SelectAutoTest, Cases) {
  constexpr int64_t GB = 1'000'000'000;
  const std::string noRoom = kLeftNoRoom;
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;  // id, online, free, solid state, need
    int min;
    // The wanted ids are in order of preference and are not cut off at min: the first case asks
    // for 2 and gets 3, 2, 1. Drives 3 and 2 are solid state, with 300 GB before 100 GB, and drive
    // 1 comes last despite its 500 GB.
    std::vector<int64_t> want;
    // Set when fewer than min drives qualify, with a wording of its own when none does. Drives
    // that were left out do not cause it by themselves, as the "offline skipped" case shows.
    std::string warning;
    std::vector<std::pair<int64_t, std::string>> left;
  };
  const Case cases[] = {
      {"solid state first, then larger free",
       {{1, true, 500 * GB, false, 50 * GB},
        {2, true, 100 * GB, true, 50 * GB},
        {3, true, 300 * GB, true, 50 * GB}},
       2,
       {3, 2, 1},
       "",
       {}},
      {"fewer than min",
       {{1, true, 500 * GB, false, 50 * GB}, {2, true, 10 * GB, true, 50 * GB}},
       2,
       {1},
       "only 1 of the required 2 copies can be made",
       {{2, noRoom}}},
      {"none",
       {{1, false, 500 * GB, true, 50 * GB}},
       1,
       {},
       "no location is online with enough free space",
       {{1, "offline"}}},
      {"free equal to need is enough", {{1, true, 50 * GB, false, 50 * GB}}, 1, {1}, "", {}},
      {"offline skipped",
       {{1, false, 900 * GB, true, 50 * GB}, {2, true, 60 * GB, false, 50 * GB}},
       1,
       {2},
       "",
       {{1, "offline"}}},
      {"ties keep input order",
       {{5, true, 80 * GB, true, 50 * GB},
        {4, true, 80 * GB, true, 50 * GB},
        {6, true, 80 * GB, true, 50 * GB}},
       2,
       {5, 4, 6},
       "",
       {}},
      // Each drive is measured against what it lacks of the card, not the
      // card's files still short of their copies: the seen case, where the
      // card has 0.59 GB left to back up but the travel drive, pulled
      // during earlier backups, lacks 1.5 GB of it with 1 GB free.
      {"one drive lacks all, the others part",
       {{1, true, 400 * GB, false, GB * 59 / 100},
        {2, true, 300 * GB, false, GB * 59 / 100},
        {3, true, 1 * GB, true, GB * 15 / 10}},
       2,
       {1, 2},
       "",
       {{3, noRoom}}},
      {"a drive that lacks nothing is taken even when full",
       {{1, true, 0, true, 0}, {2, true, 5 * GB, false, 2 * GB}},
       2,
       {1, 2},
       "",
       {}},
      // 5.1 GB free on a 10 GB drive leave 4.9 GB once its 0.2 GB reserve
      // is kept: not room for the 5 GB it lacks.
      {"room only by eating into the reserve",
       {{1, true, usableOf(GB * 51 / 10, 10 * GB), false, 5 * GB},
        {2, true, usableOf(GB * 53 / 10, 10 * GB), false, 5 * GB}},
       2,
       {2},
       "only 1 of the required 2 copies can be made",
       {{1, noRoom}}},
  };
  for (const Case& c : cases) {
    AutoResult r = SelectAuto(c.candidates, c.min);
    EXPECT_EQ(r.LocationIDs, c.want) << c.name;
    EXPECT_EQ(r.Warning, c.warning) << c.name;
    // Copied into pairs so that the whole list, its order included, can be compared with the table
    // in one step.
    std::vector<std::pair<int64_t, std::string>> left;
    for (const LeftOut& l : r.Left)
      left.emplace_back(l.LocationID, l.Reason);
    EXPECT_EQ(left, c.left) << c.name;
  }
}

TEST(LayoutTest, Slug) {
  struct Case {
    std::string in, want;
  };
  // A run of characters that cannot be kept becomes one hyphen, so " & " gives a single "-", as do
  // an accented letter and the space after it. Dots stay inside a name, as in "v1.2", but go at
  // either end. If nothing is left the name is "untitled", so it is never empty.
  const Case cases[] = {
      {"  Smith & Jones wedding ", "Smith-Jones-wedding"},
      {"Anna K.", "Anna-K"},
      {"Caf\u00e9 Noir", "Caf-Noir"},
      {"..hidden..", "hidden"},
      {"v1.2", "v1.2"},
      {"***", "untitled"},
      {"", "untitled"},
      {"\u3000\u00a0Ann\u2009", "Ann"},
      {"a\xff\xfe b", "a-b"},
      {"IMG_0001-x", "IMG_0001-x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

// Letters with an obvious plain form are replaced by it, possibly by two letters, before the rules
// of Slug apply.
TEST(LayoutTest, SlugAscii) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Clara & Tom\u00e1s Wedding", "Clara-Tomas-Wedding"},
      {"In\u00eas Costa", "Ines-Costa"},
      {"Stra\u00dfe \u00c6sir \u0152uvre \u0141\u00f3d\u017a \u00d8ster",
       "Strasse-AEsir-OEuvre-Lodz-Oster"},
      // Decomposed text: the combining accent goes, its letter stays.
      {"Ine\u0302s", "Ines"},
      // No obvious base: as Slug.
      {"2\u00d73 \u5199\u771f", "2-3"},
      {"\u00c5ngstr\u00f6m \u00ff", "Angstrom-y"},
      {"  Smith & Jones wedding ", "Smith-Jones-wedding"},
      {"a\xff\xfe b\xc3", "a-b"},
      {"***", "untitled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlugAscii(c.in), c.want) << c.in;
    EXPECT_EQ(SlugFor(3, c.in), c.want) << c.in;
    EXPECT_EQ(SlugFor(2, c.in), Slug(c.in)) << c.in;
  }
}

TEST(LayoutTest, EventDir) {
  struct Case {
    std::string root, date, name;
    int64_t id;
    int layout;
    std::string want;
  };
  // The root is normalised, so "/v//T7/./Photos" and a trailing slash give clean paths. The id at
  // the end keeps two events with the same date and name apart. Layouts 1 and 2 must go on giving
  // the same event folder, accents turned into hyphens; only 3 writes "Tomas".
  const Case cases[] = {
      {"/v/T7", "2024-05-01", "Smith & Jones wedding", 12, 2,
       "/v/T7/2024-05-01_Smith-Jones-wedding_e12"},
      {"/v/T7/", "", "", 1, 1, "/v/T7/untitled_untitled_e1"},
      {"/v//T7/./Photos", "2024-05-01", "Gala", 7, 2, "/v/T7/Photos/2024-05-01_Gala_e7"},
      {"/v/T7", "2024-05-01", "Clara & Tom\u00e1s Wedding", 3, 1,
       "/v/T7/2024-05-01_Clara-Tom-s-Wedding_e3"},
      {"/v/T7", "2024-05-01", "Clara & Tom\u00e1s Wedding", 3, 2,
       "/v/T7/2024-05-01_Clara-Tom-s-Wedding_e3"},
      {"/v/T7", "2024-05-01", "Clara & Tom\u00e1s Wedding", 3, 3,
       "/v/T7/2024-05-01_Clara-Tomas-Wedding_e3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EventDir(c.root, c.id, c.date, c.name, c.layout), c.want);
}

TEST(LayoutTest, CardDir) {
  struct Case {
    int layout;
    std::string owner, label, want;
  };
  // Layout 1 puts the card directly under the event and ignores the owner. Layouts 0, 2 and 3 use
  // raw/owner/card, and of these only 3 turns accented letters into plain ones. An empty owner or
  // label still takes up its level, as "untitled".
  const Case cases[] = {
      {2, "Anna K.", "CARD 1", "/e/raw/Anna-K/CARD-1"},
      {1, "Anna K.", "CARD 1", "/e/CARD-1"},
      {2, "", "CARD 1", "/e/raw/untitled/CARD-1"},
      {0, "Ben", "", "/e/raw/Ben/untitled"},
      {1, "In\u00eas", "C\u00c1RD 1", "/e/C-RD-1"},
      {2, "In\u00eas Costa", "C\u00c1RD 1", "/e/raw/In-s-Costa/C-RD-1"},
      {3, "In\u00eas Costa", "C\u00c1RD 1", "/e/raw/Ines-Costa/CARD-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CardDir("/e", c.layout, c.owner, c.label), c.want) << c.layout << " " << c.owner;
  }
}

TEST(LayoutTest, DestPath) {
  struct Case {
    std::string rel, want;  // want empty: refused
  };
  // What counts is where the path ends after normalising, not whether it contains "..": "a/../b"
  // stays inside the card folder and is allowed, while "a/../../x" climbs out and is refused.
  // "..x" is an ordinary name. An absolute path is refused too.
  const Case cases[] = {
      {"DCIM/100CANON/IMG_0001.CR3", "/c/CARD-1/DCIM/100CANON/IMG_0001.CR3"},
      {"a/../b", "/c/CARD-1/b"},
      {"./x//y", "/c/CARD-1/x/y"},
      {"", "/c/CARD-1"},
      {"..x", "/c/CARD-1/..x"},
      {"../x", ""},
      {"a/../../x", ""},
      {"/etc/x", ""},
      {"..", ""},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) {
      // The message quotes the relative path as it was given, before normalising.
      EXPECT_EQ(errorOf([&] { DestPath("/c/CARD-1", c.rel); }), "unsafe relative path: " + c.rel);
    } else {
      EXPECT_EQ(DestPath("/c/CARD-1", c.rel), c.want) << c.rel;
    }
  }
}

}  // namespace
}  // namespace quillstow::location
