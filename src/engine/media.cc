/*
 * Keeps a bounded part of each photo or video while its bytes pass, parses it on one background
 * thread and writes the results to the catalogue in batches. A mediaBytes is filled to the file's
 * end before add gets it, because it has no lock of its own. The recorder and its thread share one
 * state, so a thread stuck in a parse can outlive the recorder. In that state mu covers the queue
 * and writeMu the catalogue, and the two are not held together.
 */
#include "engine/media.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "catalog/media.h"
#include "core/log.h"

namespace quillstow::backup::detail {

namespace {

// What may wait for parsing before files are left out.
constexpr size_t kMaxWaiting = 32;
constexpr size_t kMaxWaitingBytes = 8u << 20;
// Results are recorded this many at a time, or after this long.
constexpr size_t kBatch = 32;
constexpr auto kFlushEvery = std::chrono::milliseconds(500);

}  // namespace

// Null for an empty file too; add ignores null.
std::shared_ptr<mediaBytes> mediaBytes::For(const std::string& relPath, int64_t size) {
  media::Kind kind = media::kindOf(relPath);
  if (kind == media::Kind::none || size <= 0) return nullptr;
  return std::shared_ptr<mediaBytes>(new mediaBytes(kind, size));
}

mediaBytes::mediaBytes(media::Kind kind, int64_t size)
    : kind_(kind), size_(size), headCap_(media::headBytes(kind)) {
  head_.reserve(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(headCap_))));
  if (kind == media::Kind::video) movie_.emplace(size);
}

void mediaBytes::take(const char* data, size_t n) {
  // The head is the first chunk's start: chunks are 4 MiB, heads smaller.
  if (head_.size() < headCap_) head_.append(data, std::min(n, headCap_ - head_.size()));
  // The finder sees every chunk, even once the head is full.
  if (movie_) movie_->take(data, n);
}

media::Meta mediaBytes::parse() const {
  return media::Extract(kind_, media::Piece{0, head_}, movie_ ? movie_->movieBox() : media::Piece{},
                        size_);
}

struct mediaRecorder::state {
  state(Catalog& c, int64_t id) : cat(c), ingestID(id) {}
  Catalog& cat;  // used only under writeMu while not abandoned
  const int64_t ingestID;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::deque<std::pair<int64_t, std::shared_ptr<mediaBytes>>> waiting;
  // Sum of held() over waiting; the file being parsed no longer counts.
  size_t waitingBytes = 0;
  int64_t dropped = 0;
  bool closing = false;
  bool done = false;

  // Apart from mu, so add does not wait behind a catalogue write.
  std::mutex writeMu;
  bool abandoned = false;  // guarded by writeMu: the run no longer waits
  bool writeFailed = false;

  // A batch that fails is cleared as well, not retried, and only the first failure is logged.
  void write(std::vector<FileMedia>& batch) {
    if (batch.empty()) return;
    std::lock_guard l(writeMu);
    if (abandoned) return;
    try {
      RecordMedia(cat.db(), core::Context::background(), batch);
    } catch (const std::exception& e) {
      if (!writeFailed)
        core::logf("ingest {}: cannot record photo metadata: {}", ingestID, e.what());
      writeFailed = true;
    }
    batch.clear();
  }

  void loop() {
    std::vector<FileMedia> batch;
    auto flushed = std::chrono::steady_clock::now();
    for (;;) {
      std::pair<int64_t, std::shared_ptr<mediaBytes>> item;
      {
        std::unique_lock l(mu);
        // Only unwritten results need a deadline. When it passes with nothing queued, item stays
        // empty and the code below just writes the batch.
        if (!batch.empty()) {
          cv.wait_until(l, flushed + kFlushEvery, [&] { return !waiting.empty() || closing; });
        } else {
          cv.wait(l, [&] { return !waiting.empty() || closing; });
        }
        if (!waiting.empty()) {
          item = std::move(waiting.front());
          waiting.pop_front();
          // Checked after the queue, so files queued before closing are still parsed.
          waitingBytes -= item.second->held();
        } else if (closing) {
          break;
        }
      }
      if (item.second) {
        media::Meta m = item.second->parse();
        item.second.reset();
        if (!m.empty()) {
          batch.push_back({item.first, std::move(m.Make), std::move(m.Model), std::move(m.Serial),
                           std::move(m.CaptureTime), std::move(m.Preview)});
        }
      }
      const auto now = std::chrono::steady_clock::now();
      // Time counts from the last write, not from the batch's first result: after 2 s without one,
      // a single result is written at once.
      if (batch.size() >= kBatch || (!batch.empty() && now - flushed >= kFlushEvery)) {
        write(batch);
        flushed = now;
      }
    }
    // The last partial batch goes out before done is set, so finish does not return early on it.
    write(batch);
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
};

mediaRecorder::mediaRecorder(Catalog& cat, int64_t ingestID)
    : st_(std::make_shared<state>(cat, ingestID)) {
  // Detached: a parse that never returns holds only its own thread, which
  // the run stops waiting for (finish).
  std::thread([st = st_] {
    // Below the copy's threads: on a busy machine the metadata waits, not
    // the backup.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    // An exception leaving a detached thread would end the process. Setting done spares finish its
    // full wait.
    try {
      st->loop();
    } catch (const std::exception& e) {
      core::logf("ingest {}: photo metadata stopped: {}", st->ingestID, e.what());
      std::lock_guard l(st->mu);
      st->done = true;
      st->cv.notify_all();
    }
  }).detach();
}

mediaRecorder::~mediaRecorder() {
  finish(std::chrono::seconds(10));
}

void mediaRecorder::add(int64_t fileID, std::shared_ptr<mediaBytes> bytes) {
  if (!bytes) return;
  std::lock_guard l(st_->mu);
  if (st_->closing) return;
  // With 8,000,000 bytes waiting, a file holding 500,000 is left out, as 8,500,000 exceeds
  // 8,388,608.
  if (st_->waiting.size() >= kMaxWaiting || st_->waitingBytes + bytes->held() > kMaxWaitingBytes) {
    ++st_->dropped;
    return;
  }
  st_->waitingBytes += bytes->held();
  st_->waiting.emplace_back(fileID, std::move(bytes));
  st_->cv.notify_all();
}

// May be called again, as the destructor does: the dropped count is reset and abandoned is
// checked, so neither message repeats.
void mediaRecorder::finish(std::chrono::milliseconds limit) {
  std::unique_lock l(st_->mu);
  if (!st_->closing) {
    st_->closing = true;
    st_->cv.notify_all();
  }
  const bool done = st_->cv.wait_for(l, limit, [&] { return st_->done; });
  const int64_t dropped = st_->dropped;
  st_->dropped = 0;
  l.unlock();
  if (dropped > 0) {
    core::logf("ingest {}: photo metadata of {} files left out: reading them fell behind",
               st_->ingestID, dropped);
  }
  if (!done) {
    // Waits out a write under way, so this can take longer than limit; afterwards the thread no
    // longer touches the catalogue, which may then be destroyed.
    std::lock_guard w(st_->writeMu);
    if (!st_->abandoned) {
      st_->abandoned = true;
      core::logf("ingest {}: photo metadata still being read; the rest is left out", st_->ingestID);
    }
  }
}

}  // namespace quillstow::backup::detail
