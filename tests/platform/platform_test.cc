/*
 * Checks the platform layer on Linux from two sides: parsers get fixed text, such as mountinfo
 * lines or lsblk output, and are compared with exact values, while the Mounted tests change the
 * machine's real mount table and need root. The code under test reads environment variables such
 * as QUILLSTOW_VOLUMES, HOME and PATH, so tests set them through ScopedEnv before the call. Undo
 * steps hang on local objects, and as locals are destroyed in reverse order, a mount declared
 * after its temporary folder is undone before the folder goes. Where root or a system tool is
 * missing, the test skips with the reason.
 */
#include "platform/platform.h"

#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "loopimage.h"
#include "testutil.h"

namespace quillstow::platform {

// Failures show the whole value.
void PrintTo(const Volume& v, std::ostream* os) {
  *os << core::encodeJson(core::Json(v));
}

namespace {

namespace fs = std::filesystem;
using testing::FieldsAre;
using testing::StartsWith;
using testutil::ScopedEnv;
using testutil::TempDir;

// The message of the core::Error that fn throws, or a marker when it throws none.
template <typename F>
std::string errorOf(F&& fn) {
  // Only core::Error is turned into text. An exception of another type passes through and fails
  // the test, so a wrong error type does not go unnoticed.
  try {
    fn();
  } catch (const core::Error& e) {
    return e.message();
  }
  return "(no error)";
}

// Runs fn when the scope ends, however it ends.
struct Cleanup {
  // This also runs when ASSERT or GTEST_SKIP returns early from the test. A destructor must not
  // throw, or the program terminates, so fn has to swallow its failures, as tryRun and the
  // error_code overloads do. A copy of the object would run fn a second time.
  std::function<void()> fn;
  ~Cleanup() { fn(); }
};

std::string trimmed(std::string s) {
  // The check for empty comes first because back() on an empty string is undefined. Only blanks
  // and newlines at the end go; leading ones stay.
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

TEST(VolumeJson, KeysInOrderAndMissingKeysReadAsZero) {
  Volume v{"/media/u/T7", "T7", "9E1B-22F0", 1000204886016, true, false, true};
  const std::string text =
      R"({"path":"/media/u/T7","name":"T7","uuid":"9E1B-22F0","capacity":1000204886016,)"
      R"("removable":true,"internal":false,"solidState":true})";
  // Comparing the encoded text, not the parsed object, is what pins the order of the keys. The
  // next line then proves that nothing is lost on the way back.
  EXPECT_EQ(core::encodeJson(core::Json(v)), text);
  EXPECT_EQ(core::Json::parse(text).get<Volume>(), v);

  Volume partial = core::Json::parse(R"({"name":"CARD","removable":true})").get<Volume>();
  EXPECT_EQ(partial, (Volume{"", "CARD", "", 0, true, false, false}));
}

TEST(VolumesDir, EnvironmentWins) {
  ScopedEnv env("QUILLSTOW_VOLUMES", "/srv/volumes");
  EXPECT_EQ(volumesDir(), "/srv/volumes");
}

TEST(VolumesDir, PerUserFolderWhenUnsetOrEmpty) {
  // The null pointer unsets the variable and "" sets it to nothing; both must lead to the per-user
  // folder. The cast gives both list elements the same type, without which the loop would not
  // compile.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("QUILLSTOW_VOLUMES", value);
    ScopedEnv user("USER", "qs-nobody");
    const std::string expected =
        fs::is_directory("/run/media/qs-nobody") ? "/run/media/qs-nobody" : "/media/qs-nobody";
    EXPECT_EQ(volumesDir(), expected) << (value ? "empty" : "unset");
  }
}

TEST(VolumesDir, UserFromPasswordDatabaseWhenUnset) {
  ScopedEnv env("QUILLSTOW_VOLUMES", nullptr);
  ScopedEnv user("USER", nullptr);
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // getpwuid may return a pointer to static storage that a later lookup overwrites, so the name is
  // copied before volumesDir runs.
  const std::string name = pw->pw_name;
  // Which of the two it is depends on whether this machine has the user's folder under /run/media,
  // so both are accepted.
  EXPECT_THAT(volumesDir(), testing::AnyOf("/media/" + name, "/run/media/" + name));
}

TEST(VolumesDir, RunMediaPreferredWhenItExists) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a folder under /run/media";
  // The process id keeps runs at the same time from sharing, and removing, each other's folder.
  const std::string name = "qs-test-" + std::to_string(getpid());
  // This must be asked before create_directories, which makes /run/media too when it is absent.
  // Cleanup removes that parent only if this test brought it into being.
  const bool hadRunMedia = fs::exists("/run/media");
  std::error_code ec;
  fs::create_directories("/run/media/" + name, ec);
  if (ec) GTEST_SKIP() << "cannot create /run/media/" << name << ": " << ec.message();
  Cleanup cleanup{[&] {
    // With an error_code, remove reports failure instead of throwing out of the destructor, and it
    // does not delete a folder that still has something in it.
    fs::remove("/run/media/" + name, ec);
    if (!hadRunMedia) fs::remove("/run/media", ec);
  }};
  ScopedEnv env("QUILLSTOW_VOLUMES", nullptr);
  ScopedEnv user("USER", name.c_str());
  EXPECT_EQ(volumesDir(), "/run/media/" + name);
}

TEST(UserDirs, ReadAsXdgUserDirsWritesThem) {
  const std::string home = "/home/ann";
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/ann/Documents"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n",
       "/home/ann/Dokumente"},
      {"  XDG_DOCUMENTS_DIR = \"/srv/docs/\"", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Papers\\\\\"\n", "/home/ann/My \"Papers\\"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/ann"},  // disabled: the home folder
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/ann"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "/home/ann/B"},
      {"#XDG_DOCUMENTS_DIR=\"/commented\"\n", ""},
      {"XDG_DOCUMENTS_DIR=\"Documents\"\n", ""},  // neither $HOME nor absolute
      {"XDG_DOCUMENTS_DIR=\"$HOMEBOY/x\"\n", ""},
      {"XDG_DOCUMENTS_DIR=$HOME/Documents\n", ""},    // unquoted
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\n", ""},  // unclosed
      {"XDG_DOCUMENTS_DIRS=\"/x\"\n", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/../../etc\"\n", "/etc"},
      {"", ""},
  };
  // An empty result means that no usable entry was found. With two entries for the same key the
  // later one wins, so A then B gives /home/ann/B. The path is cleaned after $HOME is replaced:
  // /home/ann/../../etc becomes /etc. Inside the quotes a backslash makes the next quote or
  // backslash literal.
  for (const auto& c : cases)
    EXPECT_EQ(userDirFromText(c.text, "XDG_DOCUMENTS_DIR", home), c.want) << c.text;
}

