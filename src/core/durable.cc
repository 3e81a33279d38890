#include "core/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/error.h"
#include "core/helpers.h"

namespace quillstow::core {

namespace {

std::atomic<DurableHook> hook{nullptr};

void step(const char* what, const std::string& path) {
  if (DurableHook h = hook.load(std::memory_order_relaxed)) h(what, path);
}

std::string reason(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

// "" for a name without a folder part, "/" for one right below the root.
std::string parentOf(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::string lastPart(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// A fresh unique name: the target's name, a random part and ".part"; a
// name of its own where that would be too long for the file system.
std::string temporaryNameFor(const std::string& name) {
  std::string random = randomHex(8);
  std::string tmp = name + "." + random + ".part";
  if (tmp.size() <= NAME_MAX) return tmp;
  return "." + random + ".part";
}

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

Fd openFolder(const std::string& path, int flags = 0) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) throw Error::format("open {}: {}", path, reason(errno));
  return Fd(fd);
}

}  // namespace

bool folderSyncRefused(int err) {
  return err == EINVAL || err == ENOSYS || err == EROFS;
}

void syncFolder(int dir, const std::string& path) {
  if (::fsync(dir) != 0 && !folderSyncRefused(errno)) {
    throw Error::format("sync {}: {}", path, reason(errno));
  }
  step("folder sync", path);
}

void syncFolder(const std::string& path) {
  syncFolder(openFolder(path).get(), path);
}

Replacement::Replacement(const std::string& path, mode_t mode)
    : dirPath_(parentOf(path)), name_(lastPart(path)) {
  int fd = ::open(dirPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error::format("cannot write {}: {}", path, reason(errno));
  ownDir_ = Fd(fd);
  dir_ = fd;
  open(mode);
}

Replacement::Replacement(int dir, const std::string& dirPath, const std::string& name, mode_t mode)
    : dir_(dir), dirPath_(dirPath), name_(name) {
  open(mode);
}

Replacement::~Replacement() {
  if (!done_ && !tmp_.empty()) {
    file_.reset();
    ::unlinkat(dir_, tmp_.c_str(), 0);
  }
}

std::string Replacement::inDir(const std::string& n) const {
  return dirPath_ == "/" ? "/" + n : dirPath_ + "/" + n;
}

void Replacement::fail(int err) {
  file_.reset();
  if (!tmp_.empty()) ::unlinkat(dir_, tmp_.c_str(), 0);
  done_ = true;
  throw Error::format("cannot write {}: {}", inDir(name_), reason(err));
}

void Replacement::open(mode_t mode) {
  // A name taken (a leftover of another crash, a planted link, another
  // writer's file) is never opened: another random part is drawn.
  for (int attempt = 0; !file_.valid(); ++attempt) {
    std::string tmp = temporaryNameFor(name_);
    step("create", inDir(tmp));
    int fd =
        ::openat(dir_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      file_ = Fd(fd);
      tmp_ = tmp;
    } else if (errno != EEXIST || attempt >= 8) {
      fail(errno);
    }
  }
  // Whatever the umask is. A file system without modes (exFAT) may refuse
  // or ignore it; the file is written all the same.
  (void)::fchmod(file_.get(), mode);
}

void Replacement::write(std::string_view bytes) {
  if (done_) throw Error::format("cannot write {}: already ended", inDir(name_));
  if (int err = writeAll(file_.get(), bytes); err != 0) fail(err);
}

void Replacement::commit() {
  if (done_) throw Error::format("cannot write {}: already ended", inDir(name_));
  const std::string tmpPath = inDir(tmp_);
  int err = ::fsync(file_.get()) != 0 ? errno : 0;
  if (err == 0) step("sync", tmpPath);
  if (int e = file_.close(); err == 0) err = e;
  if (err == 0) step("rename", tmpPath);
  if (err == 0 && ::renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0) err = errno;
  if (err != 0) fail(err);
  done_ = true;
  // The new name is the drive's only once the folder is synced.
  try {
    syncFolder(dir_, dirPath_);
  } catch (const Error& e) {
    throw Error::format("cannot write {}: {}", inDir(name_), e.message());
  }
}

void replaceFileAt(int dir, const std::string& dirPath, const std::string& name,
                   std::string_view bytes, mode_t mode) {
  Replacement r(dir, dirPath, name, mode);
  r.write(bytes);
  r.commit();
}

void replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  Replacement r(path, mode);
  r.write(bytes);
  r.commit();
}

bool makeFolderAt(int parent, const std::string& name, const std::string& path, mode_t mode) {
  if (::mkdirat(parent, name.c_str(), mode) != 0) {
    if (errno == EEXIST) return false;
    throw Error::format("mkdir {}: {}", path, reason(errno));
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Error::format("open {}: {}", path, reason(errno));
  Fd made(fd);
  // The new folder's own entries, then its name in the parent: without the
  // second, a power cut can take the folder away with all that was written
  // into it and synced.
  syncFolder(made.get(), path);
  syncFolder(parent, parentOf(path));
  return true;
}

bool makeFolder(const std::string& path, mode_t mode) {
  const std::string parentPath = parentOf(path);
  int fd = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The parent's error is told as the folder's, as mkdir tells it.
  if (fd < 0) throw Error::format("mkdir {}: {}", path, reason(errno));
  Fd parent(fd);
  return makeFolderAt(parent.get(), lastPart(path), path, mode);
}

Fd makeFolders(const std::string& root, const std::string& dir, mode_t mode) {
  std::string base = root;
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  if (dir.compare(0, base.size(), base) != 0 ||
      (dir.size() > base.size() && dir[base.size()] != '/' && base != "/")) {
    throw Error::format("{}: not below {}", dir, root);
  }
  Fd at = openFolder(base);
  std::string path = base;
  size_t pos = base.size();
  while (pos < dir.size()) {
    size_t next = dir.find('/', pos + 1);
    if (next == std::string::npos) next = dir.size();
    std::string name = dir.substr(pos, next - pos);
    pos = next;
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") throw Error::format("{}: not below {}", dir, root);
    path += path == "/" ? name : "/" + name;
    makeFolderAt(at.get(), name, path, mode);
    int fd = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw Error::format("open {}: {}", path, reason(errno));
    at = Fd(fd);
  }
  return at;
}

void setDurableHook(DurableHook h) {
  hook.store(h, std::memory_order_relaxed);
}

}  // namespace quillstow::core
