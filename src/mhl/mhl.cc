// ASC MHL manifests, chain files and histories.
#include "mhl/mhl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include "core/durable.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/timefmt.h"

namespace quillstow::mhl {

using core::Error;

// Reads, checks and extends the manifest history kept in a folder beside the copied files. A chain
// file lists the manifests in order with the C4 id of each, and ReadHistory recomputes each id
// before it parses the manifest. AppendVerification reads the history, compares the new reads with
// the latest good hashes, then writes one manifest and the longer chain, in that order.
// CopyHistory carries a whole history to another folder. A history whose content cannot be
// accepted throws with the kDamaged identity, which callers tell apart from other errors by
// core::is; there is no other shared state.
const core::ErrorId kDamaged("ASC MHL history damaged");

namespace {

// Both namespaces are written but not compared on reading: the parsers go by local element names
// and, for a manifest, its version attribute.
constexpr const char* kManifestNS = "urn:ASC:MHL:v2.0";
constexpr const char* kChainNS = "urn:ASC:MHL:DIRECTORY:v2.0";
// The hash elements in the order the schema lists them.
constexpr std::array<const char*, 6> kFormats = {"c4", "md5", "sha1", "xxh128", "xxh3", "xxh64"};

// Puts the reason behind the fixed message and keeps the kDamaged identity. HasHistory,
// AppendVerification and CopyHistory handle just that identity and rethrow everything else.
[[noreturn]] void damaged(const std::string& why) {
  throw Error::withMessage(kDamaged, fmt::format("{}: {}", kDamaged.message(), why));
}

// The GNU strerror_r returns the text's address, which need not be buf, so the returned pointer is
// used and not the buffer.
std::string reason(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// The element's name without a namespace prefix: other tools may use one.
std::string_view localName(const pugi::xml_node& n) {
  // The view points into the document's own storage, so it must not outlive the document.
  // "mhl:hash" and "hash" both give "hash".
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Gives the first match, or a null node. pugixml reads a null node as empty text and no children,
// so the parsers chain these lookups without testing each one.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  }
  return {};
}

// Trims the ends only, so blanks inside a value such as an author's name stay. Missing and
// all-blank elements both give "".
std::string textOf(const pugi::xml_node& n) {
  std::string s = n.text().get();
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Hash values and C4 ids may be wrapped over lines by hand-written files.
std::string compactText(const pugi::xml_node& n) {
  std::string out;
  for (char c : std::string(n.text().get()))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  return out;
}

std::string render(pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out.str();
}

pugi::xml_document newDocument() {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  // Must agree with the encoding that render passes to save.
  decl.append_attribute("encoding") = "UTF-8";
  return doc;
}

std::string fit(const std::string& text);

void addText(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(fit(value).c_str());
}

// The next character of s at i as a code point, i moved past it; -1 for a
// byte that does not begin a valid UTF-8 sequence (i moved past that byte).
int32_t nextChar(std::string_view s, size_t& i) {
  const size_t start = i;
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  int32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len && cp >= 0; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      cp = -1;
    } else {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
  }
  static constexpr int32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (len == 0 || cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i = start + 1;
    return -1;
  }
  return cp;
}

// XML 1.0's Char production.
bool xmlChar(int32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// What a file from elsewhere must be before it is parsed: UTF-8 of XML 1.0
// characters, without a document type (so no entity is declared, none
// expanded, nothing fetched), whose references are XML's own five entities
// and characters XML allows. A reader such as the reference tool rejects
// the whole file otherwise, and pugixml would let some of it through.
void checkDocument(std::string_view xml, const char* what) {
  auto skipTo = [&](size_t& i, std::string_view end) {
    size_t at = xml.find(end, i);
    if (at == std::string_view::npos) damaged(fmt::format("{} ends inside markup", what));
    i = at + end.size();
  };
  for (size_t i = 0; i < xml.size();) {
    size_t at = i;
    int32_t c = nextChar(xml, i);
    if (c < 0) damaged(fmt::format("{} is not UTF-8 at byte {}", what, at));
    if (!xmlChar(c)) damaged(fmt::format("{} holds U+{:04X} at byte {}", what, c, at));
    if (c == '<' && (xml.substr(at, 2) == "<!" || xml.substr(at, 2) == "<?")) {
      if (xml.substr(at, 2) == "<?") {
        skipTo(i, "?>");
      } else if (xml.substr(at, 4) == "<!--") {
        skipTo(i, "-->");
      } else if (xml.substr(at, 9) == "<![CDATA[") {
        skipTo(i, "]]>");
      } else {
        damaged(fmt::format("{} declares a document type or entities", what));
      }
      // What was skipped is held to the same characters.
      for (size_t k = at; k < i;) {
        size_t kAt = k;
        int32_t kc = nextChar(xml, k);
        if (kc < 0 || !xmlChar(kc)) damaged(fmt::format("{} is not text at byte {}", what, kAt));
      }
    } else if (c == '&') {
      size_t semi = xml.find(';', i);
      if (semi == std::string_view::npos || semi - i > 12) {
        damaged(fmt::format("{} has a bare \"&\" at byte {}", what, at));
      }
      std::string_view ref = xml.substr(i, semi - i);
      if (ref.starts_with('#')) {
        bool hex = ref.size() > 1 && ref[1] == 'x';
        std::string_view digits = ref.substr(hex ? 2 : 1);
        int64_t v = 0;
        bool ok = !digits.empty();
        for (char d : digits) {
          int n = d >= '0' && d <= '9'          ? d - '0'
                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                : -1;
          if (n < 0) ok = false;
          v = v * (hex ? 16 : 10) + std::max(n, 0);
        }
        if (!ok || !xmlChar(static_cast<int32_t>(std::min<int64_t>(v, 0x7FFFFFFF)))) {
          damaged(fmt::format("{} refers to a character XML does not allow at byte {}", what, at));
        }
      } else if (ref != "lt" && ref != "gt" && ref != "amp" && ref != "apos" && ref != "quot") {
        damaged(fmt::format("{} uses the undeclared entity &{}; at byte {}", what, ref, at));
      }
      i = semi + 1;
    }
  }
}

pugi::xml_document load(std::string_view xml, const char* what) {
  checkDocument(xml, what);
  pugi::xml_document doc;
  // The document type is kept as a node only so that one is refused: pugixml
  // never expands entities, and the check above lets none through.
  pugi::xml_parse_result r = doc.load_buffer(
      xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!r) damaged(fmt::format("{} is not XML: {} at byte {}", what, r.description(), r.offset));
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_doctype) damaged(fmt::format("{} has a document type", what));
  }
  return doc;
}

// Whether a recorded path stays inside its history's folder.
bool insideFolder(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (part == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// text with what a manifest cannot hold replaced by U+FFFD: for free text
// (names of people and events), which is kept as well as it can be.
std::string fit(const std::string& text) {
  if (Unwritable(text).empty()) return text;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    int32_t c = nextChar(text, i);
    if (c < 0 || !xmlChar(c) || c == 0xD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, at, i - at);
    }
  }
  return out;
}

// ---- files ----

std::string readAll(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, so a manifest or chain file
  // is read from the history folder itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Error::format("cannot read {}: {}", path, reason(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      throw Error::format("cannot read {}: {}", path, reason(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// 0 when absent; -1 for something that is not a folder.
int folderState(const std::string& path) {
  // lstat does not follow links, so a symbolic link to a folder gives -1. Errors other than ENOENT
  // throw, so that a drive that fails to answer is not taken for an absent history.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    throw Error::format("cannot examine {}: {}", path, reason(errno));
  }
  return S_ISDIR(st.st_mode) ? 1 : -1;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw Error::format("cannot list {}: {}", dir, reason(errno));
  // Closes the folder on every way out, also when growing the list throws.
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, ::closedir);
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  // readdir promises no order; sorting makes the result the same on every file system.
  std::sort(out.begin(), out.end());
  return out;
}

// "/cards/A001/" gives "A001". The size test stops the loop at a lone "/", for which the result is
// empty.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The leading number of a manifest's file name, 0 when it has none.
int64_t manifestNumber(const std::string& name) {
  if (!name.ends_with(".mhl")) return 0;
  int64_t n = 0;
  size_t i = 0;
  // At most 12 digits are taken, so n cannot overflow. "0007_A001.mhl" gives 7; with 13 digits the
  // character after the twelfth is not "_", and the name counts as unnumbered.
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 12; ++i)
    n = n * 10 + (name[i] - '0');
  return i > 0 && i < name.size() && name[i] == '_' ? n : 0;
}

