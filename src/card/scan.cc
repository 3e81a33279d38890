#include "card/scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/helpers.h"

namespace quillstow::card {
namespace {

// Folders cameras write their media under, relative to the card's root.
constexpr std::array<std::string_view, 9> kCameraFolders = {
    "DCIM",     "PRIVATE/M4ROOT", "PRIVATE/AVCHD",    "AVCHD", "CLIP", "XDROOT",
    "CONTENTS", "MP_ROOT",        "PRIVATE/PANA_GRP",
};

// Folders that operating systems create on a card for their own bookkeeping.
constexpr std::array<std::string_view, 6> kSystemFolders = {
    ".Spotlight-V100",
    ".Trashes",
    ".fseventsd",
    ".TemporaryItems",
    "System Volume Information",
    ".DocumentRevisions-V100",
};

constexpr std::string_view kHistoryFolder = "ascmhl";

bool isSystemFolder(std::string_view name) {
  return std::find(kSystemFolders.begin(), kSystemFolders.end(), name) != kSystemFolders.end();
}

// Files macOS leaves next to the real ones; they are not the camera's.
bool isCompanionFile(std::string_view name) {
  return name.starts_with("._") || name == ".DS_Store" || name == ".metadata_never_index";
}

std::string join(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  if (root.empty()) return std::string(rel);
  std::string out = root;
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string reason(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Takes ownership of fd, also when fdopendir fails.
Dir adoptDir(int fd) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return Dir(d);
}

int64_t unixNanos(const struct timespec& t) {
  // In unsigned arithmetic, so that a date centuries away wraps instead of
  // being undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(t.tv_sec) * 1000000000u +
                              static_cast<uint64_t>(t.tv_nsec));
}

// Every lookup is relative to the open folder's descriptor: no path is
// resolved twice, and a symbolic link swapped in mid-walk is not followed.
class Walker {
 public:
  Walker(const std::string& root, std::vector<Entry>& out) : root_(root), out_(out) {}

  // prefix is the folder's path relative to the root with a trailing "/",
  // empty for the root; it is used as scratch space and restored.
  void folder(DIR* dir, std::string& prefix) {
    struct Item {
      std::string name;
      unsigned char type;
    };
    std::vector<Item> items;
    for (;;) {
      errno = 0;
      const dirent* e = readdir(dir);
      if (e == nullptr) {
        if (errno != 0) fail("read", prefix, errno);
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      items.push_back({std::string(name), e->d_type});
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });

    const int fd = dirfd(dir);
    const size_t base = prefix.size();
    for (const Item& item : items) {
      prefix.resize(base);
      prefix += item.name;
      struct stat st;
      bool haveStat = false;
      unsigned char type = item.type;
      if (type == DT_UNKNOWN) {  // some file systems do not report the type
        lstatAt(fd, item.name, prefix, st);
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (isSystemFolder(item.name)) continue;
        // The card's own hash list history is not one of its files: it is
        // copied beside them and our generations are appended to the copy.
        if (base == 0 && item.name == kHistoryFolder) continue;
        int sub = openat(fd, item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        Dir subDir = sub < 0 ? nullptr : adoptDir(sub);
        if (subDir == nullptr) fail("open", prefix, errno);
        prefix += '/';
        folder(subDir.get(), prefix);
      } else if (type == DT_REG) {
        if (isCompanionFile(item.name)) continue;
        if (!haveStat) lstatAt(fd, item.name, prefix, st);
        if (!S_ISREG(st.st_mode)) continue;  // replaced since the folder was read
        out_.push_back({prefix, static_cast<int64_t>(st.st_size), unixNanos(st.st_mtim)});
      }
      // Links, devices, FIFOs and sockets are passed over without being opened.
    }
    prefix.resize(base);
  }

 private:
  void lstatAt(int fd, const std::string& name, const std::string& rel, struct stat& st) {
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("lstat", rel, errno);
  }

  [[noreturn]] void fail(std::string_view op, std::string_view rel, int err) {
    if (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    throw core::Error::format("{} {}: {}", op, join(root_, rel), reason(err));
  }

  const std::string& root_;
  std::vector<Entry>& out_;
};

}  // namespace

std::string Entry::Key() const {
  std::string k = RelPath;
  k += '\0';
  k += std::to_string(Size);
  k += '\0';
  k += std::to_string(MTime);
  return k;
}

void to_json(core::Json& j, const Entry& e) {
  j = core::Json::object();
  j["relPath"] = e.RelPath;
  j["size"] = e.Size;
  j["mtime"] = e.MTime;
}

bool IsCameraCard(const std::string& root) {
  if (root.empty()) return false;  // not the working folder
  for (std::string_view folder : kCameraFolders) {
    struct stat st;
    if (stat(join(root, folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

std::vector<Entry> Scan(const std::string& root) {
  // The root itself is whatever the caller names, a link to a mount point
  // included; only what lies below it is never followed.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Dir dir = fd < 0 ? nullptr : adoptDir(fd);
  if (dir == nullptr) throw core::Error::format("open {}: {}", root, reason(errno));

  std::vector<Entry> out;
  std::string prefix;
  Walker(root, out).folder(dir.get(), prefix);
  // Walking in name order is not path order: "a.b" sorts before "a/b".
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.RelPath < b.RelPath; });
  return out;
}

std::string Fingerprint(const std::vector<Entry>& entries) {
  // A card's paths are distinct and hold no zero byte, so the keys of
  // entries in strict path order are in key order too: hashed as they come,
  // without a second list of the card. Any other order is sorted first.
  const bool inOrder =
      std::adjacent_find(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return !(a.RelPath < b.RelPath);
      }) == entries.end();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (md == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    throw core::Error("sha256 failed");
  }
  auto add = [&](const std::string& key) {
    if (EVP_DigestUpdate(md.get(), key.data(), key.size()) != 1 ||
        EVP_DigestUpdate(md.get(), "\n", 1) != 1) {
      throw core::Error("sha256 failed");
    }
  };
  if (inOrder) {
    std::string key;
    for (const Entry& e : entries) {
      key.assign(e.RelPath);
      key += '\0';
      key += std::to_string(e.Size);
      key += '\0';
      key += std::to_string(e.MTime);
      add(key);
    }
  } else {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const Entry& e : entries)
      keys.push_back(e.Key());
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys)
      add(k);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) throw core::Error("sha256 failed");
  return core::hexOf(digest, len);
}

const char* const kCardNotResponding = "card not responding \u2014 eject it and insert it again";

std::vector<Entry> ScanWithin(const std::string& root, fsprobe::Duration timeout) {
  try {
    return fsprobe::DoTimeout(root, timeout, [root] { return Scan(root); });
  } catch (const core::Error& e) {
    if (core::is(e, fsprobe::kDriveNotResponding)) throw core::Error(kCardNotResponding);
    throw;
  }
}

}  // namespace quillstow::card
