// Creating events and inspecting real card folders against them, on a real
// catalogue file with two online drive Locations.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/page_events.h"
#include "audit/audit.h"
#include "card/scan.h"
#include "catalog/media.h"
#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using namespace std::chrono_literals;

class IngestTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = store::Open(dir_.file("quillstow.db"));
    // The event's files are read one at a time, so every inspection crosses
    // page boundaries (files of one path on several cards among them).
    opts_.filePage = 1;
    svc_ = New(db_, &page_, opts_);
    for (const char* name : {"Alpha", "Beta"}) {
      fs::create_directories(volumes_ / name);
      card::Volume v;
      v.Path = (volumes_ / name).string();
      locs_.push_back(svc_->drives().AddDriveLocation(ctx_, "ann", name, v.Path, v, false).ID);
    }
    event_ = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2026-05-01", 2, locs_).ID;
  }

  // A card folder with n photos of 1000 bytes each; photos already there
  // are left as they are.
  card::Volume card(const std::string& name, int n, const std::string& uuid = "") {
    for (int i = 1; i <= n; ++i) {
      fs::path photo = volumes_ / name / "DCIM/100CANON" / ("IMG_" + std::to_string(i) + ".CR3");
      if (!fs::exists(photo)) testutil::writeFile(photo, std::string(1000, 'x'));
    }
    fs::create_directories(volumes_ / name);
    card::Volume v;
    v.Path = (volumes_ / name).string();
    v.Name = name;
    v.UUID = uuid;
    return v;
  }
  // Records the card's current files in the event with one copy status per
  // Location, as a finished backup would.
  void record(int64_t cardID, const card::Volume& v, const std::string& label,
              const std::vector<std::string>& statuses, int64_t event = 0) {
    if (event == 0) event = event_;
    store::Conn c = db_->hold();
    c.exec(
        "INSERT OR IGNORE INTO cards (id, volume_uuid, fingerprint, first_seen) VALUES (?, ?, ?, "
        "'t')",
        cardID, v.UUID, "old-" + std::to_string(cardID));
    for (const card::Entry& e : card::Scan(v.Path)) {
      c.exec(
          "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          event, cardID, label, e.RelPath, e.RelPath, e.Size, e.MTime);
      int64_t file = c.lastInsertId();
      for (size_t i = 0; i < statuses.size(); ++i) {
        if (statuses[i].empty()) continue;
        c.exec(
            "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
            "VALUES (?, ?, ?, ?, 't')",
            file, locs_[i], "/x/" + std::to_string(file) + "/" + std::to_string(i), statuses[i]);
      }
    }
  }
  CardReport inspect(const card::Volume& v) { return svc_->ingest().InspectCard(ctx_, event_, v); }
  // A backup of the card registered as running from volumePath.
  void addRunning(int64_t ingestID, int64_t eventID, int64_t cardID,
                  const std::string& volumePath) {
    auto ri = std::make_shared<runningIngest>();
    ri->eventID = eventID;
    ri->cardID = cardID;
    ri->volumePath = volumePath;
    svc_->runs().add(ingestID, ri);
  }
  std::string error(const std::function<void()>& fn) { return testutil::errorOf(fn); }

  testutil::TempDir dir_;
  fs::path volumes_ = dir_.path() / "volumes";
  testutil::ScopedEnv env_{"QUILLSTOW_VOLUMES", (dir_.path() / "volumes").c_str()};
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  std::mutex mu_;
  std::vector<std::string> notified_;  // guarded by mu_ while a backup runs
  app::PageEvents page_{[this](const std::string& n, const Json&) {
    std::lock_guard l(mu_);
    notified_.push_back(n);
  }};
  ServiceOptions opts_;
  std::unique_ptr<Service> svc_;
  std::vector<int64_t> locs_;
  int64_t event_ = 0;
};

