// Events on a real catalogue file and real Location folders: creation
// rules, the overview with its card states, problems and health, the event
// list, example events and deletion.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/page_events.h"
#include "audit/audit.h"
#include "core/timefmt.h"
#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::ElementsAre;
using testing::HasSubstr;

// Gives each test a service on a fresh catalogue file, with Locations that are real folders under
// a temporary volumes directory. Tests reach a state in two ways: through the service's own calls,
// or by writing catalogue rows directly with the small insert helpers, and then read the result
// back through the service, plain SQL and the recorded notifications. Ids start at 1 in the empty
// catalogue, so twoLocations() makes Red 1 and Blue 2, and many SQL literals below depend on that
// order of calls.
class EventsTest : public testing::Test {
 protected:
  // The volumes directory has to exist and the environment variable has to point at it before the
  // service is built; the variable is set earlier, when the members are constructed. The service
  // receives a plain pointer to page_, so page_ must outlive it.
  void SetUp() override {
    fs::create_directories(volumes_);
    db_ = store::Open(dir_.file("quillstow.db"));
    svc_ = New(db_, &page_);
  }
  void TearDown() override {
    // Backups started by a test use the fixture: end them first.
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 30s));
    svc_.reset();
  }

  // Creates the folder on disk before registering it, which is what makes the Location online. A
  // test takes it offline later by removing that folder.
  int64_t addLocation(const std::string& label) {
    fs::create_directories(volumes_ / label / "Photos");
    card::Volume v;
    v.Path = (volumes_ / label).string();
    v.Name = label;
    return svc_->drives().AddDriveLocation(ctx_, "ann", label, v.Path + "/Photos", v, false).ID;
  }
  // Red and Blue, both online.
  void twoLocations() {
    red_ = addLocation("Red");
    blue_ = addLocation("Blue");
  }

  // Catalogue rows written directly, for states a backup reaches only by
  // chance or by hand.
  void card(int64_t id) {
    // The fingerprint is built from the id, so cards with different ids stay different cards.
    db_->hold().exec("INSERT INTO cards (id, fingerprint, first_seen) VALUES (?, ?, ?)", id,
                     "fp" + std::to_string(id), core::Now());
  }
  // The row is written as already 'done', so it does not count as a running backup. A test about
  // deletion sets the status to 'copying' itself.
  void ingest(int64_t id, int64_t event, int64_t cardID, const std::string& label) {
    db_->hold().exec(
        "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) "
        "VALUES (?, ?, ?, ?, ?, 'done')",
        id, event, cardID, label, core::Now());
  }
  int64_t file(int64_t event, int64_t cardID, const std::string& label, const std::string& rel,
               int64_t size) {
    // One connection is held for both statements because SQLite keeps the last inserted row id per
    // connection. Two separate hold() calls would not tie the id to this insert.
    store::Conn c = db_->hold();
    c.exec(
        "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
        "VALUES (?, ?, ?, ?, ?, ?, 0)",
        event, cardID, label, rel, rel, size);
    return c.lastInsertId();
  }
  // The destination path does not exist on disk, so such a row describes catalogue state only. The
  // fixed default time lets a test place another copy before or after it by passing its own value.
  void copy(int64_t fileID, int64_t loc, const std::string& status, const std::string& err = "",
            const std::string& at = "2026-01-01T10:00:00Z") {
    db_->hold().exec(
        "INSERT INTO copies (file_id, location_id, dest_path, status, error, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        fileID, loc, "/nowhere/" + std::to_string(fileID), status, err, at);
  }
  // Runs a whole script, so one string may hold several statements separated by semicolons. Values
  // are pasted in as text, not bound.
  void sql(const std::string& s) { db_->hold().execScript(s); }
  // The fallback differs from an empty string, so a query without a value cannot pass for a stored
  // empty text. num() uses -1 in the same way to keep it apart from a count of 0.
  std::string text(const std::string& q) { return db_->hold().queryText(q).value_or("<none>"); }
  int64_t num(const std::string& q) { return db_->hold().queryInt(q).value_or(-1); }
  // Returns a copy taken under the lock, because a running backup may notify from another thread
  // while the test reads.
  std::vector<std::string> notified() {
    std::lock_guard l(mu_);
    return notified_;
  }
  // Counts only "event:changed"; notifications with other names are recorded but left out. Tests
  // compare this number before and after a call, since earlier steps may have raised it.
  int changes() {
    auto n = notified();
    return static_cast<int>(std::count(n.begin(), n.end(), "event:changed"));
  }
  // Gives the message of the exception that fn throws, or "ok" when it throws nothing, so success
  // and failure can be compared as plain strings.
  std::string error(const std::function<void()>& fn) { return testutil::errorOf(fn); }

  // A card folder with two small photos, for real backups.
  card::Volume cardVolume() {
    // Lies under the same volumes directory as the Locations, with a camera-style DCIM tree. Each
    // call writes the same two files again and leaves others in place, so a test can add a third
    // photo and start another backup of the same card.
    card::Volume v;
    v.Path = (volumes_ / "EOS_DIGITAL").string();
    v.Name = "EOS_DIGITAL";
    v.UUID = "1234-ABCD";
    testutil::writeFile(fs::path(v.Path) / "DCIM/100CANON/IMG_0001.CR3", std::string(70000, 'a'));
    testutil::writeFile(fs::path(v.Path) / "DCIM/100CANON/IMG_0002.JPG", std::string(3000, 'b'));
    return v;
  }
  IngestRequest request(int64_t event, const card::Volume& v) {
    // Needs twoLocations() first, as red_ and blue_ are 0 until then. The owner holds a space and
    // a full stop on purpose: the folder on the drive becomes "Anna-K", which the last test
    // checks.
    IngestRequest r;
    r.EventID = event;
    r.Volume = v;
    r.LocationIDs = {red_, blue_};
    r.Owner = "Anna K.";
    return r;
  }
  // A test that has taken the card slots must release them before calling this, otherwise the held
  // backup cannot finish and the wait runs into its limit.
  void waitIdle() { svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, 60s)); }

  // The order of these members matters. The paths and the environment variable are derived from
  // dir_, and the callback in page_ uses mu_ and notified_, so those are declared before it.
  // Destruction runs in reverse: the service goes first and the temporary directory after
  // everything that uses it.
  testutil::TempDir dir_;
  fs::path volumes_ = dir_.path() / "volumes";
  testutil::ScopedEnv env_{"QUILLSTOW_VOLUMES", (dir_.path() / "volumes").c_str()};
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  std::mutex mu_;
  std::vector<std::string> notified_;
  // Keeps only the name and drops the payload, so tests can check that a notification was sent but
  // not what it carried.
  app::PageEvents page_{[this](const std::string& n, const Json&) {
    std::lock_guard l(mu_);
    notified_.push_back(n);
  }};
  std::unique_ptr<Service> svc_;
  int64_t red_ = 0, blue_ = 0;
};

