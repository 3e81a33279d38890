// Small helpers shared by the catalogue code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillstow::core {

// "event" and 12 give "event:12": the form of every audit entity.
std::string entity(std::string_view kind, int64_t id);

// n question marks joined by commas for an SQL IN list; "NULL" for n = 0 so
// that the list matches nothing.
std::string placeholders(size_t n);

// A text in double quotes with backslash escapes: \" \\ and \a \b \f \n \r
// \t \v; other control bytes, DEL and bytes of invalid UTF-8 as \xNN; valid
// multi-byte characters as they are. "two" gives "\"two\"".
std::string quoteGo(std::string_view s);

// Unicode white space (ASCII blanks and the Unicode space characters)
// removed from both ends.
std::string_view trimSpace(std::string_view s);
// The words of s: split at every run of Unicode white space.
std::vector<std::string_view> fields(std::string_view s);
// Number of UTF-8 characters (an invalid byte counts as one).
size_t runeCount(std::string_view s);
// s in lower case by Unicode's simple mapping ("ZOË" gives "zoë"), for
// matching names whatever their case; bytes of invalid UTF-8 are kept.
std::string foldCase(std::string_view s);

// n bytes from the system's cryptographic random source, as lower-case hex.
// Throws Error when the source fails.
std::string randomHex(size_t n);

// Lower-case hexadecimal text of bytes.
std::string hexOf(const unsigned char* data, size_t n);

// SHA-256 of bytes as 64 lower-case hex characters.
std::string sha256Hex(std::string_view data);

// The count and the word that agrees with it: "1 failed copy", "2 failed copies".
std::string counted(int64_t n, std::string_view one, std::string_view many);

}  // namespace quillstow::core