// "20240501T101500Z" for a catalogue time text.
std::string compactTime(const std::string& t) {
  std::string out;
  for (char c : t.substr(0, std::min<size_t>(t.size(), 19)))
    if (c != '-' && c != ':') out += c;
  return out + "Z";
}

// Moves a history that cannot be read out of the way, keeping every byte.
void moveAside(const std::string& folder, const std::string& why) {
  std::string from = folder + "/" + kFolder;
  std::string base = fmt::format("{}.damaged-{}", from, compactTime(core::Now()));
  std::string to = base;
  for (int n = 2; folderState(to) != 0; ++n)
    to = fmt::format("{}-{}", base, n);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw Error::format("cannot move the damaged history {} aside: {}", from, reason(errno));
  }
  core::syncFolder(folder);
  core::logf("ASC MHL history {} could not be read ({}); moved aside to {}, a new one begins", from,
             why, to);
}

}  // namespace

// ---- C4 ----

namespace {

// SHA-512 over bytes handed in as they come.
class sha512 {
 public:
  sha512() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha512(), nullptr) != 1) {
      throw Error("SHA-512 failed");
    }
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()) != 1) throw Error("SHA-512 failed");
  }
  std::array<unsigned char, 64> digest() {
    std::array<unsigned char, 64> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md_.get(), out.data(), &len) != 1 || len != out.size()) {
      throw Error("SHA-512 failed");
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md_;
};

