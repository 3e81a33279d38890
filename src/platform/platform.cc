// Volume facts on Linux come from /proc/self/mountinfo (which mount a path is
// on), lsblk (the block device and its parent disks) and blkid (a low-level
// probe of the label and UUID for when the udev database lsblk reads them
// from is missing). Folders that are not block-device mount points stand in
// for volumes, so tests and renamed drives work without real mounts.
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/fd.h"
#include "core/helpers.h"

// Answers questions about where a path is stored and acts on the drive there, mostly by running
// system tools through runCommand and parsing their output. Paths are first made absolute and
// lexically clean, then matched as text against a freshly read mount table, so the helpers here
// expect clean input. volumeInfo follows a mount to its block device and merges lsblk with blkid,
// or describes a plain folder when there is no such device. ejectVolume and showInFileManager each
// try a desktop service first and fall back to a simpler command. MountWatch lets a thread sleep
// until the mount table changes or another thread wakes it.
extern char** environ;

namespace quillstow::platform {

using core::Error;
using core::Json;

namespace {

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno; other callers pass errno itself.
std::string reason(int err) {
  return std::error_code(err, std::generic_category()).message();
}

using core::Fd;

// A posix_spawn helper object, initialised on construction (throwing what
// for a failure) and destroyed with it.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  // When Init fails the constructor throws, so the destructor does not run and Destroy never sees
  // an object that was not set up.
  explicit SpawnObject(const char* what) {
    if (int rc = Init(&obj_); rc != 0) throw Error::format("{}: {}", what, reason(rc));
  }
  ~SpawnObject() { Destroy(&obj_); }
  // A copy would make two owners destroy the same underlying object.
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &obj_; }

 private:
  T obj_;
};

struct SpawnActions : SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                  posix_spawn_file_actions_destroy> {
  SpawnActions() : SpawnObject("spawn file actions") {}
};

struct SpawnAttr : SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy> {
  SpawnAttr() : SpawnObject("spawn attributes") {}
};

// Relative paths are taken from the current folder: mount points are absolute.
std::string absoluteClean(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  // If the current folder cannot be determined, the path is still cleaned but stays relative, and
  // so matches no mount point.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return cleanPath(path);
  return cleanPath(cwd.string() + "/" + path);
}

// The last element of the cleaned path: "/" for the root, the whole path when
// it has no separator.
std::string baseName(const std::string& path) {
  std::string clean = cleanPath(path);
  if (clean == "/") return clean;
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// A clean absolute path as the mount table names it: with symbolic links
// resolved. Only the parent is resolved, since resolving the path itself
// would examine what is mounted there (a drive that may not answer).
std::string tableName(const std::string& clean) {
  // For example, with /link pointing to /mnt, "/link/card" splits into "/link" and "/card" and
  // becomes "/mnt/card". If the parent cannot be resolved, the name is returned unchanged.
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos || clean == "/") return clean;
  std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  char* real = ::realpath(parent.c_str(), nullptr);
  if (real == nullptr) return clean;
  std::string p = real;
  std::free(real);
  // A parent of "/" is replaced by nothing, because the rest already begins with a slash and
  // "//card" would match no entry.
  return (p == "/" ? "" : p) + clean.substr(slash);
}

// The mount at the clean absolute path: the last entry for it is the one on
// top, the one visible. Null when nothing is mounted there.
const MountEntry* topMount(const std::vector<MountEntry>& table, const std::string& clean) {
  // The result points into the caller's table, so it is valid only as long as that vector lives
  // unchanged.
  const std::string name = tableName(clean);
  const MountEntry* top = nullptr;
  for (const auto& m : table) {
    if (m.mountPoint == name) top = &m;
  }
  return top;
}

