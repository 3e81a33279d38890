#include "location/location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/durable.h"
#include "core/error.h"
#include "core/helpers.h"
#include "platform/platform.h"

namespace quillstow::location {

namespace {

std::string reason(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

// a and b joined by "/" and cleaned: an empty part adds nothing.
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return platform::cleanPath(b);
  if (b.empty()) return platform::cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return platform::cleanPath(s);
}

std::string markerPath(const std::string& root) {
  return join(join(root, kMarkerDir), kMarkerFile);
}

// Closes the descriptor on every path out; the success path closes it
// itself to see the error.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Strict where nlohmann is lenient: a bool or a fraction is not an id.
int64_t integerOf(const core::Json& v, const char* key) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw core::Error::format("{}: number out of range", key);
    }
    return v.get<int64_t>();
  }
  throw core::Error::format("{}: cannot read {} as a whole number", key, v.type_name());
}

std::string stringOf(const core::Json& v, const char* key) {
  if (!v.is_string())
    throw core::Error::format("{}: cannot read {} as a string", key, v.type_name());
  return v.get<std::string>();
}

bool slugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

void to_json(core::Json& j, const Marker& m) {
  j = core::Json{{"locationId", m.LocationID}, {"label", m.Label}};
  core::setOmitEmpty(j, "library", m.Library);
}

void from_json(const core::Json& j, Marker& m) {
  m = Marker{};
  if (j.is_null()) return;
  if (!j.is_object()) throw core::Error::format("cannot read {} as a marker", j.type_name());
  // A null field reads as an absent one.
  auto field = [&](const char* key) -> const core::Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* v = field("locationId")) m.LocationID = integerOf(*v, "locationId");
  if (auto* v = field("label")) m.Label = stringOf(*v, "label");
  if (auto* v = field("library")) m.Library = stringOf(*v, "library");
}

void to_json(core::Json& j, const Location& l) {
  j = core::Json{{"id", l.ID},
                 {"kind", l.Kind},
                 {"label", l.Label},
                 {"volumeUuid", l.VolumeUUID},
                 {"rootPath", l.RootPath},
                 {"solidState", l.SolidState},
                 {"checksOff", l.ChecksOff}};
}

void to_json(core::Json& j, const Status& s) {
  j = core::Json{{"online", s.Online}, {"free", s.Free}, {"usable", s.Usable}, {"total", s.Total}};
  core::setOmitEmpty(j, "reason", s.Reason);
  core::setOmitEmpty(j, "marker", markerProblem(s));
}

std::string markerProblem(const Status& s) {
  if (s.Online) return "";
  if (s.Reason == kMarkerMissingReason) return "missing";
  if (s.Reason == kMarkerDamagedReason) return "damaged";
  return "";
}

void to_json(core::Json& j, const AutoResult& r) {
  j = core::Json::object();
  j["locationIds"] = r.LocationIDs.empty() ? core::Json(nullptr) : core::Json(r.LocationIDs);
  core::setOmitEmpty(j, "warning", r.Warning);
  if (!r.Left.empty()) {
    core::Json left = core::Json::array();
    for (const LeftOut& l : r.Left)
      left.push_back(core::Json{{"locationId", l.LocationID}, {"reason", l.Reason}});
    j["left"] = std::move(left);
  }
}

bool Location::Owns(const Marker& m) const {
  if (m.LocationID != ID) return false;
  return m.Library == Library || (m.Library.empty() && AcceptLegacy);
}

