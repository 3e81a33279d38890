// What the application tells the user outside its page: the words of the
// desktop notices at the moments that matter (a backup ended, a drive or card
// stopped responding or was pulled out mid-backup, a drive check or a
// verification of all copies found differences, a final check ended),
// the sound that goes with them, and the window title while backups run.
// Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace quillstow::app {

struct Notice {
  // Notices with the same tag replace each other; the tag comes back when the
  // user clicks the notice ("event:ID" raises the window on that event).
  std::string tag;
  std::string title;
  std::string body;
  bool problem = false;  // shown as urgent, with the warning sound
  int64_t eventId = 0;   // the event to show on a click; 0 for none
};

// What the catalogue says about a card when its backup ended.
struct BackupEnd {
  int64_t eventId = 0;
  std::string card;    // the card's volume name, else its label in the event
  std::string status;  // "done", "failed" or "cancelled"
  int64_t failed = 0;  // failed copies of this backup
  int files = 0;       // the card's files in the event
  int filesBelowMinimum = 0;
  int minCopies = 0;
  // "the card", or a drive's label, when that stopped responding; else "".
  std::string notResponding;
  bool safeToFormat = false;  // what backup::CardSafety says of the card
  // Why the backup failed when no copy's own failure says it (the catalogue
  // could not record the outcomes); else "".
  std::string reason;
  // The label of a drive disconnected while the backup wrote to it; else "".
  std::string disconnected;
  // The card was taken out during the backup: reason is the whole sentence.
  bool cardRemoved = false;
  // The fewest and the most verified copies any of its files has (0: not
  // known, the minimum is said).
  int fewestCopies = 0;
  int mostCopies = 0;
};

Notice backupEndedNotice(const BackupEnd& end);

// A drive check's result: the "location:checked" payload and the drive's label.
// Nothing to say (an empty title) when the drive is as recorded.
Notice driveCheckNotice(const std::string& label, const core::Json& checked);

// A verification's last progress (a "location:progress" payload): damaged,
// missing or unreadable copies, or a drive that stopped answering, are told;
// nothing (an empty title) for a drive whose copies all read back, for a
// repair, and while the verification runs.
Notice verifyNotice(const core::Json& progress);

// A drive disconnected while backups wrote to it: the cards of those backups
// (their labels) go on without it.
struct PulledDrive {
  int64_t locationId = 0;
  std::string label;
  int64_t eventId = 0;  // of the first backup
  std::vector<std::string> cards;
};
Notice drivePulledNotice(const PulledDrive& d);

// A final check's result, from the summary the check returned.
Notice finalCheckNotice(const std::string& eventName, const core::Json& summary);

// Drives that stopped responding during the running backups (a list of
// progress records): one notice per backup and drive.
struct HungDrive {
  int64_t ingestId = 0;
  int64_t locationId = 0;
  Notice notice;
};
std::vector<HungDrive> hungDrives(const core::Json& progress);

// The sound theme's event for a notice: "complete", or "dialog-warning" for
// a problem.
std::string soundFor(const Notice& n);

// The window title for the running backups (a list of progress records):
// "Quillstow" when none runs, else "Quillstow: 43 % · 2 min left" (the time
// left only once it can be estimated).
std::string windowTitle(const core::Json& progress);

// Time left in the title's short form: "a few seconds left", "40 s left",
// "2 min left", "1 h 31 min left"; "" when unknown.
std::string shortTimeLeft(double seconds);

}  // namespace quillstow::app
