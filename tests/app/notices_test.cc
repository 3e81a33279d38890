// The words of the desktop notices, the window title while backups run, and
// what the package system's simulated upgrade offers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/notices.h"
#include "core/json.h"
#include "platform/package.h"

namespace quillstow::app {
namespace {

using core::Json;

TEST(Notices, BackupEnded) {
  // BackupEnd is filled by position, so the order of its members matters to every row below. Rows
  // that stop early leave the trailing members at their defaults.
  struct Case {
    BackupEnd end;
    std::string title, body;
    bool problem;
  };
  // The verdict follows the flag after the drive name, not the number of failed copies: 3 failures
  // with the flag set still read "safe to format", while 4 failures with 4 short files read "do
  // not format the card". The last two numbers, where given, are the fewest and the most verified
  // copies a file has: 3 and 3 give "3 verified copies", 2 and 3 give "at least 2". Rows without
  // them name the minimum.
  const std::vector<Case> cases = {
      {{7, "EOS_DIGITAL", "done", 0, 363, 0, 2, "", true},
       "Backup finished",
       "EOS_DIGITAL: 363 files, 2 verified copies each: safe to format",
       false},
      {{7, "CARD", "done", 0, 1, 0, 1, "", true},
       "Backup finished",
       "CARD: 1 file, 1 verified copy each: safe to format",
       false},
      // What the files have, beyond the minimum too.
      {{7, "CARD", "done", 0, 9, 0, 2, "", true, "", "", false, 3, 3},
       "Backup finished",
       "CARD: 9 files, 3 verified copies each: safe to format",
       false},
      {{7, "CARD", "done", 0, 9, 0, 2, "", true, "", "", false, 2, 3},
       "Backup finished",
       "CARD: 9 files, at least 2 verified copies each: safe to format",
       false},
      // Copies that failed beyond the minimum leave the card safe.
      {{7, "EOS_DIGITAL", "failed", 3, 363, 0, 2, "", true},
       "Backup finished with failures",
       "EOS_DIGITAL: 363 files, 2 verified copies each: safe to format (3 copies beyond those "
       "failed)",
       true},
      {{7, "EOS_DIGITAL", "failed", 4, 363, 4, 2, "", false},
       "Backup finished with failures",
       "EOS_DIGITAL: 4 copies failed; 4 of 363 files have fewer than 2 verified copies: do not "
       "format the card",
       true},
      {{7, "EOS_DIGITAL", "cancelled", 0, 363, 200, 2, "", false},
       "Backup cancelled",
       "EOS_DIGITAL: 200 of 363 files have fewer than 2 verified copies: do not format the card",
       false},
      {{7, "EOS_DIGITAL", "failed", 10, 363, 10, 2, "Red", false},
       "Red stopped responding",
       "EOS_DIGITAL: 10 copies failed; 10 of 363 files have fewer than 2 verified copies: do not "
       "format the card",
       true},
      {{7, "EOS_DIGITAL", "failed", 2, 363, 1, 2, "the card", false},
       "EOS_DIGITAL stopped responding",
       "EOS_DIGITAL: 2 copies failed; 1 of 363 files has fewer than 2 verified copies: do not "
       "format the card",
       true},
      // Outcomes the catalogue could not record: the run's own reason, told
      // as the end event tells it.
      {{7, "EOS_DIGITAL", "failed", 0, 12000, 11700, 2, "", false,
        "the catalogue's disk is full: 11,700 copies not recorded; free space on the system "
        "disk and insert the card again"},
       "Backup failed: do not format the card",
       "EOS_DIGITAL: the catalogue's disk is full: 11,700 copies not recorded; free space on the "
       "system disk and insert the card again",
       true},
      // A drive pulled out while the backup wrote to it is named.
      {{7, "EOS_DIGITAL", "failed", 3, 3, 3, 2, "", false, "", "Red"},
       "Red was disconnected during the backup",
       "EOS_DIGITAL: 3 copies failed; 3 of 3 files have fewer than 2 verified copies: do not "
       "format the card",
       true},
      // A minimum of one: short files have no verified copy at all.
      {{7, "CARD", "cancelled", 0, 272, 272, 1, "", false},
       "Backup cancelled",
       "CARD: 272 of 272 files have no verified copy yet: do not format the card",
       false},
      // A card taken out: its own sentence, which names it.
      {{7, "EOS_R6", "failed", 0, 272, 200, 2, "", false,
        "EOS_R6 was removed during the backup: insert it again to finish (200 files left)", "",
        true},
       "Backup failed: do not format the card",
       "EOS_R6 was removed during the backup: insert it again to finish (200 files left)",
       true},
      // A card with no file recorded is never called safe.
      {{7, "EMPTY", "done", 0, 0, 0, 2, "", false},
       "Backup finished",
       "EMPTY: 0 of 0 files have fewer than 2 verified copies: do not format the card",
       true},
  };
  for (const Case& c : cases) {
    // The body tells the rows apart in a failure message, since many share a title.
    SCOPED_TRACE(c.body);
    Notice n = backupEndedNotice(c.end);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
    EXPECT_EQ(n.problem, c.problem);
    // The tag is built from the event's id, the first member of each row.
    EXPECT_EQ(n.tag, "event:7");
    EXPECT_EQ(n.eventId, 7);
    // The sound depends on the problem flag, not on the title: a cancelled backup without a
    // problem gets "complete", and the empty card gets "dialog-warning" although its title says
    // "Backup finished".
    EXPECT_EQ(soundFor(n), c.problem ? "dialog-warning" : "complete");
  }
}

TEST(Notices, DriveChecksAndFinalChecks) {
  // An empty title means there is nothing to tell, here because the check found no differences.
  EXPECT_EQ(
      driveCheckNotice("Red", Json{{"locationId", 3}, {"discrepancies", Json::array()}}).title, "");
  // The entries are counted, not read: an empty object and a bare 1 make "2 differences".
  Notice diff = driveCheckNotice(
      "Red", Json{{"locationId", 3}, {"discrepancies", Json::array({Json::object(), 1})}});
  EXPECT_EQ(diff.title, "Differences found on Red");
  EXPECT_EQ(diff.body, "2 differences on the backup drive: review them in Locations");
  EXPECT_EQ(diff.tag, "location:3");
  // The error decides the notice even though the list of differences is empty; without it, the
  // same result would give no notice, as above.
  Notice hung =
      driveCheckNotice("Red", Json{{"locationId", 3},
                                   {"discrepancies", Json::array()},
                                   {"error", "drive not responding — stat: no answer for 5s"}});
  EXPECT_EQ(hung.title, "Red stopped responding");
  EXPECT_TRUE(hung.problem);

  Notice passed = finalCheckNotice(
      "Gala", Json{{"eventId", 4}, {"allGood", true}, {"reverified", 726}, {"problems", {}}});
  EXPECT_EQ(passed.title, "Final check passed");
  EXPECT_EQ(passed.body, "Gala: 726 copies read back and verified: the event can be closed");
  EXPECT_FALSE(passed.problem);
  // A failed check carries no "reverified" count, so the notice has to do without it. It quotes
  // the first problem and counts the others: two problems give "(and 1 more)".
  Notice failed = finalCheckNotice(
      "Gala", Json{{"eventId", 4},
                   {"allGood", false},
                   {"problems", Json::array({"A1: 3 files below 2 copies", "Red offline"})}});
  EXPECT_EQ(failed.title, "Final check found problems");
  EXPECT_EQ(failed.body, "Gala: A1: 3 files below 2 copies (and 1 more)");
  EXPECT_EQ(failed.tag, "event:4");
}

TEST(Notices, DrivesThatStopRespondingMidBackup) {
  // Blue answers, so it must not be listed beside Red. The second backup has null instead of a
  // list of locations, which must count as no drives and not end the scan with an error.
  Json live = Json::array(
      {Json{{"ingestId", 5},
            {"eventId", 2},
            {"cardLabel", "A1"},
            {"locations",
             Json::array({Json{{"locationId", 3}, {"label", "Red"}, {"notResponding", true}},
                          Json{{"locationId", 4}, {"label", "Blue"}, {"notResponding", false}}})}},
       Json{{"ingestId", 6}, {"locations", nullptr}}});
  auto hung = hungDrives(live);
  // An assertion that stops the test here, because the lines below would otherwise read past the
  // end of an empty result.
  ASSERT_EQ(hung.size(), 1u);
  EXPECT_EQ(hung[0].ingestId, 5);
  EXPECT_EQ(hung[0].locationId, 3);
  EXPECT_EQ(hung[0].notice.title, "Red stopped responding");
  EXPECT_EQ(hung[0].notice.body,
            "The backup of A1 goes on without it. Plug the drive in again, then insert the card "
            "again to copy what is missing.");
  EXPECT_TRUE(hung[0].notice.problem);
}

TEST(Notices, VerificationsThatFindDamage) {
  // Wraps a result as the last progress message of a verification. Rows that need another kind, or
  // one still running, spell out the whole message instead.
  auto done = [](Json result) {
    return Json{{"locationId", 3},
                {"kind", "verify"},
                {"label", "Red"},
                {"done", true},
                {"result", std::move(result)}};
  };
  struct Case {
    Json progress;
    std::string title, body;
  };
  // Damage outranks an early stop: 1 missing copy plus a stop keeps the "Damaged copies" title and
  // puts the stop in brackets, while a stop with no damage becomes the title itself. Counts that
  // are zero or absent are left out of the sentence, so 2 changed, 0 missing and 0 unreadable read
  // "2 changed of 299 copies".
  const std::vector<Case> cases = {
      {done({{"copies", 299}, {"changed", 2}, {"missing", 0}, {"unreadable", 0}}),
       "Damaged copies found on Red",
       "2 changed of 299 copies: repair them from another drive in Locations"},
      {done({{"copies", 299}, {"changed", 2}, {"missing", 1}, {"unreadable", 4}}),
       "Damaged copies found on Red",
       "2 changed, 1 missing and 4 unreadable of 299 copies: repair them from another drive in "
       "Locations"},
      {done({{"copies", 1}, {"missing", 1}, {"stopped", "drive not responding"}}),
       "Damaged copies found on Red",
       "1 missing of 1 copy: repair them from another drive in Locations (the check stopped "
       "early: drive not responding)"},
      {done({{"copies", 299}, {"stopped", "drive not responding"}}), "Red stopped responding",
       "Verifying its copies stopped: drive not responding"},
      // Nothing to tell: all read back, a repair, still running, failed to start.
      {done({{"copies", 299}, {"changed", 0}, {"missing", 0}, {"unreadable", 0}}), "", ""},
      {Json{{"kind", "repair"}, {"done", true}, {"result", {{"changed", 1}}}}, "", ""},
      {Json{{"kind", "verify"}, {"done", false}}, "", ""},
      {done({{"error", "Red is offline: not mounted"}}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress.dump());
    Notice n = verifyNotice(c.progress);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
    // For an empty notice the title and body are all that is pinned down; its tag and problem flag
    // are left open.
    if (!c.title.empty()) {
      EXPECT_EQ(n.tag, "location:3");
      EXPECT_TRUE(n.problem);
    }
  }
}

TEST(Notices, DrivesPulledOutMidBackup) {
  // With no card being backed up to the drive, pulling it out interrupts nothing and gives no
  // notice.
  EXPECT_EQ(drivePulledNotice({3, "Red", 2, {}}).title, "");
  Notice one = drivePulledNotice({3, "Red", 2, {"EOS_R6"}});
  EXPECT_EQ(one.title, "Red was disconnected during the backup");
  EXPECT_EQ(one.body,
            "The backup of EOS_R6 goes on without it. Plug the drive in again, then insert the "
            "card again to copy what is missing.");
  EXPECT_EQ(one.tag, "location:3");
  EXPECT_EQ(one.eventId, 2);
  EXPECT_TRUE(one.problem);
  // Several cards change more than the list: "backups", "go" and "cards" must turn plural
  // together.
  EXPECT_EQ(drivePulledNotice({3, "Red", 2, {"EOS_R6", "Z6", "A7"}}).body,
            "The backups of EOS_R6, Z6 and A7 go on without it. Plug the drive in again, then "
            "insert the cards again to copy what is missing.");
}

// The file counts are fixed at 0 of 10, so a title that took its share from files instead of bytes
// would show 0 % and fail the tests below.
Json progress(const std::string& phase, double done, double finished, double total, double rate,
              double eta) {
  return Json{{"phase", phase},      {"bytesDone", done}, {"bytesFinished", finished},
              {"bytesTotal", total}, {"filesDone", 0},    {"filesTotal", 10},
              {"rateMBps", rate},    {"etaSeconds", eta}};
}

// The share is the mean of bytesDone and bytesFinished over the total: 50 % and 36 % give 43 %.
// Several backups are summed first: 1 GB of 2 GB is 50 %, and the 1 GB left at 50 MB/s takes 20 s,
// although the waiting card has no estimate of its own. A lone backup with an estimate of -1 shows
// no time, even with a rate of 40.
TEST(WindowTitle, CarriesTheProgressOfTheRunningBackups) {
  EXPECT_EQ(windowTitle(Json::array()), "Quillstow");
  // Null is accepted like an empty list, and both give the bare name.
  EXPECT_EQ(windowTitle(nullptr), "Quillstow");
  // 43 % of 1 GB left at 5 MB/s: 570 MB / 5 MB/s = 114 s.
  EXPECT_EQ(windowTitle(Json::array({progress("copying", 5e8, 3.6e8, 1e9, 5, 114)})),
            "Quillstow: 43 % · 2 min left");
  // Two cards together, one of them waiting for a slot.
  EXPECT_EQ(windowTitle(Json::array({progress("copying", 1e9, 1e9, 1e9, 50, 0),
                                     progress("waiting", 0, 0, 1e9, 0, -1)})),
            "Quillstow: 50 % · 20 s left");
  // No estimate yet: only the share.
  EXPECT_EQ(windowTitle(Json::array({progress("copying", 2e8, 0, 1e9, 40, -1)})),
            "Quillstow: 10 %");
  // A total of zero must give 0 % and not a division by zero.
  EXPECT_EQ(windowTitle(Json::array({progress("starting", 0, 0, 0, 0, -1)})), "Quillstow: 0 %");
}

TEST(WindowTitle, ShortTimeLeft) {
  // Minutes are rounded to the nearest, and the hour form starts at 3600 s: 3570 s is 59.5 min and
  // reads "60 min", not "1 h". Rounding comes before the split into hours, so 7199 s becomes 120
  // min and "2 h", not "1 h 60 min"; 5430 s is 90.5 min, hence 1 h 31 min.
  const std::vector<std::pair<double, std::string>> cases = {
      {-1, ""},
      {9.9, "a few seconds left"},
      {12, "10 s left"},
      {61, "1 min left"},
      {3570, "60 min left"},
      {3600, "1 h left"},
      {5430, "1 h 31 min left"},
      {7199, "2 h left"},
  };
  for (const auto& [s, want] : cases)
    EXPECT_EQ(shortTimeLeft(s), want) << s;
}

TEST(PackageUpdate, UpgradeVersionFromTheSimulation) {
  // The "Inst" line holds two versions: the installed one in square brackets, then the offered one
  // as the first word in round brackets. The second is the one wanted.
  const std::string offered =
      "Reading package lists...\n"
      "The following packages will be upgraded:\n  quillstow\n"
      "Inst quillstow [1.0.0~beta.6] (1.0.0~beta.7 local:./ [amd64])\n"
      "Conf quillstow (1.0.0~beta.7 local:./ [amd64])\n";
  EXPECT_EQ(platform::upgradeVersion(offered, "quillstow"), "1.0.0~beta.7");
  // Here the installed version stands in round brackets too, but on a line that does not begin
  // with "Inst", so it must not be taken for an offer.
  EXPECT_EQ(platform::upgradeVersion("quillstow is already the newest version (1.0.0~beta.6).\n"
                                     "0 upgraded, 0 newly installed, 0 to remove.\n",
                                     "quillstow"),
            "");
  // Another package's line, or one whose name merely begins the same.
  EXPECT_EQ(platform::upgradeVersion("Inst quillstow-data [1] (2 x [all])\n", "quillstow"), "");
}

}  // namespace
}  // namespace quillstow::app
