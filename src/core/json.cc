#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.h"

namespace quillstow::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one. Mirrors utf8.DecodeRuneInString: overlong forms, surrogates
// and code points above U+10FFFF are rejected, and a rejected sequence costs
// exactly one byte, so each offending byte becomes its own U+FFFD.
size_t validSequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const size_t left = s.size() - i;
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // accepted range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;  // continuation byte, C0, C1 or F5..FF
  }
  if (left < n) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return n;
}

// True for the ASCII bytes written as they are: printable, and neither a
// quote, a backslash nor one of the HTML-sensitive <, >, &.
bool plainAscii(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (plainAscii(b)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other control bytes and <, >, &
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xf]);
      }
      start = ++i;
      continue;
    }
    const size_t n = validSequenceLength(s, i);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && b == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      flush();
      out.append("\\u202");
      out.push_back(kHex[static_cast<unsigned char>(s[i + 2]) & 0xf]);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

// A double as its shortest round-trip digits, 'f' layout unless the
// magnitude is below 1e-6 or at least 1e21, then 'e' with a one-digit
// negative exponent unpadded. The fixed layout is built from the shortest
// digits because std::to_chars' fixed form prints large values exactly
// (123456789012345683968 where 123456789012345680000 is wanted).
void appendFloat(std::string& out, double f) {
  if (std::isnan(f)) throw Error("json: unsupported value: NaN");
  if (std::isinf(f))
    throw Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");

  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }

  // sci is [-]D[.DDD]e±XX; collect the digits and the decimal exponent.
  size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (size_t k = pos; k < epos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp = 0;
  std::from_chars(sci.data() + epos + 2, sci.data() + sci.size(), exp);
  if (sci[epos + 1] == '-') exp = -exp;

  // The decimal point sits after (exp + 1) digits.
  const int point = exp + 1;
  const int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (point >= nd) {
    out.append(digits);
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// indent < 0 writes the compact form; otherwise the nesting depth.
void encode(std::string& out, const Json& v, int indent) {
  const bool pretty = indent >= 0;
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_float:
      appendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      const auto& arr = v.get_ref<const Json::array_t&>();
      out.push_back('[');
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, indent + 1);
        encode(out, item, pretty ? indent + 1 : -1);
      }
      if (pretty && !arr.empty()) newline(out, indent);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      const auto& obj = v.get_ref<const Json::object_t&>();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, indent + 1);
        appendString(out, key);
        out.append(pretty ? ": " : ":");
        encode(out, item, pretty ? indent + 1 : -1);
      }
      if (pretty && !obj.empty()) newline(out, indent);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
      throw Error("json: unsupported type: binary");
    case Json::value_t::discarded:
      throw Error("json: unsupported type: discarded");
  }
  throw Error("json: unsupported type");
}

bool isEmpty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0;  // -0 too
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    default:
      return false;  // binary and discarded are rejected when encoded
  }
}

}  // namespace

std::string encodeJson(const Json& value) {
  std::string out;
  encode(out, value, -1);
  return out;
}

std::string encodeJsonIndent(const Json& value) {
  std::string out;
  encode(out, value, 0);
  return out;
}

std::string quoteJson(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s);
  return out;
}

void setOmitEmpty(Json& record, const std::string& key, Json value) {
  if (isEmpty(value)) return;
  record[key] = std::move(value);
}

}  // namespace quillstow::core
