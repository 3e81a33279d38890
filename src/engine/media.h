// What each photo and video of a run says about itself, read from the bytes
// the card reader already reads: the reader keeps a bounded part of each
// file as it passes, and a thread of the run's own parses it and records
// the result, so the copy never waits for it. Not for use outside the
// engine. Thread-safe as stated per member.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "catalog/catalog.h"
#include "core/context.h"
#include "media/media.h"

namespace quillstow::backup::detail {

// The parts of one file kept while it is read: its first bytes and, for a
// video, its last. Filled on the reading thread only.
class mediaBytes {
 public:
  // Nothing for a file whose name is no photo or video.
  static std::shared_ptr<mediaBytes> For(const std::string& relPath, int64_t size);
  // The next bytes of the file, in order.
  void take(const char* data, size_t n);
  media::Meta parse() const;

  size_t held() const { return head_.size() + (movie_ ? movie_->movieBox().bytes.size() : 0); }

 private:
  mediaBytes(media::Kind kind, int64_t size);
  media::Kind kind_;
  int64_t size_;
  size_t headCap_;
  std::string head_;
  std::optional<media::MovieBoxFinder> movie_;  // for a video
};

// Parses the kept parts one file after the other and records the results
// in batches. add never blocks: with too much waiting, a file's metadata is
// left out (and counted) rather than holding up the copy.
class mediaRecorder {
 public:
  mediaRecorder(Catalog& cat, int64_t ingestID);
  ~mediaRecorder();
  mediaRecorder(const mediaRecorder&) = delete;
  mediaRecorder& operator=(const mediaRecorder&) = delete;

  // Any thread.
  void add(int64_t fileID, std::shared_ptr<mediaBytes> bytes);
  // Waits up to limit for what was added to be recorded; what is left then
  // is dropped. No more may be added after.
  void finish(std::chrono::milliseconds limit);

 private:
  struct state;
  std::shared_ptr<state> st_;
};

}  // namespace quillstow::backup::detail
