// The Linux platform layer: every OS-specific facility the rest of the
// program uses (the volumes folder, volume facts, mount points, running
// commands). A macOS layer can be added beside this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillstow::platform {

// A mounted volume's facts.
struct Volume {
  std::string Path;  // mount point
  std::string Name;
  std::string UUID;  // the volume's, or the disk's when the volume has none
  int64_t Capacity = 0;
  bool Removable = false;  // removable media, removable device or ejectable
  bool Internal = false;   // internal and neither removable media nor device
  bool SolidState = false;
  bool operator==(const Volume&) const = default;
};
void to_json(core::Json& j, const Volume& v);
void from_json(const core::Json& j, Volume& v);

// The folder where removable volumes are mounted: $QUILLSTOW_VOLUMES when
// set; else /run/media/$USER when it exists; else /media/$USER.
std::string volumesDir();

// Whether a plain folder (not a mount point) in the volumes folder stands in
// for a volume: only under $QUILLSTOW_VOLUMES. In the system's media folder
// the desktop mounts every drive; a folder there with nothing mounted on it
// is one an unmount left behind, and a drive "used" there would be the
// system disk.
bool plainFoldersAreVolumes();

// The user's home folder: $HOME, else the password database's; "" when
// neither names one.
std::string homeDir();

// The folder where the user keeps documents, where save dialogs start:
// XDG_DOCUMENTS_DIR from the user-dirs file ($XDG_CONFIG_HOME, else
// ~/.config, then user-dirs.dirs) when it names an existing folder; else the
// home folder.
std::string documentsDir();
// The folder that the user-dirs text assigns to key (for example
// "XDG_DOCUMENTS_DIR"), read as xdg-user-dirs writes it: lines
// KEY="$HOME/path" or KEY="/path", "#" comments, backslash escapes inside the
// quotes, the last assignment winning. "" when there is none or the value has
// another form.
std::string userDirFromText(std::string_view text, std::string_view key, const std::string& home);

// Lexically cleaned path: repeated separators and "." removed, ".." taking
// away the element before it (at the root it is dropped), no final separator
// but for "/" itself; "" gives ".".
std::string cleanPath(std::string_view path);
// The folder holding a cleaned path: "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string parentOfClean(std::string_view clean);
// Whether the cleaned path lies strictly below the cleaned folder root.
bool strictlyBelow(std::string_view path, std::string_view root);

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::string mountPoint;  // unescaped
  std::string fsType;
  std::string source;   // unescaped
  int64_t id = -1;      // the mount's id, unique while it is mounted
  uint64_t device = 0;  // the device number it gives (major:minor)
};
std::vector<MountEntry> parseMountinfo(std::string_view text);
std::vector<MountEntry> mounts();  // of this process; empty when unreadable

// What tells one volume from another at the same path: a file system
// mounted there (by the mount's id and device), or else the plain folder
// standing in for a volume (by its device and inode). A different card
// mounted at a path, or an unmount that leaves the folder behind, changes it.
// The kernel reuses a mount's id once it is gone, so an unmount and a mount
// of the same device both between two looks would go unnoticed; watching
// the mount table (MountWatch) keeps that window to one pass.
struct VolumeId {
  bool Mount = false;
  int64_t MountId = -1;  // -1 for a plain folder
  uint64_t Device = 0;
  uint64_t Inode = 0;  // 0 for a mount
  bool operator==(const VolumeId&) const = default;
};
// The identity of the volume at path, given the mount table. A mount point
// is looked up in the table only, so a drive that stops answering is not
// touched; a plain folder is examined. Throws core::Error when path cannot
// be examined.
VolumeId volumeId(const std::string& path, const std::vector<MountEntry>& table);

// Waits for changes of this process's mount table: the kernel marks
// /proc/self/mountinfo with POLLPRI after every mount and unmount, so a
// waiter learns of one at once instead of at its next poll. One thread
// waits; wake() may be called from any thread.
class MountWatch {
 public:
  MountWatch();
  ~MountWatch();
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // Whether the mount table is watched; without it wait() only sleeps.
  bool watching() const { return table_ >= 0; }
  // Waits at most timeout for a change of the mount table or a wake();
  // true when the table changed (a change since the last wait counts).
  bool wait(std::chrono::milliseconds timeout);
  // Ends a wait under way, or the next one, at once.
  void wake();

 private:
  int table_ = -1;  // /proc/self/mountinfo
  int wake_ = -1;   // an eventfd
};

// The mount point of path: the longest matching mount; but a path inside the
// volumes folder whose volume folder is not itself a mount point has that
// volume folder as its mount point, so plain folders stand in for volumes.
std::string mountPoint(const std::string& path);

// Facts of the volume mounted at path (see the .cc for the mapping).
// Throws core::Error when path is not a folder or a command fails.
Volume volumeInfo(const std::string& path);

// The pure mappings behind volumeInfo, for tests.
// lsblkJson: output of `lsblk --json --bytes --inverse -o NAME,LABEL,UUID,
// PARTUUID,SIZE,RM,HOTPLUG,TRAN,ROTA,TYPE DEVICE` (the device, its parent
// disks as children). blkidExport: `blkid -p -o export DEVICE`, used for the
// label and UUID when lsblk has none (it reads them from the udev database,
// which may be missing).
Volume volumeFromLsblk(const std::string& mountPath, std::string_view lsblkJson,
                       std::string_view blkidExport);
// A folder that is not the mount point of a block device: an external,
// removable volume named after the folder.
Volume volumeFromFolder(const std::string& path, int64_t capacity);

// Result of a command run without a shell.
struct CommandResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string output;   // standard output and standard error, interleaved
};
// Runs argv[0] (looked up on PATH) with the arguments; throws core::Error
// when it cannot be started.
CommandResult runCommand(const std::vector<std::string>& argv);

// Whether name is an executable file in one of the folders of PATH.
bool onPath(const std::string& name);

// How a volume was ejected, with the result of the step that decided it.
struct EjectResult : CommandResult {
  std::string method;  // "udisks" (unmounted, device powered off) or "umount"
  std::string why;     // why a plain unmount was used; empty for udisks
};

// Ejects the volume mounted at path: for a block device, `udisksctl unmount`
// then `udisksctl power-off` when udisksctl is installed. Where udisks cannot
// serve (not installed, its daemon not reachable, the device unknown to it,
// or not a block device), a plain `umount PATH`, and why says so. A refusal
// by a udisks that answers is returned as it is: the system's explanation.
// A power-off that fails after a good unmount only adds its output, since
// the card is already safe to pull. Throws core::Error when no command can
// be started.
EjectResult ejectVolume(const std::string& path);

// Shows the file selected in the file manager (the FileManager1 D-Bus call
// where a session bus answers), else opens its folder with xdg-open. Throws
// core::Error with the command's output when neither works.
void showInFileManager(const std::string& file);

}  // namespace quillstow::platform
