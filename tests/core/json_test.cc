/*
 * Pins the exact text that encodeJson, encodeJsonIndent and quoteJson produce, what setOmitEmpty
 * leaves in a record, and the errors for values that JSON cannot hold. Expected texts are written
 * out literally, so a change in escaping, number form or key order shows up as a failing row. Most
 * tests walk a table with non-fatal expectations, so one run reports every wrong row and not just
 * the first.
 */
#include "core/json.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"

namespace quillstow::core {
namespace {

// The name is printed on failure, because many rows hold bytes that are hard to recognise in a
// test log.
struct Case {
  const char* name;
  Json value;
  std::string want;  // the exact encoded text
};

TEST(JsonTest, CompactMatchesGo) {
  const std::vector<Case> cases = {
      // HTML-sensitive characters and the JavaScript line separators.
      {"less than", "a<b", R"("a\u003cb")"},
      {"ampersand", "&", R"("\u0026")"},
      {"greater than", ">", R"("\u003e")"},
      {"line separators", "\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
      {"quote and backslash", "q\"b\\", R"("q\"b\\")"},
      {"control bytes", "\n\t\x01\x1f\b\f\r", R"("\n\t\u0001\u001f\b\f\r")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"del", "\x7f", "\"\x7f\""},
      // é, €, U+2027 (next to the escaped separators), U+FFFD itself, 😀.
      {"valid utf8", "\xc3\xa9\xe2\x82\xac\xe2\x80\xa7\xef\xbf\xbd\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xe2\x80\xa7\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      // Invalid UTF-8: one \ufffd per offending byte.
      {"lone ff", "\xff", R"("\ufffd")"},
      {"stray continuation",
       "a\x80"
       "b",
       R"("a\ufffdb")"},
      {"truncated at end", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated before ascii", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // Records keep their own order; maps nested in them are sorted byte-wise.
      {"record with map",
       Json{{"zeta", 1}, {"alpha", JsonMap{{"a", true}, {"2", 2}, {"10", 10}}}, {"<k>", nullptr}},
       R"({"zeta":1,"alpha":{"10":10,"2":2,"a":true},"\u003ck\u003e":null})"},
      {"array", Json{nullptr, true, false, Json::array(), Json::object(), "x"},
       R"([null,true,false,[],{},"x"])"},
      // Integers.
      {"zero", 0, "0"},
      {"negative", -42, "-42"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      // Floats: shortest digits, 'f' form inside [1e-6, 1e21).
      {"integral float", 100.0, "100"},
      {"fraction", 1.5, "1.5"},
      {"tenth", 0.1, "0.1"},
      {"lower fixed bound", 0.000001, "0.000001"},
      {"below fixed", 1e-7, "1e-7"},
      {"negative below fixed", -2.5e-8, "-2.5e-8"},
      {"two digit exponent", 1.5e-10, "1.5e-10"},
      {"large fixed", 1e20, "100000000000000000000"},
      {"large fixed shortest digits", 1.2345678901234568e20, "123456789012345680000"},
      {"upper fixed bound", 1e21, "1e+21"},
      {"three digit exponent", 1e100, "1e+100"},
      {"smallest denormal", 5e-324, "5e-324"},
      {"negative zero", -0.0, "-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeJson(c.value), c.want) << c.name;
    // String rows are checked twice: quoteJson must give the same text as encodeJson, quotes
    // included. The guard is needed because get_ref may only ask for a string when the value holds
    // one.
    if (c.value.is_string()) {
      EXPECT_EQ(quoteJson(c.value.get_ref<const std::string&>()), c.want) << c.name;
    }
  }
}

// Emptiness goes by a container's size, not its contents: [0] and {"a":null} are kept although
// what they hold would itself be dropped. Zero counts as empty in signed, unsigned and float form,
// negative zero included.
TEST(JsonTest, OmitEmptyDropsOnlyEmptyValues) {
  struct OmitCase {
    Json value;
    bool kept;
  };
  const std::vector<OmitCase> cases = {
      {nullptr, false},
      {false, false},
      {0, false},
      {0u, false},
      {0.0, false},
      {-0.0, false},
      {"", false},
      {Json::array(), false},
      {Json::object(), false},
      {true, true},
      {-1, true},
      {0.5, true},
      {"0", true},
      {Json{0}, true},
      {Json{{"a", nullptr}}, true},
  };
  for (const auto& c : cases) {
    // The record begins with a member of its own, so the test also sees that dropping "v" leaves
    // the others as they were.
    Json record = {{"id", 1}};
    setOmitEmpty(record, "v", c.value);
    // For -1 this gives {"id":1,"v":-1}, and for false just {"id":1}. The value's own text comes
    // from encodeJson, so only the presence and place of the member are tested here.
    const std::string want = c.kept ? R"({"id":1,"v":)" + encodeJson(c.value) + "}" : R"({"id":1})";
    EXPECT_EQ(encodeJson(record), want) << encodeJson(c.value);
  }
}

TEST(JsonTest, IndentMatchesMarshalIndent) {
  // Braced pairs become objects in the order written, so "w" stays before "h", while JsonMap puts
  // "a" before "b" although "b" is written first.
  const Json record = {
      {"name", "card"},
      {"size", {{"w", 2}, {"h", 1.5}, {"tags", JsonMap{{"b", "<"}, {"a", 1}}}}},
      {"nums", {1, 2, 3}},
      {"none", Json::object()},
      {"list", Json::array()},
  };
  EXPECT_EQ(encodeJsonIndent(record), R"({
  "name": "card",
  "size": {
    "w": 2,
    "h": 1.5,
    "tags": {
      "a": 1,
      "b": "\u003c"
    }
  },
  "nums": [
    1,
    2,
    3
  ],
  "none": {},
  "list": []
})");
  // Empty containers stay on one line with no break between the brackets, both at the top level
  // and as elements of an array.
  EXPECT_EQ(encodeJsonIndent(Json::object()), "{}");
  EXPECT_EQ(encodeJsonIndent(Json{Json::array(), Json::object()}), "[\n  [],\n  {}\n]");
}

TEST(JsonTest, UnsupportedValuesThrow) {
  const double inf = std::numeric_limits<double>::infinity();
  // The second row hides the infinity inside an array inside an object: the error must come from
  // any depth and still name just the number.
  const std::vector<std::pair<Json, std::string>> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {Json{{"deep", {1, inf}}}, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
  };
  for (const auto& [value, message] : cases) {
    // Both encoders must refuse the same values with the same message. The list compiles because
    // the two functions share one signature.
    for (auto* encode : {&encodeJson, &encodeJsonIndent}) {
      try {
        encode(value);
        // Reached when the encoder returns normally. It records a failure without leaving the
        // loop, so the remaining pairs still run.
        ADD_FAILURE() << "no error for " << message;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), message);
      }
    }
  }
  // Binary values have no JSON form, so they must be refused too; here only the type of the error
  // is checked.
  EXPECT_THROW(encodeJson(Json::binary({1, 2})), Error);
}

}  // namespace
}  // namespace quillstow::core
