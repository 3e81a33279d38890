// Moving a card's folder when its owner changes.
#pragma once

#include <string>

#include "fsprobe/fsprobe.h"
#include "location/location.h"

namespace quillstow::backup {

// One planned move of a card folder on one Location.
struct cardMove {
  location::Location Location;
  std::string OldDir;
  std::string NewDir;
  std::string EventDir;
  bool moved = false;
};

// Moves the card folder as one probe limited to timeout; a missing old
// folder is nothing to move (not marked moved).
void moveCardDir(cardMove& m, fsprobe::Duration timeout);

}  // namespace quillstow::backup