// ---- Creating events ----

// A copy's failure as the card's tile and the event's problems say it: raw
// system words become a sentence with what to do where one fits.
TEST(CopyErrorSentence, EachKindOfFailure) {
  // Each pair is the stored error and the sentence expected for it, looked up without the copy's
  // path. Several raw forms may share a sentence: the system's "No space left on device" and the
  // service's own "not enough free space" both say that the drive is full.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"location offline: not mounted",
       "the drive was not connected: plug it in, then insert the card again"},
      {"card not responding \u2014 eject it and insert it again",
       "the card stopped responding: eject it and insert it again"},
      {"drive not responding \u2014 Drive A stopped answering during this backup",
       "the drive stopped responding: plug it in again, then insert the card again"},
      {"write /v/A/x.part: No space left on device",
       "the drive is full: free space on it or add a drive, then insert the card again"},
      {"not enough free space",
       "the drive is full: free space on it or add a drive, then insert the card again"},
      {"hash mismatch: /v/A/IMG_0001.CR3",
       "the copy read back from the drive is not what the card holds: insert the card again"},
      {"source read failed: read /v/CARD/IMG_0001.CR3: Input/output error",
       "the card could not be read: insert it again to copy the rest"},
      // Already words of this system: kept.
      {"source changed since the card was read; insert it again",
       "source changed since the card was read; insert it again"},
      {"location check: file missing", "location check: file missing"},
  };
  for (const auto& [raw, want] : cases)
    EXPECT_EQ(copyErrorSentence(raw), want) << raw;

  // A system error is the drive's when it names the copy or a folder above
  // it, else the card's; without the copy's path it stays as it is.
  const std::string dest = "/v/DriveA/Quillstow/2026_Gig_e1/raw/Ana/EOS-c1/DCIM/IMG_0005.JPG";
  const std::string drive =
      "the drive went away while the copy was written: plug it in, then insert the card again";
  // The path decides who is to blame. /v/DriveA/Quillstow is a folder above the copy, and the copy
  // with ".part" added counts as the copy, so both are the drive's. /v/DriveA/Quill is the start
  // of the same text but no folder above it, so it must fall to the card: comparing bare string
  // prefixes would get this case wrong.
  const std::vector<std::pair<std::string, std::string>> withDest = {
      {"open /v/DriveA/Quillstow: No such file or directory", drive},
      {"open " + dest + ".part: No such file or directory", drive},
      {"write " + dest + ".part: Input/output error", drive},
      {"open /v/DriveA/Quill: No such file or directory",
       "the file was not found on the card: insert the card again"},
      {"open /v/EOS/DCIM/IMG_0005.JPG: No such file or directory",
       "the file was not found on the card: insert the card again"},
      {"read /v/EOS/DCIM/IMG_0005.JPG: Input/output error",
       "the card could not be read: insert it again to copy the rest"},
  };
  for (const auto& [raw, want] : withDest)
    EXPECT_EQ(copyErrorSentence(raw, dest), want) << raw;
  EXPECT_EQ(copyErrorSentence("open /v/DriveA/Quillstow: No such file or directory"),
            "open /v/DriveA/Quillstow: No such file or directory");
}