std::string c4Of(const std::array<unsigned char, 64>& digest);

}  // namespace

std::string C4(std::string_view bytes) {
  sha512 h;
  h.update(bytes);
  return c4Of(h.digest());
}

namespace {

std::string c4Of(const std::array<unsigned char, 64>& digest) {
  static constexpr std::string_view kAlphabet =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // The digest as one big-endian number, divided by 58 until nothing is left.
  std::string digits;
  std::array<unsigned char, 64> n = digest;
  size_t start = 0;
  while (start < n.size()) {
    unsigned rem = 0;
    for (size_t i = start; i < n.size(); ++i) {
      unsigned cur = rem * 256 + n[i];
      n[i] = static_cast<unsigned char>(cur / 58);
      rem = cur % 58;
    }
    digits += kAlphabet[rem];
    while (start < n.size() && n[start] == 0)
      ++start;
  }
  while (digits.size() < 88)
    digits += '1';
  std::reverse(digits.begin(), digits.end());
  return "c4" + digits;
}

}  // namespace

// ---- times ----

std::string FileTime(int64_t unixNanos) {
  int64_t secs = unixNanos / 1000000000;
  // Integer division rounds towards zero, so times before 1970 with a fraction need one second
  // less: -1 ns gives 0, then -1, which is 1969-12-31T23:59:59.
  if (unixNanos < 0 && unixNanos % 1000000000 != 0) --secs;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Turns the final Z into "+00:00" and cuts the fraction to six digits without rounding, then drops
// its trailing zeros: "2024-05-01T10:15:00.120000000Z" gives "2024-05-01T10:15:00.12+00:00". A
// text of another shape comes back unchanged.
std::string FormatTime(const std::string& t) {
  if (t.size() < 20 || t[10] != 'T' || t.back() != 'Z') return t;
  std::string out = t.substr(0, 19);
  if (t[19] == '.') {
    std::string frac = t.substr(20, t.size() - 21);
    if (frac.size() > 6) frac.resize(6);
    while (!frac.empty() && frac.back() == '0')
      frac.pop_back();
    if (!frac.empty()) out += "." + frac;
  }
  return out + "+00:00";
}

// With seq 3, folder "A001" and "2024-05-01T10:15:00Z" this gives
// "0003_A001_2024-05-01_101500Z.mhl". Numbers above 9999 simply grow wider. manifestNumber reads
// the leading number back, so the digits and the "_" after them must stay in front.
std::string ManifestName(int64_t seq, const std::string& folderName, const std::string& started) {
  std::string date = started.substr(0, std::min<size_t>(started.size(), 10));
  std::string time;
  for (char c : started.substr(std::min<size_t>(started.size(), 11), 8))
    if (c != ':') time += c;
  return fmt::format("{:04d}_{}_{}_{}Z.mhl", seq, folderName, date, time);
}

// ---- manifests ----

std::vector<std::string> IgnorePatterns() {
  // These are only recorded in the manifest; AppendVerification leaves files out by
  // InHistoryFolder. The ".damaged-" pattern follows the names moveAside makes, so the two change
  // together.
  return {".DS_Store", "ascmhl", "ascmhl/", "*.part", ".quillstow/", "ascmhl.damaged-*/"};
}

std::string Unwritable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    int32_t c = nextChar(text, i);
    if (c < 0) return "is not valid UTF-8, which an ASC MHL history (XML 1.0) cannot hold";
    if (c == 0xD) {
      return "holds a carriage return (U+000D), which a reader of an ASC MHL history turns into "
             "a line feed";
    }
    if (!xmlChar(c)) {
      return fmt::format("holds U+{:04X}, which an ASC MHL history (XML 1.0) cannot hold", c);
    }
  }
  return "";
}

