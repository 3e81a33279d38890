// The copier: reads one source file once and writes it to several
// destinations at the same time, hashing it while reading; finishes each copy
// safely (flush to the device, close, time stamps, atomic rename from a
// ".part" name); and re-reads finished copies from the drive itself, not from
// the operating system's cache, to prove them. It knows nothing of events or
// the catalogue: callers pass paths and opaque Location ids. Thread-safe:
// any number of copies and verifications may run at once; they share only
// the buffer pool, the syncs of the folders they are renamed into and the
// folders kept open for them (keepFolders), when given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillstow::copier {

// "hash mismatch": a verification read back other bytes than were written.
extern const core::ErrorId ErrHashMismatch;
// "source changed since the card was read; insert it again": the source's
// size or time changed while it was read, or fewer bytes came than it had.
extern const core::ErrorId ErrSourceChanged;

inline constexpr size_t kChunkSize = 4 << 20;  // 4 MiB, aligned to 4096 bytes
inline constexpr int kChunksPerCopy = 4;

using Nanos = std::chrono::nanoseconds;

// A call into a drive (create, write, flush, rename, verification read)
// that has not returned after this long is given up on: the drive is not
// responding. The call itself cannot be interrupted; its thread is left
// behind and cleans up once it returns.
inline constexpr Nanos kStallTimeout = std::chrono::seconds(30);
// Once the copy's or verification's context is cancelled, a call that has
// not returned after this long is given up on.
inline constexpr Nanos kCancelGrace = std::chrono::seconds(2);

// Copies' folders kept open for the copies that follow (keepFolders).
class OpenFolders;

struct Dest {
  int64_t LocationID = 0;
  std::string Path;  // final absolute path
  // Called with true just before and false just after every write call, on
  // the destination's writer thread.
  std::function<void(bool)> Busy;
  // Called with the byte count after every write that succeeded, on the
  // destination's writer thread (for live write speeds).
  std::function<void(int64_t)> Wrote;
  // When not 0, the device (st_dev) the copy must be written to: a drive
  // unmounted meanwhile leaves folders on the system disk, where the copy
  // would otherwise be created, and later verified, instead.
  uint64_t Device = 0;
  // The Location's folder, when Path is inside it: the folders below it are
  // made and entered without following links, so a link planted on the
  // drive cannot send the copy elsewhere. Empty: Path's folder is made as
  // given. Either way each folder made is synced with the folder holding
  // it (core/durable.h), so a power cut cannot drop it with its copies.
  std::string Root;
  // A call into this drive with no answer for this long fails the
  // destination with "drive not responding".
  Nanos Stall = kStallTimeout;
  // Once the copy's context is cancelled, a call into this drive with no
  // answer for this long is given up on.
  Nanos CancelGrace = kCancelGrace;
  // When true, finishing the copy leaves its folder's sync to the copy's
  // verification (DestResult.FolderSync), so that one sync serves every copy
  // renamed into the folder by then. Else each copy is finished with its
  // folder synced (a sync still shared with copies renamed there meanwhile).
  bool DeferFolderSync = false;
  // When set, the copy's folder is kept open there for the copies that
  // follow into it, and taken from there while its path still names it.
  std::shared_ptr<OpenFolders> Folders = nullptr;
};

// A store of copies' folders kept open, for one run's destinations: a copy
// into a folder kept there looks its path up once instead of walking down
// to it from the Location's folder. It keeps the most recently used most
// folders; a folder closes once the store and the copies still waiting for
// its sync let go of it, so no drive is held busy after the run.
std::shared_ptr<OpenFolders> keepFolders(size_t most = 64);

// A finished copy whose new name is not yet known to be durable: its
// folder's sync is still to come (Dest.DeferFolderSync).
class PendingSync;

struct Stats {
  int64_t SourceBytes = 0;
  Nanos SourceTime{0};  // opening, examining and reading the source
  Nanos WaitTime{0};    // the reader blocked on the slowest destination
};

struct DestResult {
  int64_t LocationID = 0;
  std::string Path;
  std::optional<core::Error> Err;  // first failure; none on success
  Nanos CreateTime{0};             // making its folders and its temporary file
  Nanos WriteTime{0};
  Nanos SyncTime{0};  // flush, close, time stamps, rename
  // A file was already under the final name and the copy replaced it: an
  // earlier attempt at this copy, as a rule (callers say so in the log).
  bool Replaced = false;
  // With Dest.DeferFolderSync and no Err: the folder sync the copy still
  // needs; VerifyProgress given it makes the copy durable before reading it.
  std::shared_ptr<const PendingSync> FolderSync;
};

struct Result {
  std::string SourceHash;
  std::vector<DestResult> Dests;  // in destination order
  copier::Stats Stats;
};

// One copy between its read phase and the finishing of its destinations. It
// owns each destination's open temporary file until that destination is
// finished; every destination is finished exactly once, by FinishDest or
// Finish (a Written destroyed with destinations unfinished discards them, so
// no ".part" file is left behind). The read phase ends once the last chunk is
// handed to the writers, which may still be writing it: finishing a
// destination first waits for its writer.
class Written {
 public:
  class Impl;
  explicit Written(std::unique_ptr<Impl> impl);
  ~Written();
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;

  size_t Dests() const;
  // Abandons every destination not yet finished with the caller's error.
  void Discard(const core::Error& err);
  // The hash text of all bytes read; the whole file's only when Err() is
  // empty; empty when the source could not be opened or examined.
  const std::string& SourceHash() const;
  // The error that ended the read, or the open or examine error.
  const std::optional<core::Error>& Err() const;
  const Stats& stats() const;
  // The source's modification time in Unix nanoseconds.
  int64_t MTime() const;

