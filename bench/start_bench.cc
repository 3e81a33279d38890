// A busy start: StartIngest of a card of 100,000 files to two Locations,
// alone and while the page keeps asking for the event list. The catalogue
// already holds 20 events of 5 cards with 200 files each (20,000 files,
// 40,000 verified copies). Prints the parts of a start on their own (scan,
// fingerprint, inspection), then four starts: the card new to an event, and
// the same card again after that backup was cancelled (every file known,
// every copy queued again), each with ListEvents called every 500 ms
// meanwhile and alone (the latency of each call that began before the start
// had recorded every copy). Each start gives the time StartIngest took, the
// time until the run read the card's first byte and the time until every
// copy was queued; the backup is then cancelled.
// Run: build/bench/start_bench [--files N] [--card-dir FOLDER]
// (the card goes to a temporary folder in FOLDER, default /dev/shm; the
// catalogue and the drives to the system's temporary folder)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "card/scan.h"
#include "service/service.h"

using namespace quillstow;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <typename F>
double best(int rounds, F&& f) {
  double b = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    b = std::min(b, since(t0));
  }
  return b;
}

// Existing data, so that the event list has work of its own.
void seed(store::DB& db, const std::vector<int64_t>& locs) {
  auto ctx = core::Context::background();
  store::Tx tx = db.begin(ctx);
  auto& raw = tx.db();
  SQLite::Statement event(raw,
                          "INSERT INTO events (id, name, event_date, min_copies, created_at) "
                          "VALUES (?, ?, '2026-04-01', 2, 't')");
  SQLite::Statement link(raw, "INSERT INTO event_locations VALUES (?, ?)");
  SQLite::Statement card(raw, "INSERT INTO cards (id, fingerprint, first_seen) VALUES (?, ?, 't')");
  SQLite::Statement ingest(raw,
                           "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, "
                           "status) VALUES (?, ?, ?, ?, 't', 'done')");
  SQLite::Statement file(raw,
                         "INSERT INTO files (id, event_id, card_id, card_label, rel_path, "
                         "dest_rel, size, mtime, hash) VALUES (?, ?, ?, ?, ?, ?, 1000, 1, 'h')");
  SQLite::Statement copy(raw,
                         "INSERT INTO copies (file_id, location_id, dest_path, status, "
                         "verified_hash, updated_at) VALUES (?, ?, ?, 'verified', 'h', 't')");
  auto run = [](SQLite::Statement& st) {
    st.exec();
    st.reset();
  };
  int64_t fileID = 0, cardID = 0;
  for (int e = 1; e <= 20; ++e) {
    event.bind(1, e);
    event.bind(2, "Earlier " + std::to_string(e));
    run(event);
    for (int64_t l : locs) {
      link.bind(1, e);
      link.bind(2, l);
      run(link);
    }
    for (int c = 0; c < 5; ++c) {
      ++cardID;
      std::string label = "CARD-c" + std::to_string(cardID);
      card.bind(1, cardID);
      card.bind(2, "fp" + std::to_string(cardID));
      run(card);
      ingest.bind(1, cardID);
      ingest.bind(2, e);
      ingest.bind(3, cardID);
      ingest.bind(4, label);
      run(ingest);
      for (int f = 0; f < 200; ++f) {
        std::string rel = "DCIM/100CANON/IMG_" + std::to_string(f) + ".JPG";
        file.bind(1, ++fileID);
        file.bind(2, e);
        file.bind(3, cardID);
        file.bind(4, label);
        file.bind(5, rel);
        file.bind(6, rel);
        run(file);
        for (int64_t l : locs) {
          copy.bind(1, fileID);
          copy.bind(2, l);
          copy.bind(3, "/d/" + std::to_string(l) + "/" + std::to_string(fileID));
          run(copy);
        }
      }
    }
  }
  tx.commit();
}

// A card as a camera fills it: folders of 1,000 files, small files (the
// start reads none of them).
void makeCard(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    std::string folder = root + "/DCIM/" + std::to_string(100 + i / 1000) + "EOSR5";
    if (i % 1000 == 0) fs::create_directories(folder);
    char name[32];
    std::snprintf(name, sizeof name, "/IMG_%04d.CR3", i % 1000);
    std::ofstream(folder + name) << "x";
  }
}

struct Outcome {
  double startSeconds = 0;
  double firstByteSeconds = 0;  // until the run read the card's first byte
  double recordedSeconds = 0;   // until every file of the card had its row
  std::vector<double> calls;    // ListEvents calls that began before all was recorded
};

