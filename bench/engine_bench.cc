// Starting a backup of a large card and inspecting it against a large
// event: a card of 10,000 files (queued in one commit) and an event that
// already holds 50,000 files of other cards. Real folders, real catalogue.
// With --throughput: whole backups of a synthetic card (40 files of 25 MB
// and 2,000 of 200 kB, random bytes) to two and to three Locations, beside
// the copier alone doing the same work file after file, and the peak
// resident memory of a backup to three Locations (measured in a child
// process of its own).
// With --history: the cost of the ASC MHL histories, a whole backup of a card
// of 10,000 files of 50 kB to two Locations beside the time its history step
// takes (the same generation written again for the same copies).
// With --card VOLUMES CARD DRIVE...: one backup of a card folder to drive
// folders made ready beforehand (loop-mounted, as a rig has them).
// Run: build/bench/engine_bench [--throughput | --history | --card ...]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "copier/copier.h"
#include "service/service.h"

using namespace quillstow;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The content depends only on n and seed, so callers give each file its own seed to keep contents
// apart: 0 to 39 for the large card, 1000 to 2999 for the small one, 5000 to 14999 for the history
// card.
void writeRandom(const std::string& path, size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string buf(n, '\0');
  // Only whole 8-byte words are filled: n = 20 would write bytes 0 to 15 and leave 16 to 19 zero.
  // The sizes used here (25,000,000, 200,000 and 50,000) are multiples of 8, so their buffers are
  // filled to the end.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&buf[i], &v, 8);
  }
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << buf;
}

// The sync comes first because the kernel drops only clean pages; freshly written card files would
// otherwise stay cached. Where the control file cannot be opened, the drop is skipped and timings
// may include cached reads.
void dropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (f) f << "3\n";
}

// bytes starts at zero and grows while the card is generated; only the MB/s figures use it.
// backupOnce and copierOnce read nothing but card.
struct Part {
  const char* name;
  std::string card;
  int64_t bytes = 0;
  int files = 0;
};

// One whole backup of the card to n fresh Locations; seconds.
double backupOnce(const std::string& dir, const Part& part, int n, int round) {
  std::string base = dir + "/run" + std::to_string(round) + "-" + std::to_string(n);
  auto ctx = core::Context::background();
  double seconds = 0;
  {
    auto db = store::Open(base + ".db");
    auto svc = backup::New(db, nullptr);
    std::vector<int64_t> locs;
    for (int i = 0; i < n; ++i) {
      std::string root = dir + "/volumes/D" + std::to_string(i) + "/r" + std::to_string(round) +
                         "-" + std::to_string(n);
      fs::create_directories(root);
      card::Volume v;
      v.Path = dir + "/volumes/D" + std::to_string(i);
      locs.push_back(
          svc->drives().AddDriveLocation(ctx, "bench", "D" + std::to_string(i), root, v, false).ID);
    }
    int64_t event = svc->events().CreateEvent(ctx, "bench", "Run", "2026-05-01", 1, locs).ID;
    backup::IngestRequest req;
    req.EventID = event;
    req.Volume.Path = part.card;
    req.LocationIDs = locs;
    req.Owner = "Bench";
    dropCaches();
    auto t0 = Clock::now();
    svc->ingest().StartIngest(ctx, "bench", req);
    svc->runs().WaitIdle(ctx);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string status = db->hold().queryText("SELECT status FROM ingests").value_or("?");
    if (status != "done") std::fprintf(stderr, "backup ended %s\n", status.c_str());
  }
  for (int i = 0; i < n; ++i) {
    fs::remove_all(dir + "/volumes/D" + std::to_string(i) + "/r" + std::to_string(round) + "-" +
                   std::to_string(n));
  }
  fs::remove(base + ".db");
  return seconds;
}

// The copier alone: each file read once, finished, and re-read; seconds.
double copierOnce(const std::string& dir, const Part& part, int n) {
  // Files go strictly one after another: a file is written, finished and re-read on every
  // destination before the next is opened. This is the baseline that the engine's time is divided
  // by.
  auto ctx = core::Context::background();
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(part.card)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  dropCaches();
  auto t0 = Clock::now();
  for (const std::string& f : files) {
    std::vector<copier::Dest> dests;
    for (int i = 0; i < n; ++i) {
      copier::Dest d;
      d.LocationID = i + 1;
      // Cutting off the card's path leaves the leading slash: /t/cards/large/DCIM/a.MOV becomes
      // /DCIM/a.MOV, which can be appended to the alone folder directly.
      d.Path = dir + "/volumes/D" + std::to_string(i) + "/alone" + f.substr(part.card.size());
      dests.push_back(std::move(d));
    }
    auto w = copier::WriteHooks(ctx, f, dests);
    copier::Result r = w->Finish();
    for (const auto& d : r.Dests)
      copier::VerifyProgress(d.Path, r.SourceHash);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int i = 0; i < n; ++i)
    fs::remove_all(dir + "/volumes/D" + std::to_string(i) + "/alone");
  return seconds;
}