// True when path is dir or lies below it (component boundary, both clean).
bool within(const std::string& path, const std::string& dir) {
  // The character after dir must be a slash: "/media/card2" begins with "/media/card" but is not
  // within it. The root is handled apart because it already ends in the separator.
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The kernel escapes space, tab, newline and backslash as \ooo.
std::string unescapeOctal(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Three more characters must follow the backslash, and the first digit may be at most 3 so
    // that the value fits a byte (\377 is 255). Anything else is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] <= '3' && octal(s[i + 1]) && octal(s[i + 2]) &&
        octal(s[i + 3])) {
      // Each digit supplies three bits: \040 gives 0 + 4*8 + 0 = 32, a space, and \134 gives 64 +
      // 24 + 4 = 92, a backslash.
      out +=
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// --- lsblk and blkid ---

std::string text(const Json& node, const char* key) {
  // A missing key, a JSON null and an empty string all come out as "", so callers need a single
  // test for "no value".
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// util-linux 2.38 prints true/false; older versions print "0"/"1".
std::optional<bool> flag(const Json& node, const char* key) {
  // An empty optional means the tool did not say, which callers must tell apart from a clear
  // false; rotation depends on it.
  auto it = node.find(key);
  if (it == node.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "1" || s == "true") return true;
    if (s == "0" || s == "false") return false;
  }
  return std::nullopt;
}

// Sizes are numbers with --bytes, decimal strings in older versions.
int64_t size(const Json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    // The whole string has to be digits: "64000" is accepted, while "59.6G" stops at the dot and
    // yields 0, the value for an unknown size.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return v;
  }
  return 0;
}

const Json* firstChild(const Json& node) {
  auto it = node.find("children");
  if (it == node.end() || !it->is_array()) return nullptr;
  for (const auto& c : *it) {
    if (c.is_object()) return &c;
  }
  return nullptr;
}

// With --inverse the children of a device are the disks it lives on.
void collectParents(const Json& node, std::vector<const Json*>& out) {
  // Walks depth first and leaves out the starting node. For a mapped device on a partition on a
  // disk it appends the partition, then the disk. A disk reached along two branches is listed
  // twice.
  auto it = node.find("children");
  if (it == node.end() || !it->is_array()) return;
  for (const auto& c : *it) {
    if (!c.is_object()) continue;
    out.push_back(&c);
    collectParents(c, out);
  }
}

// nlohmann prefixes its messages with "[json.exception.…] ".
std::string jsonReason(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m[0] == '[') {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// Guarantees that doc["blockdevices"][0] exists and is an object. lacksIds and volumeFromLsblkDoc
// index it without checking, so documents must pass through here first.
Json parseLsblk(std::string_view lsblkJson) {
  Json doc;
  try {
    doc = Json::parse(lsblkJson.begin(), lsblkJson.end());
  } catch (const Json::exception& e) {
    throw Error("lsblk output: " + jsonReason(e));
  }
  if (!doc.is_object()) throw Error("lsblk output: not an object");
  auto it = doc.find("blockdevices");
  if (it == doc.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) {
    throw Error("lsblk output: no block devices");
  }
  return doc;
}

// Calls fn with each line of text, without its newline.
template <typename F>
void forEachLine(std::string_view text, F&& fn) {
  // A final newline does not produce an extra empty line, but empty lines in between are passed
  // on. The views point into text and must not outlive it.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

// `blkid -o export`: KEY=value lines; special characters in values are
// escaped with a backslash for the shell.
std::map<std::string, std::string> parseBlkidExport(std::string_view text) {
  std::map<std::string, std::string> out;
  forEachLine(text, [&](std::string_view line) {
    // Only the first "=" separates, so a value may contain more of them. A line without a key is
    // skipped.
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // emplace keeps the first value if a key is repeated.
    out.emplace(std::string(line.substr(0, eq)), std::move(value));
  });
  return out;
}

Volume volumeFromLsblkDoc(const std::string& mountPath, const Json& doc,
                          std::string_view blkidExport) {
  // doc must come from parseLsblk. The device at index 0 is the mounted one; its children, listed
  // by the inverse query, are what it lives on.
  const Json& dev = doc["blockdevices"][0];
  auto blkid = parseBlkidExport(blkidExport);
  auto probed = [&](const char* key) {
    auto it = blkid.find(key);
    return it == blkid.end() ? std::string() : it->second;
  };
  auto firstOf = [](std::initializer_list<std::string> values) {
    for (const auto& v : values) {
      if (!v.empty()) return v;
    }
    return std::string();
  };

  // Properties such as the transport may be reported on the disk and not on its partition, so the
  // whole chain is examined and one matching device is enough.
  std::vector<const Json*> chain{&dev};
  collectParents(dev, chain);

  Volume v;
  v.Path = mountPath;
  // Sources are tried in order and the first non-empty one wins: lsblk, then the blkid probe, then
  // the folder's name, so an unlabelled drive mounted at /media/u/CARD is named "CARD".
  v.Name = firstOf({text(dev, "label"), probed("LABEL"), baseName(mountPath)});
  // The file system's own UUID is preferred; the partition's identifier serves only when neither
  // tool reports one.
  v.UUID = firstOf(
      {text(dev, "uuid"), probed("UUID"), text(dev, "partuuid"), probed("PART_ENTRY_UUID")});
  v.Capacity = size(dev, "size");

  bool external = false;
  for (const Json* n : chain) {
    // A loop-mounted image counts as removable, as disk images do on macOS.
    if (flag(*n, "rm").value_or(false) || flag(*n, "hotplug").value_or(false) ||
        text(*n, "type") == "loop") {
      v.Removable = true;
    }
    std::string tran = text(*n, "tran");
    if (tran == "usb" || tran == "mmc" || tran == "sd" || tran == "sdio" ||
        text(*n, "name").starts_with("mmcblk")) {
      external = true;
    }
  }
  // Both tests are needed. A USB disk reporting rm and hotplug as false is not Removable, yet its
  // transport makes it external, so Internal is false. A SATA disk with both flags false is
  // Internal.
  v.Internal = !v.Removable && !external;

  // Rotation is a property of the disk; partitions and mapped devices may
  // report it wrongly, so the topmost parent decides.
  const Json* top = &dev;
  // Follows the first child at each level until a device has none; where a device has several
  // parents, the first one decides.
  while (const Json* up = firstChild(*top))
    top = up;
  auto rota = flag(*top, "rota");
  if (!rota) rota = flag(dev, "rota");
  // A drive that reports no rotation at all is not claimed to be solid state.
  v.SolidState = rota.has_value() && !*rota;
  return v;
}

// One missing value is enough to make the extra blkid probe worthwhile. Relies on the shape
// checked by parseLsblk.
bool lacksIds(const Json& doc) {
  const Json& dev = doc["blockdevices"][0];
  return text(dev, "label").empty() || text(dev, "uuid").empty();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
    s.pop_back();
  return s;
}

}  // namespace

void to_json(Json& j, const Volume& v) {
  // These keys are the ones from_json reads back, so a rename has to be made in both.
  j = Json::object();
  j["path"] = v.Path;
  j["name"] = v.Name;
  j["uuid"] = v.UUID;
  j["capacity"] = v.Capacity;
  j["removable"] = v.Removable;
  j["internal"] = v.Internal;
  j["solidState"] = v.SolidState;
}

void from_json(const Json& j, Volume& v) {
  // Starting from a fresh Volume means absent or null keys leave the defaults, not values left
  // over in the caller's object. A value of the wrong type still makes nlohmann throw.
  v = Volume{};
  auto get = [&](const char* key, auto& field) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(field);
  };
  get("path", v.Path);
  get("name", v.Name);
  get("uuid", v.UUID);
  get("capacity", v.Capacity);
  get("removable", v.Removable);
  get("internal", v.Internal);
  get("solidState", v.SolidState);
}

std::string volumesDir() {
  const char* env = std::getenv("QUILLSTOW_VOLUMES");
  // An explicit setting wins and is returned exactly as given; callers that compare paths clean it
  // themselves.
  if (env != nullptr && *env != '\0') return env;
  std::string user;
  if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') {
    user = u;
  } else {
    long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit, hence the fixed size as a fallback.
    std::vector<char> buf(max > 0 ? static_cast<size_t>(max) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // found stays null when the lookup succeeds but the user has no entry, so both results are
    // checked.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      user = found->pw_name;
    }
  }
  std::string run = "/run/media/" + user;
  struct stat st {};
  // Desktop systems differ in which of the two parents they mount under; /run/media is used only
  // if this user's folder already exists there. Without a user name the test is skipped, since it
  // would match the shared parent.
  if (!user.empty() && ::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return run;
  return user.empty() ? "/media" : "/media/" + user;
}

bool plainFoldersAreVolumes() {
  // Must stay the same test as the one at the top of volumesDir: true exactly when that function
  // returns the environment's folder.
  const char* env = std::getenv("QUILLSTOW_VOLUMES");
  return env != nullptr && *env != '\0';
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long max = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(max > 0 ? static_cast<size_t>(max) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  // Callers must expect an empty string when neither the environment nor the password database
  // names a home.
  return "";
}

std::string userDirFromText(std::string_view text, std::string_view key, const std::string& home) {
  // Lines that do not parse are skipped, and a later valid line replaces an earlier one, as it
  // would if a shell read the file.
  std::string found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto skipBlanks = [&] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    };
    skipBlanks();
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    skipBlanks();
    // Requiring "=" here rejects longer names that merely start with the key, such as the key
    // followed by "_OLD".
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    skipBlanks();
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);
    bool relative = false;
    if (line.substr(0, 5) == "$HOME") {
      line.remove_prefix(5);
      relative = true;
      // "$HOMEX" is not the home folder.
      if (!line.empty() && line.front() != '/' && line.front() != '"') continue;
    } else if (line.empty() || line.front() != '/') {
      // Only values starting with $HOME or a slash are accepted, so the result does not depend on
      // the current folder.
      continue;
    }
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // A line cut off before its closing quote is ignored, so half a path is never used.
    if (!closed) continue;
    if (relative) {
      if (home.empty()) continue;
      // With home "/home/u", the value "$HOME/Papers" has been reduced to "/Papers" and becomes
      // "/home/u/Papers"; a bare "$HOME" leaves "" and gives the home folder itself.
      value = home + value;
    }
    found = cleanPath(value);
  }
  return found;
}