TEST(UserDirs, DocumentsFolderFromTheFileElseHome) {
  TempDir dir;
  const std::string home = dir.file("home");
  fs::create_directories(home + "/.config");
  ScopedEnv h("HOME", home.c_str());
  // Unset, so that the user-dirs file is looked for in .config under the temporary home and not in
  // the configuration of whoever runs the tests.
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(documentsDir(), home) << "no user-dirs file";

  testutil::writeFile(home + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papiers\"\n");
  // An entry alone is not enough: the result stays at home until the folder it names exists, and
  // the same file gives Papiers as soon as the folder is made.
  EXPECT_EQ(documentsDir(), home) << "the folder named there does not exist";
  fs::create_directories(home + "/Papiers");
  EXPECT_EQ(documentsDir(), home + "/Papiers");

  const std::string other = dir.file("config");
  fs::create_directories(other);
  // XDG_CONFIG_HOME moves only the place the file is read from. $HOME inside it still means the
  // home folder, so Docs has to exist there for the entry to count.
  fs::create_directories(home + "/Docs");
  testutil::writeFile(other + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  ScopedEnv x2("XDG_CONFIG_HOME", other.c_str());
  EXPECT_EQ(documentsDir(), home + "/Docs");
}

TEST(CleanPath, AsGoFilepathClean) {
  // A ".." cancels the name before it. Where no name is left, a relative path keeps it and a
  // rooted path drops it. In "abc/def/../../../ghi/jkl/../../../mno" each group of three has two
  // names to cancel and one ".." left over, which gives "../../mno". Names such as "..x" and "..."
  // are ordinary ones.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"./", "."},
      {"../../", "../.."},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/../../././../def", "../../def"},
      {"/media/u/.T7/..x/...", "/media/u/.T7/..x/..."},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(cleanPath(in), want) << '"' << in << '"';
}

TEST(ParseMountinfo, FieldsEscapesAndMalformedLines) {
  // Of these nine lines five survive: the one that is no mount, the one without the lone hyphen,
  // the one with no source after the type and the empty one are dropped without an error. The
  // number of optional fields before the hyphen varies from none to two, so the type can be found
  // only by counting from the hyphen. Octal escapes stand for characters that would break the
  // columns: 040 is a blank, 011 a tab, 012 a newline and 134 a backslash. The last line has no
  // newline and still counts.
  const std::string text =
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "61 28 8:17 / /media/u/My\\040Card rw,nosuid shared:52 master:7 - exfat /dev/sdb1 rw\n"
      "62 28 0:50 / /mnt/a\\011b\\012c\\134d rw - fuse.sshfs u@h:/x\\040y rw\n"
      "63 28 0:51 /sub /srv/bind rw - ext4 /dev/sda2 rw\n"
      "this is not a mount\n"
      "64 28 0:52 / /no/separator rw shared:3 ext4 /dev/sda3 rw\n"
      "65 28 0:53 / /short rw - tmpfs\n"
      "\n"
      "66 28 7:0 / /run/media/u/EOS_DIGITAL rw - fuseblk /dev/loop0 rw,user_id=0";
  EXPECT_THAT(
      parseMountinfo(text),
      testing::ElementsAre(
          FieldsAre("/", "ext4", "/dev/vda", 28, makedev(254, 0)),
          FieldsAre("/media/u/My Card", "exfat", "/dev/sdb1", 61, makedev(8, 17)),
          FieldsAre("/mnt/a\tb\nc\\d", "fuse.sshfs", "u@h:/x y", 62, makedev(0, 50)),
          FieldsAre("/srv/bind", "ext4", "/dev/sda2", 63, makedev(0, 51)),
          FieldsAre("/run/media/u/EOS_DIGITAL", "fuseblk", "/dev/loop0", 66, makedev(7, 0))));
}

TEST(Mounts, IncludesTheRoot) {
  auto all = mounts();
  // This reads the live table, so it asks only for the one mount point that can be expected on any
  // machine.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto& m) { return m.mountPoint == "/"; }));
}

TEST(MountPoint, VolumeFolderStandsInForAVolume) {
  TempDir volumes;
  ScopedEnv env("QUILLSTOW_VOLUMES", volumes.path().c_str());
  const std::string v = volumes.path().string();
  // Nothing is mounted here: a direct child of the volumes folder counts as a volume by its place
  // alone, and Photos/2024 need not exist for the answer.
  EXPECT_EQ(mountPoint(v + "/T7/Photos/2024"), v + "/T7");
  EXPECT_EQ(mountPoint(v + "/T7"), v + "/T7");
  // The path is cleaned before it is compared, so the doubled slash and the dots do not hide that
  // it lies in T7.
  EXPECT_EQ(mountPoint(v + "//T7/./Photos/../x/"), v + "/T7");
  EXPECT_EQ(mountPoint(v + "/T7 1/a"), v + "/T7 1");
  // The volumes folder itself lies on whatever mount holds it.
  EXPECT_EQ(mountPoint(v), mountPoint(volumes.path().parent_path().string()));
  EXPECT_NE(mountPoint(v), v);
}

TEST(MountPoint, OutsideTheVolumesFolderTheLongestMount) {
  TempDir volumes;
  ScopedEnv env("QUILLSTOW_VOLUMES", volumes.path().c_str());
  EXPECT_EQ(mountPoint("/"), "/");
  // Both "/" and "/proc" are prefixes of this path, and the longer one must win.
  EXPECT_EQ(mountPoint("/proc/self/status"), "/proc");
  EXPECT_EQ(mountPoint("/proc/"), "/proc");
  EXPECT_EQ(mountPoint("/proc-not/x"), "/");  // prefixes count at component boundaries only
}

TEST(VolumeInfo, PlainFolderIsARemovableVolumeNamedAfterIt) {
  TempDir volumes;
  ScopedEnv env("QUILLSTOW_VOLUMES", volumes.path().c_str());
  const std::string dir = volumes.file("T7");
  fs::create_directory(dir);
  Volume v = volumeInfo(dir + "/");
  EXPECT_GT(v.Capacity, 0);
  // The capacity depends on the disk that holds the temporary folder, so it is taken from the
  // result and only checked to be above zero; the other fields are fixed. The path comes back
  // without the slash it was given with.
  EXPECT_EQ(v, (Volume{dir, "T7", "", v.Capacity, true, false, false}));
}

TEST(VolumeInfo, NotAFolder) {
  TempDir tmp;
  testutil::writeFile(tmp.file("file"), "x");
  // The message has three parts: the word volume, the path as the caller named it and the system's
  // text. A missing path and a plain file must stay distinguishable by that text.
  EXPECT_EQ(errorOf([&] { volumeInfo(tmp.file("missing")); }),
            "volume " + tmp.file("missing") + ": No such file or directory");
  EXPECT_EQ(errorOf([&] { volumeInfo(tmp.file("file")); }),
            "volume " + tmp.file("file") + ": Not a directory");
}

// lsblk --json --bytes --inverse -o NAME,LABEL,UUID,PARTUUID,SIZE,RM,HOTPLUG,TRAN,ROTA,TYPE
constexpr char kCardReader[] = R"({
   "blockdevices": [
      {
         "name": "sdb1",
         "label": "EOS_DIGITAL",
         "uuid": "3A5C-1F20",
         "partuuid": "6c2e8a4f-01",
         "size": 63847792640,
         "rm": true,
         "hotplug": true,
         "tran": null,
         "rota": false,
         "type": "part",
         "children": [
            {
               "name": "sdb",
               "label": null,
               "uuid": null,
               "partuuid": null,
               "size": 63864569856,
               "rm": true,
               "hotplug": true,
               "tran": "usb",
               "rota": false,
               "type": "disk"
            }
         ]
      }
   ]
})";

