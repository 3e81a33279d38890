// A backup in a process of its own, for tests that kill it part-way:
//   ingest_child DB EVENT_ID CARD_PATH OWNER LOCATION_ID...
// Starts the backup, prints "started ID" and waits until it ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "backup/service.h"

int main(int argc, char** argv) {
  using namespace quillstow;
  if (argc < 6) {
    std::cerr << "usage: ingest_child DB EVENT_ID CARD_PATH OWNER LOCATION_ID...\n";
    return 2;
  }
  try {
    auto db = store::Open(argv[1]);
    auto svc = backup::New(db, nullptr);
    auto ctx = core::Context::background();
    backup::IngestRequest r;
    r.EventID = std::atoll(argv[2]);
    r.Volume.Path = argv[3];
    r.Owner = argv[4];
    for (int i = 5; i < argc; ++i)
      r.LocationIDs.push_back(std::atoll(argv[i]));
    int64_t id = svc->StartIngest(ctx, "ann", r);
    std::cout << "started " << id << std::endl;
    svc->WaitIdle(ctx);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
