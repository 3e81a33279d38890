// The operations bound for the page, and those of them that are the
// application's own work: ejecting a card and saving a report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "app/app.h"
#include "app/applog.h"
#include "audit/audit.h"
#include "catalog/media.h"
#include "core/durable.h"
#include "core/helpers.h"
#include "core/log.h"

namespace quillstow::app {

namespace fs = std::filesystem;
using core::Error;
using core::Json;

// Ejects one card in a fixed order: ask about and stop a running backup, mark the path in
// ejecting_, run the eject under a timeout, then settle the mark and the audit entry. Up to the
// mark a throw leaves ejecting_ untouched; after it each way out has to pass through settle, or
// the path would stay marked. Throws when the user declines, the backup does not stop in time or
// the eject fails.
App::Ejected App::EjectCard(const std::string& path) {
  auto counted = track();
  // The volume record is taken before anything is unmounted, since the audit entry and the page
  // event still need it once the card is gone.
  const platform::Volume card = mountedCard(path);
  auto running = svc().runs().RunningOnVolume(path);
  if (!running.empty()) {
    DialogRequest q;
    q.kind = "question";
    q.title = running.begin()->second + " is being backed up";
    q.message =
        "Ejecting it stops the backup. Files already copied stay backed up; insert the card "
        "again to copy the rest.";
    q.buttons = {"Keep backing up", "Stop and eject"};
    q.defaultButton = "Keep backing up";
    q.cancelButton = "Keep backing up";
    std::string answer;
    // A dialog that cannot be shown counts as no answer, and so as a refusal: the backup is not
    // stopped without an explicit yes.
    try {
      answer = ask(q);
    } catch (const std::exception& e) {
      core::logf("eject dialog: {}", e.what());
      answer.clear();
    }
    // Compares against the button's exact text, so the label here and the one in q.buttons have to
    // change together. A dismissed dialog gives "" and is refused here too.
    if (answer != "Stop and eject") {
      throw Error("eject cancelled: the card is still being backed up");
    }
    // The wait is bounded so that a stuck copy cannot hold the eject open; when it runs out, the
    // card has been neither marked nor unmounted and the user may try again.
    auto deadline = core::Context::withTimeout(ctx_, opts_.stopDeadline);
    try {
      svc().runs().StopVolume(deadline, path);
    } catch (const Error& e) {
      throw Error::wrap("the backup did not stop in time; try again", e);
    }
    core::logf("backup stopped to eject {}", path);
  }
  std::vector<int64_t> stopped;
  for (const auto& [id, label] : running)
    stopped.push_back(id);
  // While it is ejected, the watcher leaves the card's audit entry to this
  // eject: ejected when it worked, else removed when it went all the same.
  {
    // The entry's presence tells the watcher that an eject is under way; its value stays false
    // until the card is seen to go, and settle reads it back as went.
    std::lock_guard l(mu_);
    ejecting_[path] = false;
  }
  // An eject that worked takes the card off the list in the same step that
  // gives the watcher back its say: a departure it sees in between would
  // otherwise be logged as a pull beside the eject.
  bool wasCard = false;
  // Called once on each way out after the mark. With ejected true it records the eject; with false
  // it records a removal if the card vanished meanwhile, and nothing when it is still in place.
  auto settle = [&](bool ejected) {
    bool went = false;
    {
      // The lock covers only the map changes and is released before the audit calls below, so
      // other users of cards_ do not wait for those. The value is read before the erase drops it.
      std::lock_guard l(mu_);
      went = ejecting_[path];
      ejecting_.erase(path);
      if (ejected) wasCard = cards_.erase(path) > 0;
    }
    // A failed audit write is logged and goes no further: it cannot bring the card back, and
    // throwing here would report a finished eject as failed.
    try {
      if (ejected) {
        svc().drives().CardEjected(ctx_, actor_, card, stopped);
      } else if (went) {
        svc().drives().CardRemoved(ctx_, card);
      }
    } catch (const std::exception& e) {
      core::logf("audit card ejected: {} {}", path, e.what());
    }
  };
  platform::EjectResult r;
  try {
    // The lambda holds its own copies of the eject function and the path, so it does not depend on
    // this call's variables should it still be running when the timeout expires.
    r = fsprobe::DoTimeout(path, opts_.ejectTimeout,
                           [eject = opts_.eject, path] { return eject(path); });
  } catch (const std::exception& e) {
    settle(false);
    throw Error::format("eject failed: {}", core::messageOf(e));
  }
  // The command can fail without throwing, so the exit status is checked as well. Its trimmed
  // output becomes the error; with blank output and status 32 the user reads "eject failed: exit
  // status 32".
  if (r.exitStatus != 0) {
    settle(false);
    std::string out(core::trimSpace(r.output));
    if (out.empty()) out = fmt::format("exit status {}", r.exitStatus);
    throw Error::format("eject failed: {}", out);
  }
  // The card is gone now, whether or not its folder stays behind (a plain
  // unmount leaves it): the watcher later sees only that folder, no card.
  settle(true);
  if (r.method == "umount") {
    core::logf("card ejected: {} (plain unmount: {})", path, r.why);
  } else {
    core::logf("card ejected: {} ({})", path, r.method);
  }
  if (wasCard) bridge_.emit("card:removed", card);
  return {r.method, r.why};
}

namespace {

// "csv", "pdf" or "json" (any other value).
std::string reportFormat(const std::string& format) {
  return format == "csv" || format == "pdf" ? format : "json";
}

void checkPaper(const std::string& paper) {
  if (!paper.empty() && paper != "a4" && paper != "letter") {
    throw Error::format("unknown paper size {} (the sizes are a4 and letter)",
                        core::quoteJson(paper));
  }
}

}  // namespace

App::ReportFile App::BuildReport(int64_t eventID, const std::string& format,
                                 const std::string& paper) {
  const std::string fmtName = reportFormat(format);
  backup::Event e = svc().events().GetEvent(ctx_, eventID);
  ReportFile r;
  r.name = fmt::format("{}_{}.{}", location::Slug(e.Date), location::Slug(e.Name), fmtName);
  r.format = fmtName;
  // CSV and JSON take no paper size, so the argument is ignored here, even an unknown one.
  if (fmtName != "pdf") {
    r.bytes = svc().events().ExportReport(ctx_, eventID, fmtName);
    return r;
  }
  checkPaper(paper);
  backup::Handover h = svc().events().HandoverReport(ctx_, eventID);
  // Added before drawing, so that the handover passed to the PDF lists the log among the places
  // that hold anchors.
  h.AnchorPlaces.push_back("the log file " + logPath() + " (one line at every anchor)");
  r.bytes = drawHandoverPdf(h, paper.empty() ? paperOfLocale() : paper);
  return r;
}

std::string App::ExportReport(int64_t eventID, const std::string& format,
                              const std::string& paper) {
  const std::string fmtName = reportFormat(format);
  if (fmtName == "pdf") checkPaper(paper);  // before asking where to save
  // The event is looked up before the dialog, both for the suggested name and so that a failing
  // lookup does not come after the user has picked a path.
  backup::Event e = svc().events().GetEvent(ctx_, eventID);
  std::string path =
      askSavePath("Export event report",
                  fmt::format("{}_{}.{}", location::Slug(e.Date), location::Slug(e.Name), fmtName));
  if (path.empty()) return "";
  // The report is built in full before replaceFile is called, so a failed build leaves an existing
  // file at that path as it was.
  core::replaceFile(path, BuildReport(eventID, fmtName, paper).bytes);
  return path;
}

// Names one manifest file per Location, in the order of locs, so names[i] belongs to locs[i]. The
// first pass counts folded slugs, the second adds ids where a count exceeds one: slugs "T7" and
// "t7" with ids 3 and 5 become prefix_T7-3.mhl and prefix_t7-5.mhl, while a lone slug stays
// without an id.
std::vector<std::string> hashListNames(const std::string& prefix,
                                       const std::vector<location::Location>& locs) {
  // Folders on drives that fold case count "T7" and "t7" as one name.
  auto folded = [](std::string s) {
    // Folds ASCII letters only; other bytes pass unchanged, which keeps UTF-8 sequences whole but
    // counts "É" and "é" as different.
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::map<std::string, int> uses;
  for (const location::Location& loc : locs)
    ++uses[folded(location::Slug(loc.Label))];
  std::vector<std::string> names;
  for (const location::Location& loc : locs) {
    std::string slug = location::Slug(loc.Label);
    // A label that two Locations share names each by its id as well, so a
    // second export writes each manifest over its own.
    if (uses[folded(slug)] > 1) slug += fmt::format("-{}", loc.ID);
    names.push_back(fmt::format("{}_{}.mhl", prefix, slug));
  }
  return names;
}

// Writes one manifest per Location into the chosen folder and returns the paths written. A
// dismissed dialog gives an empty array, not an error. The files are written one by one, so a
// failure midway throws and leaves the earlier manifests in place.
core::Json App::ExportHashLists(int64_t eventID) {
  backup::Event e = svc().events().GetEvent(ctx_, eventID);
  std::vector<location::Location> locs = svc().histories().HashListLocations(ctx_, eventID);
  if (locs.empty()) throw Error("no verified copies to export yet");
  std::string dir = askFolderPath("Choose a folder for the ASC MHL manifests");
  if (dir.empty()) return Json::array();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Error::format("{} is not a folder", dir);
  std::vector<std::string> names =
      hashListNames(fmt::format("{}_{}", location::Slug(e.Date), location::Slug(e.Name)), locs);
  // One manifest per Location, all into the one folder chosen.
  Json written = Json::array();
  for (size_t i = 0; i < locs.size(); ++i) {
    std::string path = (fs::path(dir) / names[i]).string();
    core::replaceFile(path, svc().histories().ExportHashList(ctx_, actor(), eventID, locs[i].ID));
    written.push_back(path);
  }
  return written;
}

std::vector<platform::Volume> App::insertedCards() {
  std::lock_guard l(mu_);
  std::vector<platform::Volume> out;
  for (const auto& [path, vol] : cards_)
    out.push_back(vol);
  return out;
}

// Runs audit::Verify on the catalogue, then checks the anchors kept on drives and in the log
// files. A failed first check does not end the method: its message is kept and the anchor results
// are still gathered. An empty message means that Verify did not throw and no check has the status
// "differs".
core::Json App::VerifyAuditAnchors() {
  std::string message;
  try {
    audit::Verify(ctx_, svc().catalog().db());
  } catch (const std::exception& e) {
    message = core::messageOf(e);
  }
  // The drives recognised since they were mounted, also where the
  // catalogue's record of their folder no longer leads.
  std::vector<std::pair<std::string, std::string>> connected;
  {
    // The list is copied out under the lock and the drives are checked after its release, since a
    // slow drive would otherwise hold up everyone waiting for mu_.
    std::lock_guard l(mu_);
    for (const auto& [mount, found] : drives_) {
      for (const backup::Connected& c : found)
        connected.emplace_back(c.Label, c.RootPath);
    }
  }
  std::vector<audit::AnchorCheck> checks = svc().anchors().CheckDriveAnchors(ctx_, connected);
  const std::string log = logPath();
  // setupLog moves an oversized log to ".1", so older anchors may sit there; both files are
  // checked.
  for (const std::string& file : {log, log + ".1"}) {
    auto anchors = readLogAnchors(file);
    if (!anchors) continue;
    std::string where = "log file " + fs::path(file).filename().string();
    if (auto c = audit::CheckAnchors(ctx_, svc().catalog().db(), svc().catalog().library(), where,
                                     "log", file, *anchors)) {
      checks.push_back(std::move(*c));
    }
  }
  if (message.empty()) {
    for (const audit::AnchorCheck& c : checks) {
      if (c.Status == "differs") {
        message = c.Problem;
        break;
      }
    }
  }
  return Json{{"message", message}, {"anchors", checks}};
}

std::string App::Preview(int64_t fileID) {
  return backup::FilePreview(svc().catalog().db(), ctx_, fileID);
}

namespace {

// The photos of a card the page's strip shows: a screenful at most.
constexpr int kStripPhotos = 24;
constexpr int64_t kMaxPhotoPage = 500;

// When copies is false the key is left out, not set to an empty list, which would read as a photo
// without any copies.
Json photoJson(const backup::CardPhoto& p, bool copies) {
  Json j{{"fileId", p.FileID},
         {"name", p.RelPath},
         {"captureTime", p.CaptureTime},
         {"preview", p.HasPreview}};
  if (copies) {
    Json list = Json::array();
    for (const backup::DriveCopy& c : p.Copies)
      list.push_back(Json{{"locationId", c.LocationID}, {"label", c.Label}, {"status", c.Status}});
    j["copies"] = std::move(list);
  }
  return j;
}

Json cardMediaJson(const backup::CardMedia& m, int64_t cardID,
                   const std::vector<backup::CardPhoto>& strip) {
  Json photos = Json::array();
  for (const backup::CardPhoto& p : strip)
    photos.push_back(photoJson(p, false));
  return Json{{"cardId", cardID},
              {"cameras", m.Cameras},
              {"serials", m.Serials},
              {"firstCapture", m.FirstCapture},
              {"lastCapture", m.LastCapture},
              {"files", m.Files},
              {"previews", m.Previews},
              {"strip", std::move(photos)}};
}

// A page of photos ends where its cursor says: {"key": ..., "fileId": ...},
// or null for the beginning.
backup::PreviewCursor photoCursor(const Json& a, size_t i) {
  backup::PreviewCursor c;
  const Json& v = a.at(i);
  if (v.is_null()) return c;
  // Each contains comes before its index, because indexing a const Json with an absent key is
  // undefined; the chain stops at the first check that fails.
  if (!v.is_object() || !v.contains("key") || !v["key"].is_string() || !v.contains("fileId") ||
      !v["fileId"].is_number_integer()) {
    throw Error(fmt::format("argument {}: expected a cursor {{key, fileId}} or null", i + 1));
  }
  c.key = v["key"].get<std::string>();
  c.fileID = v["fileId"].get<int64_t>();
  return c;
}

// A page operation with no result: the page gets null.
template <typename F>
Bridge::Handler noResult(F fn) {
  // The handler keeps its own copy of fn, as it outlives this call. Exceptions from fn pass
  // through, so null is the answer only after success.
  return [fn](const Json& args) -> Json {
    fn(args);
    return nullptr;
  };
}

}  // namespace

// Binds the page's operations. The handlers capture this, so none may run after the App is gone.
// Those that need a context use ctx_, the App's own, not one per request, and argument counts are
// checked before positions are read. A name bound twice would replace its earlier handler, so
// names have to stay distinct across the four groups.
void App::bindOperations() {
  bindEventOps(bridge_);
  bindDriveOps(bridge_);
  bindCardOps(bridge_);
  bindAppOps(bridge_);
}

// The page's operations on events, closing and space.
void App::bindEventOps(Bridge& b) {
  // ---- events ----
  b.bind("ListEvents", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return svc().events().ListEvents(ctx_);
  });
  b.bind("GetEventOverview", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    return svc().events().EventOverview(ctx_, argInt(a, 0));
  });
  b.bind("CreateEvent", [this](const Json& a) -> Json {
    expectArgs(a, 4);
    int64_t min = argInt(a, 2);
    // The service takes an int, so the range is checked before the cast; 3000000000 would
    // otherwise turn into another number.
    if (min < INT32_MIN || min > INT32_MAX) throw Error("argument 3: integer out of range");
    return svc().events().CreateEvent(ctx_, actor_, argText(a, 0), argText(a, 1),
                                      static_cast<int>(min), argIDs(a, 3));
  });
  b.bind("AddEventLocation", noResult([this](const Json& a) {
           expectArgs(a, 2);
           svc().events().AddEventLocation(ctx_, actor_, argInt(a, 0), argInt(a, 1));
         }));