// An internal disk: no entry from the partition up to the disk is removable or hotplug, and the
// transport, nvme, stands only on the parent disk.
constexpr char kNvme[] = R"({
   "blockdevices": [
      {
         "name": "nvme0n1p2",
         "label": "data",
         "uuid": "5f3c1d2e-8a47-4b6e-9c10-2d7f8e9a0b31",
         "partuuid": "0d4a9e7c-6b21-4f58-a3c2-91e0b5d7f644",
         "size": 998579896320,
         "rm": false,
         "hotplug": false,
         "tran": null,
         "rota": false,
         "type": "part",
         "children": [
            {
               "name": "nvme0n1",
               "label": null,
               "uuid": null,
               "partuuid": null,
               "size": 1000204886016,
               "rm": false,
               "hotplug": false,
               "tran": "nvme",
               "rota": false,
               "type": "disk"
            }
         ]
      }
   ]
})";

// Neither label nor file-system UUID is known, so the name has to come from the mount folder and
// the UUID from the partition's partuuid.
constexpr char kSataNoFsUuid[] = R"({
   "blockdevices": [
      {
         "name": "sda2",
         "label": null,
         "uuid": null,
         "partuuid": "b3f1c2d4-7e5a-4b9c-8d21-0f6e3a9b1c55",
         "size": 3999688294400,
         "rm": false,
         "hotplug": false,
         "tran": null,
         "rota": true,
         "type": "part",
         "children": [
            {
               "name": "sda",
               "label": null,
               "uuid": null,
               "partuuid": null,
               "size": 4000787030016,
               "rm": false,
               "hotplug": false,
               "tran": "sata",
               "rota": true,
               "type": "disk"
            }
         ]
      }
   ]
})";

