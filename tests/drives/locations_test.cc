// Drive Locations on real folders and a real catalogue file: adding,
// recognising moved and renamed drives, listing, and checking drives.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "drive_fixture.h"
#include "location/location.h"
#include "platform/platform.h"
#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

// Base for tests that run the real Service on a temporary folder. Each test gets its own catalogue
// file and a "volumes" folder that stands in for the place where drives are mounted, so mounting,
// renaming and unplugging a drive are plain folder operations.
class LocationsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(volumes_);
    db_ = store::Open(dir_.file("quillstow.db"));
    // The page is passed in so that tests can check which events the Service sends. A Service made
    // by restart() gets no page, so events_ stays as it was from then on.
    svc_ = New(db_, &page_);
  }
  // A new Service on the same catalogue, as after a restart.
  void restart() { svc_ = New(db_, nullptr); }

  // Describes a mounted volume without creating anything on disk, so a test can also name one that
  // is not there. An empty UUID stands for a volume whose UUID is not known.
  card::Volume volume(const std::string& name, const std::string& uuid = "") {
    card::Volume v;
    v.Path = (volumes_ / name).string();
    v.Name = name;
    v.UUID = uuid;
    v.Removable = true;
    return v;
  }
  // Creates the folder with its parents, or keeps it if it exists, and returns its full path.
  // Tests that need a folder to be absent must build the path themselves.
  std::string folder(const std::string& rel) {
    fs::path p = volumes_ / rel;
    fs::create_directories(p);
    return p.string();
  }
  // Adds with no volume UUID, which leaves it to a later recognition to record one. The last
  // argument is the ChecksOff setting, so Locations added here can be checked.
  location::Location add(const std::string& label, const std::string& rel, const std::string& vol) {
    return svc_->drives().AddDriveLocation(ctx_, "ann", label, folder(rel), volume(vol), false);
  }
  void sql(const std::string& s) { db_->hold().execScript(s); }
  std::string text(const std::string& q) { return db_->hold().queryText(q).value_or("<none>"); }
  int64_t num(const std::string& q) { return db_->hold().queryInt(q).value_or(-1); }
  // Keeps the order of audit::List, which is newest first: index 0 is the latest entry of the
  // action. Only the last 1000 entries of all actions are searched.
  std::vector<audit::Entry> auditOf(const std::string& action) {
    std::vector<audit::Entry> out;
    for (auto& e : audit::List(ctx_, *db_, "", 1000)) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }
  // Returns the message of the exception fn throws, or "ok" when it throws nothing. Expected texts
  // are compared whole, so a changed wording fails the tests.
  std::string error(const std::function<void()>& fn) { return testutil::errorOf(fn); }

  testutil::TempDir dir_;
  fs::path volumes_ = dir_.path() / "volumes";
  // Points the program at the temporary volumes folder for the life of the test. It is a member
  // set up before SetUp() runs, so the variable is in place when the Service is made.
  testutil::ScopedEnv env_{"QUILLSTOW_VOLUMES", (dir_.path() / "volumes").c_str()};
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  std::vector<std::string> events_;
  // Records only the names of the events, in the order sent; their data is dropped.
  app::PageEvents page_{[this](const std::string& name, const Json&) { events_.push_back(name); }};
  // Declared last so that it is destroyed first: the Service holds a pointer to page_, which in
  // turn writes to events_, and both must outlive it.
  std::unique_ptr<Service> svc_;
};

TEST_F(LocationsTest, AddWritesMarkerRowAndAuditEntry) {
  location::Location loc = add("Travel SSD", "T7/Photos", "T7");
  EXPECT_EQ(loc.ID, 1);
  EXPECT_EQ(loc.RootPath, (volumes_ / "T7/Photos").string());
  location::Marker m = location::ReadMarker(loc.RootPath);
  EXPECT_EQ(m.LocationID, 1);
  EXPECT_EQ(m.Label, "Travel SSD");
  EXPECT_EQ(m.Library, svc_->catalog().library());
  EXPECT_EQ(text("SELECT volume_path FROM locations WHERE id = 1"), (volumes_ / "T7").string());
  auto added = auditOf("location.add");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Entity, "location:1");
  // The key is present even when no marker was replaced, with an empty label as its value.
  EXPECT_THAT(added[0].Payload, HasSubstr(R"("replacedForeignMarker":"")"));
  EXPECT_THAT(added[0].Payload, HasSubstr(R"("label":"Travel SSD")"));

  // Blank label: the folder's name. A label with text is kept as given.
  EXPECT_EQ(add(" \t", "T7/Raw Files", "T7").Label, "Raw Files");
  // Blankness is judged on the trimmed text, but the label itself is not trimmed.
  EXPECT_EQ(add(" Spaced ", "T7/Other", "T7").Label, " Spaced ");

  EXPECT_EQ(error([&] { add("Again", "T7/Photos", "T7"); }),
            "this folder is already the location \"Travel SSD\"");
  // The path is tidied by its text before it is looked up: "nope/..//gone/" becomes "gone"
  // although "nope" does not exist, and the message shows the tidied form.
  EXPECT_EQ(error([&] {
              svc_->drives().AddDriveLocation(
                  ctx_, "ann", "x", (volumes_ / "nope/..//gone/").string(), volume("nope"), false);
            }),
            "folder not found: " + (volumes_ / "gone").string());
  // Three adds succeeded; the two refused ones left no row behind.
  EXPECT_EQ(num("SELECT count(*) FROM locations"), 3);
}