  b.bind("EventDeleteSummary", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    return svc().events().EventDeleteSummary(ctx_, argInt(a, 0));
  });
  b.bind("DeleteEvent", [this](const Json& a) -> Json {
    expectArgs(a, 2);
    return svc().events().DeleteEvent(ctx_, actor_, argInt(a, 0), argText(a, 1));
  });
  b.bind("SetCardOwner", noResult([this](const Json& a) {
           expectArgs(a, 3);
           svc().drives().SetCardOwner(ctx_, actor_, argInt(a, 0), argInt(a, 1), argText(a, 2));
         }));
  // ---- close and final check ----
  b.bind("RequestClose", noResult([this](const Json& a) {
           expectArgs(a, 1);
           svc().events().RequestClose(ctx_, actor_, argInt(a, 0));
         }));
  b.bind("CancelClose", noResult([this](const Json& a) {
           expectArgs(a, 1);
           svc().events().CancelClose(ctx_, actor_, argInt(a, 0));
         }));
  b.bind("FinalCheck", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    int64_t eventID = argInt(a, 0);
    auto counted = track();
    Json summary = svc().events().FinalCheck(ctx_, actor_, eventID);
    // The check is already done at this point, so a failure to word its notice is only logged and
    // the summary still reaches the page.
    try {
      Notice n = finalCheckNotice(svc().events().GetEvent(ctx_, eventID).Name, summary);
      // The page has its answer without waiting for the desktop.
      spawn([this, n] { tell(n, false); });
    } catch (const std::exception& e) {
      core::logf("final check notice: {}", e.what());
    }
    return summary;
  });
  b.bind("ConfirmClose", noResult([this](const Json& a) {
           expectArgs(a, 3);
           svc().events().ConfirmClose(ctx_, actor_, argInt(a, 0), argBool(a, 1), argText(a, 2));
         }));
  // ---- space ----
  b.bind("SpacePlan", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    return svc().upkeep().SpacePlan(ctx_, argInt(a, 0));
  });
  b.bind("RemoveBackups", [this](const Json& a) -> Json {
    // The fifth, confirming removals below an event's minimum, may be left out.
    if (a.size() != 5) expectArgs(a, 4);
    // The && reads the fifth argument only when it was sent; with four it counts as false. Three
    // or six are refused by the count check.
    return svc().upkeep().RemoveBackups(ctx_, actor_, argInt(a, 0), argIDs(a, 1), argText(a, 2),
                                        argBool(a, 3), a.size() == 5 && argBool(a, 4));
  });
}