// Without the udev database lsblk knows neither label nor UUID.
constexpr char kLoop[] = R"({
   "blockdevices": [
      {
         "name": "loop0",
         "label": null,
         "uuid": null,
         "partuuid": null,
         "size": 33554432,
         "rm": false,
         "hotplug": false,
         "tran": null,
         "rota": true,
         "type": "loop"
      }
   ]
})";
// blkid puts a backslash before the blank in the label, so it has to be undone to get "NIKON
// D850".
constexpr char kLoopBlkid[] =
    "DEVNAME=/dev/loop0\nLABEL=NIKON\\ D850\nUUID=7F6F-7313\nVERSION=1.0\nBLOCK_SIZE=512\n"
    "TYPE=exfat\nUSAGE=filesystem\nPTTYPE=dos\n";

// Encrypted USB disk: the mapped device itself says neither removable nor
// rotational; its parents do.
constexpr char kLuksOnUsb[] = R"({
   "blockdevices": [
      {
         "name": "luks-2f0c9a1e-77d4-4e0b-b5a3-c1d2e3f40516",
         "label": "Backup",
         "uuid": "9e1b3c5d-0f2a-4b6c-8d7e-1a2b3c4d5e6f",
         "partuuid": null,
         "size": 2000381018112,
         "rm": false,
         "hotplug": false,
         "tran": null,
         "rota": false,
         "type": "crypt",
         "children": [
            {
               "name": "sdc1",
               "label": null,
               "uuid": "2f0c9a1e-77d4-4e0b-b5a3-c1d2e3f40516",
               "partuuid": "7a1b2c3d-01",
               "size": 2000397795328,
               "rm": false,
               "hotplug": true,
               "tran": null,
               "rota": true,
               "type": "part",
               "children": [
                  {
                     "name": "sdc",
                     "label": null,
                     "uuid": null,
                     "partuuid": null,
                     "size": 2000398934016,
                     "rm": false,
                     "hotplug": true,
                     "tran": "usb",
                     "rota": true,
                     "type": "disk"
                  }
               ]
            }
         ]
      }
   ]
})";

// util-linux before 2.33 printed every value as a string.
constexpr char kOldStrings[] = R"({
   "blockdevices": [
      {"name": "sdd1", "label": "CARD", "uuid": "1234-ABCD", "partuuid": "0001a2b3-01", "size": "31914983424", "rm": "1", "hotplug": "1", "tran": null, "rota": "0", "type": "part",
         "children": [
            {"name": "sdd", "label": null, "uuid": null, "partuuid": null, "size": "31915507712", "rm": "1", "hotplug": "1", "tran": "usb", "rota": "0", "type": "disk"}
         ]
      }
   ]
})";

// A built-in SD slot: fixed, no transport, recognised by its name.
constexpr char kSdSlot[] = R"({"blockdevices": [
  {"name": "mmcblk0p1", "label": "CANON", "uuid": "6B2A-91C4", "partuuid": "c3a80e4f-01", "size": 127865454592, "rm": false, "hotplug": false, "tran": null, "rota": false, "type": "part",
   "children": [{"name": "mmcblk0", "label": null, "uuid": null, "partuuid": null, "size": 127865454592, "rm": false, "hotplug": false, "tran": null, "rota": false, "type": "disk"}]}
]})";

// A USB dock whose bridge reports a fixed, non-hotplug disk.
constexpr char kUsbFixed[] = R"({"blockdevices": [
  {"name": "sde1", "label": "Dock", "uuid": "44C1-0A7B", "partuuid": null, "size": 500105217024, "rm": false, "hotplug": false, "tran": null, "rota": false, "type": "part",
   "children": [{"name": "sde", "label": null, "uuid": null, "partuuid": null, "size": 500107862016, "rm": false, "hotplug": false, "tran": "usb", "rota": false, "type": "disk"}]}
]})";