// Waits until the run has read a byte of the card, or it ended.
void waitFirstByte(backup::Runs& runs, int64_t ingest) {
  for (;;) {
    bool done = runs.withActivity([&](backup::Activity& a) {
      auto it = a.running.find(ingest);
      return it == a.running.end() || it->second->progress.BytesDone > 0;
    });
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits until the event's copies are all queued for the ingest's backups or
// verified (by an earlier backup of the card).
void waitRecorded(store::DB& db, int64_t event, int64_t ingest, int64_t copies) {
  for (;;) {
    int64_t n = 0;
    {
      store::Conn c = db.hold(core::Context::background());
      auto q = c.query(
          "SELECT count(*) FROM copies c JOIN files f ON f.id = c.file_id WHERE f.event_id = ? "
          "AND (c.status = 'verified' OR c.backup_id IN "
          "(SELECT id FROM backups WHERE ingest_id = ?))",
          event, ingest);
      if (q.next()) n = q.i64(0);
    }
    if (n >= copies) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

constexpr auto kListEvery = std::chrono::milliseconds(500);

// Starts the backup, with or without another thread calling ListEvents every
// kListEvery meanwhile, and cancels it once started.
Outcome start(backup::Service& svc, store::DB& db, const backup::IngestRequest& req, int64_t files,
              bool listing) {
  auto ctx = core::Context::background();
  std::atomic<bool> starting{true};
  Outcome out;
  std::thread lister;
  if (listing) {
    lister = std::thread([&] {
      while (starting.load()) {
        auto t0 = Clock::now();
        svc.events().ListEvents(ctx);
        out.calls.push_back(since(t0));
        std::this_thread::sleep_until(t0 + kListEvery);
      }
    });
    // The lister's first call happens before the start begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto t0 = Clock::now();
  int64_t ingest = svc.ingest().StartIngest(ctx, "bench", req);
  out.startSeconds = since(t0);
  waitFirstByte(svc.runs(), ingest);
  out.firstByteSeconds = since(t0);
  waitRecorded(db, req.EventID, ingest, files * static_cast<int64_t>(req.LocationIDs.size()));
  out.recordedSeconds = since(t0);
  starting.store(false);
  if (lister.joinable()) lister.join();
  svc.runs().CancelIngest(ingest);
  svc.runs().WaitIdle(ctx);
  return out;
}

void print(const char* what, Outcome o) {
  std::printf("  %-40s StartIngest %5.2f s, first byte %5.2f s, all recorded %5.2f s", what,
              o.startSeconds, o.firstByteSeconds, o.recordedSeconds);
  if (!o.calls.empty()) {
    std::sort(o.calls.begin(), o.calls.end());
    std::printf("; ListEvents meanwhile: %3zu calls, median %4.0f ms, max %5.0f ms", o.calls.size(),
                o.calls[o.calls.size() / 2] * 1e3, o.calls.back() * 1e3);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100'000;
  std::string cardBase = "/dev/shm";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--card-dir") == 0 && i + 1 < argc) {
      cardBase = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--files N] [--card-dir FOLDER]\n", argv[0]);
      return 2;
    }
  }
  std::string tmpl = (fs::temp_directory_path() / "qs-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  std::string cardTmpl = cardBase + "/qs-card-XXXXXX";
  std::string cardDir = mkdtemp(cardTmpl.data());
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
      locs.push_back(svc->drives().AddDriveLocation(ctx, "bench", name, root, v, false).ID);
    }
    seed(*db, locs);
    int64_t event = svc->events().CreateEvent(ctx, "bench", "Big", "2026-05-01", 2, locs).ID;

    auto t0 = Clock::now();
    makeCard(cardDir + "/EOS", files);
    std::printf("card of %d files made in %s in %.1f s\n", files, cardDir.c_str(), since(t0));
    card::Volume v;
    v.Path = cardDir + "/EOS";
    v.Name = "EOS";

    std::vector<card::Entry> entries;
    double scan = best(3, [&] { entries = card::Scan(v.Path); });
    double fingerprint = best(3, [&] { card::Fingerprint(entries); });
    double inspect = best(3, [&] { svc->ingest().InspectCard(ctx, event, v); });
    double list = best(3, [&] { svc->events().ListEvents(ctx); });
    std::printf(
        "Scan %.3f s, Fingerprint %.3f s, InspectCard %.3f s (best of 3); "
        "ListEvents idle %.0f ms\n",
        scan, fingerprint, inspect, list * 1e3);

    backup::IngestRequest req;
    req.Volume = v;
    req.LocationIDs = locs;
    req.Owner = "Bench";
    std::printf("starts of the %d-file card to 2 Locations (goal: ListEvents max < 500 ms):\n",
                files);
    req.EventID = event;
    print("new to the event, page listing", start(*svc, *db, req, files, true));
    print("again after a cancelled backup, listing", start(*svc, *db, req, files, true));
    req.EventID = svc->events().CreateEvent(ctx, "bench", "Big two", "2026-05-02", 2, locs).ID;
    print("new to the event, alone", start(*svc, *db, req, files, false));
    print("again after a cancelled backup, alone", start(*svc, *db, req, files, false));
    list = best(3, [&] { svc->events().ListEvents(ctx); });
    std::printf("ListEvents idle afterwards (%d more files): %.0f ms\n", 2 * files, list * 1e3);
  }
  fs::remove_all(dir);
  fs::remove_all(cardDir);
  return 0;
}