// A marker from another library does not block an add. It is overwritten, and the label it carried
// is kept in the audit entry as the only trace of it.
TEST_F(LocationsTest, ForeignMarkerIsReplacedAndRecorded) {
  std::string root = folder("Shared/Backups");
  location::Location other;
  other.ID = 1;  // the id this catalogue will hand out, but another library
  other.Label = "Their drive";
  other.Library = "0123456789abcdef0123456789abcdef";
  location::WriteMarker(root, other);

  location::Location loc =
      svc_->drives().AddDriveLocation(ctx_, "ann", "Mine", root, volume("Shared"), true);
  EXPECT_TRUE(loc.ChecksOff);
  EXPECT_EQ(location::ReadMarker(root).Library, svc_->catalog().library());
  EXPECT_THAT(auditOf("location.add").at(0).Payload,
              HasSubstr(R"("replacedForeignMarker":"Their drive")"));
  // Ownership needs both halves of the marker to match. Id 1 with the other library is not ours,
  // and neither is our library with id 99, which has no row.
  EXPECT_TRUE(svc_->drives().OwnsMarker(ctx_, location::ReadMarker(root)));
  EXPECT_FALSE(svc_->drives().OwnsMarker(ctx_, location::Marker{1, "Their drive", other.Library}));
  EXPECT_FALSE(
      svc_->drives().OwnsMarker(ctx_, location::Marker{99, "x", svc_->catalog().library()}));
}

// Folders are given as full paths, and a Location never lies inside
// another or around one (on the same volume, as far as UUIDs tell).
TEST_F(LocationsTest, AddRefusesRelativeAndNestedFolders) {
  // The empty label makes each Location take its folder's name, which is why the messages below
  // speak of "Whole" and "2026".
  auto addAt = [&](const std::string& rel, const std::string& uuid) {
    return svc_->drives().AddDriveLocation(ctx_, "ann", "", folder(rel), volume("x", uuid), false);
  };
  addAt("Whole", "U-W");            // a Location at a volume's root
  addAt("Big/Photos/2026", "U-B");  // and one deeper down
  const std::string whole = (volumes_ / "Whole").string();
  const std::string deep = (volumes_ / "Big/Photos/2026").string();
  // One add attempt; want is the full error text, or "ok" when the add must succeed.
  struct Case {
    const char* name;
    std::string path;
    std::string uuid;
    std::string want;
  };
  // Every folder() call runs while the table is built, so all these folders exist before the first
  // attempt and no case fails merely because its folder is missing. With no UUID to tell volumes
  // apart, the path alone decides and nesting is refused. The last case guards against a plain
  // text prefix test: ".../2026-b" begins with ".../2026" but is not inside it.
  const Case cases[] = {
      {"relative", "Whole/Quillstow", "U-W", R"(folder is not a full path: "Whole/Quillstow")"},
      {"empty", "", "", R"(folder is not a full path: "")"},
      {"inside", folder("Whole/Quillstow"), "U-W",
       "this folder is inside the location \"Whole\" at " + whole},
      {"inside, no UUID known", folder("Whole/a/b"), "",
       "this folder is inside the location \"Whole\" at " + whole},
      {"around", folder("Big/Photos"), "U-B",
       "this folder contains the location \"2026\" at " + deep},
      {"around from the top", folder("Big"), "U-B",
       "this folder contains the location \"2026\" at " + deep},
      {"same path on another volume", folder("Whole/Quillstow"), "U-OTHER", "ok"},
      {"a name that only begins alike", folder("Big/Photos/2026-b"), "U-B", "ok"},
  };
  // Starts at 2 from the adds above and grows only with each "ok" case, to 4 at the end, so a
  // refusal that still wrote a row is caught at the case that did it.
  int64_t rows = num("SELECT count(*) FROM locations");
  for (const Case& c : cases) {
    std::string got = error([&] {
      svc_->drives().AddDriveLocation(ctx_, "ann", "", c.path, volume("x", c.uuid), false);
    });
    EXPECT_EQ(got, c.want) << c.name;
    if (c.want == "ok") ++rows;
    EXPECT_EQ(num("SELECT count(*) FROM locations"), rows) << c.name;
  }
}