// Each source has something the other could override: the label is in both, and the UUID of blkid
// competes with the partuuid of lsblk. rota is null here, which must not be read as solid state.
constexpr char kNoIds[] = R"({"blockdevices": [
  {"name": "sdf1", "label": "LSBLK", "uuid": null, "partuuid": "lsblk-partuuid", "size": 1024, "rm": true, "hotplug": true, "tran": null, "rota": null, "type": "part"}
]})";
// With the size null as well, the capacity becomes 0 instead of an error.
constexpr char kNothing[] = R"({"blockdevices": [
  {"name": "sdf1", "label": null, "uuid": null, "partuuid": null, "size": null, "rm": true, "hotplug": true, "tran": null, "rota": null, "type": "part"}
]})";

TEST(VolumeFromLsblk, Mapping) {
  struct Case {
    const char* name;
    const char* lsblk;
    const char* blkid;
    // The wanted values follow the order of the JSON keys: path, name, UUID, capacity, removable,
    // internal, solid state.
    Volume want;
  };
  // The name is taken from the lsblk label, then the blkid label, then the last part of the path.
  // Removable and internal are not opposites: the SD slot and the USB dock are neither. A loop
  // device counts as removable although its rm and hotplug are false. Capacity is that of the
  // mounted device, not of its parent: 63847792640 for sdb1, not the 63864569856 of sdb. A
  // rotational parent is enough to make solid state false, as for the encrypted disk.
  const Case cases[] = {
      {"usb card reader",
       kCardReader,
       "",
       {"/media/u/EOS_DIGITAL", "EOS_DIGITAL", "3A5C-1F20", 63847792640, true, false, true}},
      {"internal nvme",
       kNvme,
       "",
       {"/media/u/data", "data", "5f3c1d2e-8a47-4b6e-9c10-2d7f8e9a0b31", 998579896320, false, true,
        true}},
      {"no file-system uuid",
       kSataNoFsUuid,
       "",
       {"/media/u/Archive", "Archive", "b3f1c2d4-7e5a-4b9c-8d21-0f6e3a9b1c55", 3999688294400, false,
        true, false}},
      {"loop image, blkid values",
       kLoop,
       kLoopBlkid,
       {"/media/u/Card", "NIKON D850", "7F6F-7313", 33554432, true, false, false}},
      {"luks on usb",
       kLuksOnUsb,
       "",
       {"/media/u/Backup", "Backup", "9e1b3c5d-0f2a-4b6c-8d7e-1a2b3c4d5e6f", 2000381018112, true,
        false, false}},
      {"old string values",
       kOldStrings,
       "",
       {"/media/u/CARD", "CARD", "1234-ABCD", 31914983424, true, false, true}},
      {"built-in sd slot",
       kSdSlot,
       "",
       {"/media/u/CANON", "CANON", "6B2A-91C4", 127865454592, false, false, true}},
      {"usb transport alone",
       kUsbFixed,
       "",
       {"/media/u/Dock", "Dock", "44C1-0A7B", 500105217024, false, false, true}},
      {"lsblk label before blkid, blkid uuid before partuuid",
       kNoIds,
       "LABEL=BLKID\nUUID=5555-6666\nPART_ENTRY_UUID=blkid-partuuid\n",
       {"/media/u/x", "LSBLK", "5555-6666", 1024, true, false, false}},
      {"only a partition entry",
       kNothing,
       "PART_ENTRY_UUID=blkid-partuuid\n",
       {"/media/u/Untitled", "Untitled", "blkid-partuuid", 0, true, false, false}},
  };
  for (const auto& c : cases) {
    // The wanted path is also the input, which is how a case without a label gets its expected
    // name: /media/u/Archive gives "Archive".
    EXPECT_EQ(volumeFromLsblk(c.want.Path, c.lsblk, c.blkid), c.want) << c.name;
  }
}

TEST(VolumeFromLsblk, BadOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {"lsblk: /dev/sdb1: not a block device", "lsblk output: "},
      {"", "lsblk output: "},
      {"[]", "lsblk output: not an object"},
      {"{}", "lsblk output: no block devices"},
      {R"({"blockdevices": []})", "lsblk output: no block devices"},
      {R"({"blockdevices": {"name": "sdb1"}})", "lsblk output: no block devices"},
  };
  for (const auto& [out, want] : cases) {
    // Only the start is compared, because for text that is no JSON the rest of the message is left
    // open by the table.
    EXPECT_THAT(errorOf([&] { volumeFromLsblk("/m", out, ""); }), StartsWith(want)) << out;
  }
}

TEST(VolumeFromFolder, NamedAfterTheCleanedPath) {
  // The path is stored as it was given, slash included, and only the name is derived from the
  // cleaned form. volumeInfo, by contrast, returned its path without the slash.
  EXPECT_EQ(volumeFromFolder("/media/u/T7/", 42), (Volume{"/media/u/T7/", "T7", "", 42, true}));
}

