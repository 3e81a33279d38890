// The copier: the calling thread reads the source into pooled chunks and
// hands each chunk to one writer thread per destination. A reader thread has
// at most four chunks in flight, across the copies it reads one after
// another, so it stays at most four chunks ahead of the slowest drive while
// the read of the next file overlaps the last writes of the one before.
// Finishing waits for the destination's writes, then makes the copy durable
// before it gets its final name; verification reads the copy back from the
// device with O_DIRECT.
#include "copier/copier.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "core/durable.h"
#include "core/fd.h"
#include "core/helpers.h"
#include "core/threads.h"
#include "core/timefmt.h"
#include "fsprobe/fsprobe.h"

namespace quillstow::copier {

const core::ErrorId ErrHashMismatch{"hash mismatch"};
const core::ErrorId ErrSourceChanged{"source changed since the card was read; insert it again"};

namespace {

using core::Error;
using Clock = std::chrono::steady_clock;

constexpr size_t kAlign = 4096;   // O_DIRECT needs block-aligned buffers
constexpr size_t kPoolKeep = 16;  // idle buffers kept for reuse; more are freed
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

std::string reason(int err) {
  return std::error_code(err, std::generic_category()).message();
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::format("{} {}: {}", op, path, reason(err));
}

// Any exception as an Error; an Error keeps its identity.
Error toError(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

Nanos since(Clock::time_point t) {
  return std::chrono::duration_cast<Nanos>(Clock::now() - t);
}

std::string parentOf(const std::string& path) {
  std::string p = std::filesystem::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

using core::Fd;

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The process-wide pool of chunk buffers, shared by every copy and
// verification.
class BufferPool {
 public:
  static BufferPool& instance() {
    // Never destroyed: a call given up on may return its buffer during exit.
    static BufferPool* pool = [] {
      auto* p = new BufferPool();
      // Kept for the copies in flight only: once the work is over no thread
      // is left, and the idle buffers (up to 64 MiB) go.
      core::whenIdle([p] { p->release(); });
      return p;
    }();
    return *pool;
  }
  void release() {
    std::vector<void*> idle;
    {
      std::lock_guard l(mu_);
      idle.swap(free_);
    }
    for (void* b : idle)
      ::munmap(b, kChunkSize);
  }
  size_t idle() {
    std::lock_guard l(mu_);
    return free_.size();
  }
  std::byte* take() {
    {
      std::lock_guard l(mu_);
      if (!free_.empty()) {
        void* b = free_.back();
        free_.pop_back();
        return static_cast<std::byte*>(b);
      }
    }
    // Mapped, not taken from the heap: a freed buffer is returned to the
    // system at once instead of lingering in a thread's malloc arena.
    void* b =
        ::mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (b == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::byte*>(b);
  }
  void give(std::byte* b) {
    {
      std::lock_guard l(mu_);
      if (free_.size() < kPoolKeep) {
        free_.push_back(b);
        return;
      }
    }
    ::munmap(b, kChunkSize);
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
};

// One pooled buffer, returned to the pool when it goes away.
class Buffer {
 public:
  Buffer() : p_(BufferPool::instance().take()) {}
  ~Buffer() { BufferPool::instance().give(p_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  std::byte* data() const { return p_; }

 private:
  std::byte* p_;
};

// A streaming XXH3-128 state.
class Hasher {
 public:
  Hasher() : s_(XXH3_createState()) {
    if (s_ == nullptr || XXH3_128bits_reset(s_) == XXH_ERROR) {
      XXH3_freeState(s_);
      throw std::bad_alloc();
    }
  }
  ~Hasher() { XXH3_freeState(s_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const void* data, size_t n) { XXH3_128bits_update(s_, data, n); }
  std::string text() const;

 private:
  XXH3_state_t* s_;
};

std::string canonicalText(XXH128_hash_t h) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  return core::hexOf(c.digest, sizeof c.digest);
}

std::string Hasher::text() const {
  return canonicalText(XXH3_128bits_digest(s_));
}

// The chunks one reader thread has in flight, over all of its copies. A chunk
// counts until every destination still answering has written it, also after
// its copy's read phase ended, so the next file's read overlaps the previous
// file's last writes while the memory of one reader stays bounded.
class ReaderBudget : public std::enable_shared_from_this<ReaderBudget> {
 public:
  // A place in the budget, given back once: by release() or when it goes
  // away.
  class Place {
   public:
    explicit Place(std::shared_ptr<ReaderBudget> b) : b_(std::move(b)) {}
    Place(Place&& o) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() { release(); }
    void release() {
      if (auto b = std::exchange(b_, nullptr)) b->release();
    }

   private:
    std::shared_ptr<ReaderBudget> b_;
  };

  // Takes a place, blocking while kChunksPerCopy chunks are in flight, and
  // adds the time blocked to *blocked. Nothing when ctx ended meanwhile.
  std::optional<Place> acquire(const std::function<void(bool)>& wait, Nanos* blocked,
                               const core::Ctx& ctx) {
    std::unique_lock l(mu_);
    if (inFlight_ < kChunksPerCopy) {
      ++inFlight_;
      return Place(shared_from_this());
    }
    l.unlock();
    if (wait) wait(true);
    auto t0 = Clock::now();
    l.lock();
    bool got = false;
    for (;;) {
      if (inFlight_ < kChunksPerCopy) {
        ++inFlight_;
        got = true;
        break;
      }
      // A drive that stopped answering holds its chunks until it is given
      // up on; a cancelled copy does not wait for that.
      if (ctx->done()) break;
      cv_.wait_for(l, std::chrono::milliseconds(50));
    }
    l.unlock();
    *blocked += since(t0);
    if (wait) wait(false);
    if (!got) return std::nullopt;
    return Place(shared_from_this());
  }

 private:
  void release() {
    std::lock_guard l(mu_);
    --inFlight_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;  // guarded by mu_
};

// The calling thread's budget; chunks keep it alive after the thread ended.
ReaderBudget& threadBudget() {
  thread_local auto budget = std::make_shared<ReaderBudget>();
  return *budget;
}

struct Chunk {
  explicit Chunk(ReaderBudget::Place p) : place(std::move(p)) {}
  // Declared first, so it is given back last: after the buffer went back to
  // the pool, and also when taking the buffer failed.
  ReaderBudget::Place place;
  Buffer buf;
  size_t n = 0;
  // Destinations holding the chunk: the last one frees it. A call that was
  // given up on may still be reading its buffer.
  std::atomic<int> refs{0};
  // Destinations still answering that have yet to write it: the last one
  // gives its place in the reader's budget back.
  std::atomic<int> live{0};
};

void unref(Chunk* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

// Called only by a holder of a reference, before it lets go of it.
void unlive(Chunk* c) {
  if (c->live.fetch_sub(1, std::memory_order_acq_rel) == 1) c->place.release();
}

Error notOnDrive(const std::string& path) {
  return Error::format("{}: no longer on the drive (was it unmounted?)", path);
}

Error notResponding(const std::string& call, Nanos waited) {
  return Error::withMessage(
      fsprobe::kDriveNotResponding,
      fmt::format("{} — {}: no answer for {}", fsprobe::kDriveNotResponding.message(), call,
                  core::durationText(waited)));
}

// A call not made, or abandoned, because its drive was given up on.
Error driveGivenUp(const std::string& call, const std::string& drive) {
  return Error::withMessage(
      fsprobe::kDriveNotResponding,
      fmt::format("{} — {}: the drive was given up on, {}", fsprobe::kDriveNotResponding.message(),
                  call, fsprobe::givenUpReason(drive)));
}

// One destination of a copy, shared by the reader, its writer thread, the
// finishing caller and the watchdog: a writer thread stuck in a call outlives
// the copy that gave up on it.
struct Writer {
  Dest dest;
  std::string drive;  // a path on the destination's drive, for giving it up
  core::Ctx ctx;
  std::string dirPath;  // the copy's folder, for messages
  std::string tmp;      // the temporary file's path, for messages
  std::string tmpName;

  // The writer thread's own; no one else touches them.
  Fd dir;
  std::pair<dev_t, ino_t> dirKey{};  // which folder dir is
  Fd f;
  bool opened = false;  // the temporary file was created, so it must be removed on failure
  size_t offset = 0;    // bytes written so far
  off_t evicted = 0;    // the cached pages before this offset were dropped

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool started = false;  // a thread runs this writer
  std::deque<Chunk*> queue;
  bool closed = false;       // no more chunks come
  Chunk* current = nullptr;  // being written
  std::optional<Clock::time_point> callSince;
  std::string call;  // the call running since then, for the message
  bool abandoned = false;
  bool countsForDrive = false;  // abandoned as its drive's: its return is told
  std::optional<Error> err;     // the first failure
  bool finishAsked = false;
  std::optional<Error> readErr;  // of the source, as the destination reports it
  std::optional<Error> discard;  // the caller abandons the copy
  timespec mtime{};
  bool finished = false;  // the finishing step is over
  std::optional<Error> result;
  Nanos create{0};
  Nanos write{0};
  Nanos sync{0};
  bool replaced = false;                 // a file under the final name was replaced
  std::shared_ptr<PendingSync> pending;  // the folder's sync, when deferred

  // The error to finish with: the destination's own, else the source's;
  // the caller's discard replaces either. With mu held.
  std::optional<Error> finishError() const {
    if (discard) return discard;
    if (err) return err;
    return readErr;
  }
  void fail(Error e) {
    std::lock_guard l(mu);
    if (!err) err = std::move(e);
  }
  // Brackets one call into the drive, for the watchdog.
  void begin(std::string what) {
    std::lock_guard l(mu);
    callSince = Clock::now();
    call = std::move(what);
  }
  void end() {
    std::lock_guard l(mu);
    callSince.reset();
  }
  bool givenUp() {
    std::lock_guard l(mu);
    return abandoned;
  }
  // Hands a chunk over; a writer given up on lets go of it at once.
  void put(Chunk* c) {
    {
      std::lock_guard l(mu);
      if (!abandoned) {
        queue.push_back(c);
        cv.notify_all();
        return;
      }
    }
    unlive(c);
    unref(c);
  }
  void closeStream() {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
  // Gives up on a call that does not return; with mu held. Returns the
  // queued chunks, to be let go of without mu.
  // stalled: the drive gave no answer (not a stop that did not wait), so it
  // is given up on with this call, once: every other call waiting on it is
  // abandoned now too, and none is made into it until it answers.
  std::deque<Chunk*> abandon(Nanos waited, bool stalled = true) {
    abandoned = true;
    countsForDrive = stalled;
    core::lingerBegin();
    const bool already = fsprobe::isHung(drive);
    if (stalled) fsprobe::abandonCall(drive);
    err = already ? driveGivenUp(call.empty() ? "copy to " + dest.Path : call, drive)
                  : notResponding(call, waited);
    if (current) unlive(current);  // its memory stays with the stuck call
    for (Chunk* c : queue)
      unlive(c);
    cv.notify_all();
    return std::exchange(queue, {});
  }
};

// Gives up on writers whose drive calls do not return in time. One thread
// for the process while copies are written; it ends 2 s after the last.
class Watchdog {
 public:
  static Watchdog& instance() {
    static Watchdog* dog = new Watchdog();  // never destroyed: its thread runs to the end
    return *dog;
  }
  void watch(const std::shared_ptr<Writer>& w) {
    std::lock_guard l(mu_);
    ws_.push_back(w);
    tick_ =
        std::min(tick_, std::max(std::chrono::duration_cast<Nanos>(std::chrono::milliseconds(10)),
                                 std::min(w->dest.Stall, w->dest.CancelGrace) / 8));
    if (!running_) {
      running_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (!cv_.wait_for(l, std::chrono::seconds(2), [this] { return !ws_.empty(); })) {
        running_ = false;  // no copy for a while: the thread ends, the next copy starts it
        return;
      }
      std::vector<std::shared_ptr<Writer>> now;
      for (auto it = ws_.begin(); it != ws_.end();) {
        if (auto w = it->lock()) {
          now.push_back(std::move(w));
          ++it;
        } else {
          it = ws_.erase(it);
        }
      }
      Nanos tick = tick_;
      l.unlock();
      for (auto& w : now)
        check(*w);
      now.clear();
      std::this_thread::sleep_for(tick);
      l.lock();
      if (ws_.empty()) tick_ = std::chrono::milliseconds(250);
    }
  }
  static void check(Writer& w) {
    std::deque<Chunk*> letGo;
    {
      std::lock_guard l(w.mu);
      // A writer whose thread is over has nothing left to give up on.
      if (w.abandoned || !w.started || w.finished) return;
      if (fsprobe::isHung(w.drive)) {
        // Its drive was given up on by another call: nothing waits for it.
        letGo = w.abandon(w.callSince ? since(*w.callSince) : Nanos{0});
      } else {
        if (!w.callSince) return;
        Nanos limit = w.dest.Stall;
        if (w.ctx && w.ctx->done()) limit = std::min(limit, w.dest.CancelGrace);
        Nanos waited = since(*w.callSince);
        if (waited < limit) return;
        letGo = w.abandon(waited, waited >= w.dest.Stall);
      }
    }
    for (Chunk* c : letGo)
      unref(c);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<Writer>> ws_;        // guarded by mu_
  Nanos tick_ = std::chrono::milliseconds(250);  // guarded by mu_
  bool running_ = false;                         // guarded by mu_
};

// mkdir -p with explicit modes, each folder made synced with the one that
// holds it. With a device, nothing is created unless the deepest folder
// that exists already is on it.
std::optional<Error> makeDirs(const std::string& dir, uint64_t device) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return sysError("mkdir", dir, ENOTDIR);
    if (device != 0 && static_cast<uint64_t>(st.st_dev) != device) return notOnDrive(dir);
    return std::nullopt;
  }
  if (errno != ENOENT) return sysError("mkdir", dir, errno);
  std::string parent = parentOf(dir);
  if (parent != dir) {
    if (auto pe = makeDirs(parent, device)) return pe;
  }
  try {
    // False: another copy made it meanwhile, or something else is there.
    if (core::makeFolder(dir, kDirMode)) return std::nullopt;
  } catch (const std::exception& e) {
    return toError(e);
  }
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return sysError("mkdir", dir, EEXIST);
}

bool onDevice(int fd, uint64_t device) {
  struct stat st {};
  return device == 0 || (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == device);
}

// The folder at name inside parent, made when missing, never through a link.
// A folder is only made in a parent on device (when not 0): one that exists
// may be crossed, since the copy's own folder is checked at the end.
Fd enterDir(int parent, const std::string& name, const std::string& path, uint64_t device) {
  if (name == "." || name == ".." || name.empty()) {
    throw Error::format("{}: not a folder a copy may be written to", path);
  }
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        throw Error::format("{}: is a link; copies are never written through links", path);
      }
      throw sysError("mkdir", path, ENOTDIR);
    }
    if (e != ENOENT || attempt > 0) throw sysError("open", path, e);
    // Another copy may make it at the same time. A folder made here is
    // synced with its parent: else a power cut can drop the new folder's
    // entry, and with it every copy inside that was reported verified.
    if (!onDevice(parent, device)) throw notOnDrive(parentOf(path));
    core::makeFolderAt(parent, name, path, kDirMode);
  }
}

// Checks that the copy's folder, open in w.dir, is on the copy's device (a
// file created in it is then too) and keeps which folder it is, for its sync.
void enteredFolder(Writer& w, const std::string& folder) {
  struct stat st {};
  if (::fstat(w.dir.get(), &st) != 0) throw sysError("stat", folder, errno);
  if (w.dest.Device != 0 && static_cast<uint64_t>(st.st_dev) != w.dest.Device) {
    throw notOnDrive(folder);
  }
  w.dirKey = {st.st_dev, st.st_ino};
}

// Opens the copy's folder: below the Location's folder one component at a
// time without following links, else the folder as given.
void openFolder(Writer& w) {
  const Dest& d = w.dest;
  const std::string folder = parentOf(d.Path);
  std::string root = d.Root;
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  if (root.empty() || folder.size() < root.size() || folder.compare(0, root.size(), root) != 0 ||
      (folder.size() > root.size() && folder[root.size()] != '/')) {
    if (auto e = makeDirs(folder, d.Device)) throw *e;
    int fd = openRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw sysError("open", folder, errno);
    w.dir = Fd(fd);
    enteredFolder(w, folder);
    return;
  }
  int fd = openRetry(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw sysError("open", root, errno);
  Fd dir(fd);
  if (!onDevice(dir.get(), d.Device)) throw notOnDrive(root);
  std::string at = root;
  size_t pos = root.size();
  while (pos < folder.size()) {
    size_t next = folder.find('/', pos + 1);
    if (next == std::string::npos) next = folder.size();
    std::string name = folder.substr(pos + 1, next - pos - 1);
    pos = next;
    if (name.empty()) continue;
    at += "/" + name;
    dir = enterDir(dir.get(), name, at, d.Device);
  }
  w.dir = std::move(dir);
  enteredFolder(w, folder);
}

// Whether the folder holds an entry of exactly this name, found being what
// a lookup of the name found there. Where it does not, the drive takes
// another name for this one (it folds case or Unicode forms) and found is
// that other file; *other is its name where it can be told.
bool hasExactEntry(int dir, const std::string& name, const struct stat& found,
                   const std::string& dirPath, std::string* other) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw sysError("list", dirPath, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    throw sysError("list", dirPath, e);
  }
  bool exact = false;
  std::string sameCase, sameNode;
  while (dirent* e = ::readdir(d)) {
    if (name == e->d_name) {
      exact = true;
      break;
    }
    if (sameCase.empty() && ::strcasecmp(e->d_name, name.c_str()) == 0) sameCase = e->d_name;
    if (sameNode.empty() && e->d_ino == found.st_ino) sameNode = e->d_name;
  }
  ::closedir(d);
  if (other != nullptr) *other = sameCase.empty() ? sameNode : sameCase;
  return exact;
}

Error takenForSameName(const std::string& path, const std::string& other) {
  if (other.empty()) {
    return Error::format(
        "{}: the drive already holds a file it takes for this name (it does not tell such names "
        "apart); not copied over it",
        path);
  }
  return Error::format(
      "{}: the drive already holds {}, which it takes for the same name; not "
      "copied over it",
      path, other);
}

// Throws when name is taken in the folder by another name the drive folds
// to it.
void refuseFolded(int dir, const std::string& name, const std::string& dirPath) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  std::string other;
  if (!hasExactEntry(dir, name, st, dirPath, &other)) {
    throw takenForSameName(dirPath + "/" + name, other);
  }
}

// Creates the temporary file afresh: whatever had its name before (a stale
// temporary file, or a link planted to have the copy written elsewhere) is
// removed, never written through. A file the drive merely takes for that
// name, or for the final one, is another copy's: the destination fails
// before anything is written.
void prepare(Writer& w) {
  openFolder(w);
  refuseFolded(w.dir.get(), std::filesystem::path(w.dest.Path).filename().string(), w.dirPath);
  // Only an entry of exactly this name is removed: asked to remove another
  // copy's open temporary file by a name it folds to this one, exfat-fuse
  // stops answering for the whole drive.
  struct stat st {};
  if (::fstatat(w.dir.get(), w.tmpName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::string other;
    if (!hasExactEntry(w.dir.get(), w.tmpName, st, w.dirPath, &other)) {
      throw takenForSameName(w.tmp, other);
    }
    if (::unlinkat(w.dir.get(), w.tmpName.c_str(), 0) != 0 && errno != ENOENT) {
      throw sysError("open", w.tmp, errno);
    }
  } else if (errno != ENOENT) {
    throw sysError("open", w.tmp, errno);
  }
  int fd = ::openat(w.dir.get(), w.tmpName.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    int e = errno;
    // Another copy's temporary file of a name the drive takes for this
    // one's may have been created just now.
    if (e == EEXIST) refuseFolded(w.dir.get(), w.tmpName, w.dirPath);
    throw sysError("open", w.tmp, e);
  }
  // Made in the copy's folder, so on its device.
  w.f = Fd(fd);
  w.opened = true;
}

// 0 or the errno of the failed write.
int writeAll(int fd, const std::byte* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return EIO;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

void writeChunk(Writer& w, Chunk* c) {
  if (w.dest.Busy) w.dest.Busy(true);
  auto t0 = Clock::now();
  const int fd = w.f.get();
  w.begin("write " + w.tmp);
  int e = writeAll(fd, c->buf.data(), c->n);
  if (e == 0) {
    // Start writing the chunk to the drive now, while the card is read
    // on: the fsync that makes the copy durable then finds little left
    // to write. And drop the chunk before it, written out by now: the
    // copy is verified from the drive, so its cached pages serve no
    // one, and a cache that does not grow takes new pages cheaply.
    // Hints only; a file system without them loses nothing.
    const auto off = static_cast<off_t>(w.offset);
    ::sync_file_range(fd, off, static_cast<off_t>(c->n), SYNC_FILE_RANGE_WRITE);
    if (off > 0) {
      (void)::posix_fadvise(fd, w.evicted, off - w.evicted, POSIX_FADV_DONTNEED);
      w.evicted = off;
    }
    w.offset += c->n;
  }
  w.end();
  {
    std::lock_guard l(w.mu);
    w.write += since(t0);
  }
  if (e != 0) w.fail(sysError("write", w.tmp, e));
  if (w.dest.Busy) w.dest.Busy(false);
  if (e == 0 && w.dest.Wrote) w.dest.Wrote(static_cast<int64_t>(c->n));
}

// Gives the finished temporary file its final name. A file of exactly that
// name is replaced (an earlier attempt at this copy, as a rule); one the
// drive only takes for that name is another file's and stays.
std::optional<Error> placeCopy(Writer& w, const std::string& finalName) {
  const int dir = w.dir.get();
  const char* tmp = w.tmpName.c_str();
  const char* fin = finalName.c_str();
  if (::renameat2(dir, tmp, dir, fin, RENAME_NOREPLACE) == 0) return std::nullopt;
  int e = errno;
  struct stat st {};
  if (e == EINVAL || e == ENOSYS) {
    // This file system cannot refuse to replace (FUSE ones): look first.
    if (::fstatat(dir, fin, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return sysError("rename", w.dest.Path, errno);
      if (::renameat(dir, tmp, dir, fin) != 0) return sysError("rename", w.dest.Path, errno);
      return std::nullopt;
    }
  } else if (e != EEXIST || ::fstatat(dir, fin, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return sysError("rename", w.dest.Path, e);
  }
  try {
    std::string other;
    if (!hasExactEntry(dir, finalName, st, w.dirPath, &other)) {
      return takenForSameName(w.dest.Path, other);
    }
  } catch (const std::exception& ex) {
    return toError(ex);
  }
  if (::renameat(dir, tmp, dir, fin) != 0) return sysError("rename", w.dest.Path, errno);
  std::lock_guard l(w.mu);
  w.replaced = true;
  return std::nullopt;
}

std::mutex gFolderHookMu;
FolderSyncHook gFolderHook;  // guarded by gFolderHookMu; empty means fsync

int syncFolderNow(int dir, const std::string& path) {
  FolderSyncHook hook;
  {
    std::lock_guard l(gFolderHookMu);
    hook = gFolderHook;
  }
  if (hook) return hook(dir, path);
  return ::fsync(dir) == 0 ? 0 : errno;
}

// The syncs of one folder and the renames into it they are to make
// durable. Renames are numbered as they land; a sync that succeeds makes
// every rename numbered before it began durable, so one sync serves all the
// copies renamed into the folder since the last one (small files otherwise
// pay a sync each). A copy is answered only by a sync that began after its
// rename; once a sync failed, every copy renamed before it began and asking
// after it is failed too (a drive that failed a sync is not trusted with
// the names it held).
class FolderSyncs {
 public:
  struct Folder {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu.
    uint64_t renamed = 0;     // renames registered, numbered from 1
    uint64_t durable = 0;     // every rename up to this one is durable
    uint64_t failedUpTo = 0;  // a sync that failed had begun after this rename
    int failure = 0;          // its errno
    bool running = false;     // a sync runs now
  };

  static FolderSyncs& instance() {
    static FolderSyncs* s = new FolderSyncs();  // never destroyed: a stuck sync may return late
    return *s;
  }

  // The folder of (device, inode) key, shared with every copy that holds it.
  std::shared_ptr<Folder> folderOf(const std::pair<dev_t, ino_t>& key) {
    std::lock_guard l(mu_);
    if (folders_.size() > 64) std::erase_if(folders_, [](auto& e) { return e.second.expired(); });
    auto& slot = folders_[key];
    auto f = slot.lock();
    if (!f) {
      f = std::make_shared<Folder>();
      slot = f;
    }
    return f;
  }

  // Numbers a rename into f that just returned.
  static uint64_t renamed(Folder& f) {
    std::lock_guard l(f.mu);
    return ++f.renamed;
  }

  // Makes rename r into f durable, syncing the open folder dir when no sync
  // that began after it did; 0 or the errno of the sync that failed it.
  static int makeDurable(Folder& f, uint64_t r, int dir, const std::string& path) {
    std::unique_lock l(f.mu);
    for (;;) {
      if (f.failedUpTo >= r) return f.failure;
      if (f.durable >= r) return 0;
      if (!f.running) {
        f.running = true;
        const uint64_t upTo = f.renamed;
        l.unlock();
        int e = syncFolderNow(dir, path);
        l.lock();
        f.running = false;
        if (e != 0) {
          f.failedUpTo = std::max(f.failedUpTo, upTo);
          f.failure = e;
        } else {
          f.durable = std::max(f.durable, upTo);
        }
        f.cv.notify_all();
        continue;
      }
      f.cv.wait(l);
    }
  }

 private:
  std::mutex mu_;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Folder>> folders_;  // guarded by mu_
};

}  // namespace

// A copy renamed into its folder, durable once a sync of the folder that
// began after the rename succeeded.
class PendingSync {
 public:
  std::shared_ptr<FolderSyncs::Folder> folder;
  uint64_t rename = 0;
  std::string dirPath;
  Fd dir;
  // The copy's new name made durable, or why not. A file system that cannot
  // sync folders at all has nothing more to do.
  std::optional<Error> sync() const {
    int e = FolderSyncs::makeDurable(*folder, rename, dir.get(), dirPath);
    if (e != 0 && !core::folderSyncRefused(e)) return sysError("fsync", dirPath, e);
    return std::nullopt;
  }
};

namespace {

// The finishing step: a destination ends as a durable file under its final
// name, or with its temporary file removed. Every call is watched.
std::optional<Error> finishCopy(Writer& w, const timespec& mtime, std::optional<Error> err) {
  const std::string finalName = std::filesystem::path(w.dest.Path).filename().string();
  if (w.f.valid()) {
    if (!err) {
      // Before the flush, so the time is as durable as the bytes.
      const timespec times[2] = {mtime, mtime};
      w.begin("set the time of " + w.tmp);
      if (::futimens(w.f.get(), times) != 0) err = sysError("utimensat", w.tmp, errno);
      w.end();
    }
    if (!err) {
      w.begin("fsync " + w.tmp);
      if (::fsync(w.f.get()) != 0) err = sysError("fsync", w.tmp, errno);
      // Clean now: the rest of the copy's cached pages can go (a hint only).
      if (!err) (void)::posix_fadvise(w.f.get(), 0, 0, POSIX_FADV_DONTNEED);
      w.end();
    }
    w.begin("close " + w.tmp);
    int e = w.f.close();
    w.end();
    if (!err && e != 0) err = sysError("close", w.tmp, e);
  }
  // Given up on meanwhile: the copy was reported failed, so it does not
  // appear under its final name.
  if (!err && w.givenUp()) err = Error("given up on");
  if (!err) {
    w.begin("rename " + w.tmp);
    err = placeCopy(w, finalName);
    w.end();
  }
  if (err) {
    if (w.opened) (void)::unlinkat(w.dir.get(), w.tmpName.c_str(), 0);
    return err;
  }
  // The rename is durable only once its folder is; a failure here means the
  // drive may lose the new name, so the copy is not reported as done. The
  // file itself is complete and synced and stays in place.
  auto pending = std::make_shared<PendingSync>();
  pending->folder = FolderSyncs::instance().folderOf(w.dirKey);
  pending->rename = FolderSyncs::renamed(*pending->folder);
  pending->dirPath = w.dirPath;
  pending->dir = std::move(w.dir);
  if (w.dest.DeferFolderSync) {
    std::lock_guard l(w.mu);
    w.pending = std::move(pending);
    return std::nullopt;
  }
  w.begin("fsync " + w.dirPath);
  std::optional<Error> dirErr = pending->sync();
  w.end();
  return dirErr;
}

// The writer's thread: prepares the destination while the reader fills the
// first chunk, writes what it is handed, and finishes the copy when asked.
// A failed destination keeps draining so that it never holds the others
// back.
void runWriter(const std::shared_ptr<Writer>& wp) {
  Writer& w = *wp;
  auto t0 = Clock::now();
  try {
    w.begin("create " + w.tmp);
    prepare(w);
  } catch (const std::exception& e) {
    w.fail(toError(e));
  }
  w.end();
  {
    std::lock_guard l(w.mu);
    w.create = since(t0);
  }
  for (;;) {
    Chunk* c = nullptr;
    bool failed = false;
    {
      std::unique_lock l(w.mu);
      w.cv.wait(l, [&] { return !w.queue.empty() || w.closed || w.abandoned; });
      if (w.abandoned || w.queue.empty()) break;
      c = w.queue.front();
      w.queue.pop_front();
      w.current = c;
      failed = w.err.has_value();
    }
    if (!failed) {
      try {
        writeChunk(w, c);
      } catch (const std::exception& e) {
        w.fail(toError(e));
      }
    }
    {
      std::lock_guard l(w.mu);
      w.current = nullptr;
      if (!w.abandoned) unlive(c);
    }
    unref(c);
  }

  std::optional<Error> err;
  timespec mtime{};
  {
    std::unique_lock l(w.mu);
    w.cv.wait(l, [&] { return w.finishAsked || w.abandoned; });
    err = w.finishError();
    mtime = w.mtime;
  }
  auto s0 = Clock::now();
  std::optional<Error> result;
  if (w.givenUp()) {
    w.f.reset();
    if (w.opened) (void)::unlinkat(w.dir.get(), w.tmpName.c_str(), 0);
  } else {
    try {
      result = finishCopy(w, mtime, std::move(err));
    } catch (const std::exception& e) {
      result = toError(e);
    }
  }
  std::lock_guard l(w.mu);
  w.sync = since(s0);
  w.result = std::move(result);
  w.finished = true;
  w.cv.notify_all();
  if (w.abandoned) {
    if (w.countsForDrive) fsprobe::callReturned(w.drive);
    core::lingerEnd();
  }
}

// Ends every writer's stream on every way out of the read phase; the writers
// then drain what they were handed and wait to be finished.
class CloseStreams {
 public:
  explicit CloseStreams(std::vector<std::shared_ptr<Writer>>& ws) : ws_(ws) {}
  ~CloseStreams() {
    for (auto& w : ws_)
      w->closeStream();
  }
  CloseStreams(const CloseStreams&) = delete;
  CloseStreams& operator=(const CloseStreams&) = delete;

 private:
  std::vector<std::shared_ptr<Writer>>& ws_;
};

std::mutex gHookMu;
EvictHook gHook;  // guarded by gHookMu; empty means evictCache

EvictHook currentHook() {
  std::lock_guard l(gHookMu);
  if (gHook) return gHook;
  return evictCache;
}

}  // namespace

class Written::Impl {
 public:
  std::vector<std::shared_ptr<Writer>> ws;
  timespec mtime{};
  std::string hash;
  Stats stats;
  std::optional<Error> readErr;
  std::optional<std::vector<DestResult>> early;

  std::mutex mu;
  std::optional<Error> discard;  // guarded by mu
  std::vector<bool> finished;    // guarded by mu

  // Asks destination i's writer to finish with err and waits until it did,
  // or until it was given up on. Returns the outcome.
  static DestResult finishOne(Writer& w, std::optional<Error> readErr, std::optional<Error> discard,
                              const timespec& mtime) {
    DestResult r;
    r.LocationID = w.dest.LocationID;
    r.Path = w.dest.Path;
    std::unique_lock l(w.mu);
    w.readErr = std::move(readErr);
    w.discard = std::move(discard);
    if (!w.started) {
      r.Err = w.finishError();
      return r;
    }
    w.mtime = mtime;
    w.finishAsked = true;
    w.closed = true;
    w.cv.notify_all();
    w.cv.wait(l, [&] { return w.finished || w.abandoned; });
    if (!w.finished) {
      r.Err = w.err;  // drive not responding
      return r;
    }
    r.Err = w.result;
    r.CreateTime = w.create;
    r.WriteTime = w.write;
    r.SyncTime = w.sync;
    r.Replaced = w.replaced;
    if (!r.Err) r.FolderSync = w.pending;
    return r;
  }

  // How the source's failure reads for a destination.
  std::optional<Error> sourceError() const {
    if (!readErr) return std::nullopt;
    if (core::is(*readErr, ErrSourceChanged)) return readErr;
    return Error::wrap("source read failed", *readErr);
  }

  // Removes the temporary file of every destination not yet finished.
  void abandonUnfinished() {
    std::vector<size_t> todo;
    std::optional<Error> why;
    {
      std::lock_guard l(mu);
      if (!discard) discard = Error("copy abandoned");
      why = discard;
      for (size_t i = 0; i < ws.size(); ++i) {
        if (i < finished.size() && finished[i]) continue;
        if (i < finished.size()) finished[i] = true;
        todo.push_back(i);
      }
    }
    for (size_t i : todo)
      finishOne(*ws[i], sourceError(), why, mtime);
  }
};

Written::Written(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Written::~Written() {
  if (impl_) impl_->abandonUnfinished();
}

size_t Written::Dests() const {
  return impl_->early ? impl_->early->size() : impl_->ws.size();
}

void Written::Discard(const core::Error& err) {
  std::lock_guard l(impl_->mu);
  impl_->discard = err;
}

const std::string& Written::SourceHash() const {
  return impl_->hash;
}
const std::optional<core::Error>& Written::Err() const {
  return impl_->readErr;
}
const Stats& Written::stats() const {
  return impl_->stats;
}
int64_t Written::MTime() const {
  return int64_t{impl_->mtime.tv_sec} * 1'000'000'000 + impl_->mtime.tv_nsec;
}

DestResult Written::FinishDest(size_t i) {
  Impl& m = *impl_;
  if (i >= Dests()) throw Error::format("finish: no destination {} of {}", i, Dests());
  if (m.early) return (*m.early)[i];

  Writer& w = *m.ws[i];
  {
    std::lock_guard l(m.mu);
    if (m.finished[i]) {
      DestResult r;
      r.LocationID = w.dest.LocationID;
      r.Path = w.dest.Path;
      r.Err = Error("destination already finished");
      return r;
    }
    m.finished[i] = true;
  }
  std::optional<Error> discard;
  {
    std::lock_guard l(m.mu);
    discard = m.discard;
  }
  return Impl::finishOne(w, m.sourceError(), std::move(discard), m.mtime);
}

Result Written::Finish() {
  Result r;
  r.SourceHash = impl_->hash;
  r.Stats = impl_->stats;
  const size_t n = Dests();
  r.Dests.resize(n);
  auto one = [this, &r](size_t i) {
    try {
      r.Dests[i] = FinishDest(i);
    } catch (const std::exception& e) {
      r.Dests[i].Err = toError(e);
    }
  };
  core::parallelFor(n, one);
  return r;
}

std::string temporaryName(const std::string& name) {
  constexpr size_t kNameMax = 255;  // bytes in one file name, on every file system we write
  std::string tmp = name + ".part";
  if (tmp.size() <= kNameMax) return tmp;
  // Unique per final name, and still recognisably a temporary file.
  return "." + hashText(name.data(), name.size()).substr(0, 16) + ".part";
}

namespace {

// A copy that ended before its first read: every destination fails with err.
// Alone as the shared way out of each failure to open or examine the source.
std::unique_ptr<Written> failedBeforeRead(std::unique_ptr<Written::Impl>&& m,
                                          const std::vector<Dest>& dests, Error err,
                                          Clock::time_point start) {
  std::vector<DestResult> early;
  early.reserve(dests.size());
  for (const Dest& d : dests) {
    DestResult r;
    r.LocationID = d.LocationID;
    r.Path = d.Path;
    r.Err = err;
    early.push_back(std::move(r));
  }
  m->early = std::move(early);
  m->readErr = std::move(err);
  m->stats.SourceTime = since(start);
  return std::make_unique<Written>(std::move(m));
}

// Makes one writer per destination and starts those whose drive still
// answers; returns them. Alone: the set-up before any byte is read.
std::vector<Writer*> startWriters(const core::Ctx& ctx, const std::vector<Dest>& dests,
                                  Written::Impl& m) {
  m.ws.reserve(dests.size());
  for (const Dest& d : dests) {
    auto w = std::make_shared<Writer>();
    w->dest = d;
    w->drive = d.Root.empty() ? d.Path : d.Root;
    w->ctx = ctx;
    w->dirPath = parentOf(d.Path);
    w->tmpName = temporaryName(std::filesystem::path(d.Path).filename().string());
    w->tmp = w->dirPath + "/" + w->tmpName;
    m.ws.push_back(std::move(w));
  }
  m.finished.assign(m.ws.size(), false);
  std::vector<Writer*> running;
  for (auto& w : m.ws) {
    if (fsprobe::isHung(w->drive)) {
      // Given up on: not one more call goes into it.
      w->fail(driveGivenUp("copy to " + w->dest.Path, w->drive));
      continue;
    }
    try {
      core::startThread([w] { runWriter(w); });
      std::lock_guard l(w->mu);
      w->started = true;
      running.push_back(w.get());
    } catch (const std::system_error& e) {
      w->fail(Error::wrap("cannot start the writer", e));
    }
    Watchdog::instance().watch(w);
  }
  return running;
}

// Fills c's buffer from fd; every chunk but the last is full. Sets eof at
// the file's end and readErrno on a failed read. Alone: the one raw read.
size_t fillChunk(int fd, Chunk& c, bool& eof, int& readErrno) {
  size_t n = 0;
  while (n < kChunkSize) {
    ssize_t r = ::read(fd, c.buf.data() + n, kChunkSize - n);
    if (r > 0) {
      n += static_cast<size_t>(r);
    } else if (r == 0) {
      eof = true;
      break;
    } else if (errno != EINTR) {
      readErrno = errno;
      break;
    }
  }
  return n;
}

// Why a source read to its end yields bytes of no one version of it
// (truncated, extended or rewritten meanwhile); alone: the end-of-file check.
std::optional<Error> changedWhileRead(int fd, const std::string& src, const struct stat& st,
                                      int64_t bytesRead) {
  struct stat end {};
  if (::fstat(fd, &end) != 0) return sysError("stat", src, errno);
  if (bytesRead != st.st_size || end.st_size != st.st_size ||
      end.st_mtim.tv_sec != st.st_mtim.tv_sec || end.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
    return Error(ErrSourceChanged);
  }
  return std::nullopt;
}

// What the read phase works with, for readAll.
struct ReadPhase {
  const core::Ctx& ctx;
  int fd;
  const std::string& src;
  const struct stat& st;  // the source as opened
  const std::vector<Writer*>& running;
  const std::function<void(int64_t)>& onChunk;
  const std::function<void(bool)>& wait;
};

// Reads the source chunk by chunk into the hash and the running writers
// until its end, a read error or ctx's end, which it leaves in m.readErr.
// Alone: the copy's one pass over the source.
void readAll(const ReadPhase& p, ReaderBudget& budget, Hasher& hasher, Written::Impl& m) {
  for (;;) {
    if (auto e = p.ctx->err()) {
      m.readErr = *e;
      break;
    }
    auto place = budget.acquire(p.wait, &m.stats.WaitTime, p.ctx);
    if (!place) {
      m.readErr = p.ctx->err().value_or(Error(core::kCanceled));
      break;
    }
    auto c = std::make_unique<Chunk>(std::move(*place));

    auto t0 = Clock::now();
    int readErrno = 0;
    bool eof = false;
    size_t n = fillChunk(p.fd, *c, eof, readErrno);
    m.stats.SourceTime += since(t0);
    m.stats.SourceBytes += static_cast<int64_t>(n);

    if (n > 0) {
      c->n = n;
      hasher.update(c->buf.data(), n);
    }
    if (n == 0 || p.running.empty()) {
      c.reset();
    } else {
      const int holders = static_cast<int>(p.running.size());
      c->refs.store(holders, std::memory_order_relaxed);
      c->live.store(holders, std::memory_order_relaxed);
      Chunk* handed = c.release();  // the writers own it now; the last one frees it
      for (Writer* w : p.running)
        w->put(handed);
      if (p.onChunk) p.onChunk(static_cast<int64_t>(n));
    }
    if (readErrno != 0) {
      m.readErr = sysError("read", p.src, readErrno);
      break;
    }
    if (eof) {
      if (auto e = changedWhileRead(p.fd, p.src, p.st, m.stats.SourceBytes)) {
        m.readErr = std::move(e);
      }
      break;
    }
  }
}

}  // namespace

// Opens the source, starts the writers, reads once, and hands the rest to
// Written; the phases are the functions above.
std::unique_ptr<Written> WriteHooks(const core::Ctx& ctx, const std::string& src,
                                    const std::vector<Dest>& dests,
                                    const std::function<void(int64_t)>& onChunk,
                                    const std::function<void(bool)>& wait) {
  auto m = std::make_unique<Written::Impl>();
  const auto start = Clock::now();

  Fd in(openRetry(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return failedBeforeRead(std::move(m), dests, sysError("open", src, errno), start);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return failedBeforeRead(std::move(m), dests, sysError("stat", src, errno), start);
  }
  m->mtime = st.st_mtim;
  (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only
  m->stats.SourceTime = since(start);

  ReaderBudget& budget = threadBudget();
  Hasher hasher;
  {
    CloseStreams close(m->ws);
    try {
      std::vector<Writer*> running = startWriters(ctx, dests, *m);
      readAll(ReadPhase{ctx, in.get(), src, st, running, onChunk, wait}, budget, hasher, *m);
    } catch (const std::exception& e) {
      // A callback or an allocation failed: the read ends here like a read error.
      if (!m->readErr) m->readErr = toError(e);
      if (m->finished.size() != m->ws.size()) m->finished.assign(m->ws.size(), false);
    }
  }
  m->hash = hasher.text();
  in.reset();
  return std::make_unique<Written>(std::move(m));
}

namespace {

// Opens path for a verification read, O_DIRECT where the file system takes
// it; without it, the file's cached pages are dropped first. The copy was
// synced when it was finished, so its pages are clean and can be dropped;
// plain reads then come from the device.
Fd openUncached(const std::string& path, bool& direct, int64_t* size = nullptr) {
  int fd = direct ? openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECT) : -1;
  if (direct && fd < 0 && errno != EINVAL) throw sysError("open", path, errno);
  if (fd < 0) {
    direct = false;
    fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw sysError("open", path, errno);
  }
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw sysError("stat", path, errno);
  if (size != nullptr) *size = st.st_size;
  if (!direct && st.st_size > 0) {
    try {
      currentHook()(fd, st.st_size);
    } catch (const std::exception& e) {
      throw Error::wrap("can't bypass the file cache to verify (fadvise)", e);
    }
  }
  return f;
}

}  // namespace

std::string HashFileProgress(const std::string& path, const std::function<void(int64_t)>& onRead) {
  bool direct = true;
  int64_t size = 0;
  Fd f = openUncached(path, direct, &size);
  Buffer buf;
  Hasher hasher;
  int64_t done = 0;
  // Reads the rest without O_DIRECT: some file systems (FUSE ones among
  // them) take O_DIRECT at open and then refuse it, at once or part-way.
  auto plainFromHere = [&] {
    direct = false;
    f = openUncached(path, direct);
    if (::lseek(f.get(), done, SEEK_SET) != done) throw sysError("seek", path, errno);
  };
  for (;;) {
    // A direct read asks for no more than the rest of the file (whole
    // blocks): the kernel fills all it is asked for past the end with zeros
    // before it cuts the read short, 4 MiB for every small file otherwise.
    size_t want = kChunkSize;
    if (direct && done < size) {
      want =
          std::min(kChunkSize, (static_cast<size_t>(size - done) + kAlign - 1) / kAlign * kAlign);
    }
    ssize_t r = ::read(f.get(), buf.data(), want);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && direct) {
        plainFromHere();
        continue;
      }
      throw sysError("read", path, errno);
    }
    if (r == 0) break;
    hasher.update(buf.data(), static_cast<size_t>(r));
    done += r;
    if (onRead) onRead(r);
    // A direct read comes back short at the end of the file, where the next
    // offset is unaligned, so ask no more there; short before the end, the
    // file system split it, and the rest is read plainly.
    if (direct && static_cast<size_t>(r) < want) {
      if (done >= size) break;
      plainFromHere();
    }
  }
  return hasher.text();
}

std::string HashOpenFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw sysError("stat", path, errno);
  if (st.st_size > 0) {
    try {
      currentHook()(fd, st.st_size);
    } catch (const std::exception& e) {
      throw Error::wrap("can't bypass the file cache to verify (fadvise)", e);
    }
  }
  Buffer buf;
  Hasher hasher;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), kChunkSize);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw sysError("read", path, errno);
    }
    if (r == 0) break;
    hasher.update(buf.data(), static_cast<size_t>(r));
  }
  return hasher.text();
}

namespace {

// One verification read on a thread of its own, and what its caller, who
// may give up on it, shares with it.
struct VerifyCall {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::function<void(int64_t)> onRead;  // dropped when the caller gives up
  Clock::time_point answered = Clock::now();
  bool done = false;
  bool abandoned = false;
  bool countsForDrive = true;  // abandoned as the drive's: its return is told
  std::string hash;
  std::optional<Error> err;
};

}  // namespace

Verified VerifyProgress(const std::string& path, const std::string& want,
                        const std::function<void(int64_t)>& onRead, const Watch& watch,
                        std::shared_ptr<const PendingSync> folderSync) {
  Verified v;
  const std::string drive = watch.Drive.empty() ? path : watch.Drive;
  if (fsprobe::isHung(drive)) {
    v.Err = driveGivenUp("read " + path, drive);
    return v;
  }
  auto call = std::make_shared<VerifyCall>();
  call->onRead = onRead;
  try {
    core::startThread([call, path, drive, folderSync = std::move(folderSync)] {
      std::string hash;
      std::optional<Error> err;
      try {
        // Read back only once the copy's name is durable.
        if (folderSync) err = folderSync->sync();
        if (!err)
          hash = HashFileProgress(path, [&call](int64_t n) {
            std::lock_guard l(call->mu);
            call->answered = Clock::now();
            if (call->onRead) call->onRead(n);
          });
      } catch (const std::exception& e) {
        err = toError(e);
      }
      std::lock_guard l(call->mu);
      call->hash = std::move(hash);
      call->err = std::move(err);
      call->done = true;
      call->cv.notify_all();
      if (call->abandoned) {
        if (call->countsForDrive) fsprobe::callReturned(drive);
        core::lingerEnd();
      }
    });
  } catch (const std::system_error& e) {
    v.Err = Error::wrap("cannot start the verification", e);
    return v;
  }
  std::unique_lock l(call->mu);
  std::optional<Clock::time_point> cancelled;
  const Nanos tick =
      std::clamp(std::min(watch.Stall, kCancelGrace) / 8, Nanos(std::chrono::milliseconds(10)),
                 Nanos(std::chrono::milliseconds(250)));
  while (!call->done) {
    if (!cancelled && watch.Ctx && watch.Ctx->done()) cancelled = Clock::now();
    Nanos quiet = since(call->answered);
    const bool stalled = quiet >= watch.Stall;
    const bool givenUpNow = !stalled && fsprobe::isHung(drive);
    if (stalled || givenUpNow || (cancelled && since(*cancelled) >= kCancelGrace)) {
      // The read goes on without us; what it reads no longer counts.
      call->onRead = nullptr;
      call->abandoned = true;
      core::lingerBegin();
      if (stalled || givenUpNow) {
        // Given up on once for the drive: the other calls waiting on it go too.
        fsprobe::abandonCall(drive);
        v.Err =
            givenUpNow ? driveGivenUp("read " + path, drive) : notResponding("read " + path, quiet);
      } else {
        // Stopped: the drive itself is not judged.
        v.Err = notResponding("read " + path, quiet);
        call->countsForDrive = false;
      }
      return v;
    }
    call->cv.wait_for(l, tick);
  }
  if (call->err) {
    v.Err = call->err;
    return v;
  }
  v.Hash = call->hash;
  // "hash mismatch: PATH", still recognisable as a mismatch.
  if (v.Hash != want) {
    v.Err =
        Error::withMessage(ErrHashMismatch, fmt::format("{}: {}", ErrHashMismatch.message(), path));
  }
  return v;
}

std::string hashText(const void* data, size_t n) {
  return canonicalText(XXH3_128bits(data, n));
}

void setFolderSyncHook(FolderSyncHook hook) {
  std::lock_guard l(gFolderHookMu);
  gFolderHook = std::move(hook);
}

void setEvictHook(EvictHook hook) {
  std::lock_guard l(gHookMu);
  gHook = std::move(hook);
}

size_t pooledBuffers() {
  return BufferPool::instance().idle();
}

void evictCache(int fd, int64_t size) {
  int rc = ::posix_fadvise(fd, 0, size, POSIX_FADV_DONTNEED);
  if (rc != 0) throw Error(reason(rc));
}

}  // namespace quillstow::copier
