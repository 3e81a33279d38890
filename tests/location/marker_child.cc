// A marker rewrite in a process of its own, for the test that kills it
// part-way:
//   marker_child ROOT LABEL
// Once the new marker's bytes are written and synced to their temporary
// file, and before that file is renamed over the old marker, it says
// "paused" on its standard output and waits there for good: the test, not a
// time, decides when the rewrite is cut short.
#include <unistd.h>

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

// The marker written is that of Location 7 of library "L", as the test's
// drive has it, under a new label.
int main(int argc, char** argv) {
  using namespace quillstow;
  if (argc != 3) return 2;
  core::setDurableHook(pauseBeforeRename);
  location::Location loc;
  loc.ID = 7;
  loc.Kind = "drive";
  loc.Label = argv[2];
  loc.RootPath = argv[1];
  loc.Library = "L";
  location::WriteMarker(argv[1], loc);
  std::cout << "written" << std::endl;
  return 0;
}