TEST_F(IngestTest, CreateEventValidatesAndRecords) {
  struct Case {
    std::string name, date;
    std::vector<int64_t> locs;
    std::string want;
  };
  const Case cases[] = {
      {" ", "2026-05-01", {1}, "event name is required"},
      {"x", " ", {1}, "event date is required"},
      {"x", "2024-2-3", {1}, R"(event date "2024-2-3" is not a valid date (YYYY-MM-DD))"},
      {"x", "2023-02-29", {1}, R"(event date "2023-02-29" is not a valid date (YYYY-MM-DD))"},
      {"x", "2024-02-30", {1}, R"(event date "2024-02-30" is not a valid date (YYYY-MM-DD))"},
      {"x", "2024-05-01 ", {}, "choose at least one location"},
      {"x", "2024-05-01", {1, 99}, "location 99: FOREIGN KEY constraint failed"},
      {"x",
       "2024-05-01",
       {1, 1},
       "location 1: UNIQUE constraint failed: event_locations.event_id, "
       "event_locations.location_id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error([&] { svc_->events().CreateEvent(ctx_, "ann", c.name, c.date, 2, c.locs); }),
              c.want)
        << c.date;
  }
  EXPECT_EQ(db_->hold().queryInt("SELECT count(*) FROM events"), 1) << "nothing half-created";

  notified_.clear();
  Event e = svc_->events().CreateEvent(ctx_, "ann", "  Smith wedding ", "2024-02-29", 0, {2, 1});
  EXPECT_EQ(e.ID, 2);
  EXPECT_EQ(e.Name, "Smith wedding");
  EXPECT_EQ(e.MinCopies, 1);
  EXPECT_EQ(e.Layout, 3);
  EXPECT_THAT(notified_, ElementsAre("event:changed"));
  Event read = svc_->events().GetEvent(ctx_, 2);
  EXPECT_EQ(read.LocationIDs, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(
      core::encodeJson(read),
      core::encodeJson(Event{e.ID, e.Name, e.Date, "open", 1, e.CreatedAt, "", "", {1, 2}, 3}));
  auto entries = audit::List(ctx_, *db_, "event:2", 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Payload, core::encodeJson(e));
  EXPECT_TRUE(core::is(
      [&] {
        try {
          svc_->events().GetEvent(ctx_, 99);
        } catch (const core::Error& err) {
          return err;
        }
        return core::Error("found");
      }(),
      core::kNotFound));

  db_->hold().exec("UPDATE events SET status = 'closing' WHERE id = 2");
  EXPECT_EQ(error([&] { svc_->events().AddEventLocation(ctx_, "ann", 2, 1); }),
            "event is not open");
  svc_->events().AddEventLocation(ctx_, "ann", event_, locs_[0]);  // already linked: still audited
  EXPECT_EQ(audit::List(ctx_, *db_, "event:1", 10).front().Action, "event.add_location");
}

TEST_F(IngestTest, NewCard) {
  CardReport r = inspect(card("EOS DIGITAL", 3));
  EXPECT_EQ(r.CardID, 0);
  EXPECT_EQ(r.Label, "EOS-DIGITAL");
  EXPECT_EQ(r.State, "new");
  EXPECT_EQ(r.Files, 3);
  EXPECT_EQ(r.Bytes, 3000);
  EXPECT_EQ(r.NewFiles, 3);
  EXPECT_EQ(r.RemainingBytes, 3000);
  EXPECT_TRUE(r.IsCamera);
  EXPECT_TRUE(r.CanBackup);
  EXPECT_TRUE(r.NeedsOwner);
  EXPECT_EQ(r.Owner, "");
  EXPECT_FALSE(r.OwnerLocked);
  ASSERT_EQ(r.Locations.size(), 2u);
  EXPECT_EQ(r.Locations[0].NeedBytes, 3000);
  EXPECT_TRUE(r.Locations[0].Enough);
  EXPECT_EQ(r.Auto.LocationIDs.size(), 2u);
  Json j = r;
  EXPECT_EQ(j["otherEvents"], Json::array());
  EXPECT_FALSE(j.contains("reason"));
  EXPECT_EQ(j["locations"][0]["needBytes"], 3000);
  EXPECT_EQ(j["locations"][0]["label"], "Alpha");

  CardReport empty = inspect(card("Empty", 0));
  EXPECT_EQ(empty.State, "new");
  EXPECT_FALSE(empty.CanBackup);
  EXPECT_EQ(empty.Reason, "no files on this card");
}

TEST_F(IngestTest, KnownCardStates) {
  card::Volume v = card("EOS", 3);
  record(4, v, "EOS-c4", {"verified", "verified"});
  db_->hold().exec("INSERT INTO event_cards VALUES (?, 4, 'Anna K.')", event_);
  db_->hold().exec("UPDATE cards SET owner = 'Someone else' WHERE id = 4");
  CardReport full = inspect(v);
  EXPECT_EQ(full.CardID, 4) << "found through its known files";
  EXPECT_EQ(full.Label, "EOS-c4");
  EXPECT_EQ(full.State, "full");
  EXPECT_EQ(full.Reason, "already backed up");
  EXPECT_EQ(full.Owner, "Anna K.");
  EXPECT_TRUE(full.OwnerLocked);
  EXPECT_EQ(full.Locations[0].NeedBytes, 0);

  // Ten more photos: a new fingerprint, the same card, partly backed up.
  card("EOS", 13);
  CardReport more = inspect(v);
  EXPECT_EQ(more.CardID, 4);
  EXPECT_EQ(more.State, "partial");
  EXPECT_EQ(more.NewFiles, 10);
  EXPECT_EQ(more.RemainingFiles, 10);
  EXPECT_TRUE(more.CanBackup);

  // Another event with the card: listed, newest first.
  int64_t other = svc_->events().CreateEvent(ctx_, "ann", "Later", "2026-06-01", 1, {locs_[0]}).ID;
  record(4, card("EOS", 13), "EOS-c4", {"pending"}, other);
  CardReport again = inspect(v);
  ASSERT_EQ(again.OtherEvents.size(), 1u);
  EXPECT_EQ(again.OtherEvents[0].Name, "Later");
}

TEST_F(IngestTest, WhatCountsAsSafelyBackedUp) {
  fs::create_directories(volumes_ / "Gamma");
  card::Volume gamma;
  gamma.Path = (volumes_ / "Gamma").string();
  locs_.push_back(
      svc_->drives().AddDriveLocation(ctx_, "ann", "Gamma", gamma.Path, gamma, false).ID);
  svc_->events().AddEventLocation(ctx_, "ann", event_, locs_.back());
  card::Volume v = card("EOS", 2);
  // Verified twice, but the third copy failed: not settled, so remaining.
  record(1, v, "EOS-c1", {"verified", "verified", "failed"});
  EXPECT_EQ(inspect(v).RemainingFiles, 2);

  // A copy removed to free space is gone: it counts nothing towards the
  // minimum, and is still needed there.
  card::Volume w = card("NIKON", 2);
  record(2, w, "NIKON-c2", {"verified", "removed", ""});
  CardReport r = inspect(w);
  EXPECT_EQ(r.State, "partial");
  EXPECT_EQ(r.FilesBelowMinimum, 2);
  EXPECT_FALSE(r.SafeToFormat);
  EXPECT_EQ(r.Locations[0].NeedBytes, 0);     // Alpha: verified
  EXPECT_EQ(r.Locations[1].NeedBytes, 2000);  // Beta: removed
  EXPECT_EQ(r.Locations[2].NeedBytes, 2000);  // Gamma: none
}

// The seen case: the travel drive was unplugged while the card's first
// photos were backed up to Alpha and Beta, and is plugged in again for the
// photos taken since. It lacks the whole card (1.5 MB) but has room only for
// the new photos (0.6 MB): Auto leaves it out and says why, and the start
// goes ahead to the two drives that make the card safe.
TEST_F(IngestTest, AutoLeavesOutADriveWithoutRoomForWhatItLacks) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting tmpfs needs root";
  const fs::path travel = volumes_ / "Travel";
  fs::create_directories(travel);
  if (::mount("tmpfs", travel.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(errno);
  }
  struct Unmount {
    Service& svc;
    fs::path at;
    ~Unmount() {
      svc.runs().WaitIdle(core::Context::withTimeout(core::Context::background(), 60s));
      ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{*svc_, travel};
  card::Volume t;
  t.Path = travel.string();
  locs_.push_back(svc_->drives().AddDriveLocation(ctx_, "ann", "Travel", t.Path, t, false).ID);
  svc_->events().AddEventLocation(ctx_, "ann", event_, locs_.back());

  auto photos = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      testutil::writeFile(volumes_ / "EOS/DCIM/100CANON" / ("IMG_" + std::to_string(i) + ".CR3"),
                          testutil::randomBytes(100'000, i));
    }
  };
  photos(1, 9);
  card::Volume v;
  v.Path = (volumes_ / "EOS").string();
  v.Name = "EOS";
  record(1, v, "EOS-c1", {"verified", "verified", ""});
  photos(10, 15);

  CardReport r = inspect(v);
  ASSERT_EQ(r.Locations.size(), 3u);
  EXPECT_EQ(r.RemainingBytes, 600'000);
  const LocationOption& short_ = r.Locations[2];
  ASSERT_EQ(short_.View.Location.Label, "Travel");
  EXPECT_EQ(short_.NeedBytes, 1'500'000);
  EXPECT_GE(short_.AvailableBytes, r.RemainingBytes) << "room for what the card has left";
  EXPECT_FALSE(short_.Enough);
  // In the order of their free space, which other work on the disk moves.
  EXPECT_THAT(r.Auto.LocationIDs, UnorderedElementsAre(locs_[0], locs_[1]));
  EXPECT_EQ(r.Auto.Warning, "");
  ASSERT_EQ(r.Auto.Left.size(), 1u);
  EXPECT_EQ(r.Auto.Left[0].LocationID, locs_[2]);
  EXPECT_EQ(r.Auto.Left[0].Reason, "not enough free space for what it lacks of this card");

  IngestRequest req;
  req.EventID = event_;
  req.Volume = v;
  req.Auto = true;
  req.Owner = "Ann";
  int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", req);
  svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 60s));
  {
    store::Conn c = db_->hold();
    EXPECT_EQ(c.queryText("SELECT status FROM ingests WHERE id = ?", ingest), "done");
    std::vector<int64_t> chosen;
    auto rows = c.query(
        "SELECT location_id FROM backups WHERE ingest_id = ? AND chosen_by = 'auto' ORDER BY id",
        ingest);
    while (rows.next())
      chosen.push_back(rows.i64(0));
    EXPECT_THAT(chosen, UnorderedElementsAre(locs_[0], locs_[1]));
    EXPECT_EQ(c.queryInt("SELECT count(*) FROM copies WHERE location_id = ?", locs_[2]), 0)
        << "nothing queued on the drive left out";
  }
  EXPECT_TRUE(inspect(v).SafeToFormat);
}

// A start reads the card's file list once, however it got there: the
// inspection inside it and the run share one scan; a second start of the
// card (one more photo since) scans it once more.
TEST_F(IngestTest, EachStartScansTheCardOnce) {
  std::mutex mu;
  std::vector<std::string> scans;
  opts_.scanned = [&](const std::string& path) {
    std::lock_guard l(mu);
    scans.push_back(path);
  };
  svc_ = New(db_, &page_, opts_);
  auto scanned = [&] {
    std::lock_guard l(mu);
    return scans;
  };
  card::Volume v;
  IngestRequest req;
  req.EventID = event_;
  req.LocationIDs = locs_;
  req.Owner = "Ann";
  for (int photos : {3, 4}) {
    v = card("EOS", photos);
    req.Volume = v;
    int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", req);
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 60s));
    EXPECT_EQ(db_->hold().queryText("SELECT status FROM ingests WHERE id = ?", ingest), "done");
  }
  EXPECT_THAT(scanned(), ElementsAre(v.Path, v.Path));
  EXPECT_EQ(db_->hold().queryInt("SELECT count(*) FROM copies WHERE status = 'verified'"), 8);
}

