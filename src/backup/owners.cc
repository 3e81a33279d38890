// Changing a card's owner: its folder moves on every drive that holds it.
#include "backup/owners.h"

#include "backup/service.h"

namespace quillstow::backup {}  // namespace quillstow::backup