std::string documentsDir() {
  const std::string home = homeDir();
  std::string config;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification requires, and
  // ~/.config is used in its place.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    config = x;
  } else if (!home.empty()) {
    config = home + "/.config";
  }
  if (!config.empty()) {
    std::ifstream in(config + "/user-dirs.dirs", std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      std::string docs = userDirFromText(text.str(), "XDG_DOCUMENTS_DIR", home);
      struct stat st {};
      // A folder named there but missing (removed, or not created yet) would
      // make every save fail: the home folder instead.
      if (!docs.empty() && ::stat(docs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return docs;
    }
  }
  // Also reached when there is no configuration or no usable entry in it; this is "" if homeDir
  // found nothing.
  return home;
}

// Purely lexical, one pass: a repeated "/" is one, a "." element goes, a
// ".." removes the element before it (and is dropped at the root, kept at
// the front of a relative path), a final "/" goes; "" gives ".".
std::string parentOfClean(std::string_view clean) {
  // Expects the output of cleanPath: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
  size_t slash = clean.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(clean.substr(0, slash));
}

bool strictlyBelow(std::string_view path, std::string_view root) {
  // The size test requires at least one character after the separator, which excludes root itself
  // and also keeps the index into path in range.
  return path.size() > root.size() + 1 && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer back up
  if (rooted) {
    out += '/';
    // The leading slash is already written and can never be removed by a "..".
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A dot that ends the path was taken by the branch before, so looking at path[r + 1] there
      // stays in range.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with its slash. For "/a/b/../c", out is "/a/b", w moves
        // back to 2 and leaves "/a"; the next element makes it "/a/c".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Elements up to here are ".." and cannot be backed over: "../.." stays as it is, while
        // "../a/.." returns to "..".
        dotdot = out.size();
      }
    } else {
      // The separator goes in only between elements: not after the root's own slash and not at the
      // start of a relative path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r)
        out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::vector<MountEntry> parseMountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  forEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size()) {
      size_t sp = line.find(' ', i);
      if (sp == std::string_view::npos) sp = line.size();
      if (sp > i) f.push_back(line.substr(i, sp - i));
      i = sp + 1;
    }
    // id parent major:minor root mount-point options [optional…] - type source super-options
    if (f.size() < 10 || !allDigits(f[0]) || !allDigits(f[1]) ||
        f[2].find(':') == std::string_view::npos) {
      return;
    }
    // The optional fields vary in number, so the "-" has to be searched for. In "41 28 8:17 /
    // /media/u/CARD rw shared:5 - exfat /dev/sdb1 rw" it is field 7, which makes field 8 the type
    // and field 9 the source.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-")
      ++sep;
    // Also covers a line without a "-", where sep has reached the number of fields.
    if (sep + 3 > f.size()) return;
    MountEntry e;
    e.mountPoint = unescapeOctal(f[4]);
    e.fsType = std::string(f[sep + 1]);
    e.source = unescapeOctal(f[sep + 2]);
    std::from_chars(f[0].data(), f[0].data() + f[0].size(), e.id);
    unsigned major = 0, minor = 0;
    size_t colon = f[2].find(':');
    std::from_chars(f[2].data(), f[2].data() + colon, major);
    std::from_chars(f[2].data() + colon + 1, f[2].data() + f[2].size(), minor);
    // Packed the way stat reports st_dev, so volumeId can put either in the same Device field.
    e.device = makedev(major, minor);
    out.push_back(std::move(e));
  });
  return out;
}