// Every refused creation must leave no event, no link, no audit entry and no notification. The
// checks after the loop cover all cases together, so one leftover from any of them fails the test.
TEST_F(EventsTest, CreationRefusesBadInputAndLeavesNothingBehind) {
  twoLocations();
  // The minimum of 2 copies is fixed here while most cases give a single Location. The last call
  // below still succeeds with one, so a minimum above the number of Locations is accepted at
  // creation.
  auto create = [&](const std::string& name, const std::string& date, std::vector<int64_t> locs) {
    return error([&] { svc_->events().CreateEvent(ctx_, "ann", name, date, 2, locs); });
  };
  struct Case {
    std::string name, date;
    std::vector<int64_t> locs;
    std::string want;
  };
  // The dates cover a day that does not exist (30 February), missing zero padding, trailing words
  // and 29 February in a common year. The message quotes the date after trimming, hence no leading
  // blank before "2024-06-01 noon". The last two cases fail in the database: a repeated Location
  // breaks the unique link, and with {2, 99} a valid Location comes before the unknown one, so a
  // link to 2 must not survive either.
  const std::vector<Case> cases = {
      {" \t", "2024-06-01", {1}, "event name is required"},
      {"Gala", "  ", {1}, "event date is required"},
      {"Gala", "2024-02-30", {1}, "event date \"2024-02-30\" is not a valid date (YYYY-MM-DD)"},
      {"Gala", "2024-2-3", {1}, "event date \"2024-2-3\" is not a valid date (YYYY-MM-DD)"},
      {"Gala",
       " 2024-06-01 noon",
       {1},
       "event date \"2024-06-01 noon\" is not a valid date (YYYY-MM-DD)"},
      {"Gala", "2023-02-29", {1}, "event date \"2023-02-29\" is not a valid date (YYYY-MM-DD)"},
      {"Gala", "2024-06-01", {}, "choose at least one location"},
      {"Gala", "2024-06-01", {1, 1}, "location 1: UNIQUE constraint failed"},
      {"Gala", "2024-06-01", {2, 99}, "location 99: FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(create(c.name, c.date, c.locs), HasSubstr(c.want)) << c.date;
  }
  EXPECT_EQ(num("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM event_locations"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM audit_log WHERE action = 'event.create'"), 0);
  // Adding the two Locations sent no "event:changed" either, so the count starts at exactly 0.
  EXPECT_EQ(changes(), 0);

  // A leap day is a real date.
  EXPECT_EQ(create("Gala", "2024-02-29", {1}), "ok");
}

// Runs the creation twice, with 0 and with -3 as the minimum; both are raised to 1. It also pins a
// difference in order: the returned event keeps the caller's {2, 1}, while reading it back gives
// {1, 2}.
TEST_F(EventsTest, CreationTrimsClampsAndKeepsTheGivenLocationOrder) {
  twoLocations();
  for (int given : {0, -3}) {
    Event e =
        svc_->events().CreateEvent(ctx_, "ann", "  Gala \n", " 2024-06-01 ", given, {blue_, red_});
    EXPECT_EQ(e.MinCopies, 1);
    EXPECT_EQ(e.Name, "Gala");
    EXPECT_EQ(e.Date, "2024-06-01");
    EXPECT_THAT(e.LocationIDs, ElementsAre(blue_, red_)) << "as given";
    EXPECT_EQ(e.Layout, 3) << "new events transliterate their folder names";
    Event back = svc_->events().GetEvent(ctx_, e.ID);
    EXPECT_EQ(back.MinCopies, 1);
    EXPECT_EQ(back.Date, "2024-06-01");
    EXPECT_EQ(back.Status, "open");
    EXPECT_THAT(back.LocationIDs, ElementsAre(red_, blue_)) << "ascending when read";
  }
  EXPECT_EQ(text("SELECT group_concat(min_copies) FROM events"), "1,1");
  // Only the first of the two events is asked for, so exactly one entry is expected. Its payload
  // holds the Locations as given, [2,1], not in the order they have when read back.
  auto entries = audit::List(ctx_, *db_, "event:1", 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "event.create");
  EXPECT_THAT(entries[0].Payload, HasSubstr(R"("id":1,"name":"Gala","date":"2024-06-01")"));
  EXPECT_THAT(entries[0].Payload, HasSubstr(R"("locationIds":[2,1])"));
  EXPECT_EQ(changes(), 2);
  EXPECT_EQ(error([&] { svc_->events().GetEvent(ctx_, 77); }), "not found");
}

TEST_F(EventsTest, AddingALocationNeedsAnOpenEvent) {
  twoLocations();
  int64_t e = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2024-06-01", 1, {red_}).ID;
  svc_->events().AddEventLocation(ctx_, "ann", e, blue_);
  svc_->events().AddEventLocation(ctx_, "ann", e, blue_);  // already linked: nothing new
  EXPECT_THAT(svc_->events().GetEvent(ctx_, e).LocationIDs, ElementsAre(red_, blue_));
  // The repeated call adds no link but is still written to the audit log, so two entries stand for
  // one new link.
  EXPECT_EQ(num("SELECT count(*) FROM audit_log WHERE action = 'event.add_location'"), 2);
  EXPECT_THAT(error([&] { svc_->events().AddEventLocation(ctx_, "ann", e, 99); }),
              HasSubstr("FOREIGN KEY constraint failed"));
  EXPECT_EQ(error([&] { svc_->events().AddEventLocation(ctx_, "ann", 42, red_); }), "not found");
  // 'closing' is neither open nor closed and must be refused too. Blue is already linked at this
  // point, so the status counts even where the call would add nothing.
  sql("UPDATE events SET status = 'closing'");
  EXPECT_EQ(error([&] { svc_->events().AddEventLocation(ctx_, "ann", e, blue_); }),
            "event is not open");
}

// ---- Overview, card summaries and the list ----

TEST_F(EventsTest, CardStatesCountsAndProblems) {
  twoLocations();
  // A Location outside the event whose id sorts before 2 as a number but
  // after it as text.
  sql("INSERT INTO locations (id, kind, label, root_path, created_at) "
      "VALUES (10, 'drive', 'Zed', '/nonexistent', 'x')");
  // The minimum is 2, so a file is backed up only with two verified copies. All the counts below
  // follow from that.
  int64_t e = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2024-06-01", 2, {red_, blue_}).ID;
  // Labels and ids run in step: 1 gives "A-c1" and 4 gives "D-c4". Because summaries are sorted by
  // label, the loop further down can expect card i + 1 at position i.
  for (int64_t c = 1; c <= 5; ++c) {
    card(c);
    ingest(c, e, c, std::string(1, static_cast<char>('A' + c - 1)) + "-c" + std::to_string(c));
  }
  sql("INSERT INTO event_cards (event_id, card_id, owner) VALUES (1, 1, 'Anna'), (1, 5, 'Ed')");

  // Written out of label order: the summaries follow the labels.
  int64_t d1 = file(e, 4, "D-c4", "d1.jpg", 400);
  copy(d1, red_, "verified");
  copy(d1, blue_, "failed", "old error", "2026-01-01T10:00:00Z");
  int64_t d2 = file(e, 4, "D-c4", "d2.jpg", 40);
  // Later in time, though earlier as text ("." sorts before "Z").
  copy(d2, red_, "failed", "new error", "2026-01-01T10:00:00.5Z");

  // Card 3 ends as "freed". c1 has a verified copy on Red and a removed one on Blue, which counts
  // as freed and not as missing a copy; c2 is verified on both. That gives 1 backed up, 1 freed
  // and no problem line.
  int64_t c1 = file(e, 3, "C-c3", "c1.jpg", 300);
  copy(c1, red_, "verified");
  copy(c1, blue_, "removed");
  int64_t c2 = file(e, 3, "C-c3", "c2.jpg", 30);
  copy(c2, red_, "verified");
  copy(c2, blue_, "verified");

  // Card 2 is verified on Blue and on Location 10, which the event does not use. That copy still
  // counts towards the minimum of 2, so the card is "full" although Red holds nothing.
  int64_t b1 = file(e, 2, "B-c2", "b1.jpg", 200);
  copy(b1, blue_, "verified");
  copy(b1, 10, "verified");

  // A copy that is 'copied' but not yet verified counts as pending. Card 1 therefore has one
  // verified copy of the two it needs and stays "partial".
  int64_t a1 = file(e, 1, "A-c1", "a1.jpg", 100);
  copy(a1, red_, "verified");
  copy(a1, blue_, "copied");
  // Card 5 is linked but has no file: it has no summary.

  EventOverview o = svc_->events().EventOverview(ctx_, e);
  ASSERT_EQ(o.Cards.size(), 4u);
  struct Want {
    std::string label, state;
    int files, backedUp, freed, pending, failed;
    int64_t bytes;
  };
  const std::vector<Want> want = {
      {"A-c1", "partial", 1, 0, 0, 1, 0, 100},
      {"B-c2", "full", 1, 1, 0, 0, 0, 200},
      {"C-c3", "freed", 2, 1, 1, 0, 0, 330},
      {"D-c4", "failed", 2, 0, 0, 0, 2, 440},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const CardSummary& s = o.Cards[i];
    const Want& w = want[i];
    EXPECT_EQ(s.CardID, static_cast<int64_t>(i + 1));
    EXPECT_EQ(s.Label, w.label);
    EXPECT_EQ(s.State, w.state) << w.label;
    EXPECT_EQ(s.Files, w.files) << w.label;
    EXPECT_EQ(s.Bytes, w.bytes) << w.label;
    EXPECT_EQ(s.BackedUpFiles, w.backedUp) << w.label;
    EXPECT_EQ(s.FreedFiles, w.freed) << w.label;
    EXPECT_EQ(s.PendingCopies, w.pending) << w.label;
    EXPECT_EQ(s.FailedCopies, w.failed) << w.label;
    EXPECT_FALSE(s.Progress) << w.label;
  }
  EXPECT_EQ(o.Cards[0].Owner, "Anna");
  EXPECT_EQ(o.Cards[3].LastError, "new error");
  // Both maps count files per Location. For card 3, Red has c1 and c2 verified, while Blue has c2
  // verified and c1 removed.
  EXPECT_EQ(o.Cards[2].RemovedAt, (std::map<int64_t, int>{{blue_, 1}}));
  EXPECT_EQ(o.Cards[2].VerifiedAt, (std::map<int64_t, int>{{red_, 2}, {blue_, 1}}));
  // Every failed file is named with its drive and reason.
  EXPECT_THAT(o.Problems, ElementsAre("A-c1: only 0 of 1 files have 2 verified copies",
                                      "D-c4: 2 failed copies: d1.jpg on Blue (old error), "
                                      "d2.jpg on Red (new error)"));
  EXPECT_EQ(o.Health, "problem");
  // Only the event's own Locations are listed, so Zed is absent even though it holds a copy. They
  // come by label, which puts Blue (id 2) before Red (id 1).
  ASSERT_EQ(o.Locations.size(), 2u);
  EXPECT_EQ(o.Locations[0].Location.Label, "Blue");

  // Map keys are written in text order, so "10" comes before "2" although the numeric map holds 2
  // first. This is what the Location with id 10 is for.
  std::string encoded = core::encodeJson(Json(o));
  EXPECT_THAT(encoded,
              HasSubstr(R"("cardId":2,"label":"B-c2","files":1,"bytes":200,"backedUpFiles":1,)"
                        R"("pendingCopies":0,"failedCopies":0,"verifiedAt":{"10":1,"2":1},)"
                        R"("removedAt":{},"freedFiles":0,"failedAt":{},"state":"full",)"
                        R"("safeToFormat":true,"filesBelowMinimum":0,"fewestVerified":2})"));
  // Without a cached final check the field is left out altogether, not written as null.
  EXPECT_THAT(encoded, testing::Not(HasSubstr("lastCheck")));

  // The list must give the sums of the four summaries: 1 + 1 + 2 + 2 = 6 files and 100 + 200 + 330
  // + 440 = 1070 bytes. Card 5 has no file and is not counted here either.
  auto list = svc_->events().ListEvents(ctx_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Cards, 4);
  EXPECT_EQ(list[0].Files, 6);
  EXPECT_EQ(list[0].Bytes, 1070);
  EXPECT_EQ(list[0].Problems, 2);
  EXPECT_EQ(list[0].Health, "problem");
}

TEST_F(EventsTest, LocationProblemsInLabelOrder) {
  twoLocations();
  int64_t attic = addLocation("Attic");
  int64_t e =
      svc_->events().CreateEvent(ctx_, "ann", "Gala", "2024-06-01", 1, {red_, blue_, attic}).ID;
  int64_t other = svc_->events().CreateEvent(ctx_, "ann", "Other", "2024-06-02", 1, {blue_}).ID;
  card(1);
  ingest(1, e, 1, "A-c1");
  int64_t f = file(e, 1, "A-c1", "huge.mov", int64_t{1} << 52);  // more than any drive holds
  copy(f, red_, "pending");
  copy(f, attic, "pending");
  // Removing the folder takes Attic offline while a copy for it is pending. Attic is then reported
  // as offline only, whereas Red, still connected, is reported for lack of space with the same
  // file.
  fs::remove_all(volumes_ / "Attic");
  // A difference found on Blue for a file of another event.
  card(2);
  ingest(2, other, 2, "B-c2");
  int64_t g = file(other, 2, "B-c2", "x.jpg", 1);
  // The literals are Blue (Location 2) and the second event (2). The difference belongs to the
  // other event's file, yet it must show for both events because both use Blue.
  sql("INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, 2, 0, 'x');"
      "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind) "
      "VALUES (1, 2, " +
      std::to_string(g) + ", 2, '/p', 'missing')");

  EventOverview o = svc_->events().EventOverview(ctx_, e);
  // Card problems come first, then the Locations by label and not by id: Attic is 3, Blue 2 and
  // Red 1.
  EXPECT_THAT(o.Problems,
              ElementsAre("A-c1: only 0 of 1 files have 1 verified copy",
                          "Attic: offline with copies waiting", "Blue: 1 difference to review",
                          "Red: not enough free space"));
  EXPECT_EQ(o.Health, "problem");
  EXPECT_THAT(
      svc_->events().EventOverview(ctx_, other).Problems,
      ElementsAre("B-c2: only 0 of 1 files have 1 verified copy", "Blue: 1 difference to review"));

  // Closing drops only the line about the offline drive. The missing copy, the difference and the
  // lack of space are still reported.
  sql("UPDATE events SET status = 'closed' WHERE id = 1");
  o = svc_->events().EventOverview(ctx_, e);
  EXPECT_THAT(o.Problems, ElementsAre("A-c1: only 0 of 1 files have 1 verified copy",
                                      "Blue: 1 difference to review", "Red: not enough free space"))
      << "a closed event waits for nothing";
}

TEST_F(EventsTest, HealthAndListOrder) {
  // An empty list must be encoded as an empty array, not as null.
  EXPECT_EQ(core::encodeJson(Json(svc_->events().ListEvents(ctx_))), "[]");
  twoLocations();
  // Newest date first, and for equal dates the higher id first: First and Second share 2025-01-01,
  // so Second leads although it was created later.
  int64_t older = svc_->events().CreateEvent(ctx_, "ann", "Older", "2024-01-01", 1, {red_}).ID;
  int64_t first = svc_->events().CreateEvent(ctx_, "ann", "First", "2025-01-01", 1, {red_}).ID;
  int64_t second = svc_->events().CreateEvent(ctx_, "ann", "Second", "2025-01-01", 1, {red_}).ID;
  sql("UPDATE events SET status = 'closed' WHERE id = " + std::to_string(older));

  auto list = svc_->events().ListEvents(ctx_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Event.ID, second);
  EXPECT_EQ(list[1].Event.ID, first);
  EXPECT_EQ(list[2].Event.ID, older);
  EXPECT_EQ(list[0].Health, "busy") << "open, no cards yet";
  EXPECT_EQ(list[2].Health, "ok") << "closed, nothing wrong";
  EXPECT_EQ(list[2].Cards, 0);
  EXPECT_THAT(core::encodeJson(Json(list[2])), HasSubstr(R"("status":"closed","minCopies":1,)"));
  EXPECT_THAT(core::encodeJson(Json(list[2])),
              HasSubstr(R"("layout":3,"cards":0,"files":0,"bytes":0,"health":"ok","problems":0})"));

  // One card, fully backed up: open and healthy.
  card(1);
  ingest(1, first, 1, "A-c1");
  copy(file(first, 1, "A-c1", "a.jpg", 5), red_, "verified");
  EXPECT_EQ(svc_->events().EventOverview(ctx_, first).Health, "ok");
  EXPECT_EQ(error([&] { svc_->events().EventOverview(ctx_, 99); }), "not found");
}

// The list is built in one pass; every figure must match the event's own
// overview.
TEST_F(EventsTest, ListAgreesWithEachOverview) {
  twoLocations();
  int64_t attic = addLocation("Attic");
  // The events get ids 1 to 5 in order of creation: gala 1, studio 2, past 3, the empty one 4 and
  // live 5. The SQL and the expected order below use 3 and 4 directly.
  int64_t gala = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2024-06-01", 2, {red_, blue_}).ID;
  int64_t studio =
      svc_->events().CreateEvent(ctx_, "ann", "Studio", "2024-06-01", 1, {blue_, attic}).ID;
  int64_t past = svc_->events().CreateEvent(ctx_, "ann", "Past", "2023-01-01", 1, {attic}).ID;
  svc_->events().CreateEvent(ctx_, "ann", "Empty", "2025-01-01", 1, {red_});
  int64_t live = svc_->events().CreateEvent(ctx_, "ann", "Live", "2024-07-01", 2, {red_, blue_}).ID;

  for (int64_t c = 1; c <= 6; ++c)
    card(c);
  ingest(1, gala, 1, "A-c1");
  ingest(2, gala, 2, "B-c2");
  ingest(3, studio, 3, "C-c3");
  ingest(4, past, 4, "D-c4");
  // Card 1 now belongs to both gala and studio. Its files must be counted per event, which a
  // single pass over all events could easily mix up.
  ingest(5, studio, 1, "A-c1");
  int64_t f = file(gala, 1, "A-c1", "full.jpg", 10);
  copy(f, red_, "verified");
  copy(f, blue_, "verified");
  f = file(gala, 1, "A-c1", "freed.jpg", 20);
  copy(f, red_, "verified");
  copy(f, blue_, "removed");
  f = file(gala, 2, "B-c2", "half.jpg", 30);
  copy(f, red_, "verified");
  copy(f, blue_, "copied");
  f = file(gala, 2, "B-c2", "none.jpg", 35);  // no copy at all
  f = file(studio, 3, "C-c3", "bad.jpg", 40);
  copy(f, blue_, "failed", "read error");
  f = file(studio, 1, "A-c1", "wait.jpg", 50);
  copy(f, attic, "pending");
  copy(f, blue_, "verified");
  f = file(past, 4, "D-c4", "old.jpg", int64_t{1} << 52);
  copy(f, attic, "pending");
  f = file(studio, 3, "C-c3", "huge.jpg", int64_t{1} << 52);
  copy(f, blue_, "pending");
  fs::remove_all(volumes_ / "Attic");
  // The difference lies on Attic (3) and names neither a file nor an event, so it can reach an
  // event only through its Locations. The last statement closes event 3, the one called Past.
  sql("INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, 1, 0, 'x');"
      "INSERT INTO discrepancies (check_id, location_id, path, kind) VALUES (1, 3, '/p', "
      "'unexpected');"
      "UPDATE events SET status = 'closed' WHERE id = 3");

  // With every slot taken, the backup started next is registered but cannot copy. The catalogue
  // then stands still while the list and the overviews are read one after the other; otherwise the
  // figures could differ merely because copying went on.
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  svc_->ingest().StartIngest(ctx_, "ann", request(live, cardVolume()));

  auto list = svc_->events().ListEvents(ctx_);
  std::vector<int64_t> ids;
  for (const auto& item : list) {
    ids.push_back(item.Event.ID);
    EventOverview o = svc_->events().EventOverview(ctx_, item.Event.ID);
    // The expected item is rebuilt from the event's overview and compared as JSON, so every
    // encoded field takes part and a mismatch prints both sides in full.
    EventListItem want;
    want.Event = o.Event;
    want.Cards = static_cast<int>(o.Cards.size());
    for (const CardSummary& c : o.Cards) {
      want.Files += c.Files;
      want.Bytes += c.Bytes;
    }
    want.Health = o.Health;
    want.Problems = static_cast<int>(o.Problems.size());
    EXPECT_EQ(core::encodeJson(Json(item)), core::encodeJson(Json(want)));
  }
  // Dates run from 2025-01-01 down to 2023-01-01. Studio and gala share a date, so id 2 comes
  // before id 1.
  EXPECT_THAT(ids, ElementsAre(4, live, studio, gala, past));
  // The catalogue above reaches every health and several problems.
  std::map<int64_t, std::string> health;
  for (const auto& item : list)
    health[item.Event.ID] = item.Health + "/" + std::to_string(item.Problems);
  // Gala's single problem is card B-c2, whose two files lack copies; the freed file on A-c1 raises
  // none. Past has two: its file without a verified copy and the difference on Attic. Being
  // closed, it does not report Attic as offline.
  EXPECT_EQ(health[gala], "problem/1");
  EXPECT_EQ(health[studio], "problem/5");
  EXPECT_EQ(health[past], "problem/2");
  EXPECT_EQ(health[live], "busy/0");
  EXPECT_EQ(health[4], "busy/0");

  // TearDown waits for the backup started above, which can finish only once the slots are free
  // again.
  for (int i = 0; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
}

TEST_F(EventsTest, ARunningBackupShowsAsCopyingThenFull) {
  twoLocations();
  int64_t e = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2024-06-01", 2, {red_, blue_}).ID;
  // Every card slot taken: the backup stays registered, its files recorded
  // and its copies pending.
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  int64_t ingestID = svc_->ingest().StartIngest(ctx_, "ann", request(e, cardVolume()));

  EventOverview o = svc_->events().EventOverview(ctx_, e);
  ASSERT_EQ(o.Cards.size(), 1u);
  EXPECT_EQ(o.Cards[0].State, "copying");
  ASSERT_TRUE(o.Cards[0].Progress);
  EXPECT_EQ(o.Cards[0].Progress->IngestID, ingestID);
  // Two photos for two Locations make 4 copies, all recorded before the first byte is copied.
  EXPECT_EQ(o.Cards[0].PendingCopies, 4);
  EXPECT_EQ(o.Cards[0].Owner, "Anna K.");
  EXPECT_THAT(o.Problems, testing::IsEmpty()) << "a running backup is not a problem";
  EXPECT_EQ(o.Health, "busy");
  EXPECT_THAT(core::encodeJson(Json(o)), HasSubstr(R"("progress":{"ingestId":)"));

  // Released only after the "copying" state has been checked, as the backup may finish at any
  // moment from here on.
  for (int i = 0; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
  waitIdle();
  o = svc_->events().EventOverview(ctx_, e);
  ASSERT_EQ(o.Cards.size(), 1u);
  EXPECT_EQ(o.Cards[0].State, "full");
  EXPECT_FALSE(o.Cards[0].Progress);
  EXPECT_EQ(o.Cards[0].BackedUpFiles, 2);
  EXPECT_EQ(o.Cards[0].VerifiedAt, (std::map<int64_t, int>{{red_, 2}, {blue_, 2}}));
  EXPECT_EQ(o.Health, "ok");
}

TEST_F(EventsTest, OverviewCarriesTheCachedFinalCheck) {
  twoLocations();
  int64_t e = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2024-06-01", 1, {red_}).ID;
  // Puts a result into the cache directly, without running a check, so the test covers only how
  // the overview passes it on.
  CloseSummary check;
  check.EventID = e;
  check.CheckedAt = "2026-01-01T00:00:00Z";
  check.AllGood = true;
  svc_->events().cacheCheck(check);
  EventOverview o = svc_->events().EventOverview(ctx_, e);
  ASSERT_TRUE(o.LastCheck);
  EXPECT_EQ(o.LastCheck->CheckedAt, "2026-01-01T00:00:00Z");
  EXPECT_THAT(core::encodeJson(Json(o)), HasSubstr(R"("lastCheck":{"eventId":1,)"));
}

// ---- Example events ----

std::string todayLocal() {
  // Uses the local day, not UTC, because the example events are expected to carry the local date.
  // The buffer has room for the 10 characters of the date and the closing zero.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST_F(EventsTest, AFreshCatalogueGetsTwoExampleEventsOnce) {
  svc_->events().SeedExamples(ctx_);
  auto list = svc_->events().ListEvents(ctx_);
  ASSERT_EQ(list.size(), 2u);
  std::map<int64_t, EventListItem> byID;
  for (auto& item : list)
    byID[item.Event.ID] = item;
  ASSERT_EQ(byID.count(1), 1u);
  ASSERT_EQ(byID.count(2), 1u);
  EXPECT_EQ(byID[1].Event.Name, "Maya & Jonas \u2014 Wedding (example)");
  EXPECT_EQ(byID[1].Event.MinCopies, 2);
  EXPECT_EQ(byID[2].Event.Name, "Lena \u2014 Studio portraits (example)");
  EXPECT_EQ(byID[2].Event.MinCopies, 1);
  for (auto& [id, item] : byID) {
    EXPECT_EQ(item.Event.Status, "open");
    EXPECT_EQ(item.Event.Date, todayLocal());
    // Examples have layout 2, unlike the 3 that a normal creation gives, and no Locations, which
    // CreateEvent would refuse. They are therefore not held to the rules for events created by a
    // user.
    EXPECT_EQ(item.Event.Layout, 2);
    EXPECT_TRUE(item.Event.LocationIDs.empty());
    EXPECT_EQ(item.Health, "busy");
  }
  auto entries = audit::List(ctx_, *db_, "", 100);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& en : entries) {
    EXPECT_EQ(en.Action, "event.create");
    EXPECT_EQ(en.Actor, "system");
  }
  EXPECT_EQ(entries[1].Entity, "event:1");
  EXPECT_EQ(entries[1].Payload, R"x({"name":"Maya \u0026 Jonas — Wedding (example)","date":")x" +
                                    todayLocal() + R"x(","minCopies":2,"example":true})x");
  EXPECT_THAT(entries[0].Payload, HasSubstr(R"("example":true)"));
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'examples'"), "1");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'example_owners'"),
            R"x(["Maya (main camera)","Jonas (second shooter)"])x");
  EXPECT_TRUE(svc_->ingest().ListOwners(ctx_).empty()) << "example owners are not suggested";
  // Both events together send one notification, not one each.
  EXPECT_EQ(changes(), 1);

  // Later starts add nothing, also once the examples are gone.
  svc_->events().SeedExamples(ctx_);
  // The examples and then even the records of their deletion are removed, so the catalogue has no
  // events again. Seeding must still add nothing, which the 'examples' value in meta makes
  // possible.
  svc_->events().DeleteEvent(ctx_, "ann", 1, "");
  svc_->events().DeleteEvent(ctx_, "ann", 2, "");
  sql("DELETE FROM deleted_events");
  svc_->events().SeedExamples(ctx_);
  EXPECT_EQ(num("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM audit_log WHERE action = 'event.create'"), 2);
}