std::string Printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    int32_t c = nextChar(text, i);
    if (c < 0) {
      out += fmt::format("<0x{:02X}>", static_cast<unsigned char>(text[at]));
    } else if (c == 0xD || !xmlChar(c)) {
      out += fmt::format("<U+{:04X}>", c);
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

// Compares whole folder names at any depth, so a longer name that merely contains kFolder does not
// match, nor does a file called kFolder.
bool InHistoryFolder(std::string_view rel) {
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) return false;  // the last part is the file
    if (rel.substr(pos, slash - pos) == kFolder) return true;
    pos = slash + 1;
  }
  return false;
}

namespace {

struct stringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

// value escaped as the XML printer that wrote our manifests' heads escapes
// it, so that records written without a document are the bytes a whole
// document gave: "&" and "<" always, ">" in text, '"' in attribute values, other
// characters below U+0020 as "&#NN;", except tab, line feed and carriage
// return in text. A NUL ends the value, as it ends the printer's C strings.
void appendEscaped(std::string& out, std::string_view value, bool attribute) {
  size_t plain = 0;
  auto flush = [&](size_t i) { out.append(value.substr(plain, i - plain)); };
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == 0) {
      flush(i);
      return;
    }
    const char* escaped = c == '&'                 ? "&amp;"
                          : c == '<'               ? "&lt;"
                          : c == '>' && !attribute ? "&gt;"
                          : c == '"' && attribute  ? "&quot;"
                                                   : nullptr;
    const bool control = c < 0x20 && (attribute || (c != '\t' && c != '\n' && c != '\r'));
    if (escaped == nullptr && !control) continue;
    flush(i);
    plain = i + 1;
    if (escaped != nullptr) {
      out += escaped;
    } else {
      const char code[] = {'&', '#', static_cast<char>('0' + c / 10),
                           static_cast<char>('0' + c % 10), ';'};
      out.append(code, sizeof code);
    }
  }
  flush(value.size());
}

void appendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendEscaped(out, value, true);
  out += '"';
}

