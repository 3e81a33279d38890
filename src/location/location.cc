#include "location/location.h"

namespace quillstow::location {

void to_json(core::Json& j, const Location& l) {
  j = core::Json{{"id", l.ID},
                 {"kind", l.Kind},
                 {"label", l.Label},
                 {"volumeUuid", l.VolumeUUID},
                 {"rootPath", l.RootPath},
                 {"solidState", l.SolidState},
                 {"checksOff", l.ChecksOff}};
}

}  // namespace quillstow::location
