// The event status machine and the final check.
#include "events/events.h"
#include "events/internal.h"

#include <set>

#include <fmt/format.h>

#include "audit/audit.h"
#include "copier/copier.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "fsprobe/fsprobe.h"

namespace quillstow::backup {

using core::Error;
using core::Json;
using detail::failedCopiesText;
using detail::idCounts;

void to_json(Json& j, const CloseCard& c) {
  j = Json{{"cardId", c.CardID}, {"label", c.Label}, {"files", c.Files}, {"bytes", c.Bytes}};
  j["verifiedAt"] = idCounts(c.VerifiedAt);
  j["meetsMinFiles"] = c.MeetsMinFiles;
  j["ok"] = c.OK;
}

void to_json(Json& j, const CloseSummary& s) {
  j = Json{{"eventId", s.EventID}, {"checkedAt", s.CheckedAt}, {"duration", s.Duration}};
  j["cards"] = s.Cards.empty() ? Json(nullptr) : Json(s.Cards);
  j["locations"] = s.Locations.empty() ? Json(nullptr) : Json(s.Locations);
  j["problems"] = s.Problems.empty() ? Json::array() : Json(s.Problems);
  j["allGood"] = s.AllGood;
  j["reverified"] = s.Reverified;
  j["summaryHash"] = s.SummaryHash;
}

const core::ErrorId kEventNotClosing{"event is not closing; request close first"};

std::string summaryHash(const CloseSummary& s) {
  CloseSummary c = s;
  c.Duration.clear();
  c.SummaryHash.clear();
  c.Locations.clear();  // written as null: live drive figures are not part of the verdict
  return core::sha256Hex(core::encodeJson(Json(c)));
}

void Events::transition(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                        const std::string& from, const std::string& to, const std::string& action,
                        const Json& payload) {
  cat_.withTx(ctx, [&](store::Tx& tx) {
    int n = tx.exec("UPDATE events SET status = ? WHERE id = ? AND status = ?", to, eventID, from);
    if (n == 0) throw Error::format("event must be {} for this action", from);
    audit::Append(ctx, tx, actor, action, core::entity("event", eventID), payload);
  });
  changes_.eventChanged(eventID);
}

void Events::RequestClose(const core::Ctx& ctx, const std::string& actor, int64_t eventID) {
  transition(ctx, actor, eventID, "open", "closing", "event.close_requested", nullptr);
}

void Events::CancelClose(const core::Ctx& ctx, const std::string& actor, int64_t eventID) {
  transition(ctx, actor, eventID, "closing", "open", "event.close_cancelled", nullptr);
  dropCheck(eventID);
}

void Events::dropCheck(int64_t eventID) {
  std::lock_guard l(mu_);
  checks_.erase(eventID);
  ++checkRounds_[eventID];
}

namespace {

// One copy as the final check reads it.
struct checkCopy {
  int64_t fileID = 0;
  int64_t locationID = 0;
  std::string path;
  std::string hash;  // the file's source hash
  std::string status;
  int64_t size = 0;
  std::string destRel;
  int64_t mtime = 0;
};

struct checkLocation {
  std::string label;
  bool online = false;
  bool checksOff = false;
  std::string reason;  // why it is offline
};

// Why a Location's copies could not be read, in a problem line.
std::string unreadBecause(const std::string& reason) {
  // Either a probe's own words or those of a drive given up on earlier.
  const bool silent = reason.rfind(fsprobe::kDriveNotResponding.message(), 0) == 0 ||
                      reason.rfind("not responding since ", 0) == 0;
  return silent ? "drive not responding" : "drive offline";
}

// Records a copy's new state. Unlike the backup's bookkeeping, a failure
// here ends the check: a verdict over copies whose results were not stored
// could call a broken copy good. Not bound to the caller's context, so a
// copy read just before a cancellation still keeps what was learned.
void recordCopy(store::DB& db, const checkCopy& c, const std::string& status,
                const std::string& hash, const std::string& err) {
  store::Conn conn = db.hold();
  conn.exec(
      "UPDATE copies SET status = ?, "
      "verified_hash = CASE WHEN ? <> '' THEN ? ELSE verified_hash END, "
      "error = ?, updated_at = ? WHERE file_id = ? AND location_id = ? "
      "AND status NOT IN ('removing', 'removed')",
      status, hash, hash, err, core::Now(), c.fileID, c.locationID);
}

// A Location's label for a problem line, also when it is no longer among
// the event's Locations.
std::string locationLabel(const core::Ctx& ctx, store::DB& db, int64_t id) {
  store::Conn c = db.hold(ctx);
  return c.queryText("SELECT label FROM locations WHERE id = ?", id)
      .value_or(fmt::format("location {}", id));
}

}  // namespace

// What a final check reads, and what it cannot.
struct Events::CheckPlan {
  std::vector<LocationView> before;  // the event's Locations as the check began
  std::map<int64_t, checkLocation> locs;
  std::vector<checkCopy> copies;
  std::vector<const checkCopy*> reread;  // into copies
  int64_t bytesTotal = 0;                // of reread
  std::map<int64_t, int> offlineUnverified;
  // Verified copies this check could not read again, and why, per Location:
  // a check that read nothing there proves nothing there.
  std::map<int64_t, std::pair<int, std::string>> notReread;
  std::set<int64_t> recorded;  // Locations of copies whose state the check wrote
};

Events::CheckPlan Events::planCheck(const core::Ctx& ctx, int64_t eventID) {
  CheckPlan p;
  p.before = drives_.ListLocations(ctx, eventID);
  for (const LocationView& v : p.before)
    p.locs[v.Location.ID] = {v.Location.Label, v.Status.Online, v.Location.ChecksOff,
                             v.Status.Reason};
  {
    store::Conn c = cat_.db().hold(ctx);
    // Drive by drive, so the progress names one Location for a stretch.
    auto rows = c.query(
        "SELECT c.file_id, c.location_id, c.dest_path, f.hash, c.status, f.size, f.dest_rel, "
        "f.mtime "
        "FROM copies c JOIN files f ON f.id = c.file_id WHERE f.event_id = ? "
        "ORDER BY c.location_id, f.id",
        eventID);
    while (rows.next()) {
      p.copies.push_back({rows.i64(0), rows.i64(1), rows.text(2), rows.text(3), rows.text(4),
                          rows.i64(5), rows.text(6), rows.i64(7)});
    }
  }
  for (const checkCopy& c : p.copies) {
    // Freed to make room: not on the drive, by the user's choice.
    if (c.status == "removed" || c.status == "removing") continue;
    auto it = p.locs.find(c.locationID);
    if (it != p.locs.end() && it->second.checksOff) continue;
    if (it != p.locs.end() && it->second.online) {
      if (c.status == "pending" || c.status == "failed") continue;
      if (c.hash.empty()) {
        recordCopy(cat_.db(), c, "failed", "", "no source hash recorded");
        p.recorded.insert(c.locationID);
        continue;
      }
      p.reread.push_back(&c);
      p.bytesTotal += c.size;
    } else if (c.status != "verified") {
      ++p.offlineUnverified[c.locationID];
    } else {
      auto& [n, why] = p.notReread[c.locationID];
      ++n;
      why = unreadBecause(it != p.locs.end() ? it->second.reason : "");
    }
  }
  return p;
}

void Events::rereadCopies(const core::Ctx& ctx, const std::string& actor, const Event& e,
                          const std::string& startedAt, CheckPlan& p, CloseSummary& s) {
  checkTracker tracker(e.ID, static_cast<int>(p.reread.size()), p.bytesTotal);
  reporterStop stop{reportCheck(
      tracker, [this](const CheckProgress& cp) { progress_.checkProgress(cp); },
      opts_.progressEvery)};
  // Every copy read gets its record in its card folder's history, also when
  // the check ends early: the copies' new states are kept then too.
  std::vector<CopyCheck> readCopies;
  reporterStop histories{[&] {
    histories_.AppendHistories(actor, startedAt, fmt::format("{}: final check", e.Name),
                               readCopies);
  }};
  for (const checkCopy* c : p.reread) {
    ctx->check();
    auto stuck = p.notReread.find(c->locationID);
    if (stuck != p.notReread.end()) {
      // The drive stopped answering earlier in this check: its other copies
      // are not tried, and keep what they had.
      ++stuck->second.first;
      tracker.copyDone(c->size, 0);
      continue;
    }
    tracker.file(p.locs[c->locationID].label);
    int64_t read = 0;
    copier::Verified v = copier::VerifyProgress(c->path, c->hash,
                                                [&](int64_t n) {
                                                  read += n;
                                                  tracker.read(n);
                                                },
                                                {ctx, opts_.stallTimeout});
    tracker.copyDone(c->size, read);
    if (v.Err && core::is(*v.Err, fsprobe::kDriveNotResponding)) {
      // Not a verdict on the copy: nothing was read that could prove it bad.
      p.notReread[c->locationID] = {1, "drive not responding"};
      continue;
    }
    readCopies.push_back(
        {c->locationID, c->path, c->destRel, c->size, c->mtime, v.Hash, core::Now(), !v.Err});
    p.recorded.insert(c->locationID);
    if (v.Err) {
      recordCopy(cat_.db(), *c, "failed", v.Hash, "final check: " + v.Err->message());
    } else {
      recordCopy(cat_.db(), *c, "verified", v.Hash, "");
    }
    ++s.Reverified;
  }
  stop();
  histories();
}

void Events::judgeCheck(const core::Ctx& ctx, int64_t eventID, const CheckPlan& p,
                        CloseSummary& s) {
  for (const LocationView& v : p.before) {
    auto it = p.offlineUnverified.find(v.Location.ID);
    if (!v.Status.Online && it != p.offlineUnverified.end()) {
      s.Problems.push_back(
          fmt::format("{} is offline with {}", v.Location.Label,
                      counted(it->second, "unverified copy", "unverified copies")));
    }
  }
  for (const auto& [loc, missed] : p.notReread) {
    auto it = p.locs.find(loc);
    std::string label = it != p.locs.end() ? it->second.label : locationLabel(ctx, cat_.db(), loc);
    s.Problems.push_back(fmt::format("{} on {} {} not re-read: {}",
                                     counted(missed.first, "copy", "copies"), label,
                                     missed.first == 1 ? "was" : "were", missed.second));
  }

  backup::EventOverview ov = EventOverview(ctx, eventID);
  for (const CardSummary& c : ov.Cards) {
    s.Cards.push_back({c.CardID, c.Label, c.Files, c.Bytes, c.VerifiedAt, c.BackedUpFiles,
                       c.BackedUpFiles == c.Files});
    if (c.FailedCopies > 0) {
      // Every failed file up to five, each with its own reason.
      std::string named;
      try {
        store::Conn conn = cat_.db().hold(ctx);
        named = failedCopiesText(conn, eventID, c.CardID, c.FailedCopies);
      } catch (const Error&) {
      }
      s.Problems.push_back(
          named.empty()
              ? fmt::format("{}: {} ({})", c.Label,
                            counted(c.FailedCopies, "failed copy", "failed copies"), c.LastError)
              : fmt::format("{}: {}: {}", c.Label,
                            counted(c.FailedCopies, "failed copy", "failed copies"), named));
    }
    if (c.PendingCopies > 0) {
      s.Problems.push_back(fmt::format("{}: {} not finished; insert the card again", c.Label,
                                       counted(c.PendingCopies, "copy", "copies")));
    }
    if (c.FailedCopies == 0 && c.PendingCopies == 0 && c.BackedUpFiles < c.Files) {
      s.Problems.push_back(fmt::format(
          "{}: {} of {} files have {}", c.Label, c.Files - c.BackedUpFiles, c.Files,
          ov.Event.MinCopies <= 1
              ? std::string("no verified copy")
              : "fewer than " + counted(ov.Event.MinCopies, "verified copy", "verified copies")));
    }
  }
  if (ov.Cards.empty()) s.Problems.push_back("no cards were backed up in this event");
  int64_t unacked = 0;
  for (const LocationView& v : ov.Locations)
    unacked += v.Unacked;
  if (unacked > 0) {
    s.Problems.push_back(fmt::format(
        "{} not yet reviewed", counted(unacked, "location difference", "location differences")));
  }
  s.Locations = ov.Locations;
}

CloseSummary Events::FinalCheck(const core::Ctx& ctx, const std::string& actor, int64_t eventID) {
  Event e = GetEvent(ctx, eventID);
  if (e.Status != "closing") throw Error(kEventNotClosing);

  auto start = std::chrono::steady_clock::now();
  const std::string startedAt = core::Now();
  uint64_t round = 0;
  {
    std::lock_guard l(mu_);
    round = checkRounds_[eventID];
  }
  CloseSummary s;
  s.EventID = eventID;
  if (runs_.isRunning(eventID)) {
    s.Problems.push_back("copies are still running; wait for them to finish");
  }

  // Owner changes cut short are settled first, so that no copy is read at
  // a folder that has moved.
  try {
    drives_.settleOwnerMoves(ctx, 0);
  } catch (const std::exception& ex) {
    if (ctx->done()) throw;
    core::logf("owner change repair: {}", core::messageOf(ex));
  }
  CheckPlan plan = planCheck(ctx, eventID);
  rereadCopies(ctx, actor, e, startedAt, plan, s);
  judgeCheck(ctx, eventID, plan, s);
  s.AllGood = s.Problems.empty();
  s.CheckedAt = core::Now();
  s.Duration = core::since(start);
  s.SummaryHash = summaryHash(s);

  // On its own, not in a transaction: the copies' results are already stored
  // one by one, and a check whose entry cannot be written is not cached.
  audit::Append(ctx, cat_.db(), actor, "event.final_check", core::entity("event", eventID),
                Json{{"allGood", s.AllGood},
                     {"problems", s.Problems.empty() ? Json::array() : Json(s.Problems)},
                     {"reverified", s.Reverified},
                     {"summaryHash", s.SummaryHash}});
  {
    // A close cancelled while this check ran may have been requested again;
    // the check then judged an event that was open part of the time.
    std::lock_guard l(mu_);
    if (checkRounds_[eventID] == round) checks_[eventID] = s;
  }
  anchors_.AnchorAudit();
  changes_.eventChanged(eventID);
  for (int64_t id : plan.recorded)
    changes_.locationChanged(id);
  return s;
}

void Events::ConfirmClose(const core::Ctx& ctx, const std::string& actor, int64_t eventID,
                          bool override, const std::string& reason) {
  std::optional<CloseSummary> s = lastCheck(eventID);
  if (!s) throw Error("run the final check before closing");
  if (runs_.isRunning(eventID)) throw Error("copies are still running");
  std::string why(core::trimSpace(reason));
  if (!s->AllGood) {
    if (!override)
      throw Error("final check found problems; fix them or close anyway with a reason");
    if (why.empty()) throw Error("a reason is required to close with problems");
  }
  cat_.withTx(ctx, [&](store::Tx& tx) {
    std::optional<std::string> stored;
    if (!s->AllGood) stored = why;
    int n = tx.exec(
        "UPDATE events SET status = 'closed', closed_at = ?, close_override_reason = ? "
        "WHERE id = ? AND status = 'closing'",
        core::Now(), stored, eventID);
    if (n == 0) throw Error(kEventNotClosing);
    audit::Append(ctx, tx, actor, "event.closed", core::entity("event", eventID),
                  Json{{"summaryHash", s->SummaryHash},
                       {"allGood", s->AllGood},
                       {"override", !s->AllGood},
                       {"reason", why},
                       {"problems", s->Problems.empty() ? Json::array() : Json(s->Problems)}});
  });
  changes_.eventChanged(eventID);
}

std::optional<CloseSummary> Events::lastCheck(int64_t eventID) {
  std::lock_guard lock(mu_);
  auto it = checks_.find(eventID);
  if (it == checks_.end()) return std::nullopt;
  return it->second;
}

void Events::cacheCheck(const CloseSummary& s) {
  std::lock_guard lock(mu_);
  checks_[s.EventID] = s;
}

}  // namespace quillstow::backup