TEST(RunCommand, OutputAndStatus) {
  struct Case {
    std::vector<std::string> argv;
    std::string output;
    int status;
  };
  // Standard output and standard error arrive in one string, in the order they were written. A
  // program killed by a signal has no exit status of its own and is reported as -1.
  const Case cases[] = {
      // Arguments reach the program as they are: no shell expands them.
      {{"printf", "%s|%s", "a b", "$HOME *"}, "a b|$HOME *", 0},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\nerr\n", 3},
      {{"sh", "-c", "kill -9 $$"}, "", -1},
  };
  for (const auto& c : cases) {
    CommandResult r = runCommand(c.argv);
    EXPECT_EQ(r.output, c.output) << c.argv.back();
    EXPECT_EQ(r.exitStatus, c.status) << c.argv.back();
  }
}

TEST(RunCommand, StandardInputIsDevNull) {
  // Our own standard input becomes a pipe for the moment, so that a child
  // inheriting it would show.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The copy keeps the real standard input open while descriptor 0 points at the pipe; without it
  // there would be nothing to restore.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  dup2(ends[0], 0);
  Cleanup restore{[&] {
    // Descriptor 0 is put back before its saved copy is closed. The other way round the original
    // input would be lost for the tests that follow.
    dup2(saved, 0);
    close(saved);
    close(ends[0]);
    close(ends[1]);
  }};
  // The link shows what the child itself has as descriptor 0. Had it inherited ours, the output
  // would name a pipe.
  EXPECT_EQ(runCommand({"readlink", "/proc/self/fd/0"}).output, "/dev/null\n");
}

TEST(RunCommand, MissingCommand) {
  // A program that cannot be started is an exception, not an exit status, so callers can tell it
  // from a program that ran and failed.
  EXPECT_EQ(errorOf([] {
              runCommand({"qs-no-such-command", "x"});
            }),
            "run qs-no-such-command: No such file or directory");
  EXPECT_EQ(errorOf([] { runCommand({}); }), "run: no command");
}

// Runs argv; on failure returns why, for a skip message.
std::string tryRun(const std::vector<std::string>& argv, std::string* output = nullptr) {
  // An empty return means success. A non-zero status and a command that cannot be started both
  // come back as text, which is why this can be called from a Cleanup without throwing there.
  try {
    CommandResult r = runCommand(argv);
    // The output is stored before the status is looked at, so the caller has it after a failure
    // too, unless the command never started.
    if (output) *output = trimmed(r.output);
    if (r.exitStatus != 0) {
      return argv[0] + ": exit status " + std::to_string(r.exitStatus) + ": " + trimmed(r.output);
    }
    return "";
  } catch (const core::Error& e) {
    return e.message();
  }
}

