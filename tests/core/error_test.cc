// Error identity through wrapping, and the small text helpers.
#include "core/error.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/helpers.h"

namespace quillstow::core {
namespace {

// Identity is the address of this object, not its text, so every comparison must refer to this one
// constant.
const ErrorId kDriveGone{"drive not responding"};

TEST(Error, WrapKeepsIdentityAndJoinsMessages) {
  Error inner(kDriveGone);
  Error once = Error::wrap("location 3", inner);
  // Each wrap puts its text and a colon before the message so far, while the identity passes
  // through both layers unchanged.
  Error twice = Error::wrap("cannot read card", once);
  EXPECT_EQ(twice.message(), "cannot read card: location 3: drive not responding");
  EXPECT_TRUE(is(twice, kDriveGone));
  EXPECT_FALSE(is(twice, kNotFound));
  EXPECT_FALSE(is(Error("drive not responding"), kDriveGone)) << "same text is not the same error";

  Error foreign = Error::wrap("apply schema", std::runtime_error("disk I/O error"));
  EXPECT_EQ(foreign.message(), "apply schema: disk I/O error");
  // A plain standard exception has no identity to carry over, so the wrapped error keeps only the
  // text and its identity is null.
  EXPECT_EQ(foreign.identity(), nullptr);
  // The static type is now std::exception, so is() and wrap() must find the Error behind the
  // reference at run time.
  const std::exception& base = twice;
  EXPECT_TRUE(is(base, kDriveGone));
  EXPECT_EQ(Error::wrap("x", base).identity(), &kDriveGone);
}

TEST(Error, AsErrorConvertsLibraryExceptions) {
  try {
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // as void.
    asError([]() -> int { throw std::out_of_range("bad index"); });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "bad index");
  }
  try {
    // An Error passing through asError must keep its identity and not be rebuilt from its text.
    asError([]() -> int { throw Error(kNotFound); });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, kNotFound));
  }
}

TEST(Helpers, Texts) {
  EXPECT_EQ(entity("event", 12), "event:12");
  EXPECT_EQ(entity("discrepancy", -1), "discrepancy:-1");
  // A count of zero gives NULL, so the resulting list is never empty text.
  EXPECT_EQ(placeholders(0), "NULL");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_EQ(quoteGo("two"), "\"two\"");
  // The input holds a real newline and a 0x01 byte, while the raw string expects them as backslash
  // escapes.
  EXPECT_EQ(quoteGo("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\x01")");
  // The valid two-byte character stays as it is, but the lone 0xff byte becomes the four
  // characters \xff.
  EXPECT_EQ(quoteGo("Caf\xc3\xa9 \xff"), "\"Caf\xc3\xa9 \\xff\"");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string r = randomHex(16);
  // The argument counts bytes and each byte gives two hex digits, so 16 becomes 32 characters.
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(r, randomHex(16));
}

}  // namespace
}  // namespace quillstow::core