TEST_F(IngestTest, EqualOverlapPrefersSameUuidThenHigherId) {
  card::Volume v = card("EOS", 2, "UUID-B");
  record(5, v, "A-c5", {"pending"});
  db_->hold().exec("UPDATE cards SET volume_uuid = 'UUID-A' WHERE id = 5");
  // Card 3 holds the same files (same paths, sizes and times).
  record(3, v, "B-c3", {"pending"});
  db_->hold().exec("UPDATE cards SET volume_uuid = 'UUID-B' WHERE id = 3");
  EXPECT_EQ(inspect(v).CardID, 3) << "same UUID";
  v.UUID = "";
  EXPECT_EQ(inspect(v).CardID, 5) << "no UUID: the higher id";
  // The same fingerprint as a stored card wins outright.
  db_->hold().exec("UPDATE cards SET fingerprint = ? WHERE id = 3",
                   card::Fingerprint(card::Scan(v.Path)));
  EXPECT_EQ(inspect(v).CardID, 3);
}

TEST_F(IngestTest, RunningBackupsAndQueuedBytes) {
  card::Volume v = card("EOS", 1);
  record(1, v, "EOS-c1", {"pending", ""});
  // Another card's backup has 10^15 bytes queued on Alpha.
  card::Volume other = card("OTHER", 1);
  record(2, other, "OTHER-c2", {"pending", ""});
  {
    store::Conn c = db_->hold();
    c.exec("UPDATE files SET size = 1000000000000000 WHERE card_id = 2");
    c.exec("INSERT INTO ingests VALUES (7, ?, 2, 'OTHER-c2', 't', NULL, 'copying')", event_);
    c.exec("INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES (9, 7, ?, 'auto')",
           locs_[0]);
    c.exec("UPDATE copies SET backup_id = 9");
  }
  addRunning(7, event_, 2, (volumes_ / "OTHER").string());
  CardReport r = inspect(v);
  EXPECT_FALSE(r.Running);
  EXPECT_EQ(r.Locations[0].QueuedBytes, 1000000000000000);
  EXPECT_EQ(r.Locations[0].AvailableBytes, 0);
  EXPECT_FALSE(r.Locations[0].Enough);
  EXPECT_EQ(r.Locations[1].QueuedBytes, 0);

  // The same card running from another mount path.
  addRunning(8, event_, 1, "/elsewhere");
  r = inspect(v);
  EXPECT_TRUE(r.Running);
  EXPECT_EQ(r.Reason, "this card is being backed up");
}