// The page's operations on Locations and drives.
void App::bindDriveOps(Bridge& b) {
  // ---- Locations and drives ----
  b.bind("ListLocations", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return svc().drives().ListLocations(ctx_, 0);
  });
  b.bind("ChooseFolder", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return ChooseFolder();
  });
  b.bind("AddDriveLocation", [this](const Json& a) -> Json {
    expectArgs(a, 3);
    return AddDriveLocation(argText(a, 0), argText(a, 1), argBool(a, 2));
  });
  b.bind("ExternalDrives", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return ExternalDrives();
  });
  b.bind("UseDrive", [this](const Json& a) -> Json {
    expectArgs(a, 2);
    return UseDrive(argText(a, 0), argText(a, 1));
  });
  b.bind("RepairMarker", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    return RepairMarker(argInt(a, 0));
  });
  b.bind("CheckLocation", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    return svc().upkeep().CheckLocation(ctx_, actor_, argInt(a, 0));
  });
  // The event id is optional: 0 (or left out) means every event's copies.
  auto eventArg = [](const Json& a, size_t i) -> int64_t {
    // For i = 1, one argument means no event was given and two mean the second is it. Other counts
    // fail in expectArgs, so this call also serves as the handler's count check and has to come
    // before the other arguments are read.
    if (a.is_array() && a.size() == i) return 0;
    expectArgs(a, i + 1);
    return argInt(a, i);
  };
  b.bind("VerifyScope", [this, eventArg](const Json& a) -> Json {
    int64_t event = eventArg(a, 1);
    return svc().upkeep().VerifyScope(ctx_, argInt(a, 0), event);
  });
  b.bind("VerifyLocation", noResult([this, eventArg](const Json& a) {
           int64_t event = eventArg(a, 1);
           svc().upkeep().StartVerifyLocation(actor_, argInt(a, 0), event);
         }));
  b.bind("RepairPlan", [this, eventArg](const Json& a) -> Json {
    int64_t event = eventArg(a, 1);
    return svc().upkeep().RepairPlan(ctx_, argInt(a, 0), event, insertedCards());
  });
  b.bind("RepairCopies", noResult([this, eventArg](const Json& a) {
           int64_t event = eventArg(a, 2);
           svc().upkeep().StartRepairCopies(actor_, argInt(a, 0), argIDs(a, 1), insertedCards(),
                                            event);
         }));
  b.bind("CancelLocationJob", noResult([this](const Json& a) {
           expectArgs(a, 1);
           svc().upkeep().CancelLocationJob(argInt(a, 0));
         }));
  b.bind("LocationJobs", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return svc().upkeep().LocationJobs();
  });
  b.bind("ListDiscrepancies", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    return svc().drives().ListDiscrepancies(ctx_, argRecord<backup::DiscrepancyFilter>(a, 0));
  });
  b.bind("AcknowledgeDiscrepancies", [this](const Json& a) -> Json {
    expectArgs(a, 2);
    return svc().drives().AcknowledgeDiscrepancies(ctx_, actor_, argIDs(a, 0), argText(a, 1));
  });
  b.bind("AcknowledgeDiscrepancy", noResult([this](const Json& a) {
           expectArgs(a, 2);
           svc().drives().AcknowledgeDiscrepancy(ctx_, actor_, argInt(a, 0), argText(a, 1));
         }));
}

