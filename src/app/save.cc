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

std::string App::askFolderPath(const std::string& title) {
  const std::string docs = platform::documentsDir();
  DialogRequest d;
  d.kind = "folder";
  d.title = title;
  d.startDir = docs;
  std::string path = ask(d);
  if (path.empty()) return "";
  if (path.front() != '/') {
    if (docs.empty()) throw Error::format("cannot save into {}: there is no home folder", path);
    path = docs + "/" + path;
  }
  return platform::cleanPath(path);
}

}  // namespace quillstow::app