TEST_F(IngestTest, ClosingAndClosedEventsRefuse) {
  card::Volume v = card("EOS", 1);
  db_->hold().exec("UPDATE events SET status = 'closing'");
  EXPECT_EQ(inspect(v).Reason, "this event is closing; cancel the close to add cards");
  db_->hold().exec("UPDATE events SET status = 'closed'");
  EXPECT_EQ(inspect(v).Reason, "this event is closed");
  EXPECT_EQ(error([&] { svc_->ingest().InspectCard(ctx_, 99, v); }), "not found");
  card::Volume gone;
  gone.Path = "/nowhere/card";
  EXPECT_THAT(error([&] { svc_->ingest().InspectCard(ctx_, event_, gone); }),
              testing::StartsWith("cannot read card: open /nowhere/card: "));
}

TEST_F(IngestTest, CardThatDoesNotAnswer) {
  card::Volume v = card("SLOW", 1);
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  EXPECT_THROW(fsprobe::DoTimeout(v.Path + "/DCIM", std::chrono::milliseconds(10),
                                  [opened] { opened.wait(); }),
               core::Error);
  EXPECT_EQ(error([&] { inspect(v); }),
            "cannot read card: card not responding \u2014 eject it and insert it again");
  gate->set_value();
  for (int i = 0; i < 500 && fsprobe::isHung(v.Path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(inspect(v).Files, 1);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(Owners, CleanOwner) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Anna \t  K. ", "Anna K."},
      {"J\xc2\xa0"
       "Doe",
       "J Doe"},
      {"\t \n", "enter the card's owner"},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), "owner name is longer than 60 characters"},
      // Counted in characters, not bytes.
      {repeat("\xc3\xa9", 60), repeat("\xc3\xa9", 60)},
      {repeat("\xc3\xa9", 61), "owner name is longer than 60 characters"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = cleanOwner(c.in);
    } catch (const core::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// The owner follows the camera: a known card whose last files came from a
// body is offered the owner of that body's last card.
TEST_F(IngestTest, OwnerFollowsTheCameraOfTheCardsLastFiles) {
  // Metadata for every file of the card, as its backup read it.
  auto shotWith = [&](int64_t cardID, const std::string& model, const std::string& serial) {
    std::vector<FileMedia> batch;
    auto rows = db_->hold().query("SELECT id FROM files WHERE card_id = ?", cardID);
    while (rows.next())
      batch.push_back({rows.i64(0), "Canon", model, serial, "2026-05-30T10:00:00", ""});
    RecordMedia(*db_, ctx_, batch);
  };
  auto owns = [&](int64_t event, int64_t cardID, const std::string& owner) {
    db_->hold().exec("INSERT INTO event_cards VALUES (?, ?, ?)", event, cardID, owner);
    db_->hold().exec("UPDATE cards SET owner = ? WHERE id = ?", owner, cardID);
  };
  int64_t day1 = svc_->events().CreateEvent(ctx_, "ann", "Day 1", "2026-05-29", 1, {locs_[0]}).ID;
  // Day 1: card 1 in Ann's body 111; later card 2, in the same body, was
  // Carl's (the body changed hands); card 3, Bea's, in a body without a
  // serial; card 4 in a camera nobody else used.
  // Known again by their volumes' UUIDs.
  card::Volume one = card("ONE", 2, "U-1"), two = card("TWO", 3, "U-2"),
               three = card("THREE", 4, "U-3"), four = card("FOUR", 5, "U-4");
  record(1, one, "ONE-c1", {"verified"}, day1);
  owns(day1, 1, "Ann");
  shotWith(1, "Canon EOS R5", "111");
  record(2, two, "TWO-c2", {"verified"}, day1);
  owns(day1, 2, "Carl");
  shotWith(2, "Canon EOS R5", "111");
  record(3, three, "THREE-c3", {"verified"}, day1);
  owns(day1, 3, "Bea");
  shotWith(3, "Canon EOS 5D", "");
  record(4, four, "FOUR-c4", {"verified"}, day1);
  owns(day1, 4, "Dan");
  shotWith(4, "Canon EOS R6", "444");

  // Day 2 (the open event): card 1 comes back, suggested to body 111's
  // last owner, and may still be changed; the serial-less body by its model.
  struct Case {
    card::Volume v;
    std::string owner, camera;
  } cases[] = {{one, "Carl", "Canon EOS R5, serial 111"},
               {three, "Bea", "Canon EOS 5D"},
               {four, "Dan", "Canon EOS R6, serial 444"}};
  for (const Case& c : cases) {
    CardReport r = inspect(c.v);
    EXPECT_EQ(r.Owner, c.owner) << c.v.Name;
    EXPECT_FALSE(r.OwnerLocked) << c.v.Name;
    EXPECT_EQ(r.OwnerCamera, c.camera) << c.v.Name;
  }
  EXPECT_EQ(core::Json(inspect(one))["ownerCamera"], "Canon EOS R5, serial 111");

  // A card without metadata keeps its own last owner, and says no camera.
  card::Volume five = card("FIVE", 1, "U-5");
  record(5, five, "FIVE-c5", {"verified"}, day1);
  owns(day1, 5, "Eve");
  CardReport plain = inspect(five);
  EXPECT_EQ(plain.Owner, "Eve");
  EXPECT_EQ(plain.OwnerCamera, "");
  EXPECT_FALSE(core::Json(plain).contains("ownerCamera"));

  // Once it has an owner in this event, the card keeps it.
  record(1, card("ONE", 3, "U-1"), "ONE-c1", {"pending"});
  owns(event_, 1, "Ann");
  CardReport locked = inspect(one);
  EXPECT_EQ(locked.Owner, "Ann");
  EXPECT_TRUE(locked.OwnerLocked);
  EXPECT_EQ(locked.OwnerCamera, "");
}

TEST_F(IngestTest, ListOwnersLatestEventsFirst) {
  EXPECT_TRUE(svc_->ingest().ListOwners(ctx_).empty());
  // The example events' owner names are not suggested.
  svc_->catalog().SetMeta(ctx_, "example_owners", R"(["Zoe Example","Alex Example"])");
  EXPECT_TRUE(svc_->ingest().ListOwners(ctx_).empty());
  int64_t later = svc_->events().CreateEvent(ctx_, "ann", "Later", "2026-06-01", 1, {locs_[0]}).ID;
  {
    store::Conn c = db_->hold();
    c.execScript(
        "INSERT INTO cards (id, fingerprint, first_seen, owner) VALUES "
        "(1, 'a', 't', 'Card Owner'), (2, 'b', 't', ''), (3, 'c', 't', 'Zoe Example')");
    c.exec("INSERT INTO event_cards VALUES (?, 1, 'Bea'), (?, 2, 'Carl'), (?, 3, 'Bea')", event_,
           later, later);
  }
  EXPECT_EQ(svc_->ingest().ListOwners(ctx_),
            (std::vector<std::string>{"Bea", "Carl", "Card Owner", "Zoe Example"}));
}

}  // namespace
}  // namespace quillstow::backup

