/*
 * Turns catalogue records and JSON progress or result payloads into short English texts for
 * desktop notices and the window title. The functions work from their arguments alone and share no
 * state, so calls may come in any order. Where several causes apply, the title takes the most
 * telling one and the body adds the counts. An empty title means there is nothing to tell, so
 * callers have to look at it before showing a Notice.
 */
#include "app/notices.h"

#include <algorithm>

#include <cmath>

#include <fmt/format.h>

namespace quillstow::app {

using core::Json;

namespace {

std::string plural(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Reads an absent or non-numeric field as 0 instead of throwing, so a null etaSeconds counts as
// not negative and a null rate adds nothing.
double num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// Title and body are chosen separately. The title takes the first cause that applies: reason, then
// a hung device, then a disconnected drive, then the status. Without a reason, the body depends on
// safeToFormat, so a backup that lost a drive can still end with a card that may be formatted.
Notice backupEndedNotice(const BackupEnd& e) {
  Notice n;
  n.tag = fmt::format("event:{}", e.eventId);
  n.eventId = e.eventId;
  const std::string files = plural(e.files, "file", "files");
  if (!e.reason.empty()) {
    // The end event's own words, so the notice and the page say the same.
    n.problem = true;
    n.title = e.safeToFormat ? "Backup failed" : "Backup failed: do not format the card";
    // A pulled card's sentence names the card itself.
    n.body = e.cardRemoved ? e.reason : e.card + ": " + e.reason;
    return n;
  }
  if (!e.notResponding.empty()) {
    n.problem = true;
    n.title = e.notResponding == "the card" ? e.card + " stopped responding"
                                            : e.notResponding + " stopped responding";
  } else if (!e.disconnected.empty()) {
    n.problem = true;
    n.title = e.disconnected + " was disconnected during the backup";
  } else if (e.status == "cancelled") {
    n.title = "Backup cancelled";
  } else if (e.status == "done") {
    n.title = "Backup finished";
  } else {
    n.problem = true;
    n.title = "Backup finished with failures";
  }
  if (e.safeToFormat) {
    // What every file has, which may be more than the minimum.
    const int each = std::max(e.minCopies, e.fewestCopies);
    // With a minimum of 2, a fewest of 3 and a most of 4 this reads "at least 3 verified copies
    // each". When fewest and most are both unknown (0), the minimum is said and "at least " is
    // left out.
    n.body = fmt::format("{}: {}, {}{} each: safe to format", e.card, files,
                         e.mostCopies > each ? "at least " : "",
                         plural(each, "verified copy", "verified copies"));
    if (e.failed > 0) {
      n.body += fmt::format(" ({} beyond those failed)", plural(e.failed, "copy", "copies"));
    }
    return n;
  }
  // Files still short make a problem of every outcome except a plain cancel, so a "done" backup
  // keeps the title "Backup finished" but is shown as urgent. A cancel that already set problem
  // above keeps it.
  n.problem = n.problem || e.status != "cancelled";
  std::string why;
  if (e.failed > 0) why = plural(e.failed, "copy", "copies") + " failed; ";
  // With a minimum of one, short means without any verified copy.
  const std::string below =
      e.minCopies <= 1 ? "no verified copy yet"
                       : "fewer than " + plural(e.minCopies, "verified copy", "verified copies");
  n.body =
      fmt::format("{}: {}{} of {} {} {}: do not format the card", e.card, why, e.filesBelowMinimum,
                  files, e.filesBelowMinimum == 1 ? "has" : "have", below);
  return n;
}

Notice driveCheckNotice(const std::string& label, const Json& checked) {
  Notice n;
  n.tag = fmt::format("location:{}", checked.value("locationId", int64_t{0}));
  n.problem = true;
  if (auto err = checked.find("error"); err != checked.end() && err->is_string()) {
    std::string message = err->get<std::string>();
    // The title hangs on these words in the error text, so rewording that message where it is made
    // would turn a hung drive into a failed check.
    n.title = message.find("not responding") != std::string::npos ? label + " stopped responding"
                                                                  : "Check of " + label + " failed";
    n.body = message;
    return n;
  }
  auto list = checked.find("discrepancies");
  size_t count = list != checked.end() && list->is_array() ? list->size() : 0;
  // A fresh Notice is returned because n already carries a tag and the problem flag.
  if (count == 0) return Notice{};
  n.title = "Differences found on " + label;
  n.body = fmt::format("{} on the backup drive: review them in Locations",
                       plural(static_cast<int64_t>(count), "difference", "differences"));
  return n;
}

Notice verifyNotice(const Json& p) {
  if (!p.is_object() || p.value("kind", "") != "verify" || !p.value("done", false)) return {};
  auto r = p.find("result");
  if (r == p.end() || !r->is_object()) return {};
  const std::string label = p.value("label", "");
  Notice n;
  n.tag = fmt::format("location:{}", p.value("locationId", int64_t{0}));
  n.problem = true;
  const int64_t changed = r->value("changed", int64_t{0});
  const int64_t missing = r->value("missing", int64_t{0});
  const int64_t unreadable = r->value("unreadable", int64_t{0});
  const std::string stopped = r->value("stopped", "");
  // Damage outranks an early stop: both end up in the body, but the title speaks of the copies. At
  // least one count is positive here, so parts[0] exists.
  if (changed + missing + unreadable > 0) {
    std::vector<std::string> parts;
    if (changed > 0) parts.push_back(fmt::format("{} changed", changed));
    if (missing > 0) parts.push_back(fmt::format("{} missing", missing));
    if (unreadable > 0) parts.push_back(fmt::format("{} unreadable", unreadable));
    std::string what = parts[0];
    // Joins as "2 changed, 1 missing and 3 unreadable"; two parts get just " and ".
    for (size_t i = 1; i < parts.size(); ++i)
      what += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
    n.title = fmt::format("Damaged copies found on {}", label);
    n.body = fmt::format("{} of {}: repair them from another drive in Locations", what,
                         plural(r->value("copies", int64_t{0}), "copy", "copies"));
    if (!stopped.empty()) n.body += fmt::format(" (the check stopped early: {})", stopped);
    return n;
  }
  if (!stopped.empty()) {
    n.title = label + " stopped responding";
    n.body = "Verifying its copies stopped: " + stopped;
    return n;
  }
  return {};
}

Notice drivePulledNotice(const PulledDrive& d) {
  Notice n;
  // Without cards there is nothing to tell, and the return also guards cards[0] below.
  if (d.cards.empty()) return n;
  n.tag = fmt::format("location:{}", d.locationId);
  n.problem = true;
  n.eventId = d.eventId;
  n.title = d.label + " was disconnected during the backup";
  std::string cards = d.cards[0];
  for (size_t i = 1; i < d.cards.size(); ++i)
    cards += (i + 1 == d.cards.size() ? " and " : ", ") + d.cards[i];
  const bool one = d.cards.size() == 1;
  n.body = fmt::format(
      "The {} of {} {} on without it. Plug the drive in again, then insert the {} again to copy "
      "what is missing.",
      one ? "backup" : "backups", cards, one ? "goes" : "go", one ? "card" : "cards");
  return n;
}

Notice finalCheckNotice(const std::string& eventName, const Json& summary) {
  Notice n;
  n.eventId = summary.value("eventId", int64_t{0});
  n.tag = fmt::format("event:{}", n.eventId);
  if (summary.value("allGood", false)) {
    n.title = "Final check passed";
    n.body = fmt::format("{}: {} read back and verified: the event can be closed", eventName,
                         plural(summary.value("reverified", 0), "copy", "copies"));
    return n;
  }
  n.problem = true;
  n.title = "Final check found problems";
  auto problems = summary.find("problems");
  // Only the first problem is quoted, and only when it is a string; three problems give its text
  // plus "(and 2 more)".
  if (problems != summary.end() && problems->is_array() && !problems->empty() &&
      (*problems)[0].is_string()) {
    n.body = eventName + ": " + (*problems)[0].get<std::string>();
    if (problems->size() > 1) n.body += fmt::format(" (and {} more)", problems->size() - 1);
  } else {
    n.body = eventName + ": not every file has its copies";
  }
  return n;
}

std::vector<HungDrive> hungDrives(const Json& progress) {
  std::vector<HungDrive> out;
  if (!progress.is_array()) return out;
  for (const Json& p : progress) {
    auto locations = p.find("locations");
    if (!p.is_object() || locations == p.end() || !locations->is_array()) continue;
    for (const Json& l : *locations) {
      // A drive hung in two backups gives two entries with the same location tag; ingestId tells
      // them apart.
      if (!l.is_object() || !l.value("notResponding", false)) continue;
      HungDrive h;
      h.ingestId = p.value("ingestId", int64_t{0});
      h.locationId = l.value("locationId", int64_t{0});
      h.notice.tag = fmt::format("location:{}", h.locationId);
      h.notice.problem = true;
      h.notice.eventId = p.value("eventId", int64_t{0});
      std::string label = l.value("label", "");
      h.notice.title = label + " stopped responding";
      h.notice.body = fmt::format(
          "The backup of {} goes on without it. Plug the drive in again, then insert the card "
          "again to copy what is missing.",
          p.value("cardLabel", ""));
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::string soundFor(const Notice& n) {
  return n.problem ? "dialog-warning" : "complete";
}

std::string shortTimeLeft(double s) {
  if (!std::isfinite(s) || s < 0) return "";
  if (s < 10) return "a few seconds left";
  if (s < 60) return fmt::format("{} s left", std::lround(s / 5) * 5);
  if (s < 3600) return fmt::format("{} min left", std::lround(s / 60));
  long h = static_cast<long>(s / 3600);
  long m = std::lround((s - static_cast<double>(h) * 3600) / 60);
  // Rounding can fill the hour: 7190 s gives 1 h and 59.8 min, which rounds to 60 and is carried
  // over to 2 h.
  if (m == 60) {
    ++h;
    m = 0;
  }
  return m == 0 ? fmt::format("{} h left", h) : fmt::format("{} h {} min left", h, m);
}

std::string windowTitle(const Json& progress) {
  if (!progress.is_array() || progress.empty()) return "Quillstow";
  // The same totals as the page's progress panel: reading and finishing
  // count half each.
  double total = 0, done = 0, rate = 0;
  bool estimating = true;
  bool anyCopying = false;
  bool unknownEta = false;
  for (const Json& p : progress) {
    if (!p.is_object()) continue;
    double bytesTotal = num(p, "bytesTotal");
    double fraction = 0;
    if (bytesTotal > 0) {
      // 60 bytes read and 40 finished of 100 give (60 + 40) / 2 / 100 = 0.5; the cap holds when
      // more bytes are counted than bytesTotal.
      fraction = std::min(1.0, (num(p, "bytesDone") + num(p, "bytesFinished")) / 2 / bytesTotal);
    } else if (num(p, "filesTotal") > 0) {
      fraction = num(p, "filesDone") / num(p, "filesTotal");
    }
    total += bytesTotal;
    // Weighting by size keeps a small card from skewing the figure: 10 GB complete beside 30 GB
    // untouched gives 25 %.
    done += fraction * bytesTotal;
    if (p.value("phase", "") == "copying") {
      anyCopying = true;
      if (num(p, "rateMBps") > 0) rate += num(p, "rateMBps");
      if (num(p, "etaSeconds") < 0) unknownEta = true;
    }
  }
  // A negative etaSeconds means unknown, and one such copying backup hides the time left for all
  // of them, since a shared estimate would leave its pace out.
  estimating = !anyCopying || unknownEta;
  long percent = total > 0 ? std::min(100L, std::lround(done / total * 100)) : 0;
  std::string title = fmt::format("Quillstow: {} %", percent);
  if (!estimating && rate > 0) {
    // Bytes over 1e6 are megabytes, and rate is the sum over the copying backups in MB/s: 30 GB
    // left at 100 MB/s gives 300 s, "5 min left".
    std::string left = shortTimeLeft((total - done) / 1e6 / rate);
    if (!left.empty()) title += " · " + left;
  }
  return title;
}

}  // namespace quillstow::app