std::vector<MountEntry> mounts() {
  std::ifstream in("/proc/self/mountinfo");
  // An unreadable table looks like one with no mounts: callers then treat paths as plain folders,
  // and mountPoint falls back to "/".
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return parseMountinfo(s.str());
}

VolumeId volumeId(const std::string& path, const std::vector<MountEntry>& table) {
  const std::string clean = absoluteClean(path);
  const MountEntry* top = topMount(table, clean);
  VolumeId id;
  // A mount is identified from the table alone, without a stat that could hang on a drive that
  // does not answer. Only a plain folder is examined, and there the inode tells apart folders on
  // the same device.
  if (top != nullptr) {
    id.Mount = true;
    id.MountId = top->id;
    id.Device = top->device;
    return id;
  }
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) throw Error::format("volume {}: {}", path, reason(errno));
  id.Device = st.st_dev;
  id.Inode = st.st_ino;
  return id;
}

MountWatch::MountWatch() {
  // Either descriptor may be -1 after a failure; wait then leaves it out and wake does nothing.
  // With neither, wait simply sleeps for its timeout.
  table_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MountWatch::~MountWatch() {
  if (table_ >= 0) ::close(table_);
  if (wake_ >= 0) ::close(wake_);
}

bool MountWatch::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a signal that interrupts poll does not restart the full
  // timeout.
  const auto end = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (table_ >= 0) fds[n++] = {table_, POLLPRI, 0};
    if (wake_ >= 0) fds[n++] = {wake_, POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    // A negative number would make poll wait without limit.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    int rc = ::poll(fds, n, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    bool changed = false;
    for (nfds_t i = 0; i < n; ++i) {
      // The kernel announces a changed mount table with POLLPRI and POLLERR, not with POLLIN.
      if (fds[i].fd == table_ && (fds[i].revents & (POLLPRI | POLLERR)) != 0) changed = true;
      if (fds[i].fd == wake_ && (fds[i].revents & POLLIN) != 0) {
        // Reading resets the event counter; otherwise each later wait would return at once.
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
    }
    // False when only wake ended the wait, so a caller cannot tell that from a timeout by the
    // result and has to check its own state.
    return changed;
  }
}

void MountWatch::wake() {
  if (wake_ < 0) return;
  // The counter keeps its value until read, so a wake that arrives before wait is not lost: the
  // next wait returns immediately.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

std::string mountPoint(const std::string& path) {
  const std::string clean = absoluteClean(path);
  const auto all = mounts();
  auto isMountPoint = [&](const std::string& p) {
    for (const auto& m : all) {
      if (m.mountPoint == p) return true;
    }
    return false;
  };

  const std::string volumes = absoluteClean(volumesDir());
  if (clean != volumes && within(clean, volumes)) {
    // With volumes "/media/u" and path "/media/u/CARD/x", first is 9, the next slash is at 13 and
    // folder is "/media/u/CARD". Without a further slash, the whole path is the folder.
    size_t first = volumes == "/" ? 1 : volumes.size() + 1;
    size_t slash = clean.find('/', first);
    std::string folder = clean.substr(0, slash);
    // A plain folder directly inside the volumes folder counts as its own volume. A real mount
    // goes on to the search below, which may find a deeper mount.
    if (!isMountPoint(folder)) return folder;
  }

  std::string best;
  for (const auto& m : all) {
    // The longest mount point containing the path is the one it lives on: for /mnt/a/x, "/mnt/a"
    // beats "/mnt" and "/".
    if (m.mountPoint.size() > best.size() && within(clean, m.mountPoint)) best = m.mountPoint;
  }
  // The root is always mounted, even when mountinfo cannot be read.
  return best.empty() ? "/" : best;
}

Volume volumeInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error::format("volume {}: {}", path, reason(errno));
  if (!S_ISDIR(st.st_mode)) throw Error::format("volume {}: {}", path, reason(ENOTDIR));
  const std::string clean = absoluteClean(path);

  const auto table = mounts();
  std::optional<MountEntry> entry;
  if (const MountEntry* top = topMount(table, clean)) entry = *top;
  struct stat dev {};
  // Network shares, tmpfs and similar mounts have no block device for lsblk to describe, so they
  // are handled as folders further down.
  if (entry && entry->source.starts_with("/dev/") && ::stat(entry->source.c_str(), &dev) == 0 &&
      S_ISBLK(dev.st_mode)) {
    const std::string& device = entry->source;
    auto lsblk = runCommand({"lsblk", "--json", "--bytes", "--inverse", "-o",
                             "NAME,LABEL,UUID,PARTUUID,SIZE,RM,HOTPLUG,TRAN,ROTA,TYPE", device});
    if (lsblk.exitStatus != 0) {
      throw Error::format("lsblk {}: exit status {}: {}", device, lsblk.exitStatus,
                          trimmed(lsblk.output));
    }
    Json doc = parseLsblk(lsblk.output);
    std::string blkid;
    if (lacksIds(doc)) {
      try {
        auto probe = runCommand({"blkid", "-p", "-o", "export", device});
        // A probe that fails, for instance for lack of permission to read the device, is not an
        // error; the fields then fall back as if blkid had printed nothing.
        if (probe.exitStatus == 0) blkid = std::move(probe.output);
      } catch (const Error&) {
        // Without blkid there are just no fall-back values.
      }
    }
    return volumeFromLsblkDoc(clean, doc, blkid);
  }

  struct statvfs fs {};
  if (::statvfs(clean.c_str(), &fs) != 0) {
    throw Error::format("volume {}: {}", path, reason(errno));
  }
  // Capacity is the size of the whole file system holding the folder: 1000000 blocks of 4096 bytes
  // give 4096000000.
  return volumeFromFolder(clean,
                          static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize));
}