// One element of text alone on its line, as the printer indents it.
void appendElement(std::string& out, std::string_view indent, std::string_view name,
                   std::string_view attributes, std::string_view text) {
  out += indent;
  out += '<';
  out += name;
  out += attributes;
  out += '>';
  appendEscaped(out, text, false);
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

struct ManifestWriter::State {
  Sink out;
  sha512 sha;
  std::string record, attributes;  // one record at a time, their room kept
  size_t added = 0;
  bool finished = false;

  void emit(std::string_view bytes) {
    sha.update(bytes);
    out(bytes);
  }
};

ManifestWriter::ManifestWriter(const Manifest& m, Sink out) : s_(std::make_unique<State>()) {
  s_->out = std::move(out);
  // The head as a document of its own, printed by the same printer a whole
  // document would be: the bytes are those of WriteManifest's document.
  pugi::xml_document doc = newDocument();
  pugi::xml_node list = doc.append_child("hashlist");
  list.append_attribute("version") = "2.0";
  list.append_attribute("xmlns") = kManifestNS;

  pugi::xml_node creator = list.append_child("creatorinfo");
  addText(creator, "creationdate", m.Created);
  addText(creator, "hostname", m.Host);
  pugi::xml_node tool = creator.append_child("tool");
  if (!m.ToolVersion.empty()) tool.append_attribute("version") = m.ToolVersion.c_str();
  tool.text().set(m.Tool.c_str());
  if (!m.Author.empty()) addText(creator, "author", m.Author);
  if (!m.Location.empty()) addText(creator, "location", m.Location);
  if (!m.Comment.empty()) addText(creator, "comment", m.Comment);

  pugi::xml_node process = list.append_child("processinfo");
  addText(process, "process", m.Process);
  if (!m.Ignore.empty()) {
    pugi::xml_node ignore = process.append_child("ignore");
    for (const std::string& p : m.Ignore)
      addText(ignore, "pattern", p);
  }
  // The document less its last line ("</hashlist>"), which finish() writes.
  std::string head = render(doc);
  const std::string_view kEnd = "</hashlist>\n";
  if (!std::string_view(head).ends_with(kEnd)) throw Error("manifest head not as expected");
  head.resize(head.size() - kEnd.size());
  s_->emit(head);
}

ManifestWriter::~ManifestWriter() = default;

bool ManifestWriter::add(const Record& r) {
  if (s_->finished) throw Error("manifest already finished");
  // A name XML cannot hold would make the whole file unreadable.
  if (r.Hashes.empty() || !Unwritable(r.Path).empty()) return false;
  // Each record's text is made here, not as a document: a manifest of a
  // whole card would otherwise cost a document's nodes per record.
  std::string& out = s_->record;
  std::string& attrs = s_->attributes;
  out.clear();
  if (s_->added == 0) out += "  <hashes>\n";
  out += "    <hash>\n";
  attrs.clear();
  if (r.Size >= 0) appendAttribute(attrs, "size", std::to_string(r.Size));
  if (!r.Modified.empty()) appendAttribute(attrs, "lastmodificationdate", r.Modified);
  appendElement(out, "      ", "path", attrs, r.Path);
  for (const char* format : kFormats) {
    for (const Hash& v : r.Hashes) {
      if (v.Format != format) continue;
      attrs.clear();
      if (!v.Action.empty()) appendAttribute(attrs, "action", v.Action);
      if (!v.Date.empty()) appendAttribute(attrs, "hashdate", v.Date);
      appendElement(out, "      ", format, attrs, v.Value);
      break;  // one value per format and record
    }
  }
  out += "    </hash>\n";
  s_->emit(out);
  ++s_->added;
  return true;
}

size_t ManifestWriter::added() const {
  return s_->added;
}

std::string ManifestWriter::finish() {
  if (s_->finished) throw Error("manifest already finished");
  s_->finished = true;
  s_->emit(s_->added == 0 ? "  <hashes />\n</hashlist>\n" : "  </hashes>\n</hashlist>\n");
  return c4Of(s_->sha.digest());
}

std::string WriteManifest(const Manifest& m) {
  std::string out;
  ManifestWriter w(m, [&out](std::string_view bytes) { out.append(bytes); });
  for (const Record& r : m.Records)
    w.add(r);
  w.finish();
  return out;
}

Manifest ParseManifest(std::string_view xml) {
  pugi::xml_document doc = load(xml, "manifest");
  pugi::xml_node list = doc.document_element();
  if (localName(list) != "hashlist") damaged("manifest has no hashlist element");
  if (std::string_view(list.attribute("version").value()) != "2.0") {
    damaged("manifest is not of version 2.0");
  }
  Manifest m;
  pugi::xml_node creator = child(list, "creatorinfo");
  m.Created = textOf(child(creator, "creationdate"));
  m.Host = textOf(child(creator, "hostname"));
  pugi::xml_node tool = child(creator, "tool");
  m.Tool = textOf(tool);
  m.ToolVersion = tool.attribute("version").value();
  m.Author = textOf(child(creator, "author"));
  m.Location = textOf(child(creator, "location"));
  m.Comment = textOf(child(creator, "comment"));
  pugi::xml_node process = child(list, "processinfo");
  m.Process = textOf(child(process, "process"));
  for (pugi::xml_node p : child(process, "ignore").children()) {
    if (p.type() == pugi::node_element && localName(p) == "pattern") m.Ignore.push_back(textOf(p));
  }
  for (pugi::xml_node h : child(list, "hashes").children()) {
    if (h.type() != pugi::node_element) continue;
    if (localName(h) != "hash") {
      // Directory hashes are not used, but their paths must stay inside too.
      std::string dirPath = child(h, "path").text().get();
      if (!dirPath.empty() && !insideFolder(dirPath)) {
        damaged("a directory record names a folder outside its own: " + dirPath);
      }
      continue;
    }
    Record r;
    pugi::xml_node path = child(h, "path");
    r.Path = path.text().get();
    if (r.Path.empty()) damaged("a hash record has no path");
    if (!insideFolder(r.Path)) damaged("a hash record names a file outside its folder: " + r.Path);
    r.Size = path.attribute("size") ? path.attribute("size").as_llong(-1) : -1;
    r.Modified = path.attribute("lastmodificationdate").value();
    for (pugi::xml_node v : h.children()) {
      if (v.type() != pugi::node_element) continue;
      std::string_view name = localName(v);
      if (std::find(kFormats.begin(), kFormats.end(), name) == kFormats.end()) continue;
      r.Hashes.push_back({std::string(name), compactText(v), v.attribute("action").value(),
                          v.attribute("hashdate").value()});
    }
    m.Records.push_back(std::move(r));
  }
  return m;
}

// ---- chain ----

std::string WriteChain(const std::vector<ChainEntry>& entries) {
  pugi::xml_document doc = newDocument();
  pugi::xml_node dir = doc.append_child("ascmhldirectory");
  dir.append_attribute("xmlns") = kChainNS;
  for (const ChainEntry& e : entries) {
    pugi::xml_node h = dir.append_child("hashlist");
    h.append_attribute("sequencenr") = static_cast<long long>(e.Seq);
    addText(h, "path", e.Path);
    addText(h, "c4", e.C4);
  }
  return render(doc);
}

// Entries keep the order of the file, and that order is the order of the generations for all later
// steps; the sequence number is only carried along.
std::vector<ChainEntry> ParseChain(std::string_view xml) {
  pugi::xml_document doc = load(xml, "chain file");
  pugi::xml_node dir = doc.document_element();
  if (localName(dir) != "ascmhldirectory") damaged("chain file has no ascmhldirectory element");
  std::vector<ChainEntry> out;
  for (pugi::xml_node h : dir.children()) {
    if (h.type() != pugi::node_element || localName(h) != "hashlist") continue;
    ChainEntry e;
    e.Seq = h.attribute("sequencenr").as_llong(0);
    e.Path = textOf(child(h, "path"));
    e.C4 = compactText(child(h, "c4"));
    if (e.Path.empty() || e.C4.empty()) damaged("a chain entry has no path or no C4 id");
    out.push_back(std::move(e));
  }
  return out;
}

// ---- histories ----

namespace {

// Each generation of folder's history, oldest first, with its manifest's
// bytes as read and checked against the chain: one at a time, so that a
// caller that needs only part of each keeps no more. The chain's bytes go
// to chain when given. False when there is no history.
bool walkHistory(const std::string& folder, std::string* chain,
                 const std::function<void(ChainEntry&, std::string&)>& fn) {
  std::string dir = folder + "/" + kFolder;
  int state = folderState(dir);
  if (state == 0) return false;
  if (state < 0) damaged(dir + " is not a folder");
  std::string chainPath = dir + "/" + kChainName;
  if (folderState(chainPath) == 0) {
    for (const std::string& n : listNames(dir)) {
      if (n.ends_with(".mhl")) damaged("manifests without a chain file");
    }
    return false;  // an empty folder: nothing to keep
  }
  std::string chainBytes = readAll(chainPath);
  for (ChainEntry& e : ParseChain(chainBytes)) {
    if (e.Path.find('/') != std::string::npos || e.Path == "." || e.Path == "..") {
      damaged("the chain names a manifest outside its folder: " + e.Path);
    }
    std::string bytes;
    try {
      bytes = readAll(dir + "/" + e.Path);
    } catch (const Error& err) {
      damaged(err.message());
    }
    if (C4(bytes) != e.C4) damaged(e.Path + " is not the manifest its chain recorded");
    fn(e, bytes);
  }
  if (chain != nullptr) *chain = std::move(chainBytes);
  return true;
}

}  // namespace

History LoadHistory(const std::string& folder) {
  History out;
  walkHistory(folder, &out.Chain, [&](ChainEntry& e, std::string& bytes) {
    Generation g{std::move(e), ParseManifest(bytes)};
    out.Generations.push_back(std::move(g));
    out.Manifests.push_back(std::move(bytes));
  });
  return out;
}

std::vector<Generation> ReadHistory(const std::string& folder) {
  std::vector<Generation> out;
  walkHistory(folder, nullptr, [&](ChainEntry& e, std::string& bytes) {
    out.push_back({std::move(e), ParseManifest(bytes)});
  });
  return out;
}

bool HasHistory(const std::string& folder) {
  try {
    // Each manifest is checked and dropped: nothing of it is kept.
    bool any = false;
    walkHistory(folder, nullptr, [&](ChainEntry&, std::string& bytes) {
      ParseManifest(bytes);
      any = true;
    });
    return any;
  } catch (const Error& e) {
    if (core::is(e, kDamaged)) return false;
    throw;
  }
}

std::map<std::string, std::string> LatestHashes(const std::vector<Generation>& history,
                                                std::string_view format) {
  std::map<std::string, std::string> out;
  for (const Generation& g : history) {
    for (const Record& r : g.Content.Records) {
      for (const Hash& h : r.Hashes) {
        // Later generations overwrite earlier ones, but a failed read does not: "original" aa
        // followed by "failed" bb leaves aa as the hash to compare with.
        if (h.Format == format && h.Action != "failed") out[r.Path] = h.Value;
      }
    }
  }
  return out;
}

struct Appender::State {
  std::string folder, dir;
  Operation op;
  std::vector<ChainEntry> chain;
  // The latest hash of each path the history holds (of the wanted ones).
  std::map<std::string, std::string> known;
  std::string name;  // the new manifest's
  std::string buffer;
  std::optional<core::Replacement> file;  // made once a record is written
  std::optional<ManifestWriter> writer;
  std::string previous, last;  // the last path given, and the last written or left out
  bool anyGiven = false, anyLast = false, finished = false;
  std::vector<LeftOut> leftOut;

  // The manifest's bytes go out in parts of about this size.
  static constexpr size_t kPart = 256 * 1024;
  void spill() {
    if (!file) {
      core::makeFolder(dir);
      file.emplace(dir + "/" + name);
    }
    file->write(buffer);
    buffer.clear();
  }
};

Appender::Appender(std::string cardFolder, Operation op) : s_(std::make_unique<State>()) {
  s_->dir = cardFolder + "/" + kFolder;
  s_->folder = std::move(cardFolder);
  s_->op = std::move(op);
}

Appender::~Appender() = default;

std::vector<LeftOut>& Appender::leftOut() {
  return s_->leftOut;
}

namespace {

// Whether name is a temporary file of a manifest or chain file being
// replaced ("NAME.<16 hex digits>.part"): one a crash left behind, since
// one append at a time writes into a history.
bool leftoverTemporary(std::string_view name) {
  constexpr std::string_view kPart = ".part";
  constexpr size_t kRandom = 16;
  if (!name.ends_with(kPart) || name.size() < kPart.size() + kRandom + 2) return false;
  std::string_view rest = name.substr(0, name.size() - kPart.size());
  std::string_view random = rest.substr(rest.size() - kRandom);
  if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  rest = rest.substr(0, rest.size() - kRandom);
  if (!rest.ends_with('.')) return false;
  rest.remove_suffix(1);
  return rest == kChainName || (rest.ends_with(".mhl") && rest.size() > 4);
}

}  // namespace

void Appender::begin(const std::set<std::string_view>* wanted) {
  State& s = *s_;
  // A manifest cut off by a crash as it was written is no part of the
  // history: only its temporary file stays, removed here.
  if (folderState(s.dir) == 1) {
    for (const std::string& n : listNames(s.dir)) {
      if (leftoverTemporary(n)) ::unlink((s.dir + "/" + n).c_str());
    }
  }
  // Of the history only the chain and the latest hashes are kept, one
  // generation read at a time.
  try {
    walkHistory(s.folder, nullptr, [&](ChainEntry& e, std::string& bytes) {
      Manifest m = ParseManifest(bytes);
      bytes.clear();
      bytes.shrink_to_fit();
      for (Record& r : m.Records) {
        if (wanted != nullptr && !wanted->contains(r.Path)) continue;
        for (Hash& h : r.Hashes) {
          if (h.Format == kFormat && h.Action != "failed") s.known[r.Path] = std::move(h.Value);
        }
      }
      s.chain.push_back(std::move(e));
    });
  } catch (const Error& e) {
    if (!core::is(e, kDamaged)) throw;
    moveAside(s.folder, e.message());
    s.chain.clear();
    s.known.clear();
  }
  // Numbered after every manifest there, also one its chain lost.
  int64_t number = static_cast<int64_t>(s.chain.size());
  if (folderState(s.dir) == 1) {
    for (const std::string& n : listNames(s.dir))
      number = std::max(number, manifestNumber(n));
  }
  s.name = ManifestName(number + 1, baseName(s.folder), s.op.Started);

  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  Manifest m;
  m.Created = FormatTime(core::Now());
  m.Host = host;
  m.ToolVersion = s.op.ToolVersion;
  m.Author = s.op.Author;
  m.Location = s.op.Location;
  m.Comment = s.op.Comment;
  m.Process = s.op.Process;
  m.Ignore = IgnorePatterns();
  s.writer.emplace(m, [&s](std::string_view b) { s.buffer.append(b); });
}

void Appender::add(const CopyRead& r, bool completes) {
  State& s = *s_;
  if (!s.writer || s.finished) throw Error("history append not begun or already finished");
  // Sorted, so that a path met before is the one just written or left out.
  if (s.anyGiven && r.Path < s.previous) {
    throw Error::format("reads for the history of {} not in path order", s.folder);
  }
  s.previous = r.Path;
  s.anyGiven = true;
  if (r.Hash.empty() || InHistoryFolder(r.Path)) return;
  // A copy the history knows already needs no completing.
  if (completes && (!r.Verified || s.known.contains(r.Path))) return;
  if (s.anyLast && s.last == r.Path) return;
  s.last = r.Path;
  s.anyLast = true;
  if (std::string why = Unwritable(r.Path); !why.empty()) {
    // Left out alone: one such name would make the whole history unreadable.
    core::logf("ASC MHL history of {}: {} left out: its name {}", s.folder, Printable(r.Path), why);
    s.leftOut.push_back({r.Path, "its name " + why});
    return;
  }
  auto it = s.known.find(r.Path);
  std::string action = "failed";
  if (r.Verified) {
    action = it == s.known.end() ? "original" : it->second == r.Hash ? "verified" : "failed";
  }
  s.writer->add(
      {r.Path, r.Size, FileTime(r.MTime), {{kFormat, r.Hash, action, FormatTime(r.ReadAt)}}});
  if (s.buffer.size() >= State::kPart) s.spill();
}

std::string Appender::finish() {
  State& s = *s_;
  if (!s.writer || s.finished) throw Error("history append not begun or already finished");
  s.finished = true;
  // Nothing recorded: nothing written (a temporary file made is removed).
  if (s.writer->added() == 0) {
    s.file.reset();
    return "";
  }
  std::string c4 = s.writer->finish();
  s.spill();
  s.file->commit();
  s.file.reset();
  s.chain.push_back({static_cast<int64_t>(s.chain.size()) + 1, s.name, c4});
  core::replaceFile(s.dir + "/" + kChainName, WriteChain(s.chain));
  return s.dir + "/" + s.name;
}

std::string AppendVerification(const std::string& cardFolder, const Operation& op,
                               const std::vector<CopyRead>& reads,
                               const std::vector<CopyRead>& complete,
                               std::vector<LeftOut>* leftOut) {
  std::set<std::string_view> wanted;
  for (const CopyRead& r : reads)
    wanted.insert(r.Path);
  for (const CopyRead& r : complete)
    wanted.insert(r.Path);
  // In path order, whatever order the copies were finished in; for one
  // path what was read now before what completes.
  std::vector<std::pair<const CopyRead*, bool>> ordered;
  for (const CopyRead& r : reads)
    ordered.emplace_back(&r, false);
  for (const CopyRead& r : complete)
    ordered.emplace_back(&r, true);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first->Path < b.first->Path; });
  Appender a(cardFolder, op);
  a.begin(&wanted);
  for (const auto& [r, completes] : ordered)
    a.add(*r, completes);
  std::string path = a.finish();
  if (leftOut != nullptr) {
    leftOut->insert(leftOut->end(), a.leftOut().begin(), a.leftOut().end());
  }
  return path;
}

