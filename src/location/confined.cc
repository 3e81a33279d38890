/*
 * Walks from a real root to a path's parent folder one element at a time, holding each folder
 * open, then acts on the last name relative to that open folder. Examine, RemoveFile, RemoveDir
 * and OpenFile share this walk through openParent and return its stop when it does not end in
 * Found. removeEmptyDirs runs RealRoot and RemoveDir as time-limited probes and takes Gone, Link
 * or an exception as the end of a climb.
 */
#include "location/confined.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/platform.h"

namespace quillstow::location {

using core::Error;

namespace {

std::string reason(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

Error sysError(const char* op, const std::string& path, int err) {
  return Error::format("{} {}: {}", op, path, reason(err));
}

// Splits at slashes, dropping empty and "." elements: "a//./b/" gives "a" and "b". Any ".." is
// refused, even in "a/../b", since openat would follow it upwards. The result is never empty, so
// openParent may take back().
std::vector<std::string> elements(const std::string& rel) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    std::string e = rel.substr(at, slash - at);
    if (e == "..") throw Error::format("{}: not a path below the location", rel);
    if (!e.empty() && e != ".") out.push_back(std::move(e));
    at = slash + 1;
  }
  if (out.empty()) throw Error::format("{}: not a path below the location", rel);
  return out;
}

std::string join(const std::string& a, const std::string& b) {
  return a.empty() || a.back() == '/' ? a + b : a + "/" + b;
}

bool within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // The added slash keeps siblings out: with root "/mnt/a", the path "/mnt/ab" does not start with
  // "/mnt/a/".
  std::string prefix = root == "/" ? "/" : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// The link found at path: where it leads decides the wording only; it is
// never followed for anything else.
Reached linkAt(const std::string& realRoot, const std::string& path) {
  Reached r;
  r.reach = Reach::Link;
  r.link = path;
  std::unique_ptr<char, decltype(&::free)> target(::realpath(path.c_str(), nullptr), ::free);
  r.outside = !target || !within(target.get(), realRoot);
  return r;
}

// The folder that holds rel's last element, every folder on the way opened
// without following a link; or what stopped the walk.
struct Parent {
  Fd dir;
  std::string name;  // rel's last element
  std::string path;  // realRoot joined with rel
  Reached stop;      // Found when dir is open
};

Parent openParent(const std::string& realRoot, const std::string& rel) {
  std::vector<std::string> elems = elements(rel);
  Parent p;
  p.name = elems.back();
  p.path = realRoot;
  for (const std::string& e : elems)
    p.path = join(p.path, e);

  p.dir = Fd(::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (p.dir.get() < 0) {
    int err = errno;
    // stop still holds its default, Gone, so returning p untouched reports a missing path; the
    // loop below does the same.
    if (err == ENOENT) return p;
    if (err == ELOOP || err == ENOTDIR) {
      p.stop = linkAt(realRoot, realRoot);
      return p;
    }
    throw sysError("open", realRoot, err);
  }
  std::string at = realRoot;
  // Leaves the last element to the caller: for "a/b/c" it opens a, then b, and c stays in name.
  // With a single element dir remains the root itself.
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    at = join(at, elems[i]);
    int fd =
        ::openat(p.dir.get(), elems[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return p;
      if (err == ELOOP || err == ENOTDIR) {
        // With O_DIRECTORY and O_NOFOLLOW together a link can fail with ENOTDIR just as a plain
        // file does, so errno alone cannot tell them apart.
        struct stat st {};
        if (::fstatat(p.dir.get(), elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          p.stop = linkAt(realRoot, at);
          return p;
        }
        return p;  // a file where a folder should be: nothing of ours is there
      }
      throw sysError("open", at, err);
    }
    // The next openat starts from this descriptor, so swapping a folder already passed does not
    // redirect the walk.
    p.dir = Fd(fd);
  }
  p.stop.reach = Reach::Found;
  return p;
}

// What stands in the open folder under name.
Reached examineIn(const std::string& realRoot, const Parent& p, struct stat& st) {
  Reached r;
  // Without AT_SYMLINK_NOFOLLOW the target would be described, and S_ISLNK could not be true for a
  // link.
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return r;
    throw sysError("stat", p.path, errno);
  }
  if (S_ISLNK(st.st_mode)) return linkAt(realRoot, p.path);
  r.reach = Reach::Found;
  return r;
}

}  // namespace

std::string RealRoot(const std::string& root) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(root.c_str(), nullptr), ::free);
  if (!real) throw sysError("resolve", root, errno);
  return real.get();
}