// A Location's folder whose marker was damaged or lost is never taken for a
// new Location; it is repaired instead, and only where it is safe.
TEST_F(LocationsTest, DamagedMarkerRefusedByAddAndRepaired) {
  const std::string root = folder("T7/Quillstow");
  location::Location loc =
      svc_->drives().AddDriveLocation(ctx_, "ann", "Drive C", root, volume("T7", "U-7"), false);
  const std::string marker = root + "/.quillstow/location.json";
  const std::string intact = testutil::readFile(marker);
  testutil::writeFile(marker, intact.substr(0, 20));  // truncated, as by a pulled cable

  // Lists the Locations anew on each call, so it shows the state of the marker on disk at that
  // moment. The catalogue holds a single Location here, hence index 0.
  auto statusOf = [&] { return svc_->drives().ListLocations(ctx_, 0).at(0).Status; };
  EXPECT_EQ(statusOf().Reason, "marker damaged or unreadable (is this the right drive?)");
  EXPECT_EQ(location::markerProblem(statusOf()), "damaged");

  const std::string refusal =
      "this folder belongs to the location \"Drive C\", whose marker is damaged; repair its "
      "marker on the Locations screen instead";
  // The refusal must hold both when the UUID matches and when the volume's UUID is unknown, since
  // the folder's path still leads to the recorded Location.
  for (const char* uuid : {"U-7", ""}) {
    EXPECT_EQ(error([&] {
                svc_->drives().AddDriveLocation(ctx_, "ann", "New", root, volume("T7", uuid),
                                                false);
              }),
              refusal)
        << uuid;
  }
  EXPECT_EQ(num("SELECT count(*) FROM locations"), 1);
  EXPECT_EQ(testutil::readFile(marker), intact.substr(0, 20)) << "left as it was";

  // Collects what the confirmation callback is told. An empty list proves that the user was not
  // asked at all.
  std::vector<std::string> asked;
  // Answers the confirmation with a fixed yes or no. The result is true when the marker was
  // written and false when the user declined; other refusals are thrown.
  auto repair = [&](const std::string& uuid, bool yes) {
    return svc_->drives().RepairMarker(ctx_, "bob", loc.ID, volume("T7", uuid),
                                       [&](const std::string& state) {
                                         asked.push_back(state);
                                         return yes;
                                       });
  };
  // Another drive (by its UUID) is not given this Location's marker.
  EXPECT_EQ(error([&] { repair("U-8", true); }),
            "the drive mounted at " + root +
                " is not the drive of \"Drive C\" (its volume UUID differs)");
  EXPECT_TRUE(asked.empty()) << "refused before asking";
  // Not confirmed: nothing changes.
  EXPECT_FALSE(repair("U-7", false));
  EXPECT_THAT(asked, ElementsAre("damaged"));
  EXPECT_EQ(testutil::readFile(marker), intact.substr(0, 20));

  // Drops the events sent so far, so that the exact match below sees those of the repair alone.
  events_.clear();
  EXPECT_TRUE(repair("U-7", true));
  // The marker is rebuilt from the catalogue and comes out byte for byte as it was first written,
  // so a repair loses nothing of it.
  EXPECT_EQ(testutil::readFile(marker), intact);
  EXPECT_TRUE(statusOf().Online);
  EXPECT_THAT(events_, ElementsAre("location:changed"));
  auto repaired = auditOf("location.repair");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].Actor, "bob");
  EXPECT_EQ(repaired[0].Entity, "location:" + std::to_string(loc.ID));
  EXPECT_THAT(repaired[0].Payload, HasSubstr(R"("marker":"damaged")"));
  // An intact marker is an error rather than a silent success, so the caller learns that nothing
  // was written and no audit entry is added.
  EXPECT_EQ(error([&] { repair("U-7", true); }),
            "the marker of \"Drive C\" is intact; there is nothing to repair");

  // A missing marker: refused and repaired the same way.
  fs::remove_all(root + "/.quillstow");
  EXPECT_EQ(location::markerProblem(statusOf()), "missing");
  EXPECT_THAT(error([&] {
                svc_->drives().AddDriveLocation(ctx_, "ann", "New", root, volume("T7", "U-7"),
                                                false);
              }),
              HasSubstr("whose marker is missing;"));
  asked.clear();
  EXPECT_TRUE(repair("", true)) << "a volume whose UUID cannot be read is not refused";
  EXPECT_THAT(asked, ElementsAre("missing"));
  EXPECT_TRUE(statusOf().Online);

  // A readable marker of someone else is never overwritten, also when it
  // turns up while the user is deciding.
  location::Location theirs;
  // Same id as our Location, so only the library tells the two apart. The sibling below is the
  // opposite case: our library, but another id.
  theirs.ID = loc.ID;
  theirs.Label = "Their drive";
  theirs.Library = "0123456789abcdef0123456789abcdef";
  location::Location sibling;
  sibling.ID = 77;
  sibling.Label = "Drive D";
  sibling.Library = svc_->catalog().library();
  struct Planted {
    location::Location marker;
    std::string want;
  };
  const Planted planted[] = {
      {theirs,
       "this folder holds the marker of \"Their drive\" from another library; it was "
       "left as it is"},
      {sibling,
       "this folder holds the marker of another location (\"Drive D\"); it was left as "
       "it is"},
  };
  for (const Planted& p : planted) {
    // The marker starts out damaged so that the repair gets as far as asking. The callback then
    // plants a readable marker and says yes, which works only if the marker is read again after
    // the answer and before writing.
    testutil::writeFile(marker, "{");
    std::string got = error([&] {
      svc_->drives().RepairMarker(ctx_, "bob", loc.ID, volume("T7", "U-7"),
                                  [&](const std::string&) {
                                    location::WriteMarker(root, p.marker);
                                    return true;
                                  });
    });
    EXPECT_EQ(got, p.want);
    EXPECT_EQ(location::ReadMarker(root).Label, p.marker.Label);
  }
  // The damaged and the missing marker were repaired, one entry each. Declined and refused repairs
  // are not audited.
  EXPECT_EQ(auditOf("location.repair").size(), 2u);

  fs::remove_all(volumes_ / "T7");
  EXPECT_EQ(error([&] { repair("U-7", true); }), "Drive C is offline: not mounted");
  // An unknown id is refused before the callback is used, so an empty one does no harm here.
  EXPECT_EQ(error([&] { svc_->drives().RepairMarker(ctx_, "bob", 99, volume("T7"), nullptr); }),
            "not found");
}