int throughput(const std::string& dir) {
  Part large{"40 x 25 MB", dir + "/cards/large", 0, 40};
  Part small{"2,000 x 200 kB", dir + "/cards/small", 0, 2000};
  for (int i = 0; i < large.files; ++i) {
    writeRandom(large.card + "/DCIM/100CANON/MVI_" + std::to_string(i) + ".MOV", 25'000'000, i);
    large.bytes += 25'000'000;
  }
  // Dividing by 500 spreads the 2,000 files over the folders 100CANON to 103CANON.
  for (int i = 0; i < small.files; ++i) {
    writeRandom(small.card + "/DCIM/" + std::to_string(100 + i / 500) + "CANON/IMG_" +
                    std::to_string(i) + ".JPG",
                200'000, 1000 + i);
    small.bytes += 200'000;
  }
  std::printf("whole backups with verification (MB = 10^6 bytes; best of 3 rounds):\n");
  for (const Part* part : {&large, &small}) {
    for (int n : {2, 3}) {
      // The starting values are far above any real run, so the first round replaces them and
      // std::min then keeps the fastest.
      double engine = 1e9, alone = 1e9;
      for (int round = 0; round < 3; ++round) {
        engine = std::min(engine, backupOnce(dir, *part, n, round));
        alone = std::min(alone, copierOnce(dir, *part, n));
      }
      // The large card is 1,000 MB, so 10 s is printed as 100 MB/s. An engine/copier time above 1
      // means that the engine was slower than the copier alone.
      std::printf(
          "  %-15s to %d Locations: engine %7.1f MB/s, copier alone %7.1f MB/s, "
          "engine/copier time %.2f\n",
          part->name, n, part->bytes / 1e6 / engine, part->bytes / 1e6 / alone, engine / alone);
    }
  }
  // Peak memory of a backup of the large card to three Locations, in a
  // fresh process of its own so that nothing else of this program counts.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  pid_t child = fork();
  // The argument order must match the --memory branch of main, which expects the temporary folder
  // first and the card second, four arguments in all with the program's name.
  if (child == 0) {
    execl(self.c_str(), self.c_str(), "--memory", dir.c_str(), large.card.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and leaves the stdio buffers
    // copied by fork unflushed, so the parent's pending output is not printed twice.
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  // wait4 returns the usage of this one child. Linux gives ru_maxrss in KiB, hence the division by
  // 1024: 51,200 prints as 50.0 MiB.
  wait4(child, &status, 0, &ru);
  std::printf("peak resident memory of a backup to 3 Locations: %.1f MiB (goal < 64 MiB)\n",
              ru.ru_maxrss / 1024.0);
  return 0;
}

// The histories' share of a backup: the step runs once, after every copy,
// from the hashes the copies were verified with; it reads no file.
int historyCost(const std::string& dir) {
  const std::string cardPath = dir + "/volumes/EOS";
  for (int i = 0; i < 10000; ++i) {
    writeRandom(cardPath + "/DCIM/" + std::to_string(100 + i / 100) + "CANON/IMG_" +
                    std::to_string(i) + ".JPG",
                50'000, 5000 + i);
  }
  auto ctx = core::Context::background();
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
  int64_t event = svc->events().CreateEvent(ctx, "bench", "History", "2026-05-01", 2, locs).ID;
  backup::IngestRequest req;
  req.EventID = event;
  req.Volume.Path = cardPath;
  req.Volume.Name = "EOS";
  req.LocationIDs = locs;
  req.Owner = "Bench";
  dropCaches();
  auto t0 = Clock::now();
  svc->ingest().StartIngest(ctx, "bench", req);
  svc->runs().WaitIdle(ctx);
  double backup = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<backup::CopyCheck> copies;
  std::string started;
  {
    store::Conn c = db->hold();
    started = c.queryText("SELECT started_at FROM ingests").value_or("");
    auto rows = c.query(
        "SELECT c.location_id, c.dest_path, f.dest_rel, f.size, f.mtime, c.verified_hash, "
        "c.updated_at FROM copies c JOIN files f ON f.id = c.file_id WHERE c.status = 'verified'");
    while (rows.next()) {
      copies.push_back({rows.i64(0), rows.text(1), rows.text(2), rows.i64(3), rows.i64(4),
                        rows.text(5), rows.text(6), true});
    }
  }
  // The backup's own histories are set aside, so the step writes the same
  // first generation again.
  std::vector<std::string> histories;
  for (const auto& e : fs::recursive_directory_iterator(dir + "/volumes/Red")) {
    if (e.is_directory() && e.path().filename() == "ascmhl") histories.push_back(e.path());
  }
  for (const auto& e : fs::recursive_directory_iterator(dir + "/volumes/Blue")) {
    if (e.is_directory() && e.path().filename() == "ascmhl") histories.push_back(e.path());
  }
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& h : histories)
      fs::remove_all(h);
    dropCaches();
    t0 = Clock::now();
    svc->histories().AppendHistories("bench", started, "History: backup of card EOS", copies);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("backup of 10,000 files of 50 kB to 2 Locations: %.2f s (%zu copies verified)\n",
              backup, copies.size());
  std::printf("its history step (2 manifests of 10,000 records, chain files): %.3f s\n", best);
  std::printf("share of the backup: %.2f %% (goal < 2 %%)\n", 100 * best / (backup - best));
  return 0;
}

// One backup of an existing card folder to existing Location folders (all
// inside the volumes folder), with a fresh catalogue in dir: what a real
// card and real drives cost per copy (strace -c -f counts its calls).
int cardBackup(const std::string& dir, const std::string& cardPath,
               const std::vector<std::string>& roots) {
  auto ctx = core::Context::background();
  auto db = store::Open(dir + "/quillstow.db");
  auto svc = backup::New(db, nullptr);
  std::vector<int64_t> locs;
  for (const std::string& root : roots) {
    card::Volume v;
    v.Path = root;
    locs.push_back(
        svc->drives().AddDriveLocation(ctx, "bench", fs::path(root).filename(), root, v, false).ID);
  }
  int64_t event = svc->events().CreateEvent(ctx, "bench", "Card", "2026-05-01", 2, locs).ID;
  backup::IngestRequest req;
  req.EventID = event;
  req.Volume.Path = cardPath;
  req.Volume.Name = fs::path(cardPath).filename();
  req.LocationIDs = locs;
  req.Owner = "Bench";
  auto t0 = Clock::now();
  svc->ingest().StartIngest(ctx, "bench", req);
  svc->runs().WaitIdle(ctx);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  store::Conn c = db->hold();
  auto verified = c.queryText("SELECT count(*) FROM copies WHERE status = 'verified'");
  auto all = c.queryText("SELECT count(*) FROM copies");
  std::printf("backup of %s to %zu Locations: %.2f s (%s of %s copies verified)\n",
              cardPath.c_str(), roots.size(), secs, verified.value_or("?").c_str(),
              all.value_or("?").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--card") {
    // --card VOLUMES CARD DRIVE...: the card and drives inside VOLUMES.
    setenv("QUILLSTOW_VOLUMES", argv[2], 1);
    std::string tmpl = (fs::temp_directory_path() / "qs-bench-XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    int rc = cardBackup(dir, argv[3], std::vector<std::string>(argv + 4, argv + argc));
    fs::remove_all(dir);
    return rc;
  }
  if (argc == 4 && std::string(argv[1]) == "--memory") {
    setenv("QUILLSTOW_VOLUMES", (std::string(argv[2]) + "/volumes").c_str(), 1);
    backupOnce(argv[2], Part{"large", argv[3], 0, 0}, 3, 9);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--history") {
    std::string tmpl = (fs::temp_directory_path() / "qs-bench-XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    setenv("QUILLSTOW_VOLUMES", (dir + "/volumes").c_str(), 1);
    int rc = historyCost(dir);
    fs::remove_all(dir);
    return rc;
  }
  if (argc > 1 && std::string(argv[1]) == "--throughput") {
    std::string tmpl = (fs::temp_directory_path() / "qs-bench-XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    setenv("QUILLSTOW_VOLUMES", (dir + "/volumes").c_str(), 1);
    int rc = throughput(dir);
    fs::remove_all(dir);
    return rc;
  }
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
      locs.push_back(svc->drives().AddDriveLocation(ctx, "bench", name, root, v, false).ID);
    }
    int64_t event = svc->events().CreateEvent(ctx, "bench", "Big", "2026-05-01", 2, locs).ID;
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
    backup::CardReport r = svc->ingest().InspectCard(ctx, event, v);
    double inspect = std::chrono::duration<double>(Clock::now() - t0).count();

    backup::IngestRequest req;
    req.EventID = event;
    req.Volume = v;
    req.LocationIDs = locs;
    req.Owner = "Bench";
    t0 = Clock::now();
    int64_t ingest = svc->ingest().StartIngest(ctx, "bench", req);
    double start = std::chrono::duration<double>(Clock::now() - t0).count();
    svc->runs().CancelIngest(ingest);
    svc->runs().WaitIdle(ctx);

    std::printf(
        "InspectCard, 10,000-file card against 50,000 files: %.3f s (%lld files, goal < 1 s)\n",
        inspect, static_cast<long long>(r.Files));
    std::printf("StartIngest, 10,000 files queued to 2 Locations:     %.3f s (goal < 1 s)\n",
                start);
  }
  fs::remove_all(dir);
  return 0;
}
