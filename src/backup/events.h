// Event records of the Service: one photo job, its Locations and its
// minimum number of verified copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quillstow::backup {

// "event is not open"
extern const core::ErrorId kEventNotOpen;

struct Event {
  int64_t ID = 0;
  std::string Name;
  std::string Date;
  std::string Status;
  int MinCopies = 0;
  std::string CreatedAt;
  std::string ClosedAt;        // omitted from JSON when empty
  std::string OverrideReason;  // omitted from JSON when empty
  std::vector<int64_t> LocationIDs;
  int Layout = 2;
};
void to_json(core::Json& j, const Event& e);

// A real calendar date written exactly as YYYY-MM-DD.
bool validDate(const std::string& date);

}  // namespace quillstow::backup