TEST_F(LocationsTest, AddToReadOnlyFolderLeavesNoRow) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root (file modes do not stop root)";
  std::string root = folder("RO");
  // A small read-only tmpfs over the folder gives a real write failure. The test is skipped where
  // mounting is not permitted, as in some containers.
  auto m = platform::runCommand({"mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", root});
  if (m.exitStatus != 0) GTEST_SKIP() << "mount refused: " << m.output;
  std::string msg =
      error([&] { svc_->drives().AddDriveLocation(ctx_, "ann", "RO", root, volume("RO"), false); });
  // Unmounted before any check on the result, so that a failed expectation cannot leave the mount
  // behind in the temporary folder. error() catches the exception, so this line is reached after a
  // refused add too.
  platform::runCommand({"umount", root});
  EXPECT_THAT(msg, testing::StartsWith("cannot write to " + root + ": "));
  EXPECT_THAT(msg, HasSubstr("Read-only file system"));
  // The marker could not be written, so neither the row nor the audit entry may remain; otherwise
  // the catalogue would list a Location that no drive can prove to be.
  EXPECT_EQ(num("SELECT count(*) FROM locations"), 0);
  EXPECT_TRUE(auditOf("location.add").empty());
}

TEST_F(LocationsTest, RecognisesRenamedDriveAndMovesCopies) {
  location::Location loc = add("T7", "T7/Photos", "T7");
  // The copies below refer to these files, which in turn need an event and a card.
  sql(R"sql(
    INSERT INTO events (id, name, event_date, created_at) VALUES (1, 'Gala', '2026-05-01', 't');
    INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp', 't');
    INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime)
      VALUES (1, 1, 1, 'A', 'a', 'a', 1, 1), (2, 1, 1, 'A', 'b', 'b', 1, 1);
  )sql");
  std::string t7 = (volumes_ / "T7").string();
  // The second copy lies in "Photos2", which shares its first letters with the Location's folder
  // "Photos" but is outside it. Its path must stay as it is when the Location moves.
  db_->hold().exec(
      "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES "
      "(1, 1, ?, 'verified', 't'), (2, 1, ?, 'verified', 't')",
      t7 + "/Photos/2026-05-01_Gala_e1/a", t7 + "/Photos2/b");

  // A drive that comes back under another mount name, with the same contents and marker.
  fs::rename(volumes_ / "T7", volumes_ / "T7 1");
  Recognition r = svc_->drives().RecognizeVolume(ctx_, volume("T7 1", "U-1"));
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(r.Found.size(), 1u);
  std::string moved = (volumes_ / "T7 1/Photos").string();
  EXPECT_EQ(r.Found[0].LocationID, loc.ID);
  EXPECT_TRUE(r.Found[0].Moved);
  EXPECT_EQ(r.Found[0].RootPath, moved);
  // Only the path under the old root was rewritten. The inner query fixes the order in which the
  // two paths are joined.
  EXPECT_EQ(
      text("SELECT group_concat(dest_path, '|') FROM (SELECT * FROM copies ORDER BY file_id)"),
      moved + "/2026-05-01_Gala_e1/a|" + t7 + "/Photos2/b");
  // The Location was added without a UUID, so this first recognition also fills in "U-1" along
  // with the new root and volume path.
  EXPECT_EQ(text("SELECT root_path || '|' || volume_path || '|' || volume_uuid FROM locations"),
            moved + "|" + (volumes_ / "T7 1").string() + "|U-1");
  auto connected = auditOf("location.connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].Actor, "system");
  EXPECT_THAT(connected[0].Payload, HasSubstr(R"("moved":true)"));
  // One copy, not two: the one in "Photos2" is not counted. The closing brace in the pattern keeps
  // 1 from also matching 10 or more.
  EXPECT_THAT(connected[0].Payload, HasSubstr(R"("copiesMoved":1})"));

  // The same mount again: not moved, still recorded.
  r = svc_->drives().RecognizeVolume(ctx_, volume("T7 1", "U-1"));
  // Found lists the Location even if nothing changed; Moved tells the two cases apart.
  ASSERT_EQ(r.Found.size(), 1u);
  EXPECT_FALSE(r.Found[0].Moved);
  connected = auditOf("location.connected");
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_THAT(connected[0].Payload, HasSubstr(R"("moved":false)"));
  EXPECT_THAT(connected[0].Payload, HasSubstr(R"("copiesMoved":0})"));

  // A recorded UUID is never replaced, and a volume with another UUID is
  // not tried; a volume without one is.
  EXPECT_TRUE(svc_->drives().RecognizeVolume(ctx_, volume("T7 1", "U-2")).Found.empty());
  // An unknown UUID is no proof of another drive, so the marker decides. The recorded "U-1" is not
  // blanked by it, as the next line shows.
  EXPECT_EQ(svc_->drives().RecognizeVolume(ctx_, volume("T7 1", "")).Found.size(), 1u);
  EXPECT_EQ(text("SELECT volume_uuid FROM locations"), "U-1");
  EXPECT_TRUE(svc_->drives().RecognizeVolume(ctx_, card::Volume{}).Found.empty());
}

TEST_F(LocationsTest, FindsLocationInQuillstowFolderOfAnotherMount) {
  // Recorded on one mount, found under the new mount's "Quillstow" folder.
  location::Location loc = add("Drive", "Old/Quillstow", "Old");
  fs::rename(volumes_ / "Old", volumes_ / "New");
  Recognition r = svc_->drives().RecognizeVolume(ctx_, volume("New"));
  ASSERT_EQ(r.Found.size(), 1u);
  EXPECT_EQ(r.Found[0].RootPath, (volumes_ / "New/Quillstow").string());
  // A volume on which neither the recorded folder nor a "Quillstow" folder exists yields nothing,
  // and this is not an error.
  EXPECT_TRUE(svc_->drives().RecognizeVolume(ctx_, volume("Elsewhere")).Found.empty());
  (void)loc;
}

