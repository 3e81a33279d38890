// Real backups for tests of what happens to copies afterwards: a real
// catalogue file, two Location folders "Red" and "Blue" in a temporary
// volumes folder, and small camera cards backed up by the real engine.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/page_events.h"
#include "service/service.h"
#include "testutil.h"

namespace quillstow::backup {

class DriveFixture : public testing::Test {
 public:
  using Files = std::map<std::string, std::string>;  // relative path -> bytes

 protected:
  void SetUp() override {
    db_ = store::Open(dir_.file("quillstow.db"));
    svc_ = New(db_, &page_);
    for (const char* name : {"Red", "Blue"}) {
      std::filesystem::create_directories(volumes_ / name / "Photos");
      card::Volume v;
      v.Path = (volumes_ / name).string();
      locs_.push_back(
          svc_->drives().AddDriveLocation(ctx_, "ann", name, v.Path + "/Photos", v, false).ID);
    }
  }
  void TearDown() override {
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, std::chrono::seconds(30)));
    svc_.reset();
  }
  // A new Service on the same catalogue, with opts: what a test that needs
  // other time-outs or hooks calls before it begins.
  void restart(ServiceOptions opts) {
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, std::chrono::seconds(30)));
    svc_.reset();
    svc_ = New(db_, &page_, std::move(opts));
  }

  std::filesystem::path root(const std::string& loc) const { return volumes_ / loc / "Photos"; }

  int64_t newEvent(const std::string& name, const std::string& date) {
    return svc_->events().CreateEvent(ctx_, "ann", name, date, 2, locs_).ID;
  }
  // A camera card folder named name holding files.
  card::Volume card(const std::string& name, const Files& files) {
    card::Volume v;
    v.Path = (volumes_ / name).string();
    v.Name = name;
    v.UUID = "UUID-" + name;
    for (const auto& [rel, bytes] : files)
      testutil::writeFile(std::filesystem::path(v.Path) / rel, bytes);
    return v;
  }
  // Backs the card up into the event on the given Locations (both when
  // empty) and waits for the run; the backup must succeed.
  int64_t backUp(int64_t eventID, const card::Volume& v, const std::string& owner,
                 std::vector<int64_t> locations = {}) {
    IngestRequest r;
    r.EventID = eventID;
    r.Volume = v;
    r.LocationIDs = locations.empty() ? locs_ : locations;
    r.AcceptFewerCopies = true;
    r.Owner = owner;
    int64_t ingest = svc_->ingest().StartIngest(ctx_, "ann", r);
    svc_->runs().WaitIdle(core::Context::withTimeout(ctx_, std::chrono::seconds(60)));
    EXPECT_EQ(text("SELECT status FROM ingests WHERE id = " + std::to_string(ingest)), "done");
    return ingest;
  }
  // The backup of an ingest on a Location.
  int64_t backupOf(int64_t ingest, int64_t location) {
    return num("SELECT id FROM backups WHERE ingest_id = " + std::to_string(ingest) +
               " AND location_id = " + std::to_string(location));
  }
  void setStatus(int64_t eventID, const std::string& status) {
    std::optional<std::string> closedAt;
    if (status == "closed") closedAt = "2026-06-01T10:00:00Z";
    db_->hold().exec("UPDATE events SET status = ?, closed_at = ? WHERE id = ?", status, closedAt,
                     eventID);
  }

  std::string text(const std::string& q) { return db_->hold().queryText(q).value_or("<none>"); }
  int64_t num(const std::string& q) { return db_->hold().queryInt(q).value_or(-1); }
  std::vector<std::string> notified() {
    std::lock_guard l(mu_);
    return notified_;
  }

  testutil::TempDir dir_;
  std::filesystem::path volumes_ = dir_.path() / "volumes";
  testutil::ScopedEnv env_{"QUILLSTOW_VOLUMES", (dir_.path() / "volumes").c_str()};
  core::Ctx ctx_ = core::Context::background();
  std::shared_ptr<store::DB> db_;
  std::mutex mu_;
  std::vector<std::string> notified_;  // guarded by mu_
  app::PageEvents page_{[this](const std::string& name, const core::Json&) {
    std::lock_guard l(mu_);
    notified_.push_back(name);
  }};
  std::unique_ptr<Service> svc_;
  std::vector<int64_t> locs_;  // Red, Blue
};

}  // namespace quillstow::backup
