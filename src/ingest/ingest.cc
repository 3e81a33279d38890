// A card's backup up to its run: inspecting a card against an event, the
// card owner names, and the start with its plan and its recording.
#include "ingest/ingest.h"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "audit/audit.h"
#include "card/scan.h"
#include "catalog/media.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "fsprobe/fsprobe.h"
#include "platform/platform.h"
#include "upkeep/upkeep.h"

namespace quillstow::backup {

using core::Error;
using core::Json;

void to_json(Json& j, const EventRef& r) {
  j = Json{{"id", r.ID}, {"name", r.Name}, {"status", r.Status}};
}

void to_json(Json& j, const LocationOption& o) {
  j = Json(o.View);
  j["needBytes"] = o.NeedBytes;
  j["needFiles"] = o.NeedFiles;
  j["availableBytes"] = o.AvailableBytes;
  j["queuedBytes"] = o.QueuedBytes;
  j["enough"] = o.Enough;
}

void to_json(Json& j, const CardReport& r) {
  j = Json{{"eventId", r.EventID},
           {"eventStatus", r.EventStatus},
           {"volume", r.Volume},
           {"isCamera", r.IsCamera},
           {"cardId", r.CardID},
           {"label", r.Label},
           {"state", r.State},
           {"safeToFormat", r.SafeToFormat},
           {"filesBelowMinimum", r.FilesBelowMinimum},
           {"formatMinCopies", r.FormatMinCopies},
           {"fewestCopies", r.FewestCopies},
           {"mostCopies", r.MostCopies},
           {"backedUpIn", Json::array()},
           {"files", r.Files},
           {"bytes", r.Bytes},
           {"newFiles", r.NewFiles},
           {"remainingFiles", r.RemainingFiles},
           {"remainingBytes", r.RemainingBytes},
           {"otherEvents", Json::array()}};
  for (const EventRef& e : r.OtherEvents)
    j["otherEvents"].push_back(e);
  for (const EventRef& e : r.BackedUpIn)
    j["backedUpIn"].push_back(e);
  j["locations"] = r.Locations.empty() ? Json(nullptr) : Json(r.Locations);
  j["auto"] = r.Auto;
  j["minCopies"] = r.MinCopies;
  j["canBackup"] = r.CanBackup;
  core::setOmitEmpty(j, "reason", r.Reason);
  j["running"] = r.Running;
  j["needsOwner"] = r.NeedsOwner;
  j["owner"] = r.Owner;
  j["ownerLocked"] = r.OwnerLocked;
  core::setOmitEmpty(j, "ownerCamera", r.OwnerCamera);
  j["folder"] = r.Folder;
  core::setOmitEmpty(j, "ownerFolder", r.OwnerFolder);
}

std::string proposedLabel(int64_t cardID, const card::Volume& vol) {
  std::string name = vol.Name;
  if (name.empty()) {
    std::string path = platform::cleanPath(vol.Path);
    size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::string slug = location::Slug(name);
  return cardID > 0 ? fmt::format("{}-c{}", slug, cardID) : slug;
}

Ingest::Ingest(Catalog& catalog, Runs& runs, Drives& drives, Engine& engine,
               ChangeObserver& changes, IngestOptions opts)
    : cat_(catalog),
      runs_(runs),
      drives_(drives),
      engine_(engine),
      changes_(changes),
      opts_(std::move(opts)) {}

std::vector<card::Entry> Ingest::scan(const std::string& path) {
  if (opts_.scanned) opts_.scanned(path);
  try {
    return card::ScanWithin(path, opts_.scanTimeout);
  } catch (const std::exception& ex) {
    throw Error::wrap("cannot read card", ex);
  }
}

std::map<int64_t, int64_t> Ingest::queuedByOthers(const core::Ctx& ctx, int64_t eventID,
                                                  int64_t cardID) {
  std::vector<int64_t> ingests = runs_.withActivity([](Activity& a) {
    std::vector<int64_t> ids;
    for (const auto& [id, ri] : a.running)
      ids.push_back(id);
    return ids;
  });
  std::map<int64_t, int64_t> out;
  if (ingests.empty()) return out;
  store::Conn c = cat_.db().hold(ctx);
  // The statement text only grows by placeholders; the ids are bound.
  SQLite::Statement st(c.db(),
                       "SELECT c.location_id, sum(f.size) FROM copies c "
                       "JOIN files f ON f.id = c.file_id JOIN backups b ON b.id = c.backup_id "
                       "WHERE c.status = 'pending' AND b.ingest_id IN (" +
                           core::placeholders(ingests.size()) +
                           ") AND NOT (f.event_id = ? AND f.card_id = ?) GROUP BY c.location_id");
  core::asError([&] {
    int i = 0;
    for (int64_t id : ingests)
      st.bind(++i, id);
    st.bind(++i, eventID);
    st.bind(++i, cardID);
    while (st.executeStep())
      out[st.getColumn(0).getInt64()] = st.getColumn(1).getInt64();
  });
  return out;
}

std::pair<std::string, bool> Ingest::cardOwner(const core::Ctx& ctx, int64_t eventID,
                                               int64_t cardID, std::string* camera) {
  if (cardID <= 0) return {"", false};
  store::Conn c = cat_.db().hold(ctx);
  if (auto owner = c.queryText("SELECT owner FROM event_cards WHERE event_id = ? AND card_id = ?",
                               eventID, cardID)) {
    return {*owner, true};
  }
  // The owner follows the camera: the camera of the card's last known files
  // suggests the owner of that body's last card, who may have shot on this
  // card since it was last used by someone else.
  const Camera cam = CardCamera(c, cardID);
  if (std::string owner = CameraOwner(c, cam); !owner.empty()) {
    if (camera != nullptr) {
      *camera = CameraName(cam.Make, cam.Model);
      if (!cam.Serial.empty()) *camera += (camera->empty() ? "serial " : ", serial ") + cam.Serial;
    }
    return {owner, false};
  }
  return {c.queryText("SELECT owner FROM cards WHERE id = ?", cardID).value_or(""), false};
}

// Only the owners of this catalogue's cards: the example events' names are
// not offered for real events.
std::vector<std::string> Ingest::ListOwners(const core::Ctx& ctx) {
  std::map<std::string, int64_t> rank;
  auto offer = [&](const std::string& name, int64_t r) {
    auto [it, fresh] = rank.try_emplace(name, r);
    if (!fresh) it->second = std::max(it->second, r);
  };
  {
    store::Conn c = cat_.db().hold(ctx);
    auto owners = c.query("SELECT owner, max(event_id) FROM event_cards GROUP BY owner");
    while (owners.next())
      offer(owners.text(0), owners.i64(1));
    auto last = c.query("SELECT DISTINCT owner FROM cards WHERE owner <> ''");
    while (last.next())
      offer(last.text(0), 0);
  }
  std::vector<std::pair<std::string, int64_t>> sorted(rank.begin(), rank.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& [name, r] : sorted)
    out.push_back(name);
  return out;
}

CardReport Ingest::InspectCard(const core::Ctx& ctx, int64_t eventID, const card::Volume& vol) {
  return inspect(ctx, eventID, vol).report;
}

Ingest::inspection Ingest::inspect(const core::Ctx& ctx, int64_t eventID, const card::Volume& vol) {
  Event e = cat_.event(ctx, eventID);
  inspection in;
  CardReport& r = in.report;
  r.EventID = e.ID;
  r.EventStatus = e.Status;
  r.Volume = vol;
  r.MinCopies = e.MinCopies;
  r.IsCamera = card::IsCameraCard(vol.Path);

  in.entries = scan(vol.Path);
  const std::vector<card::Entry>& entries = in.entries;
  in.fingerprint = card::Fingerprint(entries);
  auto known = cat_.eventFiles(ctx, e);
  r.CardID = cat_.resolveCard(ctx, in.fingerprint, entries, known, vol);
  r.Files = static_cast<int64_t>(entries.size());
  for (const card::Entry& en : entries)
    r.Bytes += en.Size;

  if (e.Layout >= 2) {
    r.NeedsOwner = true;
    std::tie(r.Owner, r.OwnerLocked) = cardOwner(ctx, e.ID, r.CardID, &r.OwnerCamera);
  }

  std::vector<LocationView> views = drives_.ListLocations(ctx, e.ID);
  needs need = tally(r, entries, known, views);
  const CardFiles held = cat_.cardFiles(ctx, r.CardID);
  if (r.Label.empty()) r.Label = proposedLabel(r.CardID, vol);
  r.Folder = location::SlugFor(e.Layout, r.Label);
  if (e.Layout >= 2 && !r.Owner.empty()) r.OwnerFolder = location::SlugFor(e.Layout, r.Owner);
  offerLocations(ctx, r, views, need);
  otherEvents(r, held);
  r.Running = runs_.withActivity([&](Activity& a) {
    return std::any_of(a.running.begin(), a.running.end(), [&](const auto& kv) {
      const runningIngest& ri = *kv.second;
      return ri.volumePath == vol.Path ||
             (r.CardID > 0 && ri.eventID == e.ID && ri.cardID == r.CardID);
    });
  });
  formatAnswer(r, entries, held, e.MinCopies);

  if (e.Status == "closing") {
    r.Reason = "this event is closing; cancel the close to add cards";
  } else if (e.Status == "closed") {
    r.Reason = "this event is closed";
  } else if (r.Running) {
    r.Reason = "this card is being backed up";
  } else if (r.Files == 0) {
    r.Reason = "no files on this card";
  } else if (r.State == "full") {
    r.Reason = "already backed up";
  }
  r.CanBackup = r.Reason.empty();
  return in;
}

Ingest::needs Ingest::tally(CardReport& r, const std::vector<card::Entry>& entries,
                            const std::map<std::string, KnownFile>& known,
                            const std::vector<LocationView>& views) {
  needs need;
  int64_t knownCount = 0;
  for (const card::Entry& en : entries) {
    const KnownFile* k = nullptr;
    if (r.CardID > 0) {
      auto it = known.find(fileKey(r.CardID, en.RelPath, en.Size, en.MTime));
      if (it != known.end()) k = &it->second;
    }
    if (k) {
      if (r.Label.empty()) r.Label = k->CardLabel;
      ++knownCount;
    } else {
      ++r.NewFiles;
    }
    if (!k || !k->ok) {
      ++r.RemainingFiles;
      r.RemainingBytes += en.Size;
    }
    for (const LocationView& v : views) {
      if (!k || !k->verifiedAt.contains(v.Location.ID)) {
        need.bytes[v.Location.ID] += en.Size;
        ++need.files[v.Location.ID];
      }
    }
  }
  if (r.Files >= 1 && r.RemainingFiles == 0) {
    r.State = "full";
  } else if (knownCount > 0 || r.RemainingFiles < r.Files) {
    r.State = "partial";
  } else {
    r.State = "new";
  }
  return need;
}

void Ingest::offerLocations(const core::Ctx& ctx, CardReport& r, std::vector<LocationView>& views,
                            needs& need) {
  auto queued = queuedByOthers(ctx, r.EventID, r.CardID);
  std::vector<location::Candidate> candidates;
  for (LocationView& v : views) {
    LocationOption o;
    o.NeedBytes = need.bytes[v.Location.ID];
    o.NeedFiles = need.files[v.Location.ID];
    o.QueuedBytes = queued.contains(v.Location.ID) ? queued[v.Location.ID] : 0;
    o.AvailableBytes = std::max<int64_t>(0, v.Status.Usable - o.QueuedBytes);
    o.Enough = v.Status.Online && o.NeedBytes <= o.AvailableBytes;
    candidates.push_back(
        {v.Location.ID, v.Status.Online, o.AvailableBytes, v.Location.SolidState, o.NeedBytes});
    o.View = std::move(v);
    r.Locations.push_back(std::move(o));
  }
  r.Auto = location::SelectAuto(candidates, r.MinCopies);
}

void Ingest::otherEvents(CardReport& r, const CardFiles& held) {
  for (const CardHolder& h : held.events) {
    if (h.ID != r.EventID) r.OtherEvents.push_back({h.ID, h.Name, h.Status});
  }
}

// The card as a whole, wherever its files were backed up: the one rule the
// event's card tiles and the notices use too.
void Ingest::formatAnswer(CardReport& r, const std::vector<card::Entry>& entries,
                          const CardFiles& held, int minCopies) {
  CardSafety s = cardSafety(entries, held, minCopies);
  r.SafeToFormat = s.Safe && !r.Running;
  r.FilesBelowMinimum = s.FilesBelowMinimum;
  r.FormatMinCopies = s.MinCopies;
  r.FewestCopies = s.FewestCopies;
  r.MostCopies = s.MostCopies;
  for (int64_t id : s.EventIDs) {
    for (const CardHolder& h : held.events) {
      if (h.ID == id) r.BackedUpIn.push_back({h.ID, h.Name, h.Status});
    }
  }
}

// ---- queueing ----

void Ingest::planQueue(const core::Ctx& ctx, int64_t cardID, queuePlan& plan,
                       const std::vector<int64_t>& locationIDs) {
  struct recorded {
    int64_t id;
    std::string relPath;
    int64_t size, mtime;
    std::string destRel;
    // Chosen Locations with a verified or removing copy, or one removed to
    // free space while the file keeps its minimum elsewhere (one that was
    // never on the drive is no such copy: it is copied again).
    int settled;
  };
  std::vector<recorded> rows;
  if (cardID > 0) {
    // A page of files at a time, plain rows only while held.
    const std::string sql =
        "SELECT id, rel_path, size, mtime, dest_rel, "
        "(SELECT count(*) FROM copies c WHERE c.file_id = files.id "
        " AND (c.status IN ('verified', 'removing') OR (c.status = 'removed' AND c.error <> ? "
        "      AND (SELECT count(*) FROM copies v WHERE v.file_id = files.id "
        "       AND v.status = 'verified') >= ?)) "
        " AND c.location_id IN (" +
        core::placeholders(locationIDs.size()) +
        ")) FROM files WHERE event_id = ? AND card_id = ? AND (rel_path, size, mtime) > (?, ?, ?) "
        "ORDER BY rel_path, size, mtime LIMIT ?";
    for (filePos pos; pos.next();) {
      {
        store::Conn c = cat_.db().hold(ctx);
        SQLite::Statement st(c.db(), sql);
        core::asError([&] {
          int i = 0;
          st.bind(++i, kRemovedNeverThere);
          st.bind(++i, plan.event.MinCopies);
          for (int64_t id : locationIDs)
            st.bind(++i, id);
          st.bind(++i, plan.event.ID);
          st.bind(++i, cardID);
          st.bind(++i, pos.rel);
          st.bind(++i, pos.size);
          st.bind(++i, pos.mtime);
          st.bind(++i, cat_.filePage());
          while (st.executeStep()) {
            rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getString(),
                            st.getColumn(2).getInt64(), st.getColumn(3).getInt64(),
                            st.getColumn(4).getString(), st.getColumn(5).getInt()});
            const recorded& r = rows.back();
            pos.advance(cardID, r.relPath, r.size, r.mtime);
          }
        });
      }
    }
  }
  // Names one of the chosen drives takes for one (IMG.JPG and img.jpg on
  // exFAT) are given distinct names here, before anything is written: else
  // the second copy would land on the first one's file there.
  location::Folding fold;
  for (int64_t id : locationIDs)
    fold = fold | drives_.foldingOf(ctx, id);
  std::unordered_map<std::string, const recorded*> byKey;
  // Views of the paths held in rows, plan.entries and plan.renamed, which
  // outlive this set and do not move.
  std::set<std::string_view> used;
  // A drive that folds names joins some of them: their keys, kept apart
  // from used. Without folding a key is the name itself, and a name not in
  // used is the name distinctRel would give: no second set of the card.
  std::set<std::string> usedKeys;
  std::map<std::string, std::string> folders;  // as first spelt, by their key
  for (const recorded& r : rows) {
    byKey.emplace(card::Entry{r.relPath, r.size, r.mtime}.Key(), &r);
    used.insert(r.destRel);
    if (fold.any()) usedKeys.insert(location::FoldKey(r.destRel, fold));
    (void)location::sameFolders(r.destRel, folders, fold);
  }
  const int perFile = static_cast<int>(locationIDs.size());
  plan.files.clear();
  plan.files.reserve(plan.entries.size());
  plan.copies = 0;
  plan.next = 0;
  plan.renamed.clear();
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const card::Entry& en = plan.entries[i];
    queuedFile f{i, 0, 0, perFile};
    std::string destRel;
    const bool known = [&] {
      auto it = byKey.find(en.Key());
      if (it == byKey.end()) return false;
      f.fileID = it->second->id;
      destRel = it->second->destRel;
      f.planned = perFile - it->second->settled;
      plan.copies += f.planned;
      return true;
    }();
    if (!known) {
      // Spelt as the drive will show it: a file of dcim/ lands in an
      // existing DCIM/ there.
      destRel = uniqueRel(location::sameFolders(en.RelPath, folders, fold), used);
      if (fold.any()) destRel = location::distinctRel(destRel, usedKeys, fold);
      plan.copies += perFile;
    }
    // Refused here, before anything is written, rather than part-way.
    (void)location::DestPath("/", destRel);
    if (destRel != en.RelPath) plan.renamed.emplace(i, std::move(destRel));
    plan.files.push_back(std::move(f));
    if (!known) {
      used.insert(destRelOf(plan, plan.files.back()));
      if (fold.any()) usedKeys.insert(location::FoldKey(destRelOf(plan, plan.files.back()), fold));
    }
  }
}

