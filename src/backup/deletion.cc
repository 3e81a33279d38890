// Deleting an event's records, leaving a tombstone.
#include "backup/events.h"
#include "backup/service.h"

namespace quillstow::backup {

using core::Json;

// Removes an event's database records in one transaction and leaves a row in deleted_events plus
// an audit entry. EventDeleteSummary counts what is bound to the event; DeleteEvent takes those
// counts before anything goes, stores them with the tombstone and returns them. Cards used by
// another event are kept. Afterwards the cached final check is dropped under the mutex and
// listeners are told.
void to_json(Json& j, const DeleteSummary& s) {
  j = Json{{"cards", s.Cards}, {"cardsKept", s.CardsKept}, {"backups", s.Backups},
           {"files", s.Files}, {"copies", s.Copies},       {"differences", s.Differences}};
}

}  // namespace quillstow::backup