namespace quillstow::backup {
namespace {

TEST(RequestJson, DecodesWhatThePageSends) {
  auto r = core::Json::parse(R"({"eventId": 12, "volume": {"path": "/media/u/EOS", "name": "EOS",
      "uuid": "1234-ABCD", "capacity": 64000000000, "removable": true, "internal": false,
      "solidState": false}, "auto": false, "locationIds": [3, 1], "acceptFewerCopies": true,
      "owner": "Anna K."})")
               .get<IngestRequest>();
  EXPECT_EQ(r.EventID, 12);
  EXPECT_EQ(r.Volume.Path, "/media/u/EOS");
  EXPECT_EQ(r.Volume.Capacity, 64000000000);
  EXPECT_EQ(r.LocationIDs, (std::vector<int64_t>{3, 1}));
  EXPECT_TRUE(r.AcceptFewerCopies);
  EXPECT_EQ(r.Owner, "Anna K.");
  // Missing keys and a null list read as empty.
  auto bare = core::Json::parse(R"({"eventId": 1, "locationIds": null, "auto": true})")
                  .get<IngestRequest>();
  EXPECT_TRUE(bare.Auto);
  EXPECT_TRUE(bare.LocationIDs.empty());
  EXPECT_EQ(bare.Owner, "");

  auto f = core::Json::parse(R"({"locationId": 4, "unackedOnly": true})").get<DiscrepancyFilter>();
  EXPECT_EQ(f.LocationID, 4);
  EXPECT_EQ(f.EventID, 0);
  EXPECT_TRUE(f.UnackedOnly);
}

}  // namespace
}  // namespace quillstow::backup
