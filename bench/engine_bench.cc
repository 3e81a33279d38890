// Starting a backup of a large card and inspecting it against a large
// event: a card of 10,000 files (queued in one commit) and an event that
// already holds 50,000 files of other cards. Real folders, real catalogue.
// Run: build/bench/engine_bench
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "backup/service.h"

using namespace quillstow;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
  std::string tmpl = (fs::temp_directory_path() / "qs-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  setenv("QUILLSTOW_VOLUMES", (dir + "/volumes").c_str(), 1);
  auto ctx = core::Context::background();
  {
    auto db = store::Open(dir + "/quillstow.db");
    auto svc = backup::New(db, nullptr);
    std::vector<int64_t> locs;
    for (const char* name : {"Red", "Blue"}) {
      std::string root = dir + "/volumes/" + name;
      fs::create_directories(root);
      card::Volume v;
      v.Path = root;
      locs.push_back(svc->AddDriveLocation(ctx, "bench", name, root, v, false).ID);
    }
    int64_t event = svc->CreateEvent(ctx, "bench", "Big", "2026-05-01", 2, locs).ID;
    {
      // 50,000 files of 50 earlier cards, each verified on both drives.
      store::Tx tx = db->begin(ctx);
      auto& raw = tx.db();
      SQLite::Statement card(raw,
                             "INSERT INTO cards (id, fingerprint, first_seen) VALUES (?, ?, 't')");
      SQLite::Statement file(raw,
                             "INSERT INTO files (id, event_id, card_id, card_label, rel_path, "
                             "dest_rel, size, mtime, hash) VALUES (?, ?, ?, 'x', ?, ?, 1, 1, 'h')");
      SQLite::Statement copy(raw,
                             "INSERT INTO copies (file_id, location_id, dest_path, status, "
                             "updated_at) VALUES (?, ?, '/x', 'verified', 't')");
      int64_t id = 0;
      for (int c = 1; c <= 50; ++c) {
        card.bind(1, c);
        card.bind(2, "fp" + std::to_string(c));
        card.exec();
        card.reset();
        for (int f = 0; f < 1000; ++f) {
          std::string rel = "DCIM/" + std::to_string(f) + ".JPG";
          file.bind(1, ++id);
          file.bind(2, event);
          file.bind(3, c);
          file.bind(4, rel);
          file.bind(5, rel);
          file.exec();
          file.reset();
          for (int64_t loc : locs) {
            copy.bind(1, id);
            copy.bind(2, loc);
            copy.exec();
            copy.reset();
          }
        }
      }
      tx.commit();
    }
    // A card of 10,000 files in 100 folders.
    std::string cardPath = dir + "/volumes/EOS";
    for (int d = 0; d < 100; ++d) {
      std::string folder = cardPath + "/DCIM/" + std::to_string(100 + d) + "CANON";
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f)
        std::ofstream(folder + "/IMG_" + std::to_string(f) + ".JPG") << "x";
    }
    card::Volume v;
    v.Path = cardPath;
    v.Name = "EOS";

    auto t0 = Clock::now();
    backup::CardReport r = svc->InspectCard(ctx, event, v);
    double inspect = std::chrono::duration<double>(Clock::now() - t0).count();

    backup::IngestRequest req;
    req.EventID = event;
    req.Volume = v;
    req.LocationIDs = locs;
    req.Owner = "Bench";
    t0 = Clock::now();
    int64_t ingest = svc->StartIngest(ctx, "bench", req);
    double start = std::chrono::duration<double>(Clock::now() - t0).count();
    svc->CancelIngest(ingest);
    svc->WaitIdle(ctx);

    std::printf(
        "InspectCard, 10,000-file card against 50,000 files: %.3f s (%lld files, goal < 1 s)\n",
        inspect, static_cast<long long>(r.Files));
    std::printf("StartIngest, 10,000 files queued to 2 Locations:     %.3f s (goal < 1 s)\n",
                start);
  }
  fs::remove_all(dir);
  return 0;
}
