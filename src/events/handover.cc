// The hand-over report's content: the event's cards, drives and incidents
// in words, and where a reader can check the audit chain.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "audit/audit.h"
#include "catalog/media.h"
#include "core/timefmt.h"
#include "events/events.h"
#include "location/location.h"

namespace quillstow::backup {

using core::Json;

// The event report's JSON conversion of its incident list relies on this overload too, so a
// changed key changes that export as well.
void to_json(Json& j, const Incident& i) {
  j = Json{{"at", i.At}, {"kind", i.Kind}, {"text", i.Text}};
}

namespace {

// Only exactly 1 takes the singular; 0 reads as "0 copies".
std::string plural(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string inQuotes(const std::string& s) {
  return "\u201c" + s + "\u201d";
}

// The payload's text at key, or "".
std::string textAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing key and a value of another type both give 0, so callers cannot tell them from a
// recorded 0.
int64_t intAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// True only for a JSON true. A missing key, a number or a text such as "true" counts as false.
bool flagAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The id in an entity text "kind:ID", or 0.
int64_t entityID(const std::string& entity, std::string_view kind) {
  // At least one character must follow the colon. For "location:7" and kind "location", the size
  // 10 exceeds 9 and position 8 holds ':', so the text from position 9 gives 7.
  if (entity.size() <= kind.size() + 1 || entity.compare(0, kind.size(), kind) != 0 ||
      entity[kind.size()] != ':') {
    return 0;
  }
  // stoll throws when no number can be read or the number does not fit; both are answered with 0
  // like a foreign kind.
  try {
    return std::stoll(entity.substr(kind.size() + 1));
  } catch (const std::exception&) {
    return 0;
  }
}

// The separator depends on the text built so far, not on the position, so empty parts at the front
// leave no separator behind.
std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Entries of the "problems" list that are not text are skipped. An empty result means none were
// recorded, and callers word their sentence differently for it.
std::string problemsText(const Json& payload) {
  std::vector<std::string> problems;
  auto it = payload.find("problems");
  if (it != payload.end() && it->is_array()) {
    for (const Json& p : *it)
      if (p.is_string()) problems.push_back(p.get<std::string>());
  }
  return joined(problems, "; ");
}

}  // namespace

// Collects incidents from four sources in turn: the audit log, the event's own override reason,
// copies still marked failed, and the discrepancies of location checks. Each source appends in its
// own order, and the sort at the end merges them by time.
std::vector<Incident> Events::Incidents(const core::Ctx& ctx, int64_t eventID) {
  Event e = GetEvent(ctx, eventID);
  std::vector<Incident> out;
  store::Conn c = cat_.db().hold(ctx);

  // Read once up front, so that each audit entry can be given a drive name without a query of its
  // own. An id without a row or with an empty label reads as "location 7".
  std::map<int64_t, std::string> labels;
  for (auto rows = c.query("SELECT id, label FROM locations"); rows.next();)
    labels[rows.i64(0)] = rows.text(1);
  auto labelOf = [&](int64_t id) {
    auto it = labels.find(id);
    return it != labels.end() && !it->second.empty() ? it->second : fmt::format("location {}", id);
  };
  // Repair entries are matched to this event by file id, so the event's ids are gathered first.
  std::set<int64_t> files;
  for (auto rows = c.query("SELECT id FROM files WHERE event_id = ?", eventID); rows.next();)
    files.insert(rows.i64(0));
  std::map<int64_t, std::string> ingests;  // id -> card label
  for (auto rows = c.query("SELECT id, card_label FROM ingests WHERE event_id = ?", eventID);
       rows.next();) {
    ingests[rows.i64(0)] = rows.text(1);
  }

  // Repairs come one entry per copy: told once per drive and source.
  struct repairs {
    // Time of the first repair in the group, which places the single line told for all of them.
    std::string at;
    int count = 0;
  };
  // Keyed by the drive's label and the source's label; the source is empty when the entry names
  // none.
  std::map<std::pair<std::string, std::string>, repairs> repaired;
  bool overrideTold = false;
  const std::string self = core::entity("event", eventID);
  // The query picks actions, not events, so each branch below must do its own filtering for this
  // event. The order by seq matters as well: the first repair met in a group supplies its time.
  auto rows = c.query(
      "SELECT ts, actor, action, entity, payload FROM audit_log WHERE action IN "
      "('location.disconnected', 'copy.repair', 'event.closed', 'event.final_check', "
      "'backup.remove', 'ingest.finish') ORDER BY seq");
  while (rows.next()) {
    const std::string ts = rows.text(0), actor = rows.text(1), action = rows.text(2),
                      entity = rows.text(3);
    // With exceptions switched off, unreadable text gives a discarded value. That is not an
    // object, so the entry is skipped and the rest of the report still gets made.
    Json p = Json::parse(rows.text(4), nullptr, false);
    if (!p.is_object()) continue;
    if (action == "location.disconnected") {
      // One disconnection can list several interrupted runs. Only the cards of this event's runs
      // are named, and the entry is dropped when there are none.
      std::vector<std::string> cards;
      auto it = p.find("interrupted");
      if (it != p.end() && it->is_array()) {
        for (const Json& run : *it)
          if (run.is_object() && intAt(run, "eventId") == eventID)
            cards.push_back(textAt(run, "card"));
      }
      if (cards.empty()) continue;
      // The label stored in the entry comes first, and the current one is used only when the entry
      // has none. A drive renamed since then thus appears under its recorded name.
      std::string drive = textAt(p, "label");
      if (drive.empty()) drive = labelOf(entityID(entity, "location"));
      out.push_back({ts, "drive-disconnected",
                     fmt::format("Drive {} was disconnected during the backup of {}.",
                                 inQuotes(drive), joined(cards, ", "))});
    } else if (action == "copy.repair") {
      if (!files.count(intAt(p, "fileId"))) continue;
      std::string source;
      auto src = p.find("source");
      if (src != p.end() && src->is_object()) source = textAt(*src, "label");
      repairs& r = repaired[{labelOf(entityID(entity, "location")), source}];
      // The count is compared before it is raised, so only the first entry sets the time. Three
      // repairs of one drive from one source give count 3 and the earliest entry's time.
      if (r.count++ == 0) r.at = ts;
    } else if (action == "event.closed" && entity == self) {
      // An ordinary close is no incident; only one made with the override flag is told.
      if (!flagAt(p, "override")) continue;
      std::string problems = problemsText(p);
      out.push_back({ts, "close-overridden",
                     fmt::format("The event was closed by {} despite the final check's problems{}. "
                                 "Reason given: {}",
                                 actor, problems.empty() ? "" : " (" + problems + ")",
                                 inQuotes(textAt(p, "reason")))});
      // Keeps the override reason stored on the event itself from being told a second time after
      // the loop.
      overrideTold = true;
    } else if (action == "event.final_check" && entity == self) {
      // A payload without the flag counts as not good, so such a check is told, with "not said"
      // when it lists no problems.
      if (flagAt(p, "allGood")) continue;
      std::string problems = problemsText(p);
      out.push_back({ts, "check-problems",
                     fmt::format("The final check of {} found problems: {}",
                                 plural(intAt(p, "reverified"), "copy", "copies"),
                                 problems.empty() ? "not said" : problems)});
    } else if (action == "backup.remove") {
      if (intAt(p, "eventId") != eventID) continue;
      std::string text = fmt::format("{} of card {} removed from {} by {} to free space",
                                     plural(intAt(p, "files"), "copy", "copies"), textAt(p, "card"),
                                     inQuotes(textAt(p, "location")), actor);
      // Adds a clause only when the removal took files under the minimum. With 1 such file the
      // text goes on ", leaving 1 file below the minimum of verified copies".
      if (flagAt(p, "belowMinimum")) {
        text += fmt::format(", leaving {} below the minimum of verified copies",
                            plural(intAt(p, "belowMinimumFiles"), "file", "files"));
      }
      std::string reason = textAt(p, "reason");
      text += reason.empty() ? "." : ". Reason given: " + inQuotes(reason);
      out.push_back({ts, "copies-removed", text});
    } else if (action == "ingest.finish") {
      // The map holds only this event's ingests, so a failed lookup means the entry belongs
      // elsewhere. It also supplies the card's label.
      auto it = ingests.find(entityID(entity, "ingest"));
      if (it == ingests.end()) continue;
      const std::string status = textAt(p, "status");
      const bool removed = flagAt(p, "cardRemoved");
      const int64_t failed = intAt(p, "failedCopies");
      // A finished backup is told only if some copies failed. When the card was removed, the entry
      // goes on to the wording below even if its status is "done".
      if (status == "done" && !removed) {
        // Told even when the copies were made later: it happened.
        if (failed > 0) {
          out.push_back({ts, "backup-ended",
                         fmt::format("The backup of card {} ended with {}.", it->second,
                                     plural(failed, "failed copy", "failed copies"))});
        }
        continue;
      }
      // Removal outranks the status, and any status other than "cancelled" reads as failed. A
      // cancelled run of card A with reason "low battery" and 2 failed copies gives "The backup of
      // card A was stopped: low battery (2 copies failed)."
      std::string text = removed ? fmt::format("Card {} was removed during its backup", it->second)
                                 : fmt::format("The backup of card {} {}", it->second,
                                               status == "cancelled" ? "was stopped" : "failed");
      std::string reason = textAt(p, "reason");
      if (!reason.empty()) text += ": " + reason;
      if (failed > 0) text += fmt::format(" ({} failed)", plural(failed, "copy", "copies"));
      out.push_back({ts, "backup-ended", text + "."});
    }
  }
  // Added only now because the counts are complete only once the whole log has been read.
  for (const auto& [key, r] : repaired) {
    out.push_back({r.at, "copies-repaired",
                   fmt::format("{} on {} found damaged and repaired{}.",
                               plural(r.count, "copy", "copies"), inQuotes(key.first),
                               key.second.empty() ? "" : " from " + inQuotes(key.second))});
  }
  // Fallback for an event that carries an override reason although the loop told no overridden
  // close. It names no actor, as only the reason and the closing time are taken from the event.
  if (!overrideTold && !e.OverrideReason.empty()) {
    out.push_back({e.ClosedAt, "close-overridden",
                   "The event was closed despite the final check's problems. Reason given: " +
                       inQuotes(e.OverrideReason)});
  }

  // Copies that failed and stay failed, by drive and by cause: a drive that
  // stopped answering is said as such.
  auto failed = c.query(
      "SELECT cp.location_id, cp.error LIKE '%not responding%', count(*), max(cp.updated_at), "
      "min(cp.error) FROM copies cp JOIN files f ON f.id = cp.file_id "
      "WHERE f.event_id = ? AND cp.status = 'failed' "
      "GROUP BY cp.location_id, cp.error LIKE '%not responding%' ORDER BY cp.location_id",
      eventID);
  // The LIKE test yields 1 or 0 and is part of the grouping, so one drive can give two incidents:
  // one for copies lost to a silent drive and one for other errors. Each bears the time of its
  // group's latest update.
  while (failed.next()) {
    const std::string drive = inQuotes(labelOf(failed.i64(0)));
    const int64_t n = failed.i64(2);
    if (failed.i64(1) != 0) {
      out.push_back({failed.text(3), "drive-not-responding",
                     fmt::format("Drive {} stopped responding: {} not made.", drive,
                                 plural(n, "copy was", "copies were"))});
    } else {
      // The smallest error text of the group in sort order. It stands as one example, since the
      // copies counted here may have failed for different reasons.
      std::string why = failed.text(4);
      out.push_back({failed.text(3), "copies-failed",
                     fmt::format("{} on {} failed and {} not been made again{}.",
                                 plural(n, "copy", "copies"), drive, n == 1 ? "has" : "have",
                                 why.empty() ? "" : " (for example: " + why + ")")});
    }
  }
  // Copies a drive check or verification found changed or gone.
  auto damaged = c.query(
      "SELECT d.location_id, d.kind, count(*), min(lc.started_at), "
      "sum(d.acknowledged_at IS NOT NULL) FROM discrepancies d "
      "JOIN location_checks lc ON lc.id = d.check_id "
      "WHERE d.event_id = ? AND d.kind <> 'unexpected' "
      "GROUP BY d.location_id, d.kind ORDER BY d.location_id, d.kind",
      eventID);
  // One row per drive and kind, dated by the earliest check that found any of them. Acknowledged
  // discrepancies stay in the count and are mentioned beside it: 3 missing copies with 2
  // acknowledged read "3 copies missing (2 acknowledged)".
  while (damaged.next()) {
    const std::string kind = damaged.text(1);
    // The last case takes every kind other than the two named; the query has already left out
    // 'unexpected'.
    const char* what = kind == "missing"         ? "missing"
                       : kind == "size_mismatch" ? "of the wrong size"
                                                 : "damaged (content changed)";
    const int64_t n = damaged.i64(2), acked = damaged.i64(4);
    out.push_back({damaged.text(3), "copies-damaged",
                   fmt::format("A check of {} found {} {}{}.", inQuotes(labelOf(damaged.i64(0))),
                               plural(n, "copy", "copies"), what,
                               acked > 0 ? fmt::format(" ({} acknowledged)", acked) : "")});
  }
  // Times are compared as text, so they must all be in a format whose text order is time order.
  // Being stable, the sort leaves incidents with equal times in the order they were added, those
  // from the audit loop first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Incident& a, const Incident& b) { return a.At < b.At; });
  return out;
}

// Builds the report from separate reads, not one snapshot. GetEvent and Incidents run before the
// connection is held below, and Incidents holds one of its own; that hold ends with the inner
// block, before the media and audit calls, which are given the database itself.
Handover Events::HandoverReport(const core::Ctx& ctx, int64_t eventID) {
  Handover h;
  h.event = GetEvent(ctx, eventID);
  h.Incidents = Incidents(ctx, eventID);
  h.MadeAt = core::Now();
  {
    store::Conn c = cat_.db().hold(ctx);
    // The aggregates give a row even without ingests, and coalesce then turns both ends into "".
    // An ingest with no finish time counts by its start, so an unfinished run can still set
    // LastBackup.
    auto span = c.query(
        "SELECT coalesce(min(started_at), ''), coalesce(max(coalesce(finished_at, started_at)), "
        "'') "
        "FROM ingests WHERE event_id = ?",
        eventID);
    if (span.next()) {
      h.FirstBackup = span.text(0);
      h.LastBackup = span.text(1);
    }
    // The numbered parameters fix the binding: ?1 is the event and ?2 the minimum, although ?2
    // comes first in the text. For each file the comparison gives 1 or 0, so the sum is the number
    // of files with enough verified copies: with a minimum of 2, files having 3, 2 and 1 give 2.
    // Grouping by id and label lists a card twice if its files carry two labels.
    auto cards = c.query(
        "SELECT f.card_id, f.card_label, coalesce(ec.owner, ''), count(*), sum(f.size), "
        "sum((SELECT count(*) FROM copies v WHERE v.file_id = f.id AND v.status = 'verified') "
        "    >= ?2) "
        "FROM files f LEFT JOIN event_cards ec ON ec.event_id = f.event_id AND "
        "ec.card_id = f.card_id WHERE f.event_id = ?1 "
        "GROUP BY f.card_id, f.card_label ORDER BY f.card_label, f.card_id",
        eventID, h.event.MinCopies);
    while (cards.next()) {
      HandoverCard card;
      card.CardID = cards.i64(0);
      card.Label = cards.text(1);
      card.Owner = cards.text(2);
      card.Files = static_cast<int>(cards.i64(3));
      card.Bytes = cards.i64(4);
      card.MeetsMinimum = static_cast<int>(cards.i64(5));
      // The event's totals are summed from the card rows. Each file falls in one group, so a card
      // split by label is not counted twice.
      h.Files += card.Files;
      h.Bytes += card.Bytes;
      h.Cards.push_back(std::move(card));
    }
    // The event's drives, and any other that holds copies of its files.
    auto drives = c.query(
        "SELECT l.id, l.label, l.root_path, "
        "(SELECT count(*) FROM copies cp JOIN files f ON f.id = cp.file_id "
        " WHERE cp.location_id = l.id AND f.event_id = ?1 AND cp.status = 'verified'), "
        "(SELECT coalesce(max(cp.updated_at), '') FROM copies cp JOIN files f ON f.id = cp.file_id "
        " WHERE cp.location_id = l.id AND f.event_id = ?1 AND cp.status = 'verified') "
        "FROM locations l WHERE l.id IN (SELECT location_id FROM event_locations WHERE "
        "event_id = ?1) OR l.id IN (SELECT cp.location_id FROM copies cp JOIN files f ON "
        "f.id = cp.file_id WHERE f.event_id = ?1) ORDER BY l.label, l.id",
        eventID);
    // Only verified copies enter the count and the time. A drive assigned to the event but holding
    // none is still listed, with 0 and an empty time.
    while (drives.next()) {
      HandoverDrive d;
      d.LocationID = drives.i64(0);
      d.Label = drives.text(1);
      d.Folder = drives.text(2);
      d.Verified = static_cast<int>(drives.i64(3));
      d.LastVerified = drives.text(4);
      // Composed from the stored root path without looking at the drive, so it can be named while
      // the drive is unplugged.
      d.AnchorFile = d.Folder + "/" + location::kMarkerDir + "/" + location::kAnchorFile;
      h.Drives.push_back(std::move(d));
    }
  }
  // What the photos said of themselves when they were backed up, and the
  // first previews in capture order for the card's strip.
  std::map<int64_t, CardMedia> media;
  // Indexed by card id because the media come from a separate call and are joined to the card
  // entries in memory.
  for (CardMedia& m : EventCardMedia(cat_.db(), ctx, eventID))
    media[m.CardID] = std::move(m);
  for (HandoverCard& card : h.Cards) {
    auto it = media.find(card.CardID);
    // A card without media details keeps the default, empty ones and still appears in the report.
    if (it == media.end()) continue;
    HandoverMedia& out = card.Media;
    // Copied, not moved: two entries for one card id, which differing labels can produce, both
    // read this map element.
    out.Models = it->second.Cameras;
    out.Serials = it->second.Serials;
    out.FirstCapture = it->second.FirstCapture;
    out.LastCapture = it->second.LastCapture;
    out.Photos = static_cast<int>(it->second.Previews);
    // A default cursor starts from the beginning, and kHandoverPreviews is passed as the limit.
    PreviewCursor from;
    for (MediaPreview& p :
         CardPreviews(cat_.db(), ctx, eventID, card.CardID, from, kHandoverPreviews))
      out.Previews.push_back(std::move(p.Jpeg));
  }
  // Read after the incidents, so the sequence number and hash may already cover entries added
  // since then.
  audit::Head head = audit::Latest(ctx, cat_.db());
  h.AuditSeq = head.Seq;
  h.AuditHash = head.Hash;
  for (const HandoverDrive& d : h.Drives)
    h.AnchorPlaces.push_back(fmt::format("drive {}: {}", inQuotes(d.Label), d.AnchorFile));
  return h;
}

}  // namespace quillstow::backup
