// A backup in a process of its own, for tests that kill it part-way:
//   ingest_child [--die-after-first-part | --slow-verify] DB EVENT_ID CARD_PATH OWNER
//                LOCATION_ID...
// Starts the backup, prints "started ID" and waits until it ends. With
// --die-after-first-part the start records every file in a transaction of
// its own and the process kills itself once the first one committed and its
// run recorded the copies of that part verified, while the rest is still to
// be recorded (at most 30 s later). With
// --slow-verify each copy's verification read waits 10 ms first, so that a
// small card's run lasts long enough to be killed in its middle, and the
// catalogue is read 16 files at a time.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "service/service.h"

int main(int argc, char** argv) {
  using namespace quillstow;
  bool die = argc > 1 && std::strcmp(argv[1], "--die-after-first-part") == 0;
  bool slow = argc > 1 && std::strcmp(argv[1], "--slow-verify") == 0;
  if (die || slow) {
    --argc;
    ++argv;
  }
  if (argc < 6) {
    std::cerr << "usage: ingest_child [--die-after-first-part | --slow-verify] DB EVENT_ID "
                 "CARD_PATH OWNER LOCATION_ID...\n";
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