// The page's operations on cards and backups.
void App::bindCardOps(Bridge& b) {
  // ---- cards and backups ----
  b.bind("MountedCards", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return MountedCards();
  });
  b.bind("InspectCard", [this](const Json& a) -> Json {
    expectArgs(a, 2);
    int64_t eventID = argInt(a, 0);
    platform::Volume vol = mountedCard(argText(a, 1));
    return svc().ingest().InspectCard(ctx_, eventID, vol);
  });
  b.bind("StartBackup", [this](const Json& a) -> Json {
    expectArgs(a, 6);
    backup::IngestRequest req;
    req.EventID = argInt(a, 0);
    std::string path = argText(a, 1);
    req.Auto = argBool(a, 2);
    req.LocationIDs = argIDs(a, 3);
    req.AcceptFewerCopies = argBool(a, 4);
    req.Owner = argText(a, 5);
    // Looked up last, so a malformed argument fails before the lookup; the page sends only a path
    // and the Volume comes from mountedCard.
    req.Volume = mountedCard(path);
    return svc().ingest().StartIngest(ctx_, actor_, req);
  });
  // The folder name the event's layout gives a typed name, for the page's hints.
  b.bind("FolderName", [this](const Json& a) -> Json {
    expectArgs(a, 2);
    return location::SlugFor(svc().events().GetEvent(ctx_, argInt(a, 0)).Layout, argText(a, 1));
  });
  b.bind("ListOwners", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return svc().ingest().ListOwners(ctx_);
  });
  b.bind("CancelBackup", noResult([this](const Json& a) {
           expectArgs(a, 1);
           svc().runs().CancelIngest(argInt(a, 0));
         }));
  b.bind("ListBackups", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    return svc().events().ListBackups(ctx_, argInt(a, 0));
  });
  // What a card's photos said of themselves, with the strip of its first and
  // last shots.
  b.bind("CardMediaSummary", [this](const Json& a) -> Json {
    expectArgs(a, 2);
    const int64_t eventID = argInt(a, 0);
    const int64_t cardID = argInt(a, 1);
    return cardMediaJson(
        backup::CardMediaOf(svc().catalog().db(), ctx_, eventID, cardID), cardID,
        backup::CardStrip(svc().catalog().db(), ctx_, eventID, cardID, kStripPhotos));
  });
  // A page of a card's photos with each one's copy on every drive.
  b.bind("CardPhotos", [this](const Json& a) -> Json {
    expectArgs(a, 4);
    const int64_t eventID = argInt(a, 0);
    const int64_t cardID = argInt(a, 1);
    backup::PreviewCursor cursor = photoCursor(a, 2);
    const int64_t limit = argInt(a, 3);
    // Checked before the cast to int below. A limit of 0 is refused because an empty page would
    // then count as full and hand out a cursor without end.
    if (limit < 1 || limit > kMaxPhotoPage)
      throw Error(fmt::format("argument 4: a page holds 1 to {} photos", kMaxPhotoPage));
    auto photos = backup::CardPhotos(svc().catalog().db(), ctx_, eventID, cardID, cursor,
                                     static_cast<int>(limit));
    Json list = Json::array();
    for (const backup::CardPhoto& p : photos)
      list.push_back(photoJson(p, true));
    Json next = nullptr;
    // A full page may have more behind it, so it carries the cursor as it stands after the
    // CardPhotos call; a shorter page ends the list with null. With a limit of 24 and 48 photos
    // the second page is still full, and a third, empty one brings the null.
    if (static_cast<int64_t>(photos.size()) == limit)
      next = Json{{"key", cursor.key}, {"fileId", cursor.fileID}};
    return Json{{"photos", std::move(list)}, {"next", std::move(next)}};
  });
  b.bind("ExportReport", [this](const Json& a) -> Json {
    // The paper size is optional: the locale's when left out.
    if (a.size() != 3) expectArgs(a, 2);
    // An omitted paper size is passed on as "", which BuildReport replaces with the locale's for a
    // PDF.
    return ExportReport(argInt(a, 0), argText(a, 1), a.size() == 3 ? argText(a, 2) : "");
  });
  b.bind("ExportHashLists", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    return ExportHashLists(argInt(a, 0));
  });
  b.bind("EjectCard", [this](const Json& a) -> Json {
    expectArgs(a, 1);
    Ejected e = EjectCard(argText(a, 0));
    Json j{{"method", e.method}};
    core::setOmitEmpty(j, "why", e.why);
    return j;
  });
}

