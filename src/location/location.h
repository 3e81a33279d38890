// A Location: one backup destination, a folder on a drive.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace quillstow::location {

struct Location {
  int64_t ID = 0;
  std::string Kind;
  std::string Label;
  std::string VolumeUUID;
  std::string RootPath;
  bool SolidState = false;
  bool ChecksOff = false;
  // Filled from the catalogue's settings by whoever loads the Location; not
  // part of its JSON form.
  std::string Library;
  bool AcceptLegacy = false;
};
void to_json(core::Json& j, const Location& l);

}  // namespace quillstow::location
