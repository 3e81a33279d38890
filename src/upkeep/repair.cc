// Mending a Location's failed copies from a good copy elsewhere: a verified
// copy on another online Location, or the inserted card itself. A source
// counts only once it read back the file's recorded hash, so a damaged
// source never spreads; the copy is then written like a backup's (".part",
// flush, rename) and verified from its drive.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "audit/audit.h"
#include "copier/copier.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "events/events.h"
#include "fsprobe/fsprobe.h"
#include "ingest/ingest.h"
#include "service/service.h"
#include "upkeep/upkeep.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

namespace {

// One failed copy to mend.
struct brokenCopy {
  int64_t fileID = 0;
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string cardLabel;
  std::string rel;
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string hash;
  std::string destRel;  // its path in the card folder
};

// A place the file can be read from.
struct source {
  std::string label;  // the Location's, or "card LABEL"
  std::string path;
  int64_t locationID = 0;  // 0 for the card
};

struct otherCopy {
  int64_t locationID = 0;
  std::string path;
};

// Every failed copy's sources, and why a copy has none.
struct sourcing {
  std::map<int64_t, std::vector<source>> sources;  // by file id
  std::map<int64_t, std::string> none;             // by file id: the reason
};

std::string cardSourceLabel(const std::string& label) {
  return "card " + label;
}

}  // namespace

namespace {

std::vector<brokenCopy> brokenCopies(store::DB& db, const core::Ctx& ctx, int64_t locationID,
                                     int64_t eventID) {
  std::vector<brokenCopy> out;
  store::Conn c = db.hold(ctx);
  auto q = c.query(
      "SELECT c.file_id, f.event_id, f.card_id, f.card_label, f.rel_path, c.dest_path, f.size, "
      "       f.mtime, f.hash, f.dest_rel "
      "FROM copies c JOIN files f ON f.id = c.file_id "
      "WHERE c.location_id = ?1 AND c.status = 'failed' AND (?2 <= 0 OR f.event_id = ?2) "
      "ORDER BY c.dest_path",
      locationID, eventID);
  while (q.next()) {
    out.push_back({q.i64(0), q.i64(1), q.i64(2), q.text(3), q.text(4), q.text(5), q.i64(6),
                   q.i64(7), q.text(8), q.text(9)});
  }
  return out;
}

}  // namespace

