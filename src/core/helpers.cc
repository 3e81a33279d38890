/*
 * Builds and takes apart short texts: labels, SQL lists, quoted strings, words, lower-case forms,
 * hex and digests. Trimming and splitting share one white-space test that works on UTF-8 bytes,
 * and the random and digest functions share one hex writer. Quoting, counting and case folding
 * each walk UTF-8 on their own, stepping over a whole sequence when it passes their check and over
 * a single byte when it does not, so malformed input cannot stall them. The functions keep no
 * state between calls except a locale handle made once for case folding.
 */
#include "core/helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/error.h"

namespace quillstow::core {

std::string entity(std::string_view kind, int64_t id) {
  return fmt::format("{}:{}", kind, id);
}

// For n = 3 the result is "?,?,?": the comma goes before each mark but the first, so 2n - 1
// characters fit in the 2n reserved.
std::string placeholders(size_t n) {
  if (n == 0) return "NULL";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

// Each case in the switch uses continue to go straight to the next byte of the loop; only bytes
// without a short escape reach the tests below it.
std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Keep a well-formed multi-byte sequence; escape stray bytes.
      size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
      // The length test comes first, so the loop below never reads past the end. A sequence cut
      // short, such as E2 82 at the end of s, fails here and comes out as \xe2\x82, one escape per
      // byte.
      bool ok = len > 0 && i + len <= s.size() && c < 0xf5;
      for (size_t k = 1; ok && k < len; ++k) {
        ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      }
      if (ok) {
        out.append(s.substr(i, len));
        // The loop's own ++i adds the last step: a two-byte character moves i by 1 here and by 1
        // there.
        i += len - 1;
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    }
  }
  out += '"';
  return out;
}

namespace {

// The white space beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view kUnicodeSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};

// Length of the white-space character at the start (atStart) or at the end
// of s, or 0. Every listed sequence is a lead byte followed only by
// continuation bytes, so a matching suffix is a whole character.
size_t spaceLength(std::string_view s, bool atStart) {
  // front() and back() are undefined on an empty view, and the 0 returned here also ends the
  // trimming loops.
  if (s.empty()) return 0;
  char c = atStart ? s.front() : s.back();
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  for (std::string_view sp : kUnicodeSpaces) {
    if (atStart ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
  }
  return 0;
}

size_t spaceAt(std::string_view s) {
  return spaceLength(s, true);
}

size_t spaceBefore(std::string_view s) {
  return spaceLength(s, false);
}

}  // namespace

// Each pass removes one character, which may be one to three bytes long. The result is a view into
// the caller's text, so it must not outlive that text; input of nothing but white space gives an
// empty view.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s))
    s.remove_prefix(n);
  while (size_t n = spaceBefore(s))
    s.remove_suffix(n);
  return s;
}

// start is npos between words and otherwise the offset of the current word. With " a  bc" the word
// "a" is pushed at the first blank after it, the second blank pushes nothing, and "bc" is pushed
// after the loop. The views point into s.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // Stepping by single bytes through a multi-byte character is sound, since a continuation
      // byte cannot begin any of the listed spaces.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80                 ? 1
                 : c >= 0xf0 && c <= 0xf4 ? 4
                 : c >= 0xe0              ? 3
                 : c >= 0xc2 && c <= 0xdf ? 2
                                          : 1;
    // A sequence that runs past the end or lacks a continuation byte advances by one, so a
    // trailing E2 82 counts as two.
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

std::string foldCase(std::string_view s) {
  // The C.UTF-8 locale holds the whole Unicode mapping whatever locale the
  // process runs in; without it only ASCII letters are folded.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    size_t len = c >= 0xf0 && c <= 0xf4   ? 4
                 : c >= 0xe0 && c < 0xf0  ? 3
                 : c >= 0xc2 && c <= 0xdf ? 2
                                          : 0;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. "Ë" (C3 8B)
    // starts as 3 and becomes 0xCB, whose lower case 0xEB is written as C3 AB.
    char32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0f : c & 0x1f;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xc0) == 0x80;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values beyond Unicode are invalid too.
    ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
         !(cp >= 0xd800 && cp <= 0xdfff);
    // Copies just this byte and tries again at the next one, so valid characters after a bad byte
    // are still folded.
    if (!ok) {
      out += s[i];
      ++i;
      continue;
    }
    char32_t lower = cp;
    if (utf8 != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    // A mapping result that is zero, a surrogate or beyond Unicode is dropped for the original
    // character, so put writes only valid code points.
    if (lower == 0 || lower > 0x10ffff || (lower >= 0xd800 && lower <= 0xdfff)) lower = cp;
    put(lower);
    // len is the length read, not written: the lower-case form may take a different number of
    // bytes.
    i += len;
  }
  return out;
}

// Two digits per byte, high half first: 0xaf gives "af". The text is sized beforehand and filled
// by index.
std::string hexOf(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  return out;
}

std::string randomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from got until the buffer is full. The text returned has 2n characters.
  while (got < n) {
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error::format("random source: {}", strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return hexOf(buf.data(), n);
}

std::string sha256Hex(std::string_view data) {
  // The buffer has room for the largest digest OpenSSL offers; len receives the size actually
  // written, and only that much is turned into hex.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("sha256 failed");
  }
  return hexOf(digest, len);
}

// Only exactly 1 takes the singular; 0 and negative counts take the plural.
std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace quillstow::core