Volume volumeFromLsblk(const std::string& mountPath, std::string_view lsblkJson,
                       std::string_view blkidExport) {
  return volumeFromLsblkDoc(mountPath, parseLsblk(lsblkJson), blkidExport);
}

Volume volumeFromFolder(const std::string& path, int64_t capacity) {
  Volume v;
  v.Path = path;
  v.Name = baseName(path);
  v.Capacity = capacity;
  // Marks the folder as a removable drive, which is what it stands in for. It has no UUID of its
  // own, so that field keeps its default.
  v.Removable = true;
  return v;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("run: no command");
  const std::string& name = argv[0];

  int ends[2];
  // Close-on-exec keeps these descriptors out of commands started by other threads at the same
  // time; a stray copy of the write end would delay end of file here.
  if (pipe2(ends, O_CLOEXEC) != 0) throw Error::format("run {}: pipe: {}", name, reason(errno));
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) throw Error::format("run {}: /dev/null: {}", name, reason(errno));

  SpawnActions actions;
  // Input comes from /dev/null, so a command that asks a question gets end of file and does not
  // wait. Output and errors share one pipe, so result.output holds both in the order written.
  for (auto [from, to] : {std::pair{devNull.get(), 0}, {writeEnd.get(), 1}, {writeEnd.get(), 2}}) {
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), from, to); rc != 0) {
      throw Error::format("run {}: {}", name, reason(rc));
    }
  }
  // The child starts with no signal blocked and SIGPIPE at its default, whatever
  // this process's threads have set up for themselves.
  SpawnAttr attr;
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &pipe);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers refer to the strings in argv, which must stay unchanged until the spawn returns;
  // the list has to end in a null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // Searches PATH for the name. A command that cannot be started throws, whereas one that runs and
  // fails is reported through exitStatus.
  if (int rc = posix_spawnp(&pid, name.c_str(), actions.get(), attr.get(), args.data(), environ);
      rc != 0) {
    throw Error::format("run {}: {}", name, reason(rc));
  }
  writeEnd.reset();  // so the read sees end of file when the child is done
  devNull.reset();

  CommandResult result;
  int readError = 0;
  char buf[16384];
  // The output is drained before waiting for the child: one that fills the pipe would block and
  // never exit if waitpid came first.
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readError = errno;
      break;
    }
  }
  readEnd.reset();  // a child still writing gets EPIPE instead of blocking

  int status = 0;
  // The child is reaped even after a failed read, which is why that error is thrown only
  // afterwards; throwing earlier would leave a zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error::format("run {}: wait: {}", name, reason(errno));
  }
  if (readError != 0) throw Error::format("run {}: read: {}", name, reason(readError));
  // A child ended by a signal has no exit status and is reported as -1, so a test for non-zero
  // covers it too.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The "<=" lets a trailing colon count: for "/bin:" the second round starts at 5, the string's
  // length, and yields an empty element, which stands for the current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