TEST(Mounted, TmpfsIsAFolderVolumeAndMountPointsEndAtComponents) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir volumes, other;
  ScopedEnv env("QUILLSTOW_VOLUMES", volumes.path().c_str());
  // A blank in the name shows in mountinfo as \040.
  const std::string dir = other.file("My Card");
  fs::create_directory(dir);
  // The folder lies outside the volumes folder, so the checks below can find it only through the
  // mount table and not by its place.
  if (auto why = tryRun({"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", dir}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Cleanup unmount{[&] { tryRun({"umount", dir}); }};

  // DCIM was never created: the answer comes from comparing the path with the table, so the path
  // itself need not exist.
  EXPECT_EQ(mountPoint(dir + "/DCIM/100CANON"), dir);
  // The sibling "My Card 2" starts with the mount point's text but is not inside it, so it belongs
  // to whatever mount holds the parent folder.
  EXPECT_EQ(mountPoint(dir + " 2/DCIM"), mountPoint(other.path().string()));
  // A tmpfs has no block device to ask, so it is described like a plain folder. The size=16m of
  // the mount is 16 << 20, or 16777216 bytes.
  EXPECT_EQ(volumeInfo(dir), volumeFromFolder(dir, 16 << 20));
}

// The folder's identity, a mount's over it, and the folder's again once the
// mount is gone; the mount table watch hears of both changes.
TEST(Mounted, VolumeIdFollowsWhatIsMountedAtThePath) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir tmp;
  // The volumes folder reached through a link: the mount table names the
  // resolved path.
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  const std::string dir = tmp.file("link/CARD");
  fs::create_directory(dir);
  struct stat folder {};
  ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
  const VolumeId plain = volumeId(dir, mounts());
  // With nothing mounted, the identity is the folder's device and inode, and the mount id is -1.
  EXPECT_EQ(plain, (VolumeId{false, -1, folder.st_dev, folder.st_ino}));

  // The watch has to exist before the mount is made, since the wait below must see the change
  // between the two.
  MountWatch watch;
  ASSERT_TRUE(watch.watching());
  if (auto why = tryRun({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", dir}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Cleanup unmount{[&] { tryRun({"umount", dir}); }};
  EXPECT_TRUE(watch.wait(std::chrono::seconds(10))) << "the mount is a change";
  // One snapshot serves both the call and the search below, so the two mount ids cannot differ
  // because of a mount made in between.
  const auto table = mounts();
  const VolumeId mounted = volumeId(dir, table);
  struct stat root {};
  ASSERT_EQ(::stat(dir.c_str(), &root), 0);
  ASSERT_TRUE(mounted.Mount);
  EXPECT_EQ(mounted.Device, root.st_dev);
  // For a mount the inode stays 0: the mount id and the device tell it apart.
  EXPECT_EQ(mounted.Inode, 0u);
  // volumeId was given the path through link, but the table has the one through real, so an id
  // that matches this entry proves that the link was resolved.
  auto entry = std::find_if(table.begin(), table.end(), [&](const MountEntry& m) {
    return m.mountPoint == tmp.file("real/CARD");
  });
  ASSERT_NE(entry, table.end());
  EXPECT_EQ(mounted.MountId, entry->id);

  // This unmount is part of the test. The one in the Cleanup then fails, and its result is
  // ignored; it matters only when an assertion above ends the test early.
  ASSERT_EQ(tryRun({"umount", dir}), "");
  EXPECT_TRUE(watch.wait(std::chrono::seconds(10))) << "the unmount is a change";
  EXPECT_EQ(volumeId(dir, mounts()), plain) << "the folder left behind";
  EXPECT_THAT(errorOf([&] { volumeId(tmp.file("link/GONE"), mounts()); }),
              StartsWith("volume " + tmp.file("link/GONE") + ": "));
}

// A wait of an hour, on a thread of its own: ready once the wait returned.
// The watch is shared, so a wait that never returns outlives the test safely.
std::future<bool> hourLongWait(std::shared_ptr<MountWatch> watch) {
  // The thread shares ownership of the promise, so setting the value stays valid after this
  // function has returned. A future made from a promise does not block in its destructor, whereas
  // one from std::async would hold up a failing test for the whole hour.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> f = done->get_future();
  std::thread([watch, done] { done->set_value(watch->wait(std::chrono::hours(1))); }).detach();
  return f;
}

TEST(MountWatch, WakeEndsAWait) {
  auto watch = std::make_shared<MountWatch>();
  std::future<bool> waiting = hourLongWait(watch);
  // The thread may or may not have reached its wait by now, and the test must pass in both orders.
  // The 60 seconds below only bound how long a failure takes.
  watch->wake();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the wake did not end the wait";
  // Here the wake surely comes first, because the waiting thread is not started until the next
  // line. It has to be remembered, or the wait would last its hour.
  watch->wake();
  std::future<bool> after = hourLongWait(watch);
  ASSERT_EQ(after.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a wake before the wait counts too";
}

TEST(Mounted, EjectUnmountsAndReportsARefusal) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir volumes;
  const std::string dir = volumes.file("CARD");
  fs::create_directory(dir);
  if (auto why = tryRun({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", dir}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The eject below should already have unmounted the folder; this covers the case where it did
  // not, so that the temporary folder can still be deleted.
  Cleanup unmount{[&] { tryRun({"umount", dir}); }};
  CommandResult r = ejectVolume(dir);
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  for (const auto& m : mounts())
    EXPECT_NE(m.mountPoint, dir) << "still mounted";
  // Nothing is mounted there any more: the system's explanation comes back.
  r = ejectVolume(dir);
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_THAT(r.output, testing::HasSubstr("not mounted"));
}

// A card mounted with mount(8) on a machine where udisks does not answer (a
// headless machine without its daemon) is still ejected, by a plain unmount
// that says why; a udisks that answers and refuses is not gone around. The
// stand-in udisksctl first on PATH plays the daemon: unreachable, or
// answering for the device and refusing to unmount it.
TEST(Mounted, EjectFallsBackToAPlainUnmountWhereUdisksDoesNotServe) {
  TempDir tmp, bin;
  // Declared after tmp, so it is destroyed before the folder that holds its image.
  testutil::LoopImage card;
  if (auto why = card.make(tmp.file("card.img"), "exfat", "EOS_DIGITAL", 32 << 20); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string at = tmp.file("EOS_DIGITAL");
  testutil::writeFile(bin.file("udisksctl"),
                      "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n"
                      "if [ -f \"$0.answers\" ]; then\n"
                      "  [ \"$1\" = info ] && { echo \"  Device: $3\"; exit 0; }\n"
                      "  echo \"Error unmounting $3: target is busy\" >&2; exit 1\nfi\n"
                      "echo 'Error connecting to the udisks daemon: Could not connect: No such "
                      "file or directory' >&2\nexit 1\n");
  fs::permissions(bin.file("udisksctl"), fs::perms::owner_all);
  const std::string withFake = bin.path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  auto mounted = [&] {
    for (const auto& m : mounts())
      if (m.mountPoint == at) return true;
    return false;
  };
  // Reading the log also deletes it, so each block below sees only the calls it caused itself.
  auto calls = [&] {
    std::string c = fs::exists(bin.file("udisksctl.calls"))
                        ? testutil::readFile(bin.file("udisksctl.calls"))
                        : "";
    fs::remove(bin.file("udisksctl.calls"));
    return c;
  };

  {
    ASSERT_EQ(card.mount(at), "");
    ScopedEnv path("PATH", withFake.c_str());
    EjectResult r = ejectVolume(at);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_EQ(r.method, "umount");
    EXPECT_EQ(r.why,
              "udisks is not reachable (Error connecting to the udisks daemon: Could not connect: "
              "No such file or directory)");
    EXPECT_FALSE(mounted()) << "the plain unmount happened";
    // The refused unmount alone does not show whether the daemon is there, so info is asked
    // second. As that fails too, the plain unmount follows.
    EXPECT_EQ(calls(), "unmount -b " + card.device() + "\ninfo -b " + card.device() + "\n");
    // The unmount happened behind the LoopImage object's back, so it has to be told, and only when
    // the mount table confirms it.
    if (!mounted()) card.unmounted();
  }
  {
    ASSERT_EQ(card.mount(at), "");
    testutil::writeFile(bin.file("udisksctl.answers"), "");
    ScopedEnv path("PATH", withFake.c_str());
    EjectResult r = ejectVolume(at);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.method, "udisks");
    EXPECT_EQ(trimmed(r.output), "Error unmounting " + card.device() + ": target is busy");
    EXPECT_TRUE(mounted()) << "udisks answered: its refusal stands";
    // The same two calls as before, but now info succeeds. That answer alone makes the difference
    // between falling back and letting the refusal stand.
    EXPECT_EQ(calls(), "unmount -b " + card.device() + "\ninfo -b " + card.device() + "\n");
    fs::remove(bin.file("udisksctl.answers"));
  }
  {
    // This block mounts nothing: it relies on the card still being mounted after the refusal
    // above.
    ScopedEnv path("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
    if (onPath("udisksctl")) GTEST_SKIP() << "udisksctl is installed here";
    EjectResult r = ejectVolume(at);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_EQ(r.method, "umount");
    EXPECT_EQ(r.why, "udisks is not installed");
    EXPECT_FALSE(mounted());
    if (!mounted()) card.unmounted();
  }
}

TEST(ShowInFileManager, OpensTheFoldersWithXdgOpen) {
  TempDir bin, logs;
  // A stand-in for xdg-open that records its argument, or refuses.
  testutil::writeFile(bin.file("xdg-open"),
                      "#!/bin/sh\nif [ -f \"$0.fail\" ]; then echo 'no method available' >&2; "
                      "exit 3; fi\necho \"$1\" > \"$0.args\"\n");
  // The script has to be executable, or the search along PATH does not yield a program that can be
  // run.
  fs::permissions(bin.file("xdg-open"), fs::perms::owner_all);
  ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  showInFileManager(logs.file("quillstow.log"));
  // The path given names a log file that was never created, while the argument recorded is its
  // folder: the folder is opened, not the file.
  EXPECT_EQ(trimmed(testutil::readFile(bin.file("xdg-open.args"))), logs.path().string());
  testutil::writeFile(bin.file("xdg-open.fail"), "");
  EXPECT_EQ(testutil::errorOf([&] { showInFileManager(logs.file("quillstow.log")); }),
            "xdg-open: exit status 3: no method available");
}

TEST(Mounted, ExfatImageOnALoopDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  TempDir tmp, volumes;
  ScopedEnv env("QUILLSTOW_VOLUMES", volumes.path().c_str());
  const std::string image = tmp.file("card.img");
  testutil::writeFile(image, "");
  // Growing an empty file gives 33554432 bytes that read as zeros, without writing them out.
  fs::resize_file(image, 32 << 20);
  if (auto why = tryRun({"mkfs.exfat", "-L", "EOS_DIGITAL", image}); !why.empty()) {
    GTEST_SKIP() << why;
  }

  std::string device;
  if (auto why = tryRun({"losetup", "-f", "--show", image}, &device); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Registered before the mount's own Cleanup, so it runs after it: the device is detached once
  // the file system on it is unmounted, and the image is deleted last.
  Cleanup detach{[&] { tryRun({"losetup", "-d", device}); }};
  const std::string dir = volumes.file("EOS_DIGITAL");
  fs::create_directory(dir);
  if (auto why = tryRun({"mount.exfat-fuse", device, dir}); !why.empty()) GTEST_SKIP() << why;
  Cleanup unmount{[&] { tryRun({"umount", dir}); }};

  std::string uuid;
  // mkfs picks a new UUID for each image, so the expected value is read from the device and cannot
  // be written into the test.
  ASSERT_EQ(tryRun({"blkid", "-s", "UUID", "-o", "value", device}, &uuid), "");
  ASSERT_FALSE(uuid.empty());
  EXPECT_EQ(mountPoint(dir + "/DCIM"), dir);
  Volume v = volumeInfo(dir);
  // Whether a loop device is rotational follows its backing file's disk.
  EXPECT_EQ(v, (Volume{dir, "EOS_DIGITAL", uuid, 33554432, true, false, v.SolidState}));
}

}  // namespace
}  // namespace quillstow::platform
