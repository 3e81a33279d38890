// What the events' files share and no other part needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"
#include "store/store.h"

namespace quillstow::backup::detail {

// A map keyed by Location id as a JSON object with decimal keys in text order.
core::JsonMap idCounts(const std::map<int64_t, int>& m);

// The failed copies of a card in an event, named up to five with their
// Location, then "and N more" of the given total; with their reason once
// when they share it, else each with its own.
std::string failedCopiesText(store::Conn& c, int64_t eventID, int64_t cardID, int failed);

}  // namespace quillstow::backup::detail
