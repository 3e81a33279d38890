// Event records of the Service: one photo job, its Locations and its
// minimum number of verified copies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/close.h"
#include "backup/locations.h"
#include "backup/run.h"
#include "core/error.h"
#include "core/json.h"

namespace quillstow::store {
class Conn;
}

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

// One card with at least one file recorded in an event.
struct CardSummary {
  int64_t CardID = 0;
  std::string Label;
  std::string Owner;  // omitted when empty
  int Files = 0;
  int64_t Bytes = 0;
  int BackedUpFiles = 0;
  int PendingCopies = 0;
  int FailedCopies = 0;
  std::map<int64_t, int> VerifiedAt;  // Location id -> verified copies
  std::map<int64_t, int> RemovedAt;   // Location id -> removed copies
  int FreedFiles = 0;
  std::map<int64_t, int> FailedAt;  // Location id -> failed copies
  std::string State;                // "copying", "failed", "full", "freed" or "partial"
  // Every file has the minimum of copies verified now on distinct
  // Locations, and no backup of the card runs: the card may be formatted.
  // A copy removed to free space, being removed, failed or not yet
  // verified counts for nothing here.
  bool SafeToFormat = false;
  int FilesBelowMinimum = 0;                 // files short of that minimum
  int FewestVerified = 0;                    // the fewest verified copies any file has
  std::optional<backup::Progress> Progress;  // omitted when none
  std::string LastError;                     // omitted when empty
};
void to_json(core::Json& j, const CardSummary& c);

// An event with its counts, written flat (the event's keys first).
struct EventListItem {
  backup::Event Event;
  int Cards = 0;
  int Files = 0;
  int64_t Bytes = 0;
  std::string Health;  // "ok", "busy", "short" (files below the minimum) or "problem"
  int Problems = 0;
};
void to_json(core::Json& j, const EventListItem& i);

struct EventOverview {
  backup::Event Event;
  std::vector<CardSummary> Cards;       // [] when empty
  std::vector<LocationView> Locations;  // null when empty
  std::vector<std::string> Problems;    // [] when empty
  std::string Health;
  std::optional<CloseSummary> LastCheck;  // omitted when none
};
void to_json(core::Json& j, const EventOverview& o);

// What deleting an event removes from the catalogue.
struct DeleteSummary {
  int Cards = 0;
  int CardsKept = 0;
  int Backups = 0;
  int Files = 0;
  int Copies = 0;
  int Differences = 0;
};
void to_json(core::Json& j, const DeleteSummary& s);

// Whether a card may be formatted: every one of its files in the event has at
// least the event's minimum of verified copies, on distinct Locations.
struct CardSafety {
  int Files = 0;
  int FilesBelowMinimum = 0;
  int MinCopies = 0;
  bool Safe = false;  // every file has the minimum, as the card's summary counts
  bool SafeToFormat() const { return Safe; }
};

// A map keyed by Location id as a JSON object with decimal keys in text order.
core::JsonMap idCounts(const std::map<int64_t, int>& m);

// The count and the word that agrees with it: "1 failed copy", "2 failed copies".
std::string counted(int64_t n, std::string_view one, std::string_view many);

// The failed copies of a card in an event, named up to five with their
// Location, then "and N more" of the given total; with their reason once
// when they share it, else each with its own.
std::string failedCopiesText(store::Conn& c, int64_t eventID, int64_t cardID, int failed);

}  // namespace quillstow::backup