void WriteMarker(const std::string& root, const Location& loc) {
  std::string dir = join(root, kMarkerDir);
  core::makeFolder(dir);
  std::string path = markerPath(root);
  std::string text = core::encodeJsonIndent(core::Json(Marker{loc.ID, loc.Label, loc.Library}));

  // Never through a link: whoever could write to the drive could otherwise
  // have the marker written over any file of the user's, by planting a link
  // in place of the folder. What stands in the file's place must be a plain
  // file: a link or a fifo planted there is refused (non-blocking, so that a
  // fifo does not hang the open), not quietly replaced.
  FdGuard folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (folder.fd < 0) throw core::Error::format("open {}: {}", dir, reason(errno));
  {
    FdGuard old{::openat(folder.fd, kMarkerFile, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (old.fd < 0 && errno != ENOENT)
      throw core::Error::format("open {}: {}", path, reason(errno));
    struct stat st {};
    if (old.fd >= 0 && ::fstat(old.fd, &st) != 0) {
      throw core::Error::format("stat {}: {}", path, reason(errno));
    }
    if (old.fd >= 0 && !S_ISREG(st.st_mode)) throw core::Error::format("open {}: not a file", path);
  }
  // The marker is how the drive is recognised after the next mount: it is
  // replaced whole, so a pulled cable or a crash leaves the old one or the
  // new one, never an empty file.
  core::replaceFileAt(folder.fd, dir, kMarkerFile, text);
}

const core::ErrorId kMarkerMissing{"marker missing"};

namespace {

// A small file of the marker folder, read whole; what cannot be a marker
// folder's file (a fifo, a folder, something huge) is refused unread.
std::string readSmall(const std::string& path, const core::ErrorId& missing, const char* what) {
  // Non-blocking, so that a fifo planted in place of the file is refused
  // below instead of hanging the open.
  FdGuard fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) {
    int err = errno;
    std::string msg = fmt::format("open {}: {}", path, reason(err));
    if (err == ENOENT) throw core::Error::withMessage(missing, std::move(msg));
    throw core::Error(std::move(msg));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) throw core::Error::format("stat {}: {}", path, reason(errno));
  if (!S_ISREG(st.st_mode)) throw core::Error::format("invalid {} {}: not a file", what, path);
  // The size is checked before reading and the reading stops past the limit
  // too, so a huge (or growing) file never fills memory.
  if (st.st_size > kMaxMarkerSize) {
    throw core::Error::format("invalid {} {}: {} bytes is too large for a {}", what, path,
                              st.st_size, what);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::Error::format("read {}: {}", path, reason(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (std::ssize(text) > kMaxMarkerSize) {
      throw core::Error::format("invalid {} {}: larger than {} bytes", what, path, kMaxMarkerSize);
    }
  }
  return text;
}

}  // namespace

Marker ReadMarker(const std::string& root) {
  std::string path = markerPath(root);
  std::string text = readSmall(path, kMarkerMissing, "marker");
  try {
    return core::Json::parse(text).get<Marker>();
  } catch (const std::exception& e) {
    throw core::Error::format("invalid marker {}: {}", path, e.what());
  }
}

const core::ErrorId kAnchorMissing{"audit anchor missing"};

std::string ReadAnchor(const std::string& root) {
  return readSmall(join(join(root, kMarkerDir), kAnchorFile), kAnchorMissing, "audit anchor");
}

void WriteAnchor(const std::string& root, const std::string& text) {
  std::string dir = join(root, kMarkerDir);
  // Only in an existing marker folder, reached without following a link.
  FdGuard folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (folder.fd < 0) throw core::Error::format("open {}: {}", dir, reason(errno));
  core::replaceFileAt(folder.fd, dir, kAnchorFile, text);
}

Marker ReadMarkerTimeout(const std::string& root, fsprobe::Duration timeout) {
  return fsprobe::DoTimeout(root, timeout, [root] { return ReadMarker(root); });
}

int64_t usableOf(int64_t free, int64_t total) {
  int64_t reserve = std::min(total / 50, kMaxReserve);
  return std::max<int64_t>(0, free - reserve);
}

bool DeviceAnswers(const Location& loc, fsprobe::Duration timeout) {
  const std::string path = markerPath(loc.RootPath);
  try {
    fsprobe::DoTimeout(loc.RootPath, timeout, [path] {
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC);
      const bool direct = fd >= 0;
      if (!direct && errno == EINVAL) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;  // it answered: the marker is another question
      FdGuard guard{fd};
      if (!direct) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      void* buf = nullptr;
      if (::posix_memalign(&buf, 4096, 4096) != 0) return;
      (void)::pread(fd, buf, 4096, 0);
      std::free(buf);
    });
    return true;
  } catch (const core::Error& e) {
    return !core::is(e, fsprobe::kDriveNotResponding);
  }
}

Status Check(const Location& loc, fsprobe::Duration timeout) {
  auto probe = [loc]() -> Status {
    Status s;
    if (loc.Kind != "drive") {
      s.Reason = "location kind not supported yet";
      return s;
    }
    struct stat st {};
    if (::stat(loc.RootPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      s.Reason = "not mounted";
      return s;
    }
    Marker m;
    try {
      m = ReadMarker(loc.RootPath);
    } catch (const std::exception& e) {
      s.Reason = core::is(e, kMarkerMissing) ? kMarkerMissingReason : kMarkerDamagedReason;
      return s;
    }
    if (!loc.Owns(m)) {
      s.Reason = "a different drive (" + core::quoteGo(m.Label) + ") is mounted at this path";
      return s;
    }
    SpaceInfo space;
    try {
      space = Space(loc.RootPath);
    } catch (const std::exception& e) {
      s.Reason = core::messageOf(e);
      return s;
    }
    s.Online = true;
    s.Free = space.Free;
    s.Total = space.Total;
    s.Usable = usableOf(space.Free, space.Total);
    return s;
  };
  try {
    return fsprobe::DoTimeout(loc.RootPath, timeout, std::move(probe));
  } catch (const std::exception& e) {
    Status s;
    if (core::is(e, fsprobe::kDriveNotResponding)) {
      // Given up on (by this probe or by a copy): since when, and what to do.
      std::string since = fsprobe::givenUpReason(loc.RootPath);
      s.Reason = since.empty() ? kNotRespondingReason : since;
    } else {
      s.Reason = core::messageOf(e);
    }
    return s;
  }
}

SpaceInfo Space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    throw core::Error::format("statfs {}: {}", path, reason(errno));
  }
  return SpaceInfo{static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize),
                   static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize)};
}

