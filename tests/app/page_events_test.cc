// The page's events made of the back end's notices: each notice gives one
// event with its name and payload, as the page reads them.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/page_events.h"
#include "core/json.h"

namespace quillstow::app {
namespace {

using core::Json;

TEST(PageEvents, EachNoticeIsOneNamedEvent) {
  std::vector<std::pair<std::string, std::string>> sent;
  PageEvents page([&](const std::string& name, const Json& payload) {
    sent.emplace_back(name, core::encodeJson(payload));
  });
  backup::Progress p;
  p.IngestID = 4;
  p.Phase = "copying";
  backup::CheckProgress check;
  check.EventID = 9;
  check.Done = true;
  struct Case {
    std::function<void()> tell;
    std::string name, payload;
  };
  const std::vector<Case> cases = {
      {[&] { page.eventChanged(3); }, "event:changed", R"({"eventId":3})"},
      {[&] { page.eventChanged(0); }, "event:changed", R"({"eventId":0})"},
      {[&] { page.cardChanged(3, 12); }, "card:changed", R"({"eventId":3,"cardId":12})"},
      {[&] { page.locationChanged(2); }, "location:changed", R"({"locationId":2})"},
      {[&] { page.locationChanged(0); }, "location:changed", R"({"locationId":0})"},
      // The last picture, once nothing runs, is an empty list, not null.
      {[&] { page.backupsProgress({}); }, "ingests:progress", "[]"},
      {[&] { page.backupsProgress({p}); }, "ingests:progress",
       "[" + core::encodeJson(Json(p)) + "]"},
      {[&] { page.checkProgress(check); }, "close:progress", core::encodeJson(Json(check))},
  };
  for (const Case& c : cases) {
    sent.clear();
    c.tell();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].first, c.name);
    EXPECT_EQ(sent[0].second, c.payload) << c.name;
  }
}

}  // namespace
}  // namespace quillstow::app