// Sources for copies, found without reading any file: verified copies on
// other Locations that answer now, and inserted cards recognised as the
// copies' cards that still hold the file as it was recorded.
static sourcing findSources(Service& svc, const core::Ctx& ctx, int64_t locationID,
                            const std::vector<brokenCopy>& copies,
                            const std::vector<card::Volume>& cards, fsprobe::Duration timeout) {
  sourcing out;
  if (copies.empty()) return out;
  std::map<int64_t, std::vector<otherCopy>> others;
  {
    store::Conn c = svc.DB().hold(ctx);
    auto q = c.query(
        "SELECT o.file_id, o.location_id, o.dest_path FROM copies o "
        "JOIN copies d ON d.file_id = o.file_id "
        "WHERE d.location_id = ?1 AND d.status = 'failed' AND o.location_id <> ?1 "
        "  AND o.status = 'verified' "
        "ORDER BY o.location_id",
        locationID);
    while (q.next())
      others[q.i64(0)].push_back({q.i64(1), q.text(2)});
  }
  // Each Location probed once.
  std::map<int64_t, std::pair<std::string, std::string>> state;  // id -> label, why offline
  auto probe = [&](int64_t id) -> const std::pair<std::string, std::string>& {
    auto it = state.find(id);
    if (it != state.end()) return it->second;
    std::pair<std::string, std::string> st{fmt::format("location {}", id), "not found"};
    try {
      location::Location loc = svc.locationByID(ctx, id);
      st.first = loc.Label;
      location::Status s = location::Check(loc, timeout);
      st.second = s.Online ? "" : s.Reason;
    } catch (const std::exception&) {
      if (ctx->done()) throw;
    }
    return state.emplace(id, st).first->second;
  };

  // Inserted cards, recognised as the catalogue's cards: card id -> where
  // it is and what it holds.
  struct inserted {
    std::string path;
    std::set<std::string> keys;  // fileKey of every entry
  };
  std::map<int64_t, inserted> onCard;
  bool wantCards = false;
  for (const brokenCopy& b : copies) {
    bool drive = false;
    for (const otherCopy& o : others[b.fileID])
      drive = drive || probe(o.locationID).second.empty();
    wantCards = wantCards || !drive;
  }
  if (wantCards) {
    std::set<int64_t> eventIDs;
    for (const brokenCopy& b : copies)
      eventIDs.insert(b.eventID);
    for (const card::Volume& vol : cards) {
      try {
        std::vector<card::Entry> entries = svc.scanCard(vol.Path);
        std::string fp = card::Fingerprint(entries);
        for (int64_t e : eventIDs) {
          auto known = svc.eventFiles(ctx, svc.GetEvent(ctx, e));
          int64_t id = svc.resolveCard(ctx, fp, entries, known, vol);
          if (id <= 0 || onCard.contains(id)) continue;
          inserted in{vol.Path, {}};
          for (const card::Entry& en : entries)
            in.keys.insert(fileKey(id, en.RelPath, en.Size, en.MTime));
          onCard.emplace(id, std::move(in));
        }
      } catch (const std::exception& e) {
        if (ctx->done()) throw;
        core::logf("repair: card at {} not usable: {}", vol.Path, core::messageOf(e));
      }
    }
  }

  for (const brokenCopy& b : copies) {
    std::vector<source>& list = out.sources[b.fileID];
    std::vector<std::string> offline;
    for (const otherCopy& o : others[b.fileID]) {
      const auto& [label, why] = probe(o.locationID);
      if (why.empty()) {
        list.push_back({label, o.path, o.locationID});
      } else {
        offline.push_back(fmt::format("{} ({})", label, why));
      }
    }
    auto card = onCard.find(b.cardID);
    if (card != onCard.end() &&
        card->second.keys.contains(fileKey(b.cardID, b.rel, b.size, b.mtime))) {
      list.push_back({cardSourceLabel(b.cardLabel), card->second.path + "/" + b.rel, 0});
    }
    if (b.hash.empty()) {
      out.none[b.fileID] = "no recorded hash to prove a source by";
    } else if (list.empty()) {
      std::string why = fmt::format(
          "no verified copy on another online drive, and card {} is not "
          "inserted",
          b.cardLabel);
      if (!offline.empty()) {
        std::string labels;
        for (const std::string& o : offline)
          labels += (labels.empty() ? "" : ", ") + o;
        why += "; other copies are on " + labels;
      }
      out.none[b.fileID] = why;
    }
  }
  return out;
}

backup::RepairPlan Service::RepairPlan(const core::Ctx& ctx, int64_t locationID, int64_t eventID,
                                       const std::vector<card::Volume>& cards) {
  (void)locationByID(ctx, locationID);
  backup::RepairPlan plan;
  plan.LocationID = locationID;
  std::vector<brokenCopy> copies = brokenCopies(*db_, ctx, locationID, eventID);
  sourcing s = findSources(*this, ctx, locationID, copies, cards, probeTimeout_);
  for (const brokenCopy& b : copies) {
    RepairItem item{b.fileID, b.rel, b.path, false, "", ""};
    auto none = s.none.find(b.fileID);
    if (none != s.none.end()) {
      item.Reason = none->second;
      plan.Cannot.push_back(std::move(item));
    } else {
      item.Source = s.sources[b.fileID].front().label;
      plan.Can.push_back(std::move(item));
    }
  }
  return plan;
}

RepairResult Service::RepairCopies(const core::Ctx& ctx, const std::string& actor,
                                   int64_t locationID, const std::vector<int64_t>& copyIDs,
                                   const std::vector<card::Volume>& cards, int64_t eventID) {
  auto job = claimLocation(ctx, locationID, "repair", eventID);
  job->ctx = core::Context::withCancel(ctx);
  struct release {
    Service* s;
    int64_t id;
    ~release() { s->releaseLocation(id); }
  } r{this, locationID};
  RepairResult out = repairClaimed(job->ctx, actor, *job, copyIDs, cards);
  notify_("data:changed", nullptr);
  return out;
}

