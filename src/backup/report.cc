// The event report: every file with its hash and the state of its copy on
// each Location, as CSV or JSON.
#include "backup/backups.h"
#include "backup/service.h"

namespace quillstow::backup {

using core::Json;

void to_json(Json& j, const ReportFile& f) {
  j = Json{{"card", f.Card}};
  core::setOmitEmpty(j, "owner", f.Owner);
  j["path"] = f.Path;
  j["size"] = f.Size;
  j["hash"] = f.Hash;
  core::JsonMap copies = core::JsonMap::object();
  for (const auto& [label, status] : f.Copies)
    copies[label] = status;
  j["copies"] = copies;
}

}  // namespace quillstow::backup
