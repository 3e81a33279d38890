// A backup in a process of its own, for tests that kill it part-way:
//   ingest_child [--die-after-first-part | --slow-verify | --die-in-history AT] DB EVENT_ID
//                CARD_PATH OWNER LOCATION_ID...
// Starts the backup, prints "started ID" and waits until it ends. With
// --die-after-first-part the start records every file in a transaction of
// its own and the process kills itself once the first one committed and its
// run recorded the copies of that part verified, while the rest is still to
// be recorded (at most 30 s later). With
// --slow-verify each copy's verification read waits 10 ms first, so that a
// small card's run lasts long enough to be killed in its middle, and the
// catalogue is read 16 files at a time. With --die-in-history the process
// kills itself in the run's histories step, the catalogue read 100 files at
// a time: AT "manifest" once the first manifest's temporary file is written
// and synced (before it is renamed into place), "chain" as the first chain
// file is about to be replaced (a manifest in place that no chain names
// yet).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "core/durable.h"
#include "service/service.h"

namespace {

const char* dieAt = nullptr;

void dieInHistory(const char* step, const std::string& path) {
  if (path.find("/ascmhl/") == std::string::npos) return;
  bool chain = std::strcmp(dieAt, "chain") == 0;
  if (chain
          ? std::strcmp(step, "create") == 0 && path.find("/ascmhl_chain.xml.") != std::string::npos
          : std::strcmp(step, "sync") == 0 && path.find(".mhl.") != std::string::npos) {
    ::raise(SIGKILL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillstow;
  bool die = argc > 1 && std::strcmp(argv[1], "--die-after-first-part") == 0;
  bool slow = argc > 1 && std::strcmp(argv[1], "--slow-verify") == 0;
  if (die || slow) {
    --argc;
    ++argv;
  }
  if (argc > 2 && std::strcmp(argv[1], "--die-in-history") == 0) {
    dieAt = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 6) {
    std::cerr << "usage: ingest_child [--die-after-first-part | --slow-verify | --die-in-history "
                 "AT] DB EVENT_ID CARD_PATH OWNER LOCATION_ID...\n";
    return 2;
  }
  try {
    auto db = store::Open(argv[1]);
    backup::ServiceOptions opts;
    if (die) {
      opts.queueSlice = std::chrono::nanoseconds(0);
      opts.queuedPart = [db, locations = argc - 5](int64_t) {
        for (int i = 0; i < 3000; ++i) {
          auto n = db->hold().queryInt("SELECT count(*) FROM copies WHERE status = 'verified'");
          if (n && *n >= locations) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::raise(SIGKILL);
      };
    }
    if (slow) {
      // Pages of a few files: the run reads its plan over many pages, and a
      // kill falls between them.
      opts.filePage = 16;
      opts.verifyHook = [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
    }
    if (dieAt != nullptr) {
      opts.filePage = 100;
      quillstow::core::setDurableHook(dieInHistory);
    }
    auto svc = backup::New(db, nullptr, opts);
    auto ctx = core::Context::background();
    backup::IngestRequest r;
    r.EventID = std::atoll(argv[2]);
    r.Volume.Path = argv[3];
    r.Owner = argv[4];
    for (int i = 5; i < argc; ++i)
      r.LocationIDs.push_back(std::atoll(argv[i]));
    int64_t id = svc->ingest().StartIngest(ctx, "ann", r);
    std::cout << "started " << id << std::endl;
    svc->runs().WaitIdle(ctx);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
