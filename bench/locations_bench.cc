// Location operations at event-season scale: 200 events, 50,000 files and
// 150,000 copies over three online drive Locations (real folders, real
// catalogue file). Reports ListLocations over all Locations, and
// CheckLocation of a Location holding 50,000 copies (real empty files)
// beside the bare comparison of the same drive, so the share of SQL and
// bookkeeping shows.
// Run: build/bench/locations_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "location/compare.h"
#include "location/location.h"
#include "service/service.h"

namespace {

using namespace quillstow;
namespace fs = std::filesystem;

constexpr int kEvents = 200;
constexpr int kFilesPerEvent = 250;  // 50,000 files
constexpr int kLocations = 3;

// Seeds the rows by SQL and also keeps, in memory, what a comparison of the first drive needs.
// This lets the comparison be timed with and without the catalogue around it.
struct World {
  World() {
    std::string tmpl = (fs::temp_directory_path() / "qs-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("QUILLSTOW_VOLUMES", (dir + "/volumes").c_str(), 1);
    db = store::Open(dir + "/quillstow.db");
    svc = backup::New(db, nullptr);
    for (int l = 0; l < kLocations; ++l) {
      std::string name = "Drive" + std::to_string(l);
      std::string root = dir + "/volumes/" + name + "/Photos";
      fs::create_directories(root);
      card::Volume v;
      v.Path = dir + "/volumes/" + name;
      // The whole Location is kept, not just its ID, because the copy paths are built from its
      // RootPath.
      locs.push_back(svc->drives().AddDriveLocation(ctx, "bench", name, root, v, false));
    }
    // A single transaction for all rows spares a commit for each of the 200,000 file and copy
    // inserts.
    store::Tx tx = db->begin(ctx);
    auto& raw = tx.db();
    // The one card of this catalogue. The file rows name it by the literal 1 in their SQL, so the
    // two have to agree.
    raw.exec("INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp', 't')");
    SQLite::Statement event(raw,
                            "INSERT INTO events (id, name, event_date, created_at) "
                            "VALUES (?, ?, '2026-05-01', 't')");
    // The size is 0 to match the empty files created below.
    SQLite::Statement file(raw,
                           "INSERT INTO files (id, event_id, card_id, card_label, rel_path, "
                           "dest_rel, size, mtime) VALUES (?, ?, 1, 'A', ?, ?, 0, 1)");
    SQLite::Statement copy(raw,
                           "INSERT INTO copies (file_id, location_id, dest_path, status, "
                           "updated_at) VALUES (?, ?, ?, 'verified', 't')");
    int64_t fileID = 0;
    for (int e = 1; e <= kEvents; ++e) {
      std::string name = "Event " + std::to_string(e);
      event.bind(1, e);
      event.bind(2, name);
      event.exec();
      event.reset();
      for (int f = 0; f < kFilesPerEvent; ++f) {
        ++fileID;
        std::string rel = "DCIM/100CANON/IMG_" + std::to_string(f) + ".CR3";
        file.bind(1, fileID);
        file.bind(2, e);
        file.bind(3, rel);
        file.bind(4, rel);
        file.exec();
        file.reset();
        for (const auto& loc : locs) {
          // The date and name repeat what the event's row holds. The folder entry after the file
          // loop passes the same arguments for the first drive, so the files lie below the folder
          // that is walked.
          std::string path =
              location::EventDir(loc.RootPath, e, "2026-05-01", name, 2) + "/raw/ann/A/" + rel;
          copy.bind(1, fileID);
          copy.bind(2, loc.ID);
          copy.bind(3, path);
          copy.exec();
          copy.reset();
          // Only the first drive gets real files. Each file has three copy rows but one entry in
          // checked, which ends with 50,000 entries against 150,000 rows. The other drives hold
          // nothing but their root folder.
          if (loc.ID == locs[0].ID) {
            // Opening a stream does not create folders, so they come first. Repeating the call for
            // a folder that exists does no harm.
            fs::create_directories(fs::path(path).parent_path());
            // The temporary stream creates the empty file and closes it at the end of the
            // statement, so no handles pile up.
            std::ofstream(path).flush();
            checked.push_back({fileID, e, path, 0});
          }
        }
      }
      // Stands outside the file loop: one entry per event, 200 in all.
      folders.push_back({e, location::EventDir(locs[0].RootPath, e, "2026-05-01", name, 2)});
    }
    tx.commit();
  }
  ~World() {
    // The service and the database have to be gone before their folder is deleted, and the
    // members' own destruction would come only after this body.
    svc.reset();
    db.reset();
    fs::remove_all(dir);
  }
  std::string dir;
  core::Ctx ctx = core::Context::background();
  std::shared_ptr<store::DB> db;
  std::unique_ptr<backup::Service> svc;
  // In the order the drives were added; locs[0] is the one with files on disk.
  std::vector<location::Location> locs;
  std::vector<location::Expected> checked;
  std::vector<location::EventFolder> folders;
};

World& world() {
  // Made once, on first use and before any timed loop, then shared by all benchmarks here. None of
  // them changes these members, so their order does not matter to the lists.
  static World w;
  return w;
}

void BM_ListLocationsAll(benchmark::State& state) {
  World& w = world();
  // No event has the id 0; passing it asks for all Locations instead of one event's.
  for (auto _ : state)
    benchmark::DoNotOptimize(w.svc->drives().ListLocations(w.ctx, 0));
}
BENCHMARK(BM_ListLocationsAll)->Unit(benchmark::kMillisecond);

void BM_CheckLocation50k(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // Has to be locs[0], the drive whose files exist; on another one the copies would have no
    // files behind them.
    benchmark::DoNotOptimize(w.svc->upkeep().CheckLocation(w.ctx, "bench", w.locs[0].ID));
  }
  // One iteration counts 50,000 items, so the rate reads as copies per second and compares
  // directly with the benchmark below.
  state.SetItemsProcessed(state.iterations() * w.checked.size());
}
BENCHMARK(BM_CheckLocation50k)->Unit(benchmark::kMillisecond);

// The file-system part alone: one stat per copy and the walk of the event
// folders.
void BM_CompareOnly50k(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // Takes its lists from memory, prepared during seeding, so reading them from the catalogue is
    // not in this time.
    benchmark::DoNotOptimize(location::Compare(w.ctx, w.checked, w.folders, {}));
  }
  state.SetItemsProcessed(state.iterations() * w.checked.size());
}
BENCHMARK(BM_CompareOnly50k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
