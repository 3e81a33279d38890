// Decoding the page's positional arguments and the bridge's table.
#include "app/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drives/drives.h"
#include "testutil.h"

namespace quillstow::app {
namespace {

using core::Json;
using testutil::errorOf;

// Positions passed to argInt count from 0, while the error text counts from 1, so index 0 is
// reported as "argument 1".
TEST(BridgeArgs, Integers) {
  struct Case {
    const char* json;
    const char* want;  // the value, or the error message
  };
  // The range is that of a signed 64-bit integer: 9223372036854775807 passes, and one more is
  // refused instead of wrapping. A float passes when it has no fraction, so 3.0 gives 3 and 1.5
  // fails.
  const Case cases[] = {
      {"[42]", "42"},
      {"[-7]", "-7"},
      {"[9007199254740993]", "9007199254740993"},  // above 2^53: kept exactly
      {"[9223372036854775807]", "9223372036854775807"},
      {"[3.0]", "3"},
      {"[9223372036854775808]", "argument 1: expected an integer"},
      {"[1.5]", "argument 1: expected an integer"},
      {"[\"1\"]", "argument 1: expected an integer"},
      {"[true]", "argument 1: expected an integer"},
      {"[null]", "argument 1: expected an integer"},
  };
  // Value and error message land in the same string, so a call that succeeds where an error is
  // wanted fails the comparison too.
  for (const Case& c : cases) {
    Json args = Json::parse(c.json);
    std::string got;
    try {
      got = std::to_string(argInt(args, 0));
    } catch (const core::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.json;
  }
}

TEST(BridgeArgs, TextsBooleansListsAndRecords) {
  Json args = Json::parse(
      R"(["a", true, [1, 9007199254740993], null, [1, "x"], {"locationId": 4, "unackedOnly": true}, 5])");
  EXPECT_EQ(argText(args, 0), "a");
  EXPECT_EQ(errorOf([&] { argText(args, 1); }), "argument 2: expected a text");
  EXPECT_TRUE(argBool(args, 1));
  EXPECT_EQ(errorOf([&] { argBool(args, 0); }), "argument 1: expected true or false");
  EXPECT_THAT(argIDs(args, 2), testing::ElementsAre(1, 9007199254740993LL));
  // Null stands for an empty list here, whereas argInt refuses null.
  EXPECT_TRUE(argIDs(args, 3).empty());
  // One wrong element, the "x" after a valid 1, refuses the whole list.
  EXPECT_EQ(errorOf([&] { argIDs(args, 4); }), "argument 5: expected a list of integers");
  auto f = argRecord<backup::DiscrepancyFilter>(args, 5);
  EXPECT_EQ(f.LocationID, 4);
  EXPECT_TRUE(f.UnackedOnly);
  EXPECT_EQ(errorOf([&] { argRecord<backup::DiscrepancyFilter>(args, 6); }),
            "argument 7: expected an object");
}

TEST(BridgeTable, CallsCountsAndUnknownNames) {
  Bridge b;
  b.bind("Add", [](const Json& a) -> Json {
    expectArgs(a, 2);
    return argInt(a, 0) + argInt(a, 1);
  });
  b.bind("Fail", [](const Json&) -> Json { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(b.call("Add", Json::array({2, 3})), 5);
  EXPECT_EQ(errorOf([&] { b.call("Add", Json::array({2})); }), "expected 2 arguments, got 1");
  EXPECT_EQ(errorOf([&] { b.call("Add", Json::object()); }), "arguments must be a JSON array");
  EXPECT_EQ(errorOf([&] { b.call("Fail", Json::array()); }), "disk on fire");
  try {
    b.call("Nope", Json::array());
    // Without this, a call that returned normally would skip the catch block and the test would
    // pass with nothing checked.
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::is(e, kUnknownOperation));
    EXPECT_EQ(e.message(), "unknown operation \"Nope\"");
  }
}

TEST(BridgeEvents, GoToTheSinkOnceSet) {
  // The single element expected at the end also proves that "early" is not kept back and delivered
  // once a sink is set.
  Bridge b;
  b.emit("early", nullptr);  // no sink yet: dropped
  std::vector<std::string> got;
  b.setSink([&](const std::string& n, const Json& p) { got.push_back(n + " " + p.dump()); });
  b.emit("card:inserted", Json{{"path", "/v/A"}});
  EXPECT_THAT(got, testing::ElementsAre("card:inserted {\"path\":\"/v/A\"}"));
}

}  // namespace
}  // namespace quillstow::app