TEST_F(LocationsTest, LegacyMarkersNeedTheFlagAndAreUpgraded) {
  std::string root = folder("Old/Photos");
  // Written directly to the table to get a fixed id and an empty volume_path, with no marker made
  // by the add.
  sql("INSERT INTO locations (id, kind, label, root_path, volume_path, created_at) "
      "VALUES (5, 'drive', 'Old', '" +
      root + "', '', 't')");
  location::Location legacy;
  legacy.ID = 5;
  legacy.Label = "Old";
  location::WriteMarker(root, legacy);  // no library: written before library ids

  // Id and folder match, but a marker without a library could belong to any catalogue, so it is
  // not accepted until the catalogue says it has such markers.
  EXPECT_TRUE(svc_->drives().RecognizeVolume(ctx_, volume("Old")).Found.empty());
  EXPECT_EQ(location::ReadMarker(root).Library, "") << "not ours, so not touched";

  // The flag is stored before the Service is made anew, so the new one starts with it. With it
  // set, recognition accepts the marker and writes our library into it, after which it is an
  // ordinary one.
  svc_->catalog().SetMeta(ctx_, "legacy_markers", "1");
  restart();
  ASSERT_EQ(svc_->drives().RecognizeVolume(ctx_, volume("Old")).Found.size(), 1u);
  EXPECT_EQ(location::ReadMarker(root).Library, svc_->catalog().library());
}

// A Location with one event's copies on it, as real files.
class CheckTest : public LocationsTest {
 protected:
  void SetUp() override {
    LocationsTest::SetUp();
    loc_ = add("T7", "T7/Photos", "T7");
    // Only event 1 is linked to the Location. Event 2 has a copy there without a link, which lets
    // the tests tell counts per event from counts per Location.
    sql(R"sql(
      INSERT INTO events (id, name, event_date, created_at) VALUES
        (1, 'Gala', '2026-05-01', 't'), (2, 'Gone', '2026-06-01', 't');
      INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp', 't');
      INSERT INTO event_locations VALUES (1, 1);
    )sql");
    eventDir_ = location::EventDir(loc_.RootPath, 1, "2026-05-01", "Gala", 2);
    // Three verified copies and one pending in all. The pending IMG_3 is also written to disk, so
    // it must be neither checked nor taken for an unknown file.
    copy(1, 1, "IMG_1.CR3", 2048, "verified");
    copy(2, 1, "IMG_2.CR3", 2048, "verified");
    copy(3, 1, "IMG_3.CR3", 100, "pending");
    // Event 2's folder is absent from the drive.
    copy(4, 2, "IMG_4.CR3", 50, "verified", /*write=*/false);
  }
  // Records a file and its copy in the catalogue and, unless write is false, puts a file of
  // exactly that size on the drive. A check therefore finds no difference until a test changes
  // something. The id serves as the file id, so each may be used once.
  void copy(int64_t id, int64_t event, const std::string& name, int64_t size,
            const std::string& status, bool write = true) {
    std::string dir =
        event == 1 ? eventDir_ : location::EventDir(loc_.RootPath, 2, "2026-06-01", "Gone", 2);
    std::string path = dir + "/raw/ann/A/DCIM/" + name;
    db_->hold().exec(
        "INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
        "VALUES (?, ?, 1, 'A', ?, ?, ?, 1)",
        id, event, "DCIM/" + name, "DCIM/" + name, size);
    db_->hold().exec(
        "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
        "VALUES (?, ?, ?, ?, 't')",
        id, loc_.ID, path, status);
    if (write) testutil::writeFile(path, std::string(size, 'x'));
  }
  // Flattens each difference to "kind name detail". The detail is empty for missing and unknown
  // files, which leaves a space at the end of the expected texts.
  std::vector<std::string> kinds(const std::vector<Discrepancy>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) {
      out.push_back(d.Kind + " " + fs::path(d.Path).filename().string() + " " + d.Detail);
    }
    return out;
  }
  std::vector<Discrepancy> check() { return svc_->upkeep().CheckLocation(ctx_, "ann", loc_.ID); }

  location::Location loc_;
  std::string eventDir_;
};

