// Finishing a run's files: the finishers making each file's copies durable,
// the recording of each file once its copies were read back, the card
// folders' histories and the run's end.
#include <fmt/format.h>

#include "audit/audit.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/timefmt.h"
#include "engine/internal.h"

namespace quillstow::backup {

using core::Json;

namespace detail {

// Starts four finisher threads once the members they call are set. A file then passes from queue_
// through finish_ to verify_, or to failed_ when a step throws.
pipeline::pipeline(int backlog, verifiers::ReadOne readOne, verifiers::Done done, Finish finish,
                   Failed failed)
    : verify_(backlog, std::move(readOne), std::move(done)),
      finish_(std::move(finish)),
      failed_(std::move(failed)) {
  try {
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this] { finisher(); });
  } catch (...) {
    // Threads already started must be joined before the exception leaves: destroying a joinable
    // std::thread ends the process.
    drain();
    throw;
  }
}

// Runs on each finisher thread until the queue is closed and take() gives nothing more.
void pipeline::finisher() {
  while (auto item = queue_.take()) {
    try {
      auto f = std::make_shared<verifying>();
      // finish_ works on *item->w, so the move into f->w has to come after it.
      f->results = finish_(item->j, *item->w);
      // Copied rather than moved: if verify_.add throws, the handler below still needs item->j.
      f->j = item->j;
      f->w = std::move(item->w);
      verify_.add(std::move(f));
    } catch (const std::exception& e) {
      // Every thread catches at its top: the file's copies fail, the run
      // and the process go on.
      failed_(item->j, e);
    }
  }
}

// The order matters: closing the queue lets the finishers run out and end, and only once they are
// joined can no more files reach verify_, which is then drained. The joinable check lets drain be
// called again.
void pipeline::drain() {
  queue_.close();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  verify_.drain();
}

}  // namespace detail

// Only a count of exactly 1 gives "file"; 0 gives "0 files left".
std::string cardRemovedText(const std::string& cardLabel, int64_t filesLeft) {
  return fmt::format("{} was removed during the backup: insert it again to finish ({} {} left)",
                     cardLabel, filesLeft, filesLeft == 1 ? "file" : "files");
}

// Ingest 42 gives "card_removed:42". finishIngest stores the mark under this key, so a changed
// format would no longer match marks already in a catalogue.
std::string cardRemovedKey(int64_t ingestID) {
  return "card_removed:" + std::to_string(ingestID);
}

void to_json(Json& j, const BackupFinished& f) {
  j = Json{{"ingestId", f.IngestID},
           {"status", f.Status},
           {"verified", f.Verified},
           {"failed", f.Failed}};
  if (!f.ChangedOnCard.empty()) j["changedOnCard"] = f.ChangedOnCard;
  if (!f.HistoryNotes.empty()) j["historyNotes"] = f.HistoryNotes;
  if (!f.Reason.empty()) j["reason"] = f.Reason;
  if (f.CardRemoved) j["cardRemoved"] = true;
  // Without a registration these fields hold only their defaults, so they are left out rather than
  // sent as card 0.
  if (f.Registered) {
    j["eventId"] = f.EventID;
    j["cardId"] = f.CardID;
    j["volumePath"] = f.VolumePath;
  }
}

// Index i stands for the same destination in j.dests and in w, so both must keep one order.
std::vector<copier::DestResult> Engine::finishCopies(runState& rs, const job& j,
                                                     copier::Written& w) {
  // Comes before any opBegin, so a throw here leaves no operation open in the run's state.
  if (opts_.finishFault) opts_.finishFault(j);
  size_t n = w.Dests();
  {
    // Held only for this block: the callback below takes the same mutex, so keeping it across
    // FinishAll would deadlock.
    std::lock_guard l(rs.mu);
    for (size_t i = 0; i < n; ++i) {
      rs.opBegin(rs.writing, j.dests[i].LocationID);
      rs.opBegin(rs.syncing, j.dests[i].LocationID);
    }
  }
  // The copies are finished on their writers' threads, all at once.
  return w.FinishAll([&](size_t i, const copier::DestResult& r) {
    // An earlier attempt at this copy, as a rule; never silently.
    if (r.Replaced) {
      core::logf("ingest {}: copy replaced the file already at {}", rs.ingestID, r.Path);
    }
    std::lock_guard l(rs.mu);
    rs.opEnd(rs.syncing, j.dests[i].LocationID);
    rs.opEnd(rs.writing, j.dests[i].LocationID);
  });
}