std::string LinkRefusal(const std::string& path, const Reached& r) {
  if (r.outside) {
    return fmt::format("{}: not removed: leads outside the drive location through a link", path);
  }
  return fmt::format("{}: not removed: leads through a link on the drive", path);
}

Reached Examine(const std::string& realRoot, const std::string& rel) {
  Parent p = openParent(realRoot, rel);
  if (p.stop.reach != Reach::Found) return p.stop;
  struct stat st {};
  return examineIn(realRoot, p, st);
}

Reached RemoveFile(const std::string& realRoot, const std::string& rel) {
  Parent p = openParent(realRoot, rel);
  if (p.stop.reach != Reach::Found) return p.stop;
  struct stat st {};
  Reached r = examineIn(realRoot, p, st);
  if (r.reach != Reach::Found) return r;
  // Relative to the folder opened above: a link swapped in on the way now
  // changes nothing, and one swapped in for the file itself is what goes,
  // never its target.
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0) {
    if (errno == ENOENT) return Reached{};
    throw sysError("remove", p.path, errno);
  }
  return r;
}

Reached RemoveDir(const std::string& realRoot, const std::string& rel) {
  Parent p = openParent(realRoot, rel);
  if (p.stop.reach != Reach::Found) return p.stop;
  struct stat st {};
  Reached r = examineIn(realRoot, p, st);
  if (r.reach != Reach::Found) return r;
  // The system itself refuses a folder that still has entries, so emptiness is not checked first;
  // removeEmptyDirs relies on the resulting exception to stop climbing.
  if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) return Reached{};
    throw sysError("remove", p.path, errno);
  }
  return r;
}

Reached OpenFile(const std::string& realRoot, const std::string& rel, Fd& fd) {
  Parent p = openParent(realRoot, rel);
  if (p.stop.reach != Reach::Found) return p.stop;
  int f = ::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) {
    int err = errno;
    if (err == ENOENT) return Reached{};
    if (err == ELOOP) return linkAt(realRoot, p.path);
    throw sysError("open", p.path, err);
  }
  Fd opened(f);
  struct stat st {};
  // Asked of the open descriptor, not the name, so the answer concerns the very file to be read.
  // The caller's fd is untouched if this or the next check throws.
  if (::fstat(f, &st) != 0) throw sysError("stat", p.path, errno);
  if (!S_ISREG(st.st_mode)) throw Error::format("{}: not a regular file", p.path);
  fd = std::move(opened);
  Reached r;
  r.reach = Reach::Found;
  return r;
}

std::vector<std::string> removeEmptyDirs(const std::set<std::string>& dirs, const std::string& root,
                                         fsprobe::Duration timeout, const std::string& within) {
  const std::string top = platform::cleanPath(root);
  const std::string base = within.empty() ? top : platform::cleanPath(within);
  std::vector<std::string> refused;
  // The substr below cuts base's length off each folder's path, which is right only when base is a
  // prefix of it.
  if (dirs.empty() || (top != base && !platform::strictlyBelow(top, base))) return refused;
  std::vector<std::string> order;
  for (const std::string& d : dirs)
    order.push_back(platform::cleanPath(d));
  // A parent's path is shorter than its child's, so children go first. With top "/r" and otherwise
  // empty "/r/a/b" and "/r/a/c", the first walk removes b and stops at a, which still holds c; the
  // second removes c, then a.
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string real;
  try {
    real = fsprobe::DoTimeout(base, timeout, [base] { return RealRoot(base); });
  } catch (const std::exception&) {
    return refused;  // the root is gone or does not answer: nothing to tidy
  }
  for (std::string dir : order) {
    while (dir != top && platform::strictlyBelow(dir, top)) {
      try {
        // With base "/mnt/d", seven characters are cut from "/mnt/d/ev/x", leaving "ev/x". Both
        // captures are copies, so a probe that outlasts its time-out needs nothing from this
        // frame.
        Reached r = fsprobe::DoTimeout(dir, timeout, [real, rel = dir.substr(base.size() + 1)] {
          return RemoveDir(real, rel);
        });
        if (r.reach == Reach::Link) {
          refused.push_back(LinkRefusal(dir, r));
          break;
        }
        // If an earlier walk removed this folder, that walk also went on to its parents.
        if (r.reach == Reach::Gone) break;
      } catch (const std::exception&) {
        break;  // not empty, or the drive did not answer: leave the rest
      }
      dir = platform::parentOfClean(dir);
    }
  }
  return refused;
}

}  // namespace quillstow::location