bool CopyHistory(const History& from, const std::string& into) {
  std::string dir = into + "/" + kFolder;
  if (from.Generations.empty() || folderState(dir) != 0) return false;
  // Assembled under another name and renamed in whole: a history is either
  // all there or not at all.
  std::string tmp = dir + ".copying";
  if (folderState(tmp) == 1) {
    for (const std::string& n : listNames(tmp))
      ::unlink((tmp + "/" + n).c_str());
    ::rmdir(tmp.c_str());
  }
  core::makeFolder(tmp);
  for (size_t i = 0; i < from.Generations.size(); ++i)
    core::replaceFile(tmp + "/" + from.Generations[i].Entry.Path, from.Manifests[i]);
  core::replaceFile(tmp + "/" + kChainName, from.Chain);
  if (::rename(tmp.c_str(), dir.c_str()) != 0) {
    throw Error::format("cannot create {}: {}", dir, reason(errno));
  }
  core::syncFolder(into);
  return true;
}

bool CopyHistory(const std::string& from, const std::string& into) {
  History history;
  try {
    history = LoadHistory(from);
  } catch (const Error& e) {
    if (!core::is(e, kDamaged)) throw;
    core::logf("the card's ASC MHL history at {} cannot be read, not copied: {}", from,
               e.message());
    return false;
  }
  return CopyHistory(history, into);
}

}  // namespace quillstow::mhl
