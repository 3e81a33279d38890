// The page's events made of what the back end tells: which event, card or
// Location changed ("event:changed", "card:changed", "location:changed"),
// the live figures of the running backups ("ingests:progress"), a backup's
// end ("ingest:finished"), and the progress of a Location's verification
// or repair ("location:progress") and of a final check ("close:progress").
// Each is handed as a name and a JSON payload to the notifier it was given;
// it knows nothing of hosts or of what the notifier does with them.
// Thread-safe as its notifier is: every call comes from the thread that
// made the change.
#pragma once

#include <cstdint>
#include <vector>

#include "runs/runs.h"
#include "service/service.h"

namespace quillstow::app {

class PageEvents : public backup::ServiceObserver {
 public:
  // A null notifier sends nothing.
  explicit PageEvents(backup::Notifier notify);

  void eventChanged(int64_t eventID) override;
  void cardChanged(int64_t eventID, int64_t cardID) override;
  void locationChanged(int64_t locationID) override;
  void backupsProgress(const std::vector<backup::Progress>& running) override;
  void locationJobProgress(const backup::LocationJobProgress& p) override;
  void checkProgress(const backup::CheckProgress& p) override;
  void backupFinished(const backup::BackupFinished& f) override;

 private:
  backup::Notifier notify_;
};

}  // namespace quillstow::app