  // Finishes destination i; may run for different i on different threads.
  DestResult FinishDest(size_t i);
  // Finishes every destination not yet finished at once, each on its
  // writer's thread, and waits for all; each(i, result) runs on the calling
  // thread as destination i's result is taken, in destination order.
  std::vector<DestResult> FinishAll(
      const std::function<void(size_t, const DestResult&)>& each = nullptr);
  // FinishAll's results with the source's hash and statistics.
  Result Finish();

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads src once and writes it to every destination through ".part" files.
// A file under a destination's final name is replaced (DestResult.Replaced);
// one the drive merely takes for the same name (IMG.JPG where img.jpg is
// written, on a drive that ignores case) is another file's and is never
// replaced or removed: that destination fails. The same holds for its
// temporary file.
// onChunk(bytes) runs on the calling thread after each non-empty chunk was
// handed to the writers; wait(true/false) brackets every time the reader
// blocks for destinations. The calling thread has at most kChunksPerCopy
// chunks in flight over all its copies, so the next file's read may begin
// while the last chunks of this one are written. onBytes(data, n), when
// given, sees every chunk's bytes in order on the calling thread before the
// chunk goes to the writers (the bytes are valid only during the call).
// Never throws for file errors: they are in the result. ctx is checked
// before each chunk.
std::unique_ptr<Written> WriteHooks(
    const core::Ctx& ctx, const std::string& src, const std::vector<Dest>& dests,
    const std::function<void(int64_t)>& onChunk = nullptr,
    const std::function<void(bool)>& wait = nullptr,
    const std::function<void(const char*, size_t)>& onBytes = nullptr);

// Hashes a file as read from its drive, bypassing the cache, on the calling
// thread. onRead(bytes) after every read that returned data. Throws on
// failure. A link in place of the file is not followed.
std::string HashFileProgress(const std::string& path,
                             const std::function<void(int64_t)>& onRead = nullptr);

// Hashes a file already open for reading, from its current offset, as read
// from its drive: its cached pages are dropped first (a copy is synced when
// finished, so they are clean). Throws on failure.
std::string HashOpenFile(int fd, const std::string& path);

struct Verified {
  std::string Hash;                // what was read back; empty on a read failure
  std::optional<core::Error> Err;  // ErrHashMismatch ("hash mismatch: PATH") or the failure
};
// How long a verification read may go without an answer.
struct Watch {
  core::Ctx Ctx;  // when cancelled, the read is given up on after kCancelGrace
  Nanos Stall = kStallTimeout;
  // A path on the copy's drive (its Location's folder); empty: the copy's.
  // A read that stalls gives that drive up (fsprobe), and a read of a drive
  // given up on is not made, or not waited for.
  std::string Drive = {};
};
// Re-reads the copy at path from its drive and compares with want. The read
// runs on a thread of its own: when the drive gives no answer within the
// watch's limits, the result is fsprobe::kDriveNotResponding and onRead is
// not called again. A link in place of the copy is not followed. With
// folderSync (a copy finished with its folder's sync deferred), the folder
// is synced first on that thread, under the same watch: when that sync
// fails the copy is not read and the result is "fsync FOLDER: reason".
Verified VerifyProgress(const std::string& path, const std::string& want,
                        const std::function<void(int64_t)>& onRead = nullptr,
                        const Watch& watch = {},
                        std::shared_ptr<const PendingSync> folderSync = nullptr);

// One copy of a batch to re-read, and what its read found.
struct VerifyItem {
  std::string Path;
  std::string Want;
};
struct BatchVerified {
  Verified V;
  int64_t Read = 0;  // bytes read back
};
// Re-reads the copies in order from their drive as VerifyProgress does each
// (no folder sync), all on one thread of their own: one hand-off for the
// batch, not one per copy. onRead as there. Returns a result per copy, in
// order; fewer when the watch's context ended between two copies (the rest
// are not read), or when a read was given up on (the last result, then
// fsprobe::kDriveNotResponding, and the rest not read).
std::vector<BatchVerified> VerifyBatch(const std::vector<VerifyItem>& items,
                                       const std::function<void(int64_t)>& onRead = nullptr,
                                       const Watch& watch = {});

// The name a copy named name is written under until it is complete: name
// and ".part", or, where that would be too long for a file name, a short
// name of its own ending in ".part".
std::string temporaryName(const std::string& name);

// The canonical XXH3-128 text: 32 lower-case hex digits, high 64 bits first.
std::string hashText(const void* data, size_t n);

// The eviction step of the verification read, replaceable for tests: drops
// the file's cached pages so plain reads come from the device. Default:
// evictCache.
using EvictHook = std::function<void(int fd, int64_t size)>;
void setEvictHook(EvictHook hook);  // nullptr restores the default
void evictCache(int fd, int64_t size);

// The sync of a copy's folder after its rename, replaceable for tests:
// returns 0 or the errno of the failed sync. Default: fsync. Copies renamed
// into one folder while its sync runs share the next one.
using FolderSyncHook = std::function<int(int dir, const std::string& path)>;
void setFolderSyncHook(FolderSyncHook hook);  // nullptr restores the default

// Chunk buffers kept idle for the next copy or read. They are kept while
// work is in flight and given back once no kept thread is left
// (core::whenIdle).
size_t pooledBuffers();

}  // namespace quillstow::copier
