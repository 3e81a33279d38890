// The copier: the calling thread reads the source into pooled chunks and
// hands each chunk to one writer thread per destination. A reader thread has
// at most four chunks in flight, across the copies it reads one after
// another, so it stays at most four chunks ahead of the slowest drive while
// the read of the next file overlaps the last writes of the one before.
// Finishing waits for the destination's writes, then makes the copy durable
// before it gets its final name; verification reads the copy back from the
// device with O_DIRECT.
#include "copier/copier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "core/helpers.h"
#include "core/threads.h"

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

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the failure (0 on success); the descriptor is
  // released either way, as Linux always does.
  int close() {
    int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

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
    static BufferPool pool;
    return pool;
  }
  ~BufferPool() {
    for (void* b : free_)
      ::munmap(b, kChunkSize);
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
// counts until every destination has written it, also after its copy's read
// phase ended, so the next file's read overlaps the previous file's last
// writes while the memory of one reader stays bounded.
class ReaderBudget : public std::enable_shared_from_this<ReaderBudget> {
 public:
  // A place in the budget, given back when it goes away.
  class Place {
   public:
    explicit Place(std::shared_ptr<ReaderBudget> b) : b_(std::move(b)) {}
    Place(Place&& o) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (b_) b_->release();
    }

   private:
    std::shared_ptr<ReaderBudget> b_;
  };

  // Takes a place, blocking while kChunksPerCopy chunks are in flight, and
  // adds the time blocked to *blocked.
  Place acquire(const std::function<void(bool)>& wait, Nanos* blocked) {
    std::unique_lock l(mu_);
    if (inFlight_ >= kChunksPerCopy) {
      l.unlock();
      if (wait) wait(true);
      auto t0 = Clock::now();
      l.lock();
      cv_.wait(l, [this] { return inFlight_ < kChunksPerCopy; });
      ++inFlight_;
      l.unlock();
      Place place(shared_from_this());
      *blocked += since(t0);
      if (wait) wait(false);
      return place;
    }
    ++inFlight_;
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
  std::atomic<int> refs{0};  // destinations yet to write it
};

// One destination is done with the chunk; the last one frees it.
void unref(Chunk* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

// A writer's queue of chunks; closing it ends the writer once it is drained.
class ChunkQueue {
 public:
  void put(Chunk* c) {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return items_.size() < static_cast<size_t>(kWriterQueue); });
    items_.push_back(c);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next chunk, or nullptr once closed and drained.
  Chunk* take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return nullptr;
    Chunk* c = items_.front();
    items_.pop_front();
    cv_.notify_all();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk*> items_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

// Set by a writer's thread as its very last step, so the Writer may go away.
class Done {
 public:
  void set() {
    std::lock_guard l(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

struct Writer {
  Dest dest;
  std::string tmp;
  Fd f;
  bool opened = false;  // the temporary file was created, so it must be removed on failure
  // Written by the writer thread; read by others only after end().
  std::optional<Error> err;
  Nanos create{0};
  Nanos write{0};
  size_t offset = 0;  // bytes written so far
  off_t dropped = 0;  // the cached pages before this offset were dropped
  ChunkQueue ch;
  bool started = false;  // a thread runs this writer
  std::shared_ptr<Done> done = std::make_shared<Done>();

  // Ends the stream and waits until every chunk handed over is written.
  void end() {
    if (!started) return;
    ch.close();
    done->wait();
    started = false;
  }
  ~Writer() { end(); }
};

Error notOnDrive(const std::string& path) {
  return Error::format("{}: no longer on the drive (was it unmounted?)", path);
}

// mkdir -p with explicit modes. With a device, nothing is created unless the
// deepest folder that exists already is on it.
std::optional<Error> makeDirs(const std::string& dir, uint64_t device) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return sysError("mkdir", dir, ENOTDIR);
    if (device != 0 && static_cast<uint64_t>(st.st_dev) != device) return notOnDrive(dir);
    return std::nullopt;
  }
  int e = ENOENT;
  if (device == 0) {
    if (::mkdir(dir.c_str(), kDirMode) == 0) return std::nullopt;
    e = errno;
  }
  if (e == ENOENT) {
    std::string parent = parentOf(dir);
    if (parent != dir) {
      if (auto pe = makeDirs(parent, device)) return pe;
      if (::mkdir(dir.c_str(), kDirMode) == 0) return std::nullopt;
      e = errno;
    }
  }
  // Another copy may have created it meanwhile.
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return sysError("mkdir", dir, e);
}

void prepare(Writer& w) {
  if (auto e = makeDirs(parentOf(w.dest.Path), w.dest.Device)) {
    w.err = std::move(e);
    return;
  }
  int fd = openRetry(w.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    w.err = sysError("open", w.tmp, errno);
    return;
  }
  w.f = Fd(fd);
  w.opened = true;
  struct stat st {};
  if (w.dest.Device != 0 &&
      (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != w.dest.Device)) {
    w.err = notOnDrive(w.tmp);
  }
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

// Preparing on the writer's own thread lets the destinations create their
// folders and files in parallel while the reader fills the first chunk.
void runWriter(Writer& w) {
  try {
    auto t0 = Clock::now();
    prepare(w);
    w.create = since(t0);
  } catch (const std::exception& e) {
    if (!w.err) w.err = toError(e);
  }
  while (Chunk* c = w.ch.take()) {
    // A failed destination keeps draining so that it never holds the others back.
    if (!w.err) {
      try {
        if (w.dest.Busy) w.dest.Busy(true);
        auto t0 = Clock::now();
        const int fd = w.f.get();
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
            (void)::posix_fadvise(fd, w.dropped, off - w.dropped, POSIX_FADV_DONTNEED);
            w.dropped = off;
          }
          w.offset += c->n;
        }
        w.write += since(t0);
        if (e != 0) w.err = sysError("write", w.tmp, e);
        if (w.dest.Busy) w.dest.Busy(false);
      } catch (const std::exception& e) {
        if (!w.err) w.err = toError(e);
      }
    }
    unref(c);
  }
}

// Ends every writer's stream on every way out of the read phase; the writers
// then drain what they were handed and stop.
class CloseStreams {
 public:
  explicit CloseStreams(std::vector<std::unique_ptr<Writer>>& ws) : ws_(ws) {}
  ~CloseStreams() {
    for (auto& w : ws_)
      w->ch.close();
  }
  CloseStreams(const CloseStreams&) = delete;
  CloseStreams& operator=(const CloseStreams&) = delete;

 private:
  std::vector<std::unique_ptr<Writer>>& ws_;
};

std::optional<Error> syncDir(const std::string& dir) {
  Fd d(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return sysError("open", dir, errno);
  // EINVAL: this file system does not sync folders; there is nothing more to do.
  if (::fsync(d.get()) != 0 && errno != EINVAL) return sysError("fsync", dir, errno);
  return std::nullopt;
}

// The finishing step: a destination ends as a durable file under its final
// name, or with its temporary file removed.
std::optional<Error> finishCopy(Writer& w, const timespec& mtime, std::optional<Error> err) {
  if (w.f.valid()) {
    if (!err && ::fsync(w.f.get()) != 0) err = sysError("fsync", w.tmp, errno);
    // Clean now: the rest of the copy's cached pages can go (a hint only).
    if (!err) (void)::posix_fadvise(w.f.get(), 0, 0, POSIX_FADV_DONTNEED);
    int e = w.f.close();
    if (!err && e != 0) err = sysError("close", w.tmp, e);
  }
  if (!err) {
    const timespec times[2] = {mtime, mtime};
    if (::utimensat(AT_FDCWD, w.tmp.c_str(), times, 0) != 0) {
      err = sysError("utimensat", w.tmp, errno);
    }
  }
  if (!err && ::rename(w.tmp.c_str(), w.dest.Path.c_str()) != 0) {
    err = sysError("rename", w.dest.Path, errno);
  }
  if (err) {
    if (w.opened) ::unlink(w.tmp.c_str());
    return err;
  }
  // The rename is durable only once its folder is; a failure here means the
  // drive may lose the new name, so the copy is not reported as done. The
  // file itself is complete and synced and stays in place.
  return syncDir(parentOf(w.dest.Path));
}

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
  std::vector<std::unique_ptr<Writer>> ws;
  timespec mtime{};
  std::string hash;
  Stats stats;
  std::optional<Error> readErr;
  std::optional<std::vector<DestResult>> early;

  std::mutex mu;
  std::optional<Error> discard;  // guarded by mu
  std::vector<bool> finished;    // guarded by mu

  // Removes the temporary file of every destination not yet finished, once
  // its writer has stopped.
  void abandonUnfinished() {
    std::lock_guard l(mu);
    for (size_t i = 0; i < ws.size(); ++i) {
      if (finished[i]) continue;
      finished[i] = true;
      Writer& w = *ws[i];
      w.end();
      w.f.reset();
      if (w.opened) ::unlink(w.tmp.c_str());
    }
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
  DestResult r;
  r.LocationID = w.dest.LocationID;
  r.Path = w.dest.Path;
  std::optional<Error> err;
  {
    std::lock_guard l(m.mu);
    if (m.finished[i]) {
      r.Err = Error("destination already finished");
      return r;
    }
    m.finished[i] = true;
  }
  // The read phase may have ended before this destination wrote the last
  // chunks it was handed; that wait is writing, not finishing.
  w.end();
  auto t0 = Clock::now();
  {
    std::lock_guard l(m.mu);
    err = w.err;
    if (!err && m.readErr) err = Error::wrap("source read failed", *m.readErr);
    if (!w.err && m.readErr && core::is(*m.readErr, ErrSourceChanged)) err = m.readErr;
    if (m.discard) err = m.discard;
  }
  r.Err = finishCopy(w, m.mtime, std::move(err));
  r.SyncTime = since(t0);
  r.CreateTime = w.create;
  r.WriteTime = w.write;
  return r;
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

std::unique_ptr<Written> WriteHooks(const core::Ctx& ctx, const std::string& src,
                                    const std::vector<Dest>& dests,
                                    const std::function<void(int64_t)>& onChunk,
                                    const std::function<void(bool)>& wait) {
  auto m = std::make_unique<Written::Impl>();
  const auto start = Clock::now();

  auto earlyFailure = [&](Error err) {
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
  };

  Fd in(openRetry(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return earlyFailure(sysError("open", src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return earlyFailure(sysError("stat", src, errno));
  m->mtime = st.st_mtim;
  (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only
  m->stats.SourceTime = since(start);

  ReaderBudget& budget = threadBudget();
  Hasher hasher;
  {
    CloseStreams close(m->ws);
    try {
      m->ws.reserve(dests.size());
      for (const Dest& d : dests) {
        auto w = std::make_unique<Writer>();
        w->dest = d;
        w->tmp = d.Path + ".part";
        m->ws.push_back(std::move(w));
      }
      m->finished.assign(m->ws.size(), false);
      int running = 0;
      for (auto& w : m->ws) {
        try {
          Writer& one = *w;
          core::startThread([&one, done = one.done] {
            runWriter(one);
            done->set();  // the last touch: the Writer may be gone after it
          });
          w->started = true;
          ++running;
        } catch (const std::system_error& e) {
          if (!w->err) w->err = Error::wrap("cannot start the writer", e);
        }
      }

      const int fd = in.get();
      for (;;) {
        if (auto e = ctx->err()) {
          m->readErr = *e;
          break;
        }
        auto c = std::make_unique<Chunk>(budget.acquire(wait, &m->stats.WaitTime));

        // Fill the whole buffer: every chunk but the last is full.
        auto t0 = Clock::now();
        size_t n = 0;
        int readErrno = 0;
        bool eof = false;
        while (n < kChunkSize) {
          ssize_t r = ::read(fd, c->buf.data() + n, kChunkSize - n);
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
        m->stats.SourceTime += since(t0);
        m->stats.SourceBytes += static_cast<int64_t>(n);

        if (n > 0) {
          c->n = n;
          hasher.update(c->buf.data(), n);
        }
        if (n == 0 || running == 0) {
          c.reset();
        } else {
          c->refs.store(running, std::memory_order_relaxed);
          Chunk* handed = c.release();  // the writers own it now; the last one frees it
          for (auto& w : m->ws) {
            if (w->started) w->ch.put(handed);
          }
          if (onChunk) onChunk(static_cast<int64_t>(n));
        }
        if (readErrno != 0) {
          m->readErr = sysError("read", src, readErrno);
          break;
        }
        if (eof) {
          // A file truncated, extended or rewritten while it was read yields
          // bytes of no one version of it.
          struct stat end {};
          if (::fstat(fd, &end) != 0) {
            m->readErr = sysError("stat", src, errno);
          } else if (m->stats.SourceBytes != st.st_size || end.st_size != st.st_size ||
                     end.st_mtim.tv_sec != st.st_mtim.tv_sec ||
                     end.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
            m->readErr = Error(ErrSourceChanged);
          }
          break;
        }
      }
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

std::string HashFileProgress(const std::string& path, const std::function<void(int64_t)>& onRead) {
  bool direct = true;
  int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (fd < 0 && errno == EINVAL) {
    direct = false;
    fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) throw sysError("open", path, errno);
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw sysError("stat", path, errno);
  if (!direct && st.st_size > 0) {
    // The copy was synced when it was finished, so its pages are clean and
    // can be dropped; the plain reads below then come from the device.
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
    if (onRead) onRead(r);
    // A direct read comes back short only at the end of the file; the next
    // offset is unaligned, so ask no more.
    if (direct && static_cast<size_t>(r) < kChunkSize) break;
  }
  return hasher.text();
}

Verified VerifyProgress(const std::string& path, const std::string& want,
                        const std::function<void(int64_t)>& onRead) {
  Verified v;
  try {
    v.Hash = HashFileProgress(path, onRead);
  } catch (const std::exception& e) {
    v.Hash.clear();
    v.Err = toError(e);
    return v;
  }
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

void setEvictHook(EvictHook hook) {
  std::lock_guard l(gHookMu);
  gHook = std::move(hook);
}

void evictCache(int fd, int64_t size) {
  int rc = ::posix_fadvise(fd, 0, size, POSIX_FADV_DONTNEED);
  if (rc != 0) throw Error(reason(rc));
}

}  // namespace quillstow::copier