TEST_F(EventsTest, AUsedCatalogueGetsNoExamplesButTheSetting) {
  // A single Location with no event is enough for the catalogue to count as used. The setting is
  // stored all the same, so later starts need not decide again, while the example owners are not
  // written.
  addLocation("Red");
  int before = changes();
  svc_->events().SeedExamples(ctx_);
  EXPECT_EQ(num("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'examples'"), "1");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'example_owners'"), "<none>");
  EXPECT_TRUE(svc_->ingest().ListOwners(ctx_).empty());
  EXPECT_EQ(changes(), before);
}

// ---- Deletion ----

TEST_F(EventsTest, DeletionRemovesTheEventsRecordsAndKeepsSharedCards) {
  twoLocations();
  int64_t a = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2024-06-01", 1, {red_, blue_}).ID;
  int64_t b = svc_->events().CreateEvent(ctx_, "ann", "Other", "2024-06-02", 1, {red_}).ID;
  // Card 1 is used by both events, card 2 only by the one deleted.
  card(1);
  card(2);
  ingest(1, a, 1, "A-c1");
  ingest(2, a, 2, "B-c2");
  ingest(3, b, 1, "A-c1");
  // Backups 1 and 2 belong to ingest 1 and backup 3 to ingest 2, all of the event to be deleted;
  // backup 4 belongs to ingest 3 of the other event. The rows in the statistics tables are split
  // the same way, so a deletion that reaches too far or not far enough shows up in either.
  sql("INSERT INTO event_cards (event_id, card_id, owner) VALUES (1, 1, 'Anna'), (1, 2, 'Bo'),"
      " (2, 1, 'Anna');"
      "INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES"
      " (1, 1, 1, 'manual'), (2, 1, 2, 'manual'), (3, 2, 1, 'auto'), (4, 3, 1, 'manual');"
      "INSERT INTO backup_stats VALUES (1, 1, 1, 1, 1, 1, 1), (4, 1, 1, 1, 1, 1, 1);"
      "INSERT INTO ingest_stats VALUES (1, 1, 1, 1, 1, 1), (3, 1, 1, 1, 1, 1);"
      "INSERT INTO ingest_locations VALUES (1, 1, 'manual');"
      "INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, 1, 0, 'x');"
      "UPDATE cards SET owner = 'Anna' WHERE id = 1;");
  int64_t f1 = file(a, 1, "A-c1", "a.jpg", 10);
  int64_t f2 = file(a, 2, "B-c2", "b.jpg", 20);
  int64_t g = file(b, 1, "A-c1", "c.jpg", 30);
  copy(f1, red_, "verified");
  copy(f1, blue_, "verified");
  copy(f2, red_, "failed", "boom");
  copy(g, red_, "verified");
  // Takes the ids as SQL text so that a caller can pass NULL. A difference may be tied to an event
  // through its file or directly, and the deletion has to find both kinds.
  auto discrepancy = [&](const std::string& fileID, const std::string& eventID) {
    sql("INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind) "
        "VALUES (1, 1, " +
        fileID + ", " + eventID + ", '/p', 'missing')");
  };
  discrepancy(std::to_string(f1), "NULL");  // about one of its files
  discrepancy("NULL", std::to_string(a));   // about its folder
  discrepancy(std::to_string(g), std::to_string(b));
  sql("UPDATE events SET status = 'closed' WHERE id = 1");
  CloseSummary check;
  check.EventID = a;
  svc_->events().cacheCheck(check);

  // In the order of the JSON below: 2 cards, 1 of them kept because the other event uses it, 3
  // backups, 2 files, 3 copies (two of f1, one of f2) and 2 differences. The preview and the
  // deletion itself must both give these numbers.
  DeleteSummary want{2, 1, 3, 2, 3, 2};
  std::string wantJSON = R"({"cards":2,"cardsKept":1,"backups":3,"files":2,"copies":3,)"
                         R"("differences":2})";
  EXPECT_EQ(core::encodeJson(Json(svc_->events().EventDeleteSummary(ctx_, a))), wantJSON);
  int before = changes();
  DeleteSummary got = svc_->events().DeleteEvent(ctx_, "ann", a, "test event");
  EXPECT_EQ(core::encodeJson(Json(got)), core::encodeJson(Json(want)));
  EXPECT_EQ(changes(), before + 1);

  // Asking for the summary of a deleted event gives zeros and not an error, unlike GetEvent just
  // below.
  EXPECT_EQ(core::encodeJson(Json(svc_->events().EventDeleteSummary(ctx_, a))),
            R"({"cards":0,"cardsKept":0,"backups":0,"files":0,"copies":0,"differences":0})");
  EXPECT_EQ(error([&] { svc_->events().GetEvent(ctx_, a); }), "not found");
  EXPECT_FALSE(svc_->events().lastCheck(a)) << "the cached final check goes with the event";
  EXPECT_EQ(text("SELECT group_concat(id) FROM cards"), "1") << "the shared card stays";
  EXPECT_EQ(text("SELECT owner FROM cards WHERE id = 1"), "Anna") << "with its last owner";
  EXPECT_EQ(text("SELECT group_concat(id) FROM ingests"), "3");
  EXPECT_EQ(text("SELECT group_concat(id) FROM backups"), "4");
  EXPECT_EQ(text("SELECT group_concat(backup_id) FROM backup_stats"), "4");
  EXPECT_EQ(text("SELECT group_concat(ingest_id) FROM ingest_stats"), "3");
  EXPECT_EQ(num("SELECT count(*) FROM ingest_locations"), 0);
  EXPECT_EQ(text("SELECT group_concat(id) FROM files"), std::to_string(g));
  EXPECT_EQ(num("SELECT count(*) FROM copies"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM discrepancies"), 1);
  EXPECT_EQ(text("SELECT group_concat(event_id) FROM event_cards"), "2");
  EXPECT_EQ(text("SELECT group_concat(event_id) FROM event_locations"), "2");
  // Locations and their checks do not belong to an event, so they stay even when the differences
  // found by a check are removed.
  EXPECT_EQ(num("SELECT count(*) FROM locations"), 2);
  EXPECT_EQ(num("SELECT count(*) FROM location_checks"), 1);

  EXPECT_EQ(text("SELECT id || '|' || name || '|' || event_date || '|' || status || '|' || "
                 "deleted_by || '|' || reason || '|' || summary_json FROM deleted_events"),
            "1|Gala|2024-06-01|closed|ann|test event|" + wantJSON);
  auto entries = audit::List(ctx_, *db_, "event:1", 10);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Action, "event.delete");
  EXPECT_EQ(entries[0].Actor, "ann");
  EXPECT_EQ(entries[0].Payload,
            R"({"name":"Gala","date":"2024-06-01","status":"closed","reason":"test event",)"
            R"("removed":)" +
                wantJSON + R"(,"note":"files on drives were not deleted"})");
  // The result is not compared with anything: the call fails the test by throwing if the audit log
  // does not hold together after the deletion.
  audit::Verify(ctx_, *db_);
}

TEST_F(EventsTest, IdsStayHigherAfterTheHighestEventIsDeleted) {
  twoLocations();
  int64_t keep = svc_->events().CreateEvent(ctx_, "ann", "Keep", "2024-06-01", 1, {red_}).ID;
  int64_t gone = svc_->events().CreateEvent(ctx_, "ann", "Gone", "2024-06-01", 1, {red_}).ID;
  card(1);
  // The deleted event gets the highest ids on purpose: card 7, ingest 5 and backup 9, while the
  // one that stays has 1 of each. Taking the highest remaining id plus one would give 2 and reuse
  // old numbers.
  card(7);
  ingest(1, keep, 1, "A-c1");
  ingest(5, gone, 7, "B-c7");
  sql("INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES"
      " (1, 1, 1, 'manual'), (9, 5, 1, 'manual')");
  svc_->events().DeleteEvent(ctx_, "ann", gone, "");
  EXPECT_EQ(num("SELECT count(*) FROM cards WHERE id = 7"), 0);

  EXPECT_EQ(svc_->events().CreateEvent(ctx_, "ann", "Next", "2024-06-01", 1, {red_}).ID, gone + 1);
  // nextID works inside a transaction, hence the wrapper. The expected 6, 10 and 8 are one above
  // the deleted 5, 9 and 7.
  svc_->catalog().withTx(ctx_, [&](store::Tx& tx) {
    EXPECT_EQ(svc_->catalog().nextID(ctx_, tx, "ingests"), 6);
    EXPECT_EQ(svc_->catalog().nextID(ctx_, tx, "backups"), 10);
    EXPECT_EQ(svc_->catalog().nextID(ctx_, tx, "cards"), 8);
  });
}

TEST_F(EventsTest, UnknownEventAndAFailingStatementChangeNothing) {
  EXPECT_EQ(core::encodeJson(Json(svc_->events().EventDeleteSummary(ctx_, 42))),
            R"({"cards":0,"cardsKept":0,"backups":0,"files":0,"copies":0,"differences":0})");
  EXPECT_EQ(error([&] { svc_->events().DeleteEvent(ctx_, "ann", 42, ""); }), "not found");

  // A copy of another event's file that names this event's backup: removing
  // the backup breaks a reference, and the whole deletion is undone.
  twoLocations();
  int64_t a = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2024-06-01", 1, {red_}).ID;
  int64_t b = svc_->events().CreateEvent(ctx_, "ann", "Other", "2024-06-01", 1, {red_}).ID;
  card(1);
  ingest(1, a, 1, "A-c1");
  ingest(2, b, 1, "A-c1");
  sql("INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES (1, 1, 1, 'manual')");
  copy(file(a, 1, "A-c1", "a.jpg", 1), red_, "verified");
  copy(file(b, 1, "A-c1", "b.jpg", 1), red_, "verified");
  // Sets the backup on both copies, so the other event's copy now refers to backup 1 as well.
  // Deleting the first event removes only its own copies and leaves that reference in place.
  sql("UPDATE copies SET backup_id = 1");
  // A start that has committed but not yet registered its run.
  sql("UPDATE ingests SET status = 'copying' WHERE id = 1");
  EXPECT_EQ(error([&] { svc_->events().DeleteEvent(ctx_, "ann", a, "why"); }),
            "a card of this event is being backed up; cancel its backup first");
  sql("UPDATE ingests SET status = 'done' WHERE id = 1");
  int before = changes();
  int64_t auditBefore = num("SELECT count(*) FROM audit_log");
  // The message is the failing statement followed by the database's reason, so a change to the
  // wording of that DELETE has to be repeated here.
  EXPECT_EQ(error([&] { svc_->events().DeleteEvent(ctx_, "ann", a, "why"); }),
            "DELETE FROM backups WHERE ingest_id IN (SELECT id FROM ingests WHERE event_id = ?1): "
            "FOREIGN KEY constraint failed");
  // The failure comes part way through the deletion, so these counts show that the steps before it
  // were undone too, including the raised id floors and the record of the deletion. No
  // notification may go out either.
  EXPECT_EQ(num("SELECT count(*) FROM events"), 2);
  EXPECT_EQ(num("SELECT count(*) FROM files"), 2);
  EXPECT_EQ(num("SELECT count(*) FROM copies"), 2);
  EXPECT_EQ(num("SELECT count(*) FROM deleted_events"), 0);
  EXPECT_EQ(num("SELECT sum(max_id) FROM id_floors"), 0) << "floors not raised";
  EXPECT_EQ(num("SELECT count(*) FROM audit_log"), auditBefore);
  EXPECT_EQ(changes(), before);
}

TEST_F(EventsTest, DeletionLeavesTheDrivesAloneAndWaitsForRunningBackups) {
  twoLocations();
  int64_t e = svc_->events().CreateEvent(ctx_, "ann", "Gala", "2024-06-01", 2, {red_, blue_}).ID;
  card::Volume v = cardVolume();
  svc_->ingest().StartIngest(ctx_, "ann", request(e, v));
  waitIdle();
  ASSERT_EQ(text("SELECT status FROM ingests"), "done");

  // A second backup, held before it copies anything.
  testutil::writeFile(fs::path(v.Path) / "DCIM/100CANON/IMG_0003.JPG", "new");
  for (int i = 0; i < kCardSlots; ++i)
    ASSERT_TRUE(svc_->runs().cardSlots().tryAcquire());
  svc_->ingest().StartIngest(ctx_, "ann", request(e, v));
  std::string summary = core::encodeJson(Json(svc_->events().EventDeleteSummary(ctx_, e)));
  int64_t auditBefore = num("SELECT count(*) FROM audit_log");
  EXPECT_EQ(error([&] { svc_->events().DeleteEvent(ctx_, "ann", e, ""); }),
            "a card of this event is being backed up; cancel its backup first");
  // The summary is the same before and after the refused call, which shows that nothing was
  // removed before the running backup was noticed.
  EXPECT_EQ(core::encodeJson(Json(svc_->events().EventDeleteSummary(ctx_, e))), summary);
  EXPECT_EQ(num("SELECT count(*) FROM audit_log"), auditBefore);
  EXPECT_EQ(num("SELECT count(*) FROM deleted_events"), 0);
  for (int i = 0; i < kCardSlots; ++i)
    svc_->runs().cardSlots().release();
  waitIdle();

  // Closed, and every copy on the drives stays where it is.
  sql("UPDATE events SET status = 'closed'");
  // Lists the whole volumes directory, the card's folder included. The paths are sorted because a
  // directory is read in no fixed order, and the two lists are compared element by element.
  auto tree = [&] {
    std::vector<std::string> paths;
    for (const auto& en : fs::recursive_directory_iterator(volumes_))
      paths.push_back(en.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  std::vector<std::string> before = tree();
  // The folder name joins date, event name and "e" with the event's id; below it come the owner as
  // "Anna-K" and the card label with card id 1. The check that it exists keeps the comparison
  // after the deletion from passing on empty drives.
  fs::path copy = volumes_ /
                  "Red/Photos/2024-06-01_Gala_e1/raw/Anna-K/EOS_DIGITAL-c1/DCIM/100CANON/"
                  "IMG_0001.CR3";
  ASSERT_TRUE(fs::exists(copy));
  DeleteSummary got = svc_->events().DeleteEvent(ctx_, "ann", e, "");
  // Three photos on two Locations make 6 copies, and two runs on two Locations make 4 backups.
  // Both runs read the same card, so it counts once, and since no other event uses it, its row
  // goes as well.
  EXPECT_EQ(got.Files, 3);
  EXPECT_EQ(got.Copies, 6);
  EXPECT_EQ(got.Backups, 4);
  EXPECT_EQ(got.Cards, 1);
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(testutil::readFile(copy), std::string(70000, 'a'));
  EXPECT_EQ(num("SELECT count(*) FROM files"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM cards"), 0);
  EXPECT_EQ(text("SELECT status FROM deleted_events"), "closed");
}

}  // namespace
}  // namespace quillstow::backup