void Service::StartRepairCopies(const std::string& actor, int64_t locationID,
                                const std::vector<int64_t>& copyIDs,
                                std::vector<card::Volume> cards, int64_t eventID) {
  auto bg = core::Context::background();
  auto job = claimLocation(bg, locationID, "repair", eventID);
  job->ctx = core::Context::withCancel(bg);
  try {
    spawnJob([this, actor, job, copyIDs, cards = std::move(cards)] {
      try {
        repairClaimed(job->ctx, actor, *job, copyIDs, cards);
      } catch (const std::exception& e) {
        core::logf("repair {}: {}", job->loc.Label, e.what());
        // Also when it failed before its progress began: the page waits
        // for a last event.
        job->result = Json{{"error", core::messageOf(e)}};
        jobProgress(*job, Json{{"done", true}, {"etaSeconds", 0}});
      }
      releaseLocation(job->locationID);
      notify_("data:changed", nullptr);
    });
  } catch (...) {
    releaseLocation(locationID);
    throw;
  }
}

namespace {

// The device of the Location's folder, so a copy is never written to the
// system disk under a drive's empty mount folder; 0 when it cannot tell.
uint64_t deviceOfRoot(const std::string& root, fsprobe::Duration timeout) {
  try {
    return fsprobe::DoTimeout(root, timeout, [root]() -> uint64_t {
      struct stat st {};
      if (::stat(root.c_str(), &st) != 0) return 0;
      return static_cast<uint64_t>(st.st_dev);
    });
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

RepairResult Service::repairClaimed(const core::Ctx& ctx, const std::string& actor,
                                    locationJob& job, const std::vector<int64_t>& copyIDs,
                                    const std::vector<card::Volume>& cards) {
  const location::Location& loc = job.loc;
  RepairResult r;
  r.LocationID = loc.ID;
  r.Label = loc.Label;
  const std::string startedAt = core::Now();
  std::vector<CopyCheck> mended;  // for the card folders' histories

  std::vector<brokenCopy> copies = brokenCopies(*db_, ctx, loc.ID, job.eventID);
  if (!copyIDs.empty()) {
    std::set<int64_t> wanted(copyIDs.begin(), copyIDs.end());
    std::erase_if(copies, [&](const brokenCopy& b) { return !wanted.contains(b.fileID); });
    for (int64_t id : wanted) {
      if (std::none_of(copies.begin(), copies.end(),
                       [id](const brokenCopy& b) { return b.fileID == id; })) {
        r.Items.push_back({id, "", "", false, "", "not a failed copy on this location"});
      }
    }
  }
  sourcing found = findSources(*this, ctx, loc.ID, copies, cards, probeTimeout_);
  int64_t bytes = 0;
  for (const brokenCopy& b : copies) {
    if (!found.none.contains(b.fileID)) bytes += b.size;
  }
  uint64_t device = deviceOfRoot(loc.RootPath, probeTimeout_);

  checkTracker tracker(job.eventID, static_cast<int>(copies.size() - found.none.size()), bytes);
  reporterStop stop{reportCheck(
      tracker, [this, &job](const std::string&, const Json& p) { jobProgress(job, p); },
      liveEvery_)};
  try {
    std::string stopped;
    for (const brokenCopy& b : copies) {
      RepairItem item{b.fileID, b.rel, b.path, false, "", ""};
      if (auto none = found.none.find(b.fileID); none != found.none.end()) {
        item.Reason = none->second;
        r.Items.push_back(std::move(item));
        continue;
      }
      if (ctx->done() || !stopped.empty()) {
        r.Cancelled = r.Cancelled || ctx->done();
        item.Reason = stopped.empty() ? "cancelled" : stopped;
        r.Items.push_back(std::move(item));
        continue;
      }
      tracker.file(b.rel);
      int64_t read = 0;
      std::vector<std::string> refused;
      for (const source& src : found.sources[b.fileID]) {
        if (ctx->done()) break;
        {
          // A backup may have taken the copy up again meanwhile.
          store::Conn c = db_->hold(ctx);
          std::string st = c.queryText(
                                "SELECT status FROM copies WHERE file_id = ? AND "
                                "location_id = ?",
                                b.fileID, loc.ID)
                               .value_or("");
          if (st != "failed") {
            refused.push_back("no longer failed (" + (st.empty() ? "gone" : st) + ")");
            break;
          }
        }
        copier::Dest d{loc.ID, b.path, nullptr, nullptr, device, loc.RootPath, stallTimeout_};
        std::unique_ptr<copier::Written> w;
        {
          // The source drive reads one file at a time, as for every run.
          std::unique_lock one(driveReadLock(fsprobe::volumeKey(src.path)), std::defer_lock);
          if (src.locationID > 0) one.lock();
          w = copier::WriteHooks(ctx, src.path, {d}, [&](int64_t n) {
            read += n;
            tracker.read(n);
          });
        }
        if (w->Err()) {
          w->Finish();
          refused.push_back(fmt::format("{}: {}", src.label, w->Err()->message()));
          continue;
        }
        if (w->SourceHash() != b.hash) {
          // Nothing of it reaches the drive: the temporary file goes.
          w->Discard(Error("the source does not match the recorded hash"));
          w->Finish();
          refused.push_back(fmt::format("{}: its copy reads back hash {}, not the recorded {}",
                                        src.label, w->SourceHash(), b.hash));
          continue;
        }
        copier::DestResult written = w->FinishDest(0);
        if (written.Err) {
          // The fault is this drive's, not the source's.
          refused.push_back("cannot write the copy: " + written.Err->message());
          if (core::is(*written.Err, fsprobe::kDriveNotResponding)) {
            stopped = fmt::format("{} stopped answering", loc.Label);
          }
          break;
        }
        copier::Verified v;
        {
          std::lock_guard one(driveReadLock(fsprobe::volumeKey(b.path)));
          v = copier::VerifyProgress(b.path, b.hash, nullptr, {ctx, stallTimeout_});
        }
        if (v.Err) {
          refused.push_back("written, but it does not read back: " + v.Err->message());
          if (core::is(*v.Err, fsprobe::kDriveNotResponding) && !ctx->done()) {
            stopped = fmt::format("{} stopped answering", loc.Label);
          }
          break;
        }
        auto bg = core::Context::background();
        std::string now = core::Now();
        bool recorded = withTx(bg, [&](store::Tx& tx) {
          if (tx.exec("UPDATE copies SET status = 'verified', verified_hash = ?, error = '', "
                      "updated_at = ? WHERE file_id = ? AND location_id = ? AND status = 'failed'",
                      v.Hash, now, b.fileID, loc.ID) == 0) {
            return false;
          }
          std::string note = "repaired from " + src.label;
          std::vector<int64_t> open;
          auto q = tx.query(
              "SELECT id FROM discrepancies WHERE location_id = ? AND file_id = ? "
              "AND acknowledged_at IS NULL AND kind <> 'unexpected' ORDER BY id",
              loc.ID, b.fileID);
          while (q.next())
            open.push_back(q.i64(0));
          for (int64_t id : open) {
            tx.exec(
                "UPDATE discrepancies SET acknowledged_by = ?, acknowledged_at = ?, note = ? "
                "WHERE id = ?",
                actor, now, note, id);
            audit::Append(bg, tx, actor, "discrepancy.acknowledge", core::entity("discrepancy", id),
                          Json{{"note", note}});
          }
          Json source{{"label", src.label}, {"path", src.path}};
          if (src.locationID > 0) source["locationId"] = src.locationID;
          audit::Append(bg, tx, actor, "copy.repair", core::entity("location", loc.ID),
                        Json{{"fileId", b.fileID},
                             {"path", b.path},
                             {"hash", v.Hash},
                             {"source", source},
                             {"acknowledged", open}});
          return true;
        });
        if (!recorded) {
          refused.push_back("written and verified, but its record changed meanwhile");
          break;
        }
        item.Repaired = true;
        item.Source = src.label;
        ++r.Repaired;
        mended.push_back({loc.ID, b.path, b.destRel, b.size, b.mtime, v.Hash, now, true});
        break;
      }
      tracker.copyDone(b.size, read);
      if (!item.Repaired) {
        if (ctx->done()) {
          r.Cancelled = true;
          refused.push_back("cancelled");
        }
        std::string why;
        for (const std::string& s : refused)
          why += (why.empty() ? "" : "; ") + s;
        item.Reason = why.empty() ? "no source could be read" : why;
      }
      r.Items.push_back(std::move(item));
    }
    job.result = r;
  } catch (const std::exception& e) {
    job.result = Json{{"error", core::messageOf(e)}};
    throw;
  }
  stop();
  // The histories end with the mended copies verified, so a tool reading
  // them later trusts these bytes again.
  if (!mended.empty()) {
    AppendHistories(actor, startedAt, fmt::format("repair of drive {}", loc.Label), mended);
  }
  if (r.Repaired > 0) AnchorAudit();
  return r;
}

}  // namespace quillstow::backup
