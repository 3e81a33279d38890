// A backup removal in a process of its own, for tests that kill it part-way:
//   remove_child [--pause-after PATH] DB LOCATION_ID FORCE BACKUP_ID...
// FORCE is 1 to confirm deleting last copies and going below the minimum.
// Prints the result as JSON. With --pause-after, once the copy at PATH is
// deleted it says "paused" on its standard output and waits there for good:
// the test, not a time, decides where the removal is cut short.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "service/service.h"

int main(int argc, char** argv) {
  using namespace quillstow;
  std::string pauseAfter;
  if (argc > 2 && std::string(argv[1]) == "--pause-after") {
    pauseAfter = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 5) {
    std::cerr << "usage: remove_child [--pause-after PATH] DB LOCATION_ID FORCE BACKUP_ID...\n";
    return 2;
  }
  try {
    auto db = store::Open(argv[1]);
    backup::ServiceOptions opts;
    if (!pauseAfter.empty()) {
      opts.removedHook = [path = pauseAfter](const std::string& deleted) {
        if (deleted != path) return;
        std::cout << "paused " << deleted << std::endl;
        for (;;)
          ::pause();
      };
    }
    auto svc = backup::New(db, nullptr, opts);
    std::vector<int64_t> ids;
    for (int i = 4; i < argc; ++i)
      ids.push_back(std::atoll(argv[i]));
    backup::RemoveResult r =
        svc->upkeep().RemoveBackups(core::Context::background(), "ann", std::atoll(argv[2]), ids,
                                    "drive full", std::atoi(argv[3]) == 1, std::atoi(argv[3]) == 1);
    std::cout << core::encodeJson(r) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
