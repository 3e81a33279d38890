// Durable writes: replacing a small file whole and making folders so that a
// crash, a killed process or a pulled cable leaves either the old state or
// the new one, never half of a file, and never a file whose folder entry the
// drive forgets. A replacement goes to a temporary file of a unique name
// beside the target (created exclusively, never through a link), given its
// mode on the descriptor, written and synced, renamed over the target, and
// the folder synced. A folder made here is synced, and so is the folder that
// holds its name. It knows nothing of drives, events or the catalogue.
// Thread-safe: any number of writers may replace the same file at once; each
// lands whole (the last rename wins) and none leaves a temporary file behind.
//
// The folder-sync rule, the same for every caller: a folder's fsync that
// fails with EINVAL, ENOSYS or EROFS means the file system has no way to
// sync folders (exFAT through some FUSE drivers, network and pseudo file
// systems); the write counts as done, since the file's own data is synced
// already and there is nothing more to ask of the drive. Any other failure
// of a folder's sync (EIO above all) fails the write: the drive may lose the
// new name.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/fd.h"

namespace quillstow::core {

inline constexpr mode_t kDurableFileMode = 0644;
inline constexpr mode_t kDurableFolderMode = 0755;

// Whether err, from a folder's fsync, is the file system refusing to sync
// folders at all (the rule above).
bool folderSyncRefused(int err);

// Syncs the open folder dir (path names it in the error); a refusal by the
// rule above counts as done. Throws Error "sync PATH: reason".
void syncFolder(int dir, const std::string& path);
// The folder at path, opened for the sync; throws "open PATH: reason" when
// it cannot be opened.
void syncFolder(const std::string& path);

// Replaces path with a file holding bytes, as described above. The folder
// must exist; a link at path is replaced, never written through. Throws
// Error "cannot write PATH: reason"; the temporary file is removed then.
void replaceFile(const std::string& path, std::string_view bytes, mode_t mode = kDurableFileMode);
// The same for name (one component) inside the open folder dir, for callers
// that opened the folder without following links; dirPath names the folder
// in errors.
void replaceFileAt(int dir, const std::string& dirPath, const std::string& name,
                   std::string_view bytes, mode_t mode = kDurableFileMode);

// A replacement written in parts, for a file too large to hold whole: the
// same steps as replaceFile (a temporary file beside the target, synced,
// renamed over it, the folder synced), the bytes written as they come.
// Nothing changes at the target until commit(); a replacement dropped
// before its commit (an error, a throw) removes its temporary file. Errors
// are "cannot write PATH: reason", as replaceFile gives them. One thread.
class Replacement {
 public:
  // The folder of path must exist; the temporary file is made at once.
  explicit Replacement(const std::string& path, mode_t mode = kDurableFileMode);
  // name (one component) inside the open folder dir, which dirPath names.
  Replacement(int dir, const std::string& dirPath, const std::string& name,
              mode_t mode = kDurableFileMode);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  void write(std::string_view bytes);
  // Syncs, renames over the target and syncs the folder. Once.
  void commit();

 private:
  Fd ownDir_;  // the folder, when opened here
  int dir_ = -1;
  std::string dirPath_, name_, tmp_;
  Fd file_;
  bool done_ = false;
  void open(mode_t mode);
  std::string inDir(const std::string& n) const;
  [[noreturn]] void fail(int err);
};

// Makes the folder name inside the open folder parent (path names it in
// errors) with mode (less the umask, as mkdir does), then syncs the new folder and parent. False
// when name existed already (whatever it is; the caller opens it as it needs), true when it was
// made. Throws Error "mkdir PATH: reason" or a sync's error.
bool makeFolderAt(int parent, const std::string& name, const std::string& path,
                  mode_t mode = kDurableFolderMode);
// The same by path: its parent must exist.
bool makeFolder(const std::string& path, mode_t mode = kDurableFolderMode);
// Every folder from root (which must exist) down to dir (root itself or
// below it), opened one component at a time without following links and
// made where missing, each one made synced with its parent; returns dir
// open. Throws Error "open PATH: reason" (ELOOP or ENOTDIR for a link),
// "mkdir PATH: reason", or "PATH: not below ROOT".
Fd makeFolders(const std::string& root, const std::string& dir, mode_t mode = kDurableFolderMode);

// For tests only: called at each step a durable write takes, with the path
// it concerns. Steps: "create" (a temporary name drawn, about to be
// created), "sync" (a file's data synced), "rename" (a temporary
// file written, synced and closed, about to be renamed over its target;
// path is the temporary file), "folder sync" (a folder synced, or its sync
// refused by the rule above). nullptr (the default) calls nothing. Set it
// before any write runs; it is read without a lock.
using DurableHook = void (*)(const char* step, const std::string& path);
void setDurableHook(DurableHook hook);

}  // namespace quillstow::core
