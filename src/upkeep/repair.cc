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
#include "fsprobe/fsprobe.h"
#include "upkeep/internal.h"
#include "upkeep/upkeep.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

namespace {

// One failed copy to mend.
using brokenCopy = detail::copyRow;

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

// Verified copies of the failed copies' files on other Locations, by file
// id, in Location order.
std::map<int64_t, std::vector<otherCopy>> otherCopies(Catalog& cat, const core::Ctx& ctx,
                                                      int64_t locationID) {
  std::map<int64_t, std::vector<otherCopy>> others;
  store::Conn c = cat.db().hold(ctx);
  auto q = c.query(
      "SELECT o.file_id, o.location_id, o.dest_path FROM copies o "
      "JOIN copies d ON d.file_id = o.file_id "
      "WHERE d.location_id = ?1 AND d.status = 'failed' AND o.location_id <> ?1 "
      "  AND o.status = 'verified' "
      "ORDER BY o.location_id",
      locationID);
  while (q.next())
    others[q.i64(0)].push_back({q.i64(1), q.text(2)});
  return others;
}

// An inserted card recognised as a catalogue card: where it is and what it
// holds.
struct inserted {
  std::string path;
  std::set<std::string> keys;  // fileKey of every entry
};

// The inserted cards recognised as the cards of the copies' events, by
// card id. A card that cannot be read is left out.
std::map<int64_t, inserted> insertedCards(Catalog& cat, const core::Ctx& ctx,
                                          const std::vector<brokenCopy>& copies,
                                          const std::vector<card::Volume>& cards,
                                          const UpkeepOptions& opts) {
  std::map<int64_t, inserted> onCard;
  std::set<int64_t> eventIDs;
  for (const brokenCopy& b : copies)
    eventIDs.insert(b.eventID);
  for (const card::Volume& vol : cards) {
    try {
      if (opts.scanned) opts.scanned(vol.Path);
      std::vector<card::Entry> entries = card::ScanWithin(vol.Path, opts.scanTimeout);
      std::string fp = card::Fingerprint(entries);
      for (int64_t e : eventIDs) {
        auto known = cat.eventFiles(ctx, cat.event(ctx, e));
        int64_t id = cat.resolveCard(ctx, fp, entries, known, vol);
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
  return onCard;
}

// Why a copy without a source has none.
std::string noSourceReason(const brokenCopy& b, const std::vector<std::string>& offline) {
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
  return why + ": insert the card, or connect a drive that holds a verified copy";
}

// Sources for copies, found without reading any file: verified copies on
// other Locations that answer now, and inserted cards recognised as the
// copies' cards that still hold the file as it was recorded.
sourcing findSources(Catalog& cat, const core::Ctx& ctx, int64_t locationID,
                     const std::vector<brokenCopy>& copies, const std::vector<card::Volume>& cards,
                     const UpkeepOptions& opts) {
  sourcing out;
  if (copies.empty()) return out;
  std::map<int64_t, std::vector<otherCopy>> others = otherCopies(cat, ctx, locationID);
  // Each Location probed once.
  std::map<int64_t, std::pair<std::string, std::string>> state;  // id -> label, why offline
  auto probe = [&](int64_t id) -> const std::pair<std::string, std::string>& {
    auto it = state.find(id);
    if (it != state.end()) return it->second;
    std::pair<std::string, std::string> st{fmt::format("location {}", id), "not found"};
    try {
      location::Location loc = cat.locationByID(ctx, id);
      st.first = loc.Label;
      location::Status s = location::Check(loc, opts.probeTimeout);
      st.second = s.Online ? "" : s.Reason;
    } catch (const std::exception&) {
      if (ctx->done()) throw;
    }
    return state.emplace(id, st).first->second;
  };

  // The cards are read only for copies no online drive holds.
  bool wantCards = false;
  for (const brokenCopy& b : copies) {
    bool drive = false;
    for (const otherCopy& o : others[b.fileID])
      drive = drive || probe(o.locationID).second.empty();
    wantCards = wantCards || !drive;
  }
  std::map<int64_t, inserted> onCard;
  if (wantCards) onCard = insertedCards(cat, ctx, copies, cards, opts);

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
      // No read of the card ever ended whole: nothing can prove a source.
      out.none[b.fileID] = fmt::format(
          "this file was never read whole from card {}: insert the card again to copy it",
          b.cardLabel);
    } else if (list.empty()) {
      out.none[b.fileID] = noSourceReason(b, offline);
    }
  }
  return out;
}

}  // namespace

backup::RepairPlan Upkeep::RepairPlan(const core::Ctx& ctx, int64_t locationID, int64_t eventID,
                                      const std::vector<card::Volume>& cards) {
  (void)cat_.locationByID(ctx, locationID);
  backup::RepairPlan plan;
  plan.LocationID = locationID;
  std::vector<brokenCopy> copies = detail::copiesOn(cat_.db(), ctx, locationID, eventID, "failed");
  sourcing s = findSources(cat_, ctx, locationID, copies, cards, opts_);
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

RepairResult Upkeep::RepairCopies(const core::Ctx& ctx, const std::string& actor,
                                  int64_t locationID, const std::vector<int64_t>& copyIDs,
                                  const std::vector<card::Volume>& cards, int64_t eventID) {
  RepairResult out;
  std::set<int64_t> events;
  runClaimed(ctx, locationID, "repair", eventID, [&](LocationJob& job) {
    out = repairClaimed(job.ctx, actor, job, copyIDs, cards, events);
  });
  told(locationID, events);
  return out;
}

void Upkeep::StartRepairCopies(const std::string& actor, int64_t locationID,
                               const std::vector<int64_t>& copyIDs, std::vector<card::Volume> cards,
                               int64_t eventID) {
  auto bg = core::Context::background();
  auto job = claimLocation(bg, locationID, "repair", eventID);
  runJob("repair", job, [this, actor, job, copyIDs, cards = std::move(cards)] {
    std::set<int64_t> events;
    repairClaimed(job->ctx, actor, *job, copyIDs, cards, events);
    return events;
  });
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

// The failed copies to repair: those named (the others named are items
// that say so), or all when none are.
std::vector<brokenCopy> chosenCopies(std::vector<brokenCopy> copies,
                                     const std::vector<int64_t>& copyIDs,
                                     std::vector<RepairItem>& items) {
  if (copyIDs.empty()) return copies;
  std::set<int64_t> wanted(copyIDs.begin(), copyIDs.end());
  std::erase_if(copies, [&](const brokenCopy& b) { return !wanted.contains(b.fileID); });
  for (int64_t id : wanted) {
    if (std::none_of(copies.begin(), copies.end(),
                     [id](const brokenCopy& b) { return b.fileID == id; })) {
      items.push_back({id, "", "", false, "", "not a failed copy on this location"});
    }
  }
  return copies;
}

// Records the copy verified again and acknowledges its open differences;
// false when its record changed meanwhile (it is no longer failed).
bool recordRepair(Catalog& cat, const std::string& actor, const location::Location& loc,
                  const brokenCopy& b, const source& src, const std::string& hash,
                  const std::string& now) {
  auto bg = core::Context::background();
  return cat.withTx(bg, [&](store::Tx& tx) {
    if (tx.exec("UPDATE copies SET status = 'verified', verified_hash = ?, error = '', "
                "updated_at = ? WHERE file_id = ? AND location_id = ? AND status = 'failed'",
                hash, now, b.fileID, loc.ID) == 0) {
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
                       {"hash", hash},
                       {"source", source},
                       {"acknowledged", open}});
    return true;
  });
}

// One repair as it goes through the failed copies: each is written from its
// first source that proves good, then verified from this drive.
struct mender {
  Catalog& cat;
  const core::Ctx& ctx;
  const std::string& actor;
  const location::Location& loc;
  const UpkeepOptions& opts;
  checkTracker& tracker;
  uint64_t device = 0;
  std::string stopped;            // why the rest is not tried: this drive stopped answering
  std::vector<CopyCheck> mended;  // for the card folders' histories

  // What trying one source came to.
  enum class step { next, stop, done };

  // Whether the copy is still failed: a backup may have taken it up again
  // meanwhile.
  bool stillFailed(const brokenCopy& b, std::vector<std::string>& refused) {
    store::Conn c = cat.db().hold(ctx);
    std::string st = c.queryText("SELECT status FROM copies WHERE file_id = ? AND location_id = ?",
                                 b.fileID, loc.ID)
                         .value_or("");
    if (st == "failed") return true;
    refused.push_back("no longer failed (" + (st.empty() ? "gone" : st) + ")");
    return false;
  }

  step fromSource(const brokenCopy& b, const source& src, int64_t& read, RepairItem& item,
                  std::vector<std::string>& refused) {
    copier::Dest d{loc.ID, b.path, nullptr, nullptr, device, loc.RootPath, opts.stallTimeout};
    std::unique_ptr<copier::Written> w;
    {
      // The source drive reads one file at a time, as for every run.
      std::unique_lock one(fsprobe::driveReadLock(fsprobe::volumeKey(src.path)), std::defer_lock);
      if (src.locationID > 0) one.lock();
      w = copier::WriteHooks(ctx, src.path, {d}, [&](int64_t n) {
        read += n;
        tracker.read(n);
      });
    }
    if (w->Err()) {
      w->Finish();
      refused.push_back(fmt::format("{}: {}", src.label, w->Err()->message()));
      return step::next;
    }
    if (w->SourceHash() != b.hash) {
      // Nothing of it reaches the drive: the temporary file goes.
      w->Discard(Error("the source does not match the recorded hash"));
      w->Finish();
      refused.push_back(fmt::format("{}: its copy reads back hash {}, not the recorded {}",
                                    src.label, w->SourceHash(), b.hash));
      return step::next;
    }
    copier::DestResult written = w->FinishDest(0);
    if (written.Err) {
      // The fault is this drive's, not the source's.
      refused.push_back("cannot write the copy: " + written.Err->message());
      if (core::is(*written.Err, fsprobe::kDriveNotResponding)) {
        stopped = fmt::format("{} stopped answering", loc.Label);
      }
      return step::stop;
    }
    copier::Verified v;
    {
      std::lock_guard one(fsprobe::driveReadLock(fsprobe::volumeKey(b.path)));
      v = copier::VerifyProgress(b.path, b.hash, nullptr, {ctx, opts.stallTimeout});
    }
    if (v.Err) {
      refused.push_back("written, but it does not read back: " + v.Err->message());
      if (core::is(*v.Err, fsprobe::kDriveNotResponding) && !ctx->done()) {
        stopped = fmt::format("{} stopped answering", loc.Label);
      }
      return step::stop;
    }
    std::string now = core::Now();
    if (!recordRepair(cat, actor, loc, b, src, v.Hash, now)) {
      refused.push_back("written and verified, but its record changed meanwhile");
      return step::stop;
    }
    item.Repaired = true;
    item.Source = src.label;
    mended.push_back({loc.ID, b.path, b.destRel, b.size, b.mtime, v.Hash, now, true});
    return step::done;
  }

  RepairItem mend(const brokenCopy& b, const std::vector<source>& sources, bool& cancelled) {
    RepairItem item{b.fileID, b.rel, b.path, false, "", ""};
    tracker.file(b.rel);
    int64_t read = 0;
    std::vector<std::string> refused;
    for (const source& src : sources) {
      if (ctx->done()) break;
      if (!stillFailed(b, refused)) break;
      if (fromSource(b, src, read, item, refused) != step::next) break;
    }
    tracker.copyDone(b.size, read);
    if (!item.Repaired) {
      if (ctx->done()) {
        cancelled = true;
        refused.push_back("cancelled");
      }
      std::string why;
      for (const std::string& s : refused)
        why += (why.empty() ? "" : "; ") + s;
      item.Reason = why.empty() ? "no source could be read" : why;
    }
    return item;
  }
};

}  // namespace

RepairResult Upkeep::repairClaimed(const core::Ctx& ctx, const std::string& actor, LocationJob& job,
                                   const std::vector<int64_t>& copyIDs,
                                   const std::vector<card::Volume>& cards,
                                   std::set<int64_t>& events) {
  const location::Location& loc = job.loc;
  RepairResult r;
  r.LocationID = loc.ID;
  r.Label = loc.Label;
  const std::string startedAt = core::Now();

  std::vector<brokenCopy> copies = chosenCopies(
      detail::copiesOn(cat_.db(), ctx, loc.ID, job.eventID, "failed"), copyIDs, r.Items);
  sourcing found = findSources(cat_, ctx, loc.ID, copies, cards, opts_);
  int64_t bytes = 0;
  for (const brokenCopy& b : copies) {
    if (!found.none.contains(b.fileID)) bytes += b.size;
  }

  uint64_t device = deviceOfRoot(loc.RootPath, opts_.probeTimeout);

  checkTracker tracker(job.eventID, static_cast<int>(copies.size() - found.none.size()), bytes);
  mender m{cat_, ctx, actor, loc, opts_, tracker, device, "", {}};
  reporterStop stop{reportCheck(
      tracker, [this, &job](const CheckProgress& p) { jobProgress(job, p); }, opts_.progressEvery)};
  try {
    for (const brokenCopy& b : copies) {
      if (auto none = found.none.find(b.fileID); none != found.none.end()) {
        r.Items.push_back({b.fileID, b.rel, b.path, false, "", none->second});
        continue;
      }
      if (ctx->done() || !m.stopped.empty()) {
        r.Cancelled = r.Cancelled || ctx->done();
        r.Items.push_back(
            {b.fileID, b.rel, b.path, false, "", m.stopped.empty() ? "cancelled" : m.stopped});
        continue;
      }
      RepairItem item = m.mend(b, found.sources[b.fileID], r.Cancelled);
      if (item.Repaired) {
        ++r.Repaired;
        events.insert(b.eventID);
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
  if (!m.mended.empty()) {
    histories_.AppendHistories(actor, startedAt, fmt::format("repair of drive {}", loc.Label),
                               m.mended);
  }
  if (r.Repaired > 0) anchors_.AnchorAudit();
  return r;
}

}  // namespace quillstow::backup