int Ingest::queueFiles(const core::Ctx& ctx, store::Conn& tx, int64_t cardID,
                       const std::string& label, const std::string& owner, queuePlan& plan,
                       Clock::time_point until) {
  ctx->check();
  const Event& e = plan.event;
  // Each Location's card folder, read in this transaction: a drive followed
  // to another mount point between two parts has the copies queued so far
  // moved with it, and this part writes below its new root.
  struct dest {
    int64_t location;
    int64_t backup;
    std::string cardDir;
  };
  std::vector<dest> dests;
  for (const auto& [loc, backup] : plan.backups) {
    auto root = tx.queryText("SELECT root_path FROM locations WHERE id = ?", loc);
    if (!root) throw Error::format("location {}: not found", loc);
    dests.push_back({loc, backup,
                     location::CardDir(location::EventDir(*root, e.ID, e.Date, e.Name, e.Layout),
                                       e.Layout, owner, label)});
  }
  std::string now = core::Now();
  store::Stmt insertFile = tx.prepare(
      "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  // A verified copy stays as it is, and so does one removed to free space
  // while its file keeps the minimum elsewhere; others are queued again,
  // among them one that was never on the drive when its backup was removed.
  store::Stmt upsertCopy = tx.prepare(
      "INSERT INTO copies (file_id, location_id, dest_path, status, error, updated_at, "
      "backup_id) VALUES (?1, ?2, ?3, 'pending', '', ?4, ?5) "
      "ON CONFLICT(file_id, location_id) DO UPDATE SET status = 'pending', "
      "dest_path = excluded.dest_path, error = '', updated_at = excluded.updated_at, "
      "backup_id = excluded.backup_id "
      "WHERE copies.status IN ('failed', 'pending', 'copied') OR (copies.status = 'removed' "
      "AND (copies.error = ?7 OR "
      "(SELECT count(*) FROM copies v WHERE v.file_id = ?1 AND v.status = 'verified') < ?6))");
  int queued = 0;
  for (bool first = true; plan.next < plan.files.size() && (first || Clock::now() < until);
       first = false) {
    queuedFile& f = plan.files[plan.next];
    const card::Entry& en = plan.entries[f.entry];
    const std::string& destRel = destRelOf(plan, f);
    if (f.fileID == 0) {
      insertFile.exec(e.ID, cardID, label, en.RelPath, destRel, en.Size, en.MTime);
      f.fileID = tx.lastInsertId();
    }
    f.queued = 0;
    for (const dest& d : dests) {
      // Changed (inserted or reset): pending now, a copy for the run to make.
      int changed = upsertCopy.exec(f.fileID, d.location, location::DestPath(d.cardDir, destRel),
                                    now, d.backup, e.MinCopies, kRemovedNeverThere);
      queued += changed;
      f.queued += changed;
    }
    ++plan.next;
  }
  return queued;
}

const core::ErrorId kNotEnoughSpace{"not enough free space"};

void from_json(const Json& j, IngestRequest& r) {
  r = IngestRequest{};
  if (j.contains("eventId")) j.at("eventId").get_to(r.EventID);
  if (j.contains("volume")) j.at("volume").get_to(r.Volume);
  if (j.contains("auto")) j.at("auto").get_to(r.Auto);
  if (j.contains("locationIds") && !j.at("locationIds").is_null()) {
    j.at("locationIds").get_to(r.LocationIDs);
  }
  if (j.contains("acceptFewerCopies")) j.at("acceptFewerCopies").get_to(r.AcceptFewerCopies);
  if (j.contains("owner")) j.at("owner").get_to(r.Owner);
}

namespace {

// Releases a claimed start key on every way out.
class StartClaim {
 public:
  StartClaim(std::function<bool(const std::string&)> claim,
             std::function<void(const std::string&)> release)
      : claim_(std::move(claim)), release_(std::move(release)) {}
  void take(const std::string& key) {
    if (!claim_(key)) throw Error("this card is being backed up");
    keys_.push_back(key);
  }
  ~StartClaim() {
    for (const std::string& k : keys_)
      release_(k);
  }

 private:
  std::function<bool(const std::string&)> claim_;
  std::function<void(const std::string&)> release_;
  std::vector<std::string> keys_;
};

}  // namespace

namespace {

// Why a backup to the chosen Locations would copy nothing, naming the
// offline Locations that still lack copies of the card.
std::string nothingToCopy(const CardReport& rep) {
  std::vector<std::string> offline;
  for (const LocationOption& o : rep.Locations) {
    if (!o.View.Status.Online && o.NeedFiles > 0) offline.push_back(o.View.Location.Label);
  }
  std::string out = "nothing to copy to the chosen locations";
  if (offline.empty()) return out;
  std::string labels;
  for (const std::string& l : offline)
    labels += (labels.empty() ? "" : ", ") + l;
  return out +
         (offline.size() == 1
              ? fmt::format("; {} is offline: connect it to complete its copies", labels)
              : fmt::format("; {} are offline: connect them to complete their copies", labels));
}

}  // namespace

int64_t Ingest::StartIngest(const core::Ctx& ctx, const std::string& actor,
                            const IngestRequest& req) {
  // Two starts of one card must not both get through inspection before
  // either is registered: each claims the volume and then the event's card
  // until its backup is registered; a second start is refused.
  StartClaim claim([this](const std::string& k) { return runs_.claimStart(k); },
                   [this](const std::string& k) { runs_.releaseStart(k); });
  claim.take("volume:" + req.Volume.Path);

  // The card is scanned once: the inspection's entries are what is planned.
  inspection in = inspect(ctx, req.EventID, req.Volume);
  const CardReport& rep = in.report;
  if (!rep.CanBackup) throw Error(rep.Reason);
  if (rep.CardID > 0) claim.take(fmt::format("card:{}:{}", req.EventID, rep.CardID));
  Event e = cat_.event(ctx, req.EventID);

  const std::vector<int64_t>& chosen = req.Auto ? rep.Auto.LocationIDs : req.LocationIDs;
  const std::string owner = checkChoice(rep, e, req, chosen);
  const std::string fingerprint = std::move(in.fingerprint);

  // Every row is built before the first write; a card of many thousand files
  // is then recorded in parts (see recordRest), so that other calls are
  // answered in between.
  queuePlan plan{e, std::move(in.entries), {}, {}, 0, 0};
  planQueue(ctx, rep.CardID, plan, chosen);
  // A backup that would copy nothing is not started: it would only record
  // empty backups and say nothing of where the missing copies belong.
  if (plan.copies == 0) throw Error(nothingToCopy(rep));

  started st = recordStart(ctx, actor, req, rep, chosen, owner, fingerprint, plan);
  // The run outlives the request: its context derives from nothing.
  core::Ctx runCtx = core::Context::withCancel(core::Context::background());
  registerRun(runCtx, st, e, req.Volume.Path, chosen);
  told(e.ID, st.cardID, chosen);
  runs_.startLive();
  // The run begins with the first part; the rest is recorded beside it.
  launch(runCtx, actor, st, e, req.Volume.Path, chosen, owner, std::move(plan));
  return st.ingestID;
}

std::string Ingest::checkChoice(const CardReport& rep, const Event& e, const IngestRequest& req,
                                const std::vector<int64_t>& chosen) {
  if (chosen.empty()) throw Error("choose at least one location");
  std::vector<std::string> short_;
  for (int64_t id : chosen) {
    auto it = std::find_if(rep.Locations.begin(), rep.Locations.end(),
                           [&](const LocationOption& o) { return o.View.Location.ID == id; });
    if (it == rep.Locations.end()) throw Error::format("location {} is not part of this event", id);
    if (!it->View.Status.Online) {
      throw Error::format("{} is offline: {}", it->View.Location.Label, it->View.Status.Reason);
    }
    if (!it->Enough) short_.push_back(it->View.Location.Label);
  }
  if (!short_.empty()) {
    std::string labels;
    for (const std::string& l : short_)
      labels += (labels.empty() ? "" : ", ") + l;
    throw Error::withMessage(kNotEnoughSpace,
                             fmt::format("{} on {}", kNotEnoughSpace.message(), labels));
  }
  if (static_cast<int>(chosen.size()) < e.MinCopies && !req.AcceptFewerCopies) {
    throw Error::format("only {} of the required {} copies; confirm to continue", chosen.size(),
                        e.MinCopies);
  }
  std::string owner;
  if (e.Layout >= 2) {
    owner = cleanOwner(req.Owner);
    if (rep.OwnerLocked && owner != rep.Owner) {
      throw Error::format("{} belongs to {} in this event; change its owner from the card first",
                          rep.Label, rep.Owner);
    }
  }
  return owner;
}

Ingest::started Ingest::recordStart(const core::Ctx& ctx, const std::string& actor,
                                    const IngestRequest& req, const CardReport& rep,
                                    const std::vector<int64_t>& chosen, const std::string& owner,
                                    const std::string& fingerprint, queuePlan& plan) {
  const Event& e = plan.event;
  const std::string chosenBy = req.Auto ? "auto" : "manual";
  started st{0, rep.CardID, rep.Label, core::Now()};
  cat_.withTx(ctx, [&](store::Tx& tx) {
    auto until = Clock::now() + opts_.queueSlice;
    if (st.cardID > 0) {
      tx.exec(
          "UPDATE cards SET fingerprint = ?, "
          "volume_uuid = CASE WHEN ? <> '' THEN ? ELSE volume_uuid END WHERE id = ?",
          fingerprint, req.Volume.UUID, req.Volume.UUID, st.cardID);
    } else {
      st.cardID = cat_.nextID(ctx, tx, "cards");
      tx.exec(
          "INSERT INTO cards (id, volume_uuid, volume_name, capacity, fingerprint, first_seen) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          st.cardID, req.Volume.UUID, req.Volume.Name, req.Volume.Capacity, fingerprint, st.at);
      st.label = proposedLabel(st.cardID, req.Volume);
    }
    if (!owner.empty()) {
      tx.exec("INSERT OR IGNORE INTO event_cards (event_id, card_id, owner) VALUES (?, ?, ?)", e.ID,
              st.cardID, owner);
      tx.exec("UPDATE cards SET owner = ? WHERE id = ?", owner, st.cardID);
    }
    st.ingestID = cat_.nextID(ctx, tx, "ingests");
    tx.exec(
        "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) "
        "VALUES (?, ?, ?, ?, ?, 'copying')",
        st.ingestID, e.ID, st.cardID, st.label, st.at);
    core::JsonMap backupIds = core::JsonMap::object();
    for (int64_t loc : chosen) {
      int64_t backup = cat_.nextID(ctx, tx, "backups");
      tx.exec("INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES (?, ?, ?, ?)",
              backup, st.ingestID, loc, chosenBy);
      plan.backups[loc] = backup;
      backupIds[std::to_string(loc)] = backup;
    }
    queueFiles(ctx, tx, st.cardID, st.label, owner, plan, until);
    audit::Append(ctx, tx, actor, "ingest.start", core::entity("ingest", st.ingestID),
                  Json{{"eventId", e.ID},
                       {"cardId", st.cardID},
                       {"label", st.label},
                       {"volume", req.Volume},
                       {"fingerprint", fingerprint},
                       {"files", plan.entries.size()},
                       {"queuedCopies", plan.copies},
                       {"locationIds", chosen},
                       {"backupIds", backupIds},
                       {"chosenBy", chosenBy},
                       {"autoWarning", rep.Auto.Warning},
                       {"acceptFewerCopies", req.AcceptFewerCopies},
                       {"owner", owner}});
  });
  return st;
}

void Ingest::registerRun(const core::Ctx& runCtx, const started& st, const Event& e,
                         const std::string& volumePath, const std::vector<int64_t>& chosen) {
  auto ri = std::make_shared<runningIngest>();
  ri->eventID = e.ID;
  ri->cardID = st.cardID;
  ri->volumePath = volumePath;
  ri->locationIDs = chosen;
  ri->cancel = [runCtx] { runCtx->cancel(); };
  ri->queuedAt = Clock::now();
  ri->progress.IngestID = st.ingestID;
  ri->progress.EventID = e.ID;
  ri->progress.CardID = st.cardID;
  ri->progress.CardLabel = st.label;
  ri->progress.VolumePath = volumePath;
  ri->progress.Phase = "starting";
  ri->progress.EtaSeconds = -1;
  // Registered before the rest is recorded: the card counts as being backed
  // up, so its event is neither closed nor deleted, nor its owner changed,
  // under the rows still to come. A check removing a temporary file on one
  // of these drives is waited for first, as the run may create its own.
  runs_.add(st.ingestID, std::move(ri));
}

void Ingest::told(int64_t eventID, int64_t cardID, const std::vector<int64_t>& locationIDs) {
  changes_.cardChanged(eventID, cardID);
  for (int64_t id : locationIDs)
    changes_.locationChanged(id);
}

namespace {

// The copies of plan's first files queued, with their files and bytes.
PlanFeed::Totals recordedTotals(const queuePlan& plan, size_t files) {
  PlanFeed::Totals t;
  for (size_t k = 0; k < files && k < plan.files.size(); ++k) {
    const queuedFile& f = plan.files[k];
    if (f.queued == 0) continue;
    ++t.files;
    t.bytes += plan.entries[f.entry].Size;
    t.copies += f.queued;
  }
  return t;
}

}  // namespace

void Ingest::launch(const core::Ctx& runCtx, const std::string& actor, const started& st,
                    const Event& e, const std::string& volumePath,
                    const std::vector<int64_t>& chosen, const std::string& owner, queuePlan plan) {
  RunPlan run;
  run.actor = actor;
  run.ingestID = st.ingestID;
  run.eventID = e.ID;
  run.cardID = st.cardID;
  run.volumePath = volumePath;
  run.locationIDs = chosen;
  // The files recorded as they were queued, the rest as planned. The run
  // reads the copies themselves back from the catalogue as it goes.
  for (size_t k = 0; k < plan.files.size(); ++k) {
    const queuedFile& f = plan.files[k];
    const int copies = k < plan.next ? f.queued : f.planned;
    if (copies == 0) continue;
    ++run.filesTotal;
    run.bytesTotal += plan.entries[f.entry].Size;
    run.copiesTotal += copies;
  }
  run.startedAt = st.at;
  run.eventName = e.Name;
  run.cardLabel = st.label;
  std::shared_ptr<queuePlan> rest;
  if (plan.next < plan.files.size()) {
    run.feed = std::make_shared<PlanFeed>();
    run.feed->advance(plan.entries[plan.files[plan.next - 1].entry]);
    rest = std::make_shared<queuePlan>(std::move(plan));
  }
  try {
    runs_.spawnRun(
        st.ingestID, [this, runCtx, run = std::move(run), rest, id = st.ingestID, eventID = e.ID,
                      cardID = st.cardID, label = st.label, owner, chosen]() mutable {
          std::thread recorder;
          if (rest) {
            std::shared_ptr<PlanFeed> feed = run.feed;
            try {
              recorder = std::thread([=, this] {
                recordRest(runCtx, id, eventID, cardID, label, owner, chosen, *rest, *feed);
              });
            } catch (const std::system_error& ex) {
              core::logf("ingest {}: cannot record its files: {}", id, ex.what());
              feed->close(recordedTotals(*rest, rest->next), ex.what());
            }
          }
          engine_.run(runCtx, std::move(run));
          if (recorder.joinable()) recorder.join();
        });
  } catch (const std::system_error& ex) {
    // Left registered, it would hold quitting and updates for ever.
    runs_.remove(st.ingestID);
    engine_.abandon(actor, st.ingestID, "failed");
    told(e.ID, st.cardID, chosen);
    throw Error::wrap("cannot start the backup", Error(ex.what()));
  }
}

void Ingest::recordRest(const core::Ctx& runCtx, int64_t ingestID, int64_t eventID, int64_t cardID,
                        const std::string& label, const std::string& owner,
                        const std::vector<int64_t>& chosen, queuePlan& plan, PlanFeed& feed) {
  // Each part is a transaction of its own that commits whole files (a file
  // row with all its copies), in the files' order, so the run never passes
  // a file still to be queued. A crash between two parts leaves an ingest
  // "copying" with some of its files queued (and some copied): start-up
  // repair marks it failed, and the next backup of the card (known by the
  // fingerprint recorded with the ingest) queues the rest and resets what is
  // pending.
  auto bg = core::Context::background();
  std::optional<std::string> error;
  size_t committed = plan.next;
  // The paths of files recorded are the catalogue's now (the run reads them
  // from there): their room is given back part by part, for the run's own.
  size_t released = 0;
  auto release = [&] {
    for (; released < committed; ++released) {
      queuedFile& f = plan.files[released];
      std::string().swap(plan.entries[f.entry].RelPath);
      plan.renamed.erase(f.entry);
    }
  };
  try {
    release();
    // Cancelled by the user, or the run ended: what was queued stays
    // pending for the next backup of the card.
    while (plan.next < plan.files.size() && !runCtx->done() && !feed.stopping()) {
      if (opts_.queuedPart) opts_.queuedPart(ingestID);
      if (runCtx->done() || feed.stopping()) break;
      cat_.withTx(bg, [&](store::Tx& tx) {
        queueFiles(bg, tx, cardID, label, owner, plan, Clock::now() + opts_.queueSlice);
      });
      committed = plan.next;
      feed.advance(plan.entries[plan.files[committed - 1].entry]);
      release();
    }
  } catch (const std::exception& ex) {
    // The ingest and the files recorded so far stay, as after a crash; the
    // run copies those and ends failed.
    core::logf("ingest {}: cannot record its files: {}", ingestID, ex.what());
    error = core::messageOf(ex);
  }
  feed.close(recordedTotals(plan, committed), std::move(error));
  // The run outlasts the recording by far, and holds the plan to its end.
  std::vector<card::Entry>().swap(plan.entries);
  std::vector<queuedFile>().swap(plan.files);
  plan.renamed.clear();
  told(eventID, cardID, chosen);
}

}  // namespace quillstow::backup
