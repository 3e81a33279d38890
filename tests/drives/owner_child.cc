// An owner change in a process of its own, for tests that kill it part-way:
//   owner_child DB EVENT_ID CARD_ID OWNER
// Its drive calls may wait as long as the test needs: the test, not a
// time-out, decides when the change is cut short.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "service/service.h"

int main(int argc, char** argv) {
  using namespace quillstow;
  if (argc != 5) {
    std::cerr << "usage: owner_child DB EVENT_ID CARD_ID OWNER\n";
    return 2;
  }
  try {
    auto db = store::Open(argv[1]);
    backup::ServiceOptions opts;
    opts.probeTimeout = std::chrono::minutes(10);
    auto svc = backup::New(db, nullptr, opts);
    svc->drives().SetCardOwner(core::Context::background(), "ann", std::atoll(argv[2]),
                               std::atoll(argv[3]), argv[4]);
    std::cout << "ok" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