// The page's operations on audit and application.
void App::bindAppOps(Bridge& b) {
  // ---- audit and application ----
  b.bind("AuditLog", [this](const Json& a) -> Json {
    expectArgs(a, 2);
    int64_t limit = argInt(a, 1);
    if (limit < INT32_MIN || limit > INT32_MAX) throw Error("argument 2: integer out of range");
    const std::string filter = argText(a, 0);
    // The filter is tried in order: one that names an event lists that event, a blank one lists
    // the log, and the rest goes to the search.
    if (int64_t event = audit::EventOfFilter(filter); event > 0)
      return audit::ListEvent(ctx_, svc().catalog().db(), event, static_cast<int>(limit));
    // The trimmed text may be a view into filter, so filter has to be a named local that lives
    // through the search.
    const std::string_view typed = core::trimSpace(filter);
    if (typed.empty())
      return audit::List(ctx_, svc().catalog().db(), filter, static_cast<int>(limit));
    // An id as before, or the name of an event, card or drive as typed.
    return audit::Search(ctx_, svc().catalog().db(), typed, static_cast<int>(limit));
  });
  b.bind("VerifyAudit", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    // Runs the whole anchor check, drives and log files included, and passes on only its message,
    // so it takes as long as VerifyAuditAnchors.
    return VerifyAuditAnchors()["message"];
  });
  b.bind("VerifyAuditAnchors", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return VerifyAuditAnchors();
  });
  b.bind("Actor", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return actor_;
  });
  b.bind("AppInfo", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return Info();
  });
  b.bind("ShowLog", noResult([this](const Json& a) {
           expectArgs(a, 0);
           ShowLog();
         }));
  b.bind("Settings", [this](const Json& a) -> Json {
    expectArgs(a, 0);
    return Settings();
  });
  b.bind("SetSetting", noResult([this](const Json& a) {
           expectArgs(a, 2);
           SetSetting(argText(a, 0), argBool(a, 1));
         }));
  b.bind("CheckForUpdates", noResult([this](const Json& a) {
           expectArgs(a, 0);
           CheckForUpdates();
         }));
}

}  // namespace quillstow::app