EjectResult ejectVolume(const std::string& path) {
  const std::string clean = absoluteClean(path);
  const auto table = mounts();
  std::string device;
  if (const MountEntry* top = topMount(table, clean); top && top->source.starts_with("/dev/")) {
    device = top->source;
  }
  // Unmounts by mount point rather than by device, and records why udisks was not used.
  auto plain = [&](std::string why) {
    EjectResult r{runCommand({"umount", clean}), "umount", std::move(why)};
    return r;
  };
  if (device.empty()) return plain("not a block device");
  if (!onPath("udisksctl")) return plain("udisks is not installed");
  CommandResult unmount = runCommand({"udisksctl", "unmount", "-b", device});
  if (unmount.exitStatus != 0) {
    // A udisks that answers for the device refused: that is the system's
    // answer. One that does not (no daemon on a headless machine, or a card
    // mounted behind its back) cannot eject it; a plain unmount can.
    if (runCommand({"udisksctl", "info", "-b", device}).exitStatus == 0) {
      // The refusal is returned as it is; trying umount after it would override the system's
      // decision.
      return EjectResult{unmount, "udisks", ""};
    }
    std::string said(core::trimSpace(unmount.output));
    std::string why = "udisks is not reachable";
    if (!said.empty()) why += " (" + said.substr(0, said.find('\n')) + ")";
    EjectResult r = plain(why);
    // On failure the caller sees both reasons, the one from udisks first.
    if (r.exitStatus != 0) r.output = why + "; " + r.output;
    return r;
  }
  CommandResult off = runCommand({"udisksctl", "power-off", "-b", device});
  // The drive is already unmounted, so a failed power-off only adds its message; the exit status
  // remains that of the successful unmount.
  if (off.exitStatus != 0) unmount.output += off.output;
  return EjectResult{unmount, "udisks", ""};
}

