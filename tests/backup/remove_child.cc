// A backup removal in a process of its own, for tests that kill it part-way:
//   remove_child DB LOCATION_ID FORCE BACKUP_ID...
// FORCE is 1 to confirm deleting last copies and going below the minimum. Prints the result as
// JSON.
#include <cstdlib>
#include <iostream>
#include <vector>

#include "backup/service.h"

int main(int argc, char** argv) {
  using namespace quillstow;
  if (argc < 5) {
    std::cerr << "usage: remove_child DB LOCATION_ID FORCE BACKUP_ID...\n";
    return 2;
  }
  try {
    auto db = store::Open(argv[1]);
    auto svc = backup::New(db, nullptr);
    std::vector<int64_t> ids;
    for (int i = 4; i < argc; ++i)
      ids.push_back(std::atoll(argv[i]));
    backup::RemoveResult r =
        svc->RemoveBackups(core::Context::background(), "ann", std::atoll(argv[2]), ids,
                           "drive full", std::atoi(argv[3]) == 1, std::atoi(argv[3]) == 1);
    std::cout << core::encodeJson(r) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