// results and outcomes run in parallel by destination. Example: of three copies of a 10 MB file,
// one fails to finish, one reads back wrong and one matches. The run's failed count rises by 2 and
// verified by 1; BytesWritten grows by 10 MB at two Locations, VerifyBytes at one.
void Engine::recordFile(runState& rs, RunObserver& obs, const job& j, const copier::Written& w,
                        const std::vector<copier::DestResult>& results,
                        const std::vector<verifyOutcome>& outcomes) {
  const size_t n = results.size();
  std::lock_guard l(rs.mu);
  // The first complete read fixes the file's hash, whatever its
  // destinations did: a later read that differs is then refused instead of
  // being verified against itself.
  if (j.hash.empty() && !w.Err() && !w.SourceHash().empty()) {
    rs.batch.addHash(j.fileID, w.SourceHash());
  }
  for (size_t i = 0; i < n; ++i) {
    const copier::DestResult& r = results[i];
    LocationRunStats& entry = rs.stats.Locations[r.LocationID];
    const std::optional<core::Error>& err = r.Err ? r.Err : outcomes[i].err;
    // Either stage can find the drive silent, so err is the finishing error if there is one, else
    // the read-back error.
    if (err && core::is(*err, fsprobe::kDriveNotResponding)) rs.notResponding.insert(r.LocationID);
    if (r.Err) {
      rs.batch.add({j.fileID, r.LocationID, "failed", "", r.Err->message()});
      ++rs.failed;
      continue;
    }
    entry.Files += 1;
    entry.BytesWritten += j.size;
    if (outcomes[i].err) {
      // The hash read back is kept beside the error; a copy that never finished has none to
      // record.
      rs.batch.add({j.fileID, r.LocationID, "failed", outcomes[i].got, outcomes[i].err->message()});
      ++rs.failed;
    } else {
      entry.VerifyBytes += j.size;
      rs.batch.add({j.fileID, r.LocationID, "verified", outcomes[i].got, ""});
      ++rs.verified;
      // Only a verified copy brings its card folder into the histories; the set keeps a folder
      // shared by many files once.
      if (std::string folder, rel; cardFolderOf(r.Path, j.destRel, folder, rel)) {
        rs.historyFolders[r.LocationID].insert(std::move(folder));
      }
    }
  }
  CheckedFile checked{rs.ingestID, j.relPath, j.size, 0, 0};
  for (size_t i = 0; i < n; ++i)
    ++(results[i].Err || outcomes[i].err ? checked.Failed : checked.Verified);
  // The update captures this local and j by reference, so it must be applied before progress
  // returns. A file counts once in FilesDone and BytesFinished, however many copies it has and
  // even if they failed.
  int64_t failedNow = rs.failed;
  obs.progress(rs.ingestID, [&](Progress& p) {
    p.FilesDone += 1;
    p.BytesFinished += j.size;
    p.Failed = failedNow;
  });
  obs.fileChecked(checked);
  rs.snapshot();
  rs.batch.maybeFlush();
}

// With no verified copy there are no folders and nothing is written. An exception is logged and
// not passed on, so the run can still go on to record its end.
HistoryResult Engine::writeHistories(const RunPlan& plan,
                                     const std::map<int64_t, std::set<std::string>>& folders,
                                     std::shared_ptr<const mhl::History> card) {
  HistoryResult result;
  if (folders.empty()) return result;
  try {
    // Named as the start recorded the ingest.
    const std::string comment =
        fmt::format("{}: backup of card {}", plan.eventName, plan.cardLabel);
    result = histories_.AppendRunHistories(plan.actor, plan.startedAt, comment, plan.ingestID,
                                           folders, std::move(card));
    if (!result.Complete) {
      // Completed at the next start or the end of a later backup.
      store::Conn c = cat_.db().hold();
      c.exec("INSERT OR IGNORE INTO meta (key, value) VALUES (?, '1')",
             "mhl_pending:" + std::to_string(plan.ingestID));
    }
  } catch (const std::exception& e) {
    core::logf("ingest {}: ASC MHL histories not written: {}", plan.ingestID, e.what());
  }
  return result;
}

// Status, figures, card mark and audit entry are written in one transaction. If it throws, the
// failure is logged and the result is still returned, so observers can be told of the end.
BackupFinished Engine::finishIngest(const std::string& actor, int64_t ingestID,
                                    const std::string& status, int64_t verified, int64_t failed,
                                    const std::optional<RunStats>& stats,
                                    const std::vector<std::string>& changedOnCard,
                                    const std::vector<std::string>& historyNotes,
                                    const std::string& reason, bool cardRemoved) {
  try {
    // Never cancelled: the end of a stopped backup is recorded too.
    auto ctx = core::Context::background();
    cat_.withTx(ctx, [&](store::Tx& tx) {
      tx.exec("UPDATE ingests SET status = ?, finished_at = ? WHERE id = ?", status, core::Now(),
              ingestID);
      // A run that never began passes no figures, and none are saved.
      if (stats) saveRunStats(tx, ingestID, *stats);
      Json payload{{"status", status}, {"verifiedCopies", verified}, {"failedCopies", failed}};
      if (!changedOnCard.empty()) payload["changedOnCard"] = changedOnCard;
      if (!historyNotes.empty()) payload["historyNotes"] = historyNotes;
      if (!reason.empty()) payload["reason"] = reason;
      if (cardRemoved) {
        payload["cardRemoved"] = true;
        // Beside the ingest, for the event's problem line about its card.
        tx.exec("INSERT OR IGNORE INTO meta (key, value) VALUES (?, '1')",
                cardRemovedKey(ingestID));
      }
      audit::Append(ctx, tx, actor, "ingest.finish", core::entity("ingest", ingestID), payload);
    });
  } catch (const std::exception& e) {
    core::logf("ingest {}: cannot record its end: {}", ingestID, e.what());
  }
  anchors_.AnchorAudit();
  BackupFinished f;
  f.IngestID = ingestID;
  f.Status = status;
  f.Verified = verified;
  f.Failed = failed;
  f.ChangedOnCard = changedOnCard;
  f.HistoryNotes = historyNotes;
  f.Reason = reason;
  f.CardRemoved = cardRemoved;
  // Which card it was, while the backup is registered.
  if (auto ri = runs_.find(ingestID)) {
    f.Registered = true;
    f.EventID = ri->eventID;
    f.CardID = ri->cardID;
    f.VolumePath = ri->volumePath;
  }
  return f;
}

// Nothing was copied, so both counts are zero.
void Engine::abandon(const std::string& actor, int64_t ingestID, const std::string& status) {
  finished_.backupFinished(finishIngest(actor, ingestID, status, 0, 0, std::nullopt));
}

}  // namespace quillstow::backup
