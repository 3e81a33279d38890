#include "location/compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "core/error.h"

namespace quillstow::location {

namespace {

std::string reason(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

// Files that are on the drive for reasons of their own: macOS's companions
// and copies still being written.
bool ignored(std::string_view name, std::string_view path) {
  return name == ".DS_Store" || name.starts_with("._") || path.ends_with(".part");
}

class Walker {
 public:
  Walker(const core::Ctx& ctx, const std::unordered_set<std::string>& catalogue,
         std::vector<Diff>& out, std::vector<std::string>* temporaries)
      : ctx_(ctx), catalogue_(catalogue), out_(out), temporaries_(temporaries) {}

  // The top folder is opened through links (it is the catalogue's own path);
  // folders below are entered only when they are folders themselves.
  void walk(int64_t eventID, const std::string& dir, bool top) {
    std::vector<Entry> entries = list(dir, top);
    for (const Entry& e : entries) {
      ctx_->check();
      std::string path = join(dir, e.name);
      bool isDir = e.type == DT_DIR;
      if (e.type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;  // gone since the listing
          throw core::Error::format("lstat {}: {}", path, reason(errno));
        }
        isDir = S_ISDIR(st.st_mode);
      }
      if (isDir) {
        // A card folder's hash list history: written by us (or the card's
        // tool) beside the copies, never one of them.
        if (e.name == "ascmhl") continue;
        walk(eventID, path, false);
      } else if (catalogue_.contains(path)) {
        continue;
      } else if (!ignored(e.name, path)) {
        out_.push_back(Diff{0, eventID, path, "unexpected", ""});
      } else if (temporaries_ != nullptr && path.ends_with(".part")) {
        temporaries_->push_back(path);
      }
    }
  }

 private:
  // The folder's entries in byte order, read in full before descending so
  // that deep trees do not hold one descriptor per level. A folder that is
  // not there (or is not a folder) has none.
  std::vector<Entry> list(const std::string& dir, bool top) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW);
    int fd = ::open(dir.c_str(), flags);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      throw core::Error::format("open {}: {}", dir, reason(errno));
    }
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
      int err = errno;
      ::close(fd);
      throw core::Error::format("open {}: {}", dir, reason(err));
    }
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      dirent* ent = ::readdir(d.get());
      if (ent == nullptr) {
        if (errno != 0) throw core::Error::format("readdirent {}: {}", dir, reason(errno));
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(Entry{std::string(name), ent->d_type});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  const core::Ctx& ctx_;
  const std::unordered_set<std::string>& catalogue_;
  std::vector<Diff>& out_;
  std::vector<std::string>* temporaries_;
};

}  // namespace

std::vector<Diff> Compare(const core::Ctx& ctx, const std::vector<Expected>& expected,
                          const std::vector<EventFolder>& folders,
                          const std::vector<std::string>& known,
                          std::vector<std::string>* temporaries) {
  std::unordered_set<std::string> catalogue(known.begin(), known.end());
  for (const Expected& e : expected)
    catalogue.insert(e.DestPath);

  std::vector<Diff> diffs;
  for (const Expected& e : expected) {
    ctx->check();
    struct stat st {};
    if (::stat(e.DestPath.c_str(), &st) != 0) {
      diffs.push_back(Diff{e.FileID, e.EventID, e.DestPath, "missing", ""});
    } else if (st.st_size != e.Size) {
      diffs.push_back(Diff{e.FileID, e.EventID, e.DestPath, "size_mismatch",
                           fmt::format("expected {} bytes, found {}", e.Size, st.st_size)});
    }
  }

  Walker walker(ctx, catalogue, diffs, temporaries);
  for (const EventFolder& f : folders) {
    ctx->check();
    walker.walk(f.EventID, f.Path, true);
  }
  return diffs;
}

}  // namespace quillstow::location