TEST_F(CheckTest, FindsMissingResizedAndUnknownFilesOnce) {
  std::string dcim = eventDir_ + "/raw/ann/A/DCIM/";
  fs::remove(dcim + "IMG_1.CR3");
  fs::resize_file(dcim + "IMG_2.CR3", 10);
  testutil::writeFile(dcim + "stray.jpg", "?");
  // None of these is reported as unknown. The first two are left out of the check, while the
  // ".part" file is removed and accounts for "temporaryRemoved":1 below.
  for (const char* ignored : {".DS_Store", "._IMG_2.CR3", "IMG_9.CR3.part"}) {
    testutil::writeFile(dcim + ignored, "-");
  }
  testutil::writeFile(loc_.RootPath + "/notes.txt", "outside the event folders");
  events_.clear();

  auto found = check();
  // The list is newest first: the copies were recorded in the order 1, 2, 4 and the unknown file
  // after them. The pending IMG_3, the files planted as ignored and notes.txt do not appear.
  EXPECT_THAT(kinds(found), ElementsAre("unexpected stray.jpg ", "missing IMG_4.CR3 ",
                                        "size_mismatch IMG_2.CR3 expected 2048 bytes, found 10",
                                        "missing IMG_1.CR3 "));
  // An unknown file has no catalogue file, so FileID is 0; its event is known from the folder it
  // lies in.
  EXPECT_EQ(found[0].FileID, 0);
  EXPECT_EQ(found[0].EventID, 1);
  EXPECT_EQ(found[0].EventName, "Gala");
  EXPECT_EQ(found[3].FileID, 1);
  EXPECT_EQ(found[3].LocationLabel, "T7");
  // A copy that fails the check loses its verified status, so it no longer counts as a good
  // backup. The reason stored in its row is worded for reading, with a thousands separator that
  // the difference's own detail lacks.
  EXPECT_EQ(text("SELECT status || ' ' || error FROM copies WHERE file_id = 1"),
            "failed location check: file missing");
  EXPECT_EQ(text("SELECT status || ' ' || error FROM copies WHERE file_id = 2"),
            "failed location check: size changed: expected 2,048 bytes, found 10");
  EXPECT_EQ(text("SELECT status FROM copies WHERE file_id = 3"), "pending");
  EXPECT_THAT(events_, Contains("location:changed"));
  EXPECT_EQ(
      text("SELECT discrepancy_count || ' ' || (finished_at IS NOT NULL) FROM location_checks"),
      "4 1");
  auto audited = auditOf("location.check");
  ASSERT_EQ(audited.size(), 1u);
  // Three verified copies were checked; the pending one does not count. The four differences are 2
  // missing, 1 changed and 1 unexpected.
  EXPECT_EQ(audited[0].Payload,
            R"({"checked":3,"differences":4,"new":4,"missing":2,"changed":1,"unexpected":1,)"
            R"("temporaryRemoved":1})");
  // The drive's tile is told what the latest check found.
  auto views = svc_->drives().ListLocations(ctx_, 0);
  ASSERT_EQ(views.size(), 1u);
  const Json& last = views[0].LastCheck;
  EXPECT_EQ(last.value("at", ""),
            text("SELECT finished_at FROM location_checks ORDER BY id DESC LIMIT 1"));
  EXPECT_EQ(last.value("copies", -1), 3);
  EXPECT_EQ(last.value("differences", -1), 4);
  EXPECT_EQ(last.value("missing", -1), 2);
  EXPECT_EQ(last.value("changed", -1), 1);
  EXPECT_EQ(last.value("unexpected", -1), 1);

  // Nothing new the second time: the copies found failed now count as known,
  // and the unknown file was recorded before.
  EXPECT_EQ(check().size(), 4u);
  EXPECT_EQ(auditOf("location.check").at(0).Payload,
            R"({"checked":0,"differences":1,"new":0,"missing":0,"changed":0,"unexpected":1,)"
            R"("temporaryRemoved":0})");

  // An acknowledged unknown file is not raised again while it stays.
  svc_->drives().AcknowledgeDiscrepancy(ctx_, "ann", found[0].ID, "kept on purpose");
  EXPECT_EQ(check().size(), 3u);
  // Repeated checks add no second row for the same difference, and acknowledging one keeps its
  // row.
  EXPECT_EQ(num("SELECT count(*) FROM discrepancies"), 4);

  auto all = svc_->drives().ListDiscrepancies(ctx_, DiscrepancyFilter{0, 1, false});
  // The stray file, IMG_2 and IMG_1; IMG_4 belongs to event 2. With the last filter field false,
  // the acknowledged one is listed as well.
  ASSERT_EQ(all.size(), 3u) << "event 1 only";
  EXPECT_EQ(all[0].AcknowledgedBy, "ann");
  EXPECT_EQ(all[0].Note, "kept on purpose");
  // The key is left out altogether while a difference is open, rather than sent as an empty text.
  EXPECT_EQ(core::encodeJson(all[1]).find("acknowledgedBy"), std::string::npos);
}

// A check that cannot start must leave no trace, or the Location would appear to have been checked
// when it was not.
TEST_F(CheckTest, RefusalsRecordNothing) {
  sql("UPDATE locations SET checks_off = 1");
  EXPECT_EQ(error([&] { check(); }), "T7: checks are turned off for this location");
  sql("UPDATE locations SET checks_off = 0");
  fs::remove_all(volumes_ / "T7");
  EXPECT_EQ(error([&] { check(); }), "T7 is offline: not mounted");
  EXPECT_EQ(error([&] { svc_->upkeep().CheckLocation(ctx_, "ann", 99); }), "not found");
  EXPECT_EQ(num("SELECT count(*) FROM location_checks"), 0);
  EXPECT_TRUE(auditOf("location.check").empty());
}

TEST_F(CheckTest, AcknowledgeBatch) {
  // This also removes the pending IMG_3, which is not reported because its copy was never
  // verified.
  fs::remove_all(eventDir_);
  auto found = check();
  ASSERT_EQ(found.size(), 3u);  // IMG_1, IMG_2 and IMG_4 missing
  svc_->drives().AcknowledgeDiscrepancy(ctx_, "ann", found[0].ID, "");
  events_.clear();
  // The first one was acknowledged above, so the batch skips it without failing and returns 2, the
  // number it really changed.
  EXPECT_EQ(svc_->drives().AcknowledgeDiscrepancies(
                ctx_, "bob", {found[0].ID, found[1].ID, found[2].ID}, "drive was reformatted"),
            2);
  EXPECT_THAT(events_, Contains("location:changed"));
  auto acks = auditOf("discrepancy.acknowledge");
  ASSERT_EQ(acks.size(), 3u);
  // The batch value is the number of ids asked for, 3, not the 2 acknowledged. Entries are newest
  // first, so index 2 is the single acknowledgement, which has no batch key.
  EXPECT_EQ(acks[0].Payload, R"({"note":"drive was reformatted","batch":3})");
  EXPECT_EQ(acks[0].Entity, "discrepancy:" + std::to_string(found[2].ID));
  EXPECT_EQ(acks[1].Payload, R"({"note":"drive was reformatted","batch":3})");
  EXPECT_EQ(acks[2].Payload, R"({"note":""})");
  // A single acknowledgement fails where a batch passes over: the same kind of id throws here,
  // while the unknown id below just gives a count of 0.
  EXPECT_EQ(error([&] { svc_->drives().AcknowledgeDiscrepancy(ctx_, "ann", found[1].ID, ""); }),
            "discrepancy not found or already acknowledged");
  EXPECT_EQ(svc_->drives().AcknowledgeDiscrepancies(ctx_, "ann", {12345}, ""), 0);
}