namespace {

// A file: URI of an absolute path, every byte outside the unreserved set
// percent-encoded.
std::string fileUri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, because bytes above 127 would be negative as plain char and index outside the table
  // below.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: a space is 0x20 and becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

void showInFileManager(const std::string& file) {
  const std::string clean = absoluteClean(file);
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus != nullptr && *bus != '\0' && onPath("gdbus")) {
    // fileUri encodes a quote as %27, so a file name cannot end the quoted string in this argument
    // early. The final empty argument is the method's startup id.
    auto r =
        runCommand({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                    "--object-path", "/org/freedesktop/FileManager1", "--method",
                    "org.freedesktop.FileManager1.ShowItems", "['" + fileUri(clean) + "']", ""});
    if (r.exitStatus == 0) return;
  }
  // Reached without a session bus or gdbus, or when the call failed. xdg-open is given the
  // containing folder, because opening the file itself would launch its application.
  std::string dir = std::filesystem::path(clean).parent_path().string();
  auto r = runCommand({"xdg-open", dir.empty() ? "/" : dir});
  if (r.exitStatus != 0) {
    std::string out = r.output;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back())))
      out.pop_back();
    throw Error::format("xdg-open: exit status {}{}{}", r.exitStatus, out.empty() ? "" : ": ", out);
  }
}

}  // namespace quillstow::platform
