// A marker rewrite in a process of its own, for the test that kills it
// part-way:
//   marker_child ROOT LOCATION_ID LABEL LIBRARY
// Once the new marker's bytes are written and synced to their temporary
// file, and before that file is renamed over the old marker, it says
// "paused" on its standard output and waits there for good: the test, not a
// time, decides when the rewrite is cut short.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/durable.h"
#include "location/location.h"

namespace {

void pauseBeforeRename(const char* step, const std::string& path) {
  if (std::string(step) != "rename") return;
  std::cout << "paused " << path << std::endl;
  for (;;)
    ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillstow;
  if (argc != 5) {
    std::cerr << "usage: marker_child ROOT LOCATION_ID LABEL LIBRARY\n";
    return 2;
  }
  try {
    core::setDurableHook(pauseBeforeRename);
    location::Location loc;
    loc.ID = std::atoll(argv[2]);
    loc.Kind = "drive";
    loc.Label = argv[3];
    loc.RootPath = argv[1];
    loc.Library = argv[4];
    location::WriteMarker(argv[1], loc);
    std::cout << "written" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