AutoResult SelectAuto(const std::vector<Candidate>& candidates, int min) {
  AutoResult r;
  std::vector<Candidate> eligible;
  for (const Candidate& c : candidates) {
    if (!c.Online) {
      r.Left.push_back({c.ID, kLeftOffline});
    } else if (c.Free < c.Need) {
      r.Left.push_back({c.ID, kLeftNoRoom});
    } else {
      eligible.push_back(c);
    }
  }
  std::stable_sort(eligible.begin(), eligible.end(), [](const Candidate& a, const Candidate& b) {
    if (a.SolidState != b.SolidState) return a.SolidState;
    return a.Free > b.Free;
  });
  for (const Candidate& c : eligible)
    r.LocationIDs.push_back(c.ID);
  if (r.LocationIDs.empty()) {
    r.Warning = "no location is online with enough free space";
  } else if (std::ssize(r.LocationIDs) < min) {
    r.Warning =
        fmt::format("only {} of the required {} copies can be made", r.LocationIDs.size(), min);
  }
  return r;
}

std::string Slug(std::string_view text) {
  // Byte-wise is enough: every byte of a non-ASCII character (or of invalid
  // UTF-8) is outside the kept set, and a run of them becomes one "-" however
  // it is split into characters.
  std::string out;
  bool inRun = false;
  for (char c : core::trimSpace(text)) {
    if (slugChar(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  size_t begin = out.find_first_not_of("-.");
  if (begin == std::string::npos) return "untitled";
  size_t end = out.find_last_not_of("-.");
  return out.substr(begin, end - begin + 1);
}

namespace {

// ASCII for U+00C0 to U+017F, one entry per code point; "" has no obvious
// base (the multiplication and division signs).
constexpr std::string_view kLatin =
    "A A A A A A AE C E E E E I I I I D N O O O O O _ O U U U U Y TH ss "
    "a a a a a a ae c e e e e i i i i d n o o o o o _ o u u u u y th y "
    "A a A a A a C c C c C c C c D d D d E e E e E e E e E e G g G g G g G g H h H h "
    "I i I i I i I i I i IJ ij J j K k k L l L l L l L l L l N n N n N n n N n "
    "O o O o O o OE oe R r R r R r S s S s S s S s T t T t T t U u U u U u U u U u U u "
    "W w Y y Y Z z Z z Z z s";

const std::vector<std::string>& latinTable() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t;
    size_t pos = 0;
    while (pos < kLatin.size()) {
      size_t end = kLatin.find(' ', pos);
      if (end == std::string_view::npos) end = kLatin.size();
      std::string_view w = kLatin.substr(pos, end - pos);
      t.emplace_back(w == "_" ? "" : w);
      pos = end + 1;
    }
    return t;
  }();
  return table;
}

// One UTF-8 sequence at s[i]: its code point and length, or -1 for a byte
// that does not start a well-formed sequence.
std::pair<int32_t, size_t> decodeAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (b < 0x80) return {b, 1};
  if (n == 0 || b >= 0xF5 || i + n > s.size()) return {-1, 1};
  int32_t cp = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

}  // namespace

std::string SlugAscii(std::string_view text) {
  const auto& table = latinTable();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = decodeAt(text, i);
    if (cp >= 0xC0 && cp <= 0x17F && !table[cp - 0xC0].empty()) {
      out += table[cp - 0xC0];
    } else if (cp >= 0x300 && cp <= 0x36F) {
      // A combining accent of decomposed text: the letter before it stays.
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return Slug(out);
}

std::string SlugFor(int layout, std::string_view text) {
  return layout >= 3 ? SlugAscii(text) : Slug(text);
}

std::string EventDir(const std::string& root, int64_t eventID, const std::string& date,
                     const std::string& name, int layout) {
  return join(root,
              SlugFor(layout, date) + "_" + SlugFor(layout, name) + "_e" + std::to_string(eventID));
}

std::string CardDir(const std::string& eventDir, int layout, const std::string& owner,
                    const std::string& label) {
  if (layout == 1) return join(eventDir, Slug(label));
  return join(join(join(eventDir, "raw"), SlugFor(layout, owner)), SlugFor(layout, label));
}

std::string DestPath(const std::string& cardDir, const std::string& rel) {
  std::string clean = platform::cleanPath(rel);
  if (clean.starts_with("/") || clean == ".." || clean.starts_with("../")) {
    throw core::Error("unsafe relative path: " + rel);
  }
  return join(cardDir, clean);
}

}  // namespace quillstow::location