TEST_F(CheckTest, ListLocationsCountsPerLocationAndEvent) {
  fs::remove(eventDir_ + "/raw/ann/A/DCIM/IMG_1.CR3");
  check();
  // Added after the check and without copies, to show that counts stay with their own Location and
  // that the order follows the label, not the id.
  add("Archive", "Archive", "Archive");
  auto all = svc_->drives().ListLocations(ctx_, 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Location.Label, "Archive") << "by label";
  const LocationView& t7 = all[1];
  EXPECT_TRUE(t7.Status.Online);
  EXPECT_EQ(t7.VerifiedFiles, 1);  // IMG_2
  EXPECT_EQ(t7.PendingBytes, 100);
  EXPECT_EQ(t7.FailedCopies, 2);  // IMG_1 and event 2's IMG_4
  EXPECT_EQ(t7.Unacked, 2);       // IMG_1 and IMG_4 missing
  EXPECT_FALSE(t7.LowSpace);
  Json j = t7;
  EXPECT_EQ(j["rootPath"], loc_.RootPath);
  EXPECT_EQ(j["unackedDiscrepancies"], 2);

  auto gala = svc_->drives().ListLocations(ctx_, 1);
  ASSERT_EQ(gala.size(), 1u) << "only the event's Locations";
  EXPECT_EQ(gala[0].VerifiedFiles, 1);
  EXPECT_EQ(gala[0].FailedCopies, 1) << "event 2's copy not counted";
  EXPECT_TRUE(gala[0].RunVerified.empty());
  // An empty map is omitted from the JSON, so the key appears only while a backup has recorded
  // something here.
  EXPECT_FALSE(Json(gala[0]).contains("runVerified"));

  // Running backups come with what they had recorded here as the counts
  // were read: of the event asked for, or of every event.
  for (auto [ingest, event, n] : {std::tuple{7, 1, 3}, std::tuple{8, 2, 5}}) {
    // Registered by hand with fixed progress and no backup behind it, so the numbers cannot change
    // while they are read: 3 files and 300 bytes for ingest 7, 5 files and 500 bytes for ingest 8.
    auto ri = std::make_shared<runningIngest>();
    ri->eventID = event;
    ri->progress.IngestID = ingest;
    ri->progress.VerifiedAt[loc_.ID] = n;
    ri->progress.FinishedBytesAt[loc_.ID] = 100 * n;
    svc_->runs().add(ingest, ri);
  }
  // Ingest 8 works on event 2 and is left out when event 1 is asked for.
  EXPECT_THAT(svc_->drives().ListLocations(ctx_, 1)[0].RunVerified, ElementsAre(Pair(7, 3)));
  auto running = svc_->drives().ListLocations(ctx_, 0);
  EXPECT_THAT(running[1].RunVerified, ElementsAre(Pair(7, 3), Pair(8, 5)));
  EXPECT_EQ(Json(running[1])["runVerified"].dump(), R"({"7":3,"8":5})");
  EXPECT_EQ(Json(running[1])["runFinishedBytes"].dump(), R"({"7":300,"8":500})");
  EXPECT_TRUE(running[0].RunVerified.empty()) << "nothing written to Archive";
  // No backup ends to remove these entries, so the test must do it before going on.
  svc_->runs().remove(7);
  svc_->runs().remove(8);

  fs::remove_all(volumes_ / "T7");
  // File 3 is the pending copy. A size of 10^15 bytes leaves far more to write than a test disk is
  // likely to have free, so LowSpace would be raised if it were worked out for a drive that is not
  // there.
  sql("UPDATE files SET size = 1000000000000000 WHERE id = 3");
  auto offline = svc_->drives().ListLocations(ctx_, 0);
  EXPECT_FALSE(offline[1].Status.Online);
  EXPECT_EQ(offline[1].Status.Reason, "not mounted");
  EXPECT_FALSE(offline[1].LowSpace) << "offline is not low on space";
  EXPECT_TRUE(offline[0].Status.Online);
}

