// Running totals, rate and time left of a final check, reported twice a
// second.
#include "backup/close.h"

namespace quillstow::backup {

using core::Json;

void to_json(Json& j, const CheckProgress& p) {
  j = Json{
      {"eventId", p.EventID},       {"copiesDone", p.CopiesDone}, {"copiesTotal", p.CopiesTotal},
      {"bytesDone", p.BytesDone},   {"bytesTotal", p.BytesTotal}, {"rateMBps", p.RateMBps},
      {"etaSeconds", p.EtaSeconds}, {"location", p.Location},     {"done", p.Done}};
}

}  // namespace quillstow::backup
