// Saving files the user asked for: where the save dialog starts, what a
// typed name means, and writing without leaving half a file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/app.h"
#include "core/error.h"
#include "platform/platform.h"

namespace quillstow::app {

using core::Error;

std::string App::askSavePath(const std::string& title, const std::string& defaultName) {
  const std::string docs = platform::documentsDir();
  DialogRequest d;
  d.kind = "save";
  d.title = title;
  d.startDir = docs;
  d.defaultName = defaultName;
  std::string path = ask(d);
  if (path.empty()) return "";
  // The page-drawn dialog takes any typed name: a bare one lands beside the
  // dialog's start, never in the program's working folder.
  if (path.front() != '/') {
    if (docs.empty()) throw Error::format("cannot save {}: there is no home folder", path);
    path = docs + "/" + path;
  }
  return platform::cleanPath(path);
}

void writeFileReplacing(const std::string& path, std::string_view bytes) {
  // Written beside the chosen name and renamed over it, so a failed write
  // never leaves a half file in place of an older one.
  const std::string tmp = path + ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error::format("cannot write {}: {}", path, std::strerror(errno));
  size_t off = 0;
  int err = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) ::fchmodat(AT_FDCWD, tmp.c_str(), 0644, 0);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw Error::format("cannot write {}: {}", path, std::strerror(err));
  }
}

}  // namespace quillstow::app