// Temporary files left by interrupted copies, on drives the real engine
// wrote: removed by the next check, unless a backup to the drive runs.
class TempFilesTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    event_ = newEvent("Gala", "2026-05-01");
    backUp(event_,
           card("EOS", {{"DCIM/100CANON/IMG_0001.CR3", "first photo"},
                        {"DCIM/100CANON/CLIP.part", "a camera file with that name"}}),
           "Anna");
    dcim_ = (root("Red") / "2026-05-01_Gala_e1/raw/Anna/EOS-c1/DCIM/100CANON").string();
    // Makes sure that the camera's own CLIP.part really is a recorded, verified copy. Without
    // that, the tests could not show that a file is kept because of its record rather than its
    // name.
    ASSERT_EQ(num("SELECT count(*) FROM copies WHERE status = 'verified' AND dest_path = '" +
                  dcim_ + "/CLIP.part'"),
              1);
  }
  // Plants the leftovers of a pulled drive on a Location.
  std::vector<std::string> plant(const std::string& loc) {
    // Spelled out by hand, so it must match the folders that the backup in SetUp made: event 1,
    // card 1, owner Anna.
    std::string dir = (root(loc) / "2026-05-01_Gala_e1/raw/Anna/EOS-c1/DCIM/100CANON").string();
    // One name derives from a photo and one does not, so both shapes of temporary name are
    // covered. Neither is recorded in the catalogue.
    std::vector<std::string> out = {dir + "/IMG_0002.CR3.part", dir + "/q7Xr2.part"};
    for (const std::string& p : out)
      testutil::writeFile(p, "half a photo");
    return out;
  }
  int removedBy(int64_t id) {
    // Stays at -1 if the check does not set it, which no expected count would match.
    int removed = -1;
    svc_->upkeep().CheckLocation(ctx_, "ann", id, &removed);
    return removed;
  }
  std::string lastCheckPayload() {
    // Entries come newest first, so the first match is the latest check.
    for (auto& e : audit::List(ctx_, *db_, "", 1000)) {
      if (e.Action == "location.check") return e.Payload;
    }
    return "<none>";
  }
  int64_t event_ = 0;
  std::string dcim_;
};

TEST_F(TempFilesTest, RemovedAndCountedByTheNextCheck) {
  std::vector<std::string> red = plant("Red");
  testutil::writeFile(root("Red") / "notes.part", "outside every event folder");
  // An event folder replaced by a link to a folder outside the drive: the
  // check looks through it but removes nothing there.
  int64_t party = newEvent("Party", "2026-06-01");
  // Backed up to Red alone. It is the second event and second card, hence "e2" and "c2" in the
  // paths below.
  backUp(party, card("R5", {{"DCIM/100CANON/IMG_0100.CR3", "party"}}), "Anna", {locs_[0]});
  fs::path partyDir = root("Red") / "2026-06-01_Party_e2";
  fs::path outside = dir_.path() / "outside";
  // The real folder moves out of the drive and a link takes its place, so the event's copy can
  // still be read through the old path.
  fs::rename(partyDir, outside);
  fs::create_directory_symlink(outside, partyDir);
  const fs::path outsidePart = outside / "raw/Anna/R5-c2/DCIM/100CANON/IMG_0101.CR3.part";
  testutil::writeFile(outsidePart, "not the drive's");

  // Just the two planted files. CLIP.part is a recorded copy, notes.part lies outside the event
  // folders, and IMG_0101.CR3.part is reached only through the link.
  EXPECT_EQ(removedBy(locs_[0]), 2);
  for (const std::string& p : red)
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(dcim_ + "/CLIP.part")) << "a recorded copy stays";
  EXPECT_TRUE(fs::exists(dcim_ + "/IMG_0001.CR3"));
  EXPECT_TRUE(fs::exists(root("Red") / "notes.part"));
  EXPECT_TRUE(fs::exists(outsidePart)) << "nothing outside the drive's folder is removed";
  // The copy behind the link is found, so it is not missing, and temporary files are not reported
  // as unknown, whether removed or left in place.
  EXPECT_EQ(num("SELECT count(*) FROM discrepancies"), 0);
  EXPECT_THAT(lastCheckPayload(), HasSubstr(R"("temporaryRemoved":2})"));
  auto views = svc_->drives().ListLocations(ctx_, 0);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].Location.Label, "Red");
  EXPECT_EQ(views[1].TempFilesRemoved, 2);
  EXPECT_EQ(Json(views[1])["tempFilesRemoved"], 2);
  EXPECT_FALSE(Json(views[0]).contains("tempFilesRemoved")) << "omitted when none";

  EXPECT_EQ(removedBy(locs_[0]), 0) << "nothing left the second time";
  // The count is that of the latest check, not a running total.
  EXPECT_EQ(svc_->drives().ListLocations(ctx_, 0)[1].TempFilesRemoved, 0);
}

TEST_F(TempFilesTest, KeptWhileABackupToTheDriveRuns) {
  std::vector<std::string> red = plant("Red");
  std::vector<std::string> blue = plant("Blue");
  // With every card slot taken, a backup to Red waits, registered.
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  // The backup cannot copy anything while the slots are held, so the test does not depend on how
  // fast it would run.
  IngestRequest r;
  r.EventID = event_;
  r.Volume = card("R5", {{"DCIM/100CANON/IMG_0200.CR3", "waiting"}});
  r.LocationIDs = {locs_[0]};
  r.AcceptFewerCopies = true;
  r.Owner = "Bob";
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", r);

  // A registered backup is enough to hold back the removal, even one still waiting for a slot: a
  // ".part" file on that drive might be in use.
  EXPECT_EQ(removedBy(locs_[0]), 0);
  for (const std::string& p : red)
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(removedBy(locs_[1]), 2) << "another drive is not held back";
  for (const std::string& p : blue)
    EXPECT_FALSE(fs::exists(p)) << p;

  // Cancelled before the slots are given back, so that the waiting backup does not get one and
  // start copying.
  svc_->runs().CancelIngest(ingest);
  for (int i = 0; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
  // The check below removes files only once the backup is no longer registered, and it ends on its
  // own time. The limit keeps a stuck one from hanging the test.
  svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, std::chrono::seconds(30)));
  EXPECT_EQ(removedBy(locs_[0]), 2) << "once the backup ended";
}

}  // namespace
}  // namespace quillstow::backup
