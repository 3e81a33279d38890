// Entry point. The desktop and web hosts arrive with the application shell;
// until then the program opens (and if needed upgrades) the catalogue in the
// data folder, repairs interrupted backups and reports what it found.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/applog.h"
#include "backup/service.h"
#include "core/context.h"
#include "core/log.h"
#include "store/store.h"

namespace {

std::string dataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/Quillstow";
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw quillstow::core::Error("cannot find the home folder");
  return std::string(home) + "/.local/share/Quillstow";
}

}  // namespace

int main() {
  using namespace quillstow;
  app::setupLog();
  try {
    std::string dir = dataDir();
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0755);
    std::shared_ptr<store::DB> db;
    try {
      db = store::Open(dir + "/quillstow.db");
    } catch (const core::Error& e) {
      if (core::is(e, store::kNewerVersion)) throw;
      throw core::Error::wrap("cannot open the database", e);
    }
    auto svc = backup::New(db, nullptr);
    auto ctx = core::Context::background();
    try {
      svc->Recover(ctx);
    } catch (const std::exception& e) {
      core::logf("recover: {}", e.what());
    }
    core::logf("catalogue ready: {}", db->path());
    return 0;
  } catch (const std::exception& e) {
    core::logf("fatal: {}", e.what());
    return 1;
  }
}
