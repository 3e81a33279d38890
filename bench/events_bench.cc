// The event list at season scale: 100 events with 10 cards of 300 files
// each over three online drive Locations (300,000 files, 900,000 verified
// copies; real folders, real catalogue file). Reports ListEvents, which
// gives the figures of every event's overview, and one event's overview with
// its two parts.
// Run: build/bench/events_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "service/service.h"

namespace {

using namespace quillstow;
namespace fs = std::filesystem;

// Event ids run from 1 to kEvents, so kEvents / 2 = 50 in the single-event benchmarks names a
// seeded event. The count has to stay at 2 or more, or the half becomes 0, which no event has.
constexpr int kEvents = 100;
constexpr int kCardsPerEvent = 10;
constexpr int kFilesPerCard = 300;
constexpr int kLocations = 3;

// Builds the catalogue that the benchmarks share. The drives are added through the service, while
// the events, cards, files and copies go straight into the tables by SQL, so no photo file exists
// on disk.
struct World {
  World() {
    // mkdtemp writes the unique name over the X characters in place, so it needs a writable string
    // rather than a temporary.
    std::string tmpl = (fs::temp_directory_path() / "qs-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    // Names the folder under which the loop below creates the drives, and is set before the
    // database and the service are made.
    setenv("QUILLSTOW_VOLUMES", (dir + "/volumes").c_str(), 1);
    db = store::Open(dir + "/quillstow.db");
    svc = backup::New(db, nullptr);
    std::vector<int64_t> locs;
    for (int l = 0; l < kLocations; ++l) {
      std::string name = "Drive" + std::to_string(l);
      std::string root = dir + "/volumes/" + name + "/Photos";
      fs::create_directories(root);
      card::Volume v;
      v.Path = dir + "/volumes/" + name;
      // The root folder exists by the time the drive is added. The returned ID is kept because the
      // event links and the copy rows refer to it.
      locs.push_back(svc->drives().AddDriveLocation(ctx, "bench", name, root, v, false).ID);
    }
    // One transaction holds the whole seeding, about 1.2 million rows. Without it SQLite would
    // commit each insert by itself, which is far slower.
    store::Tx tx = db->begin(ctx);
    auto& raw = tx.db();
    SQLite::Statement event(raw,
                            "INSERT INTO events (id, name, event_date, min_copies, created_at) "
                            "VALUES (?, ?, '2026-05-01', 2, 't')");
    // No columns are named here, so the values follow the table's own column order: event, then
    // Location.
    SQLite::Statement link(raw, "INSERT INTO event_locations VALUES (?, ?)");
    SQLite::Statement card(raw,
                           "INSERT INTO cards (id, fingerprint, first_seen) VALUES (?, ?, 't')");
    SQLite::Statement ingest(raw,
                             "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, "
                             "status) VALUES (?, ?, ?, ?, 't', 'done')");
    SQLite::Statement owner(raw, "INSERT INTO event_cards VALUES (?, ?, 'Anna')");
    SQLite::Statement file(raw,
                           "INSERT INTO files (id, event_id, card_id, card_label, rel_path, "
                           "dest_rel, size, mtime) VALUES (?, ?, ?, ?, ?, ?, 1000000, 1)");
    SQLite::Statement copy(raw,
                           "INSERT INTO copies (file_id, location_id, dest_path, status, "
                           "verified_hash, updated_at) VALUES (?, ?, ?, 'verified', 'h', 't')");
    // SQLite accepts new bindings only after a reset. The reset keeps the old values, so a caller
    // has to bind every parameter that changes between rows.
    auto run = [](SQLite::Statement& st) {
      st.exec();
      st.reset();
    };
    // Both counters stand outside the loops, so ids stay unique across events: event 2 starts with
    // card 11 and file 3001.
    int64_t fileID = 0, cardID = 0;
    for (int e = 1; e <= kEvents; ++e) {
      event.bind(1, e);
      event.bind(2, "Event " + std::to_string(e));
      run(event);
      for (int64_t l : locs) {
        link.bind(1, e);
        link.bind(2, l);
        run(link);
      }
      for (int c = 0; c < kCardsPerEvent; ++c) {
        ++cardID;
        std::string label = "EOS_DIGITAL-c" + std::to_string(cardID);
        card.bind(1, cardID);
        card.bind(2, "fp" + std::to_string(cardID));
        run(card);
        // Each card is ingested exactly once, so the card's id serves as the ingest's id too.
        ingest.bind(1, cardID);
        ingest.bind(2, e);
        ingest.bind(3, cardID);
        ingest.bind(4, label);
        run(ingest);
        owner.bind(1, e);
        owner.bind(2, cardID);
        run(owner);
        for (int f = 0; f < kFilesPerCard; ++f) {
          ++fileID;
          // The same 300 names come back on every card; the rows differ by file id, card and
          // label.
          std::string rel = "DCIM/100CANON/IMG_" + std::to_string(f) + ".CR3";
          file.bind(1, fileID);
          file.bind(2, e);
          file.bind(3, cardID);
          file.bind(4, label);
          file.bind(5, rel);
          file.bind(6, rel);
          run(file);
          for (int64_t l : locs) {
            copy.bind(1, fileID);
            copy.bind(2, l);
            // Only text for the row, such as /drive/2/3001; nothing is written at that path.
            copy.bind(3, "/drive/" + std::to_string(l) + "/" + std::to_string(fileID));
            run(copy);
          }
        }
      }
    }
    tx.commit();
  }
  ~World() {
    // Members are destroyed after this body has run, so the service and then the database are
    // released by hand before their folder is deleted.
    svc.reset();
    db.reset();
    fs::remove_all(dir);
  }
  std::string dir;
  core::Ctx ctx = core::Context::background();
  std::shared_ptr<store::DB> db;
  std::unique_ptr<backup::Service> svc;
};

World& world() {
  // Built on the first call and reused when the library runs a benchmark again to settle its
  // iteration count. The benchmarks call this before their timed loop, which keeps the seeding out
  // of the figures.
  static World w;
  return w;
}

void BM_ListEvents100(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    benchmark::DoNotOptimize(w.svc->events().ListEvents(w.ctx));
  // Counts events rather than calls: 10 iterations report 1,000 items.
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ListEvents100)->Unit(benchmark::kMillisecond);

void BM_EventOverview(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    benchmark::DoNotOptimize(w.svc->events().EventOverview(w.ctx, kEvents / 2));
}
BENCHMARK(BM_EventOverview)->Unit(benchmark::kMillisecond);

// The parts of one overview: the card summaries and the event's Locations
// with their probes.
void BM_CardSummaries(benchmark::State& state) {
  World& w = world();
  // Loaded ahead of the loop, so the lookup of the event is not part of the measured time.
  backup::Event e = w.svc->events().GetEvent(w.ctx, kEvents / 2);
  for (auto _ : state)
    benchmark::DoNotOptimize(w.svc->events().cardSummaries(w.ctx, e));
}
BENCHMARK(BM_CardSummaries)->Unit(benchmark::kMillisecond);

void BM_EventLocations(benchmark::State& state) {
  World& w = world();
  // Every event is linked to all three drives, so the choice of event does not change how many
  // Locations are listed.
  for (auto _ : state)
    benchmark::DoNotOptimize(w.svc->drives().ListLocations(w.ctx, kEvents / 2));
}
BENCHMARK(BM_EventLocations)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
