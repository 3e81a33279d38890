// The example events of a never-used catalogue.
#include "backup/service.h"

namespace quillstow::backup {}  // namespace quillstow::backup
