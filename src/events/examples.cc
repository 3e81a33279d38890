// The example events of a never-used catalogue.
#include <ctime>

#include <fmt/format.h>

#include "audit/audit.h"
#include "core/helpers.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "events/events.h"

namespace quillstow::backup {

using core::Json;

namespace {

struct example {
  const char* name;
  int minCopies;
};

const example kExamples[] = {
    {"Maya & Jonas \u2014 Wedding (example)", 2},
    {"Lena \u2014 Studio portraits (example)", 1},
};
const char* const kExampleOwners[] = {"Maya (main camera)", "Jonas (second shooter)"};

// Gives the local calendar date as zero-padded text. tm_year counts from 1900 and tm_mon from 0,
// so 124, 2 and 5 become "2024-03-05".
std::string localToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// Seeds at most once per catalogue: the 'examples' row in meta marks the decision as taken,
// whichever way it went.
void Events::SeedExamples(const core::Ctx& ctx) {
  // Decided and recorded in one transaction, so two starts racing on one
  // catalogue cannot both seed.
  bool created = cat_.withTx(ctx, [&](store::Tx& tx) {
    if (tx.queryText("SELECT value FROM meta WHERE key = 'examples'")) return false;
    // Deleted events count as use too, so a catalogue whose events were all deleted does not get
    // the examples.
    int64_t used = tx.queryInt(
                         "SELECT (SELECT count(*) FROM events) + (SELECT count(*) FROM locations) "
                         "+ (SELECT count(*) FROM deleted_events)")
                       .value_or(0);
    if (used == 0) {
      const std::string today = localToday();
      for (const example& ex : kExamples) {
        int64_t id = cat_.nextID(ctx, tx, "events");
        tx.exec(
            "INSERT INTO events (id, name, event_date, min_copies, created_at, layout) "
            "VALUES (?, ?, ?, ?, ?, 2)",
            id, ex.name, today, ex.minCopies, core::Now());
        // Written through the same transaction as the row it describes, and flagged as an example
        // in the payload.
        audit::Append(ctx, tx, "system", "event.create", core::entity("event", id),
                      Json{{"name", ex.name},
                           {"date", today},
                           {"minCopies", ex.minCopies},
                           {"example", true}});
      }
      Json owners = Json::array();
      for (const char* o : kExampleOwners)
        owners.push_back(o);
      tx.exec("INSERT INTO meta (key, value) VALUES ('example_owners', ?)",
              core::encodeJson(owners));
    }
    // Set even when nothing was seeded. Without it, a used catalogue could be seeded at a later
    // start once its counts reached zero.
    tx.exec("INSERT INTO meta (key, value) VALUES ('examples', '1')");
    return used == 0;
  });
  // Runs after withTx has returned, once for both events, and passes 0 instead of either id.
  if (created) changes_.eventChanged(0);
}

}  // namespace quillstow::backup
