// The engine's parts that several of its files share: the hand-off to the
// finishers, the verifiers, the finishers and verifiers of one run as one
// pipeline, and what one run holds while it copies. Not for use outside
// the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "engine/engine.h"

namespace quillstow::backup::detail {

// The run's live figures, as the registry's reporter asks for them.
std::shared_ptr<LiveFigures> liveFiguresOf(std::shared_ptr<runState> rs);

inline int64_t ns(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

struct finishJob {
  job j;
  std::unique_ptr<copier::Written> w;
};

// A hand-off without a buffer of its own: put waits until a finisher is
// free, and returns as soon as one is, without waiting for that finisher to
// wake up and take the item (per small file, that wake-up cost the reader
// more than the read).
class handoff {
 public:
  void put(finishJob item) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return items_.size() < idle_; });
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  std::optional<finishJob> take() {
    std::unique_lock l(mu_);
    ++idle_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !items_.empty() || closed_; });
    --idle_;
    if (items_.empty()) return std::nullopt;
    finishJob item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<finishJob> items_;  // each reserved for one idle finisher
  size_t idle_ = 0;              // finishers waiting in take
  bool closed_ = false;
};

// A file whose copies are finished, on its way through the verification
// reads of its drives; recorded once the last of them is done.
struct verifying {
  job j;
  std::unique_ptr<copier::Written> w;
  std::vector<copier::DestResult> results;
  std::vector<verifyOutcome> outcomes;
  std::atomic<int> left{0};  // verification reads still to come
};

// The run's verification reads: one thread per Location, fed by the
// finishers, so a finisher is free for the next file as soon as its copies
// are durable instead of waiting for their reads. Copies on one drive are
// still re-read one after the other (the drive's read lock, shared with
// every other run and check), drives in parallel. At most backlog files
// wait for their reads: a finisher that would add one more waits, so
// verification never falls far behind the reading and the files waiting
// hold no buffers meanwhile (a read takes its buffer when it starts).
class verifiers {
 public:
  using ReadOne = std::function<void(verifying&, size_t)>;
  using Done = std::function<void(verifying&)>;

  verifiers(int backlog, ReadOne readOne, Done done)
      : limit_(std::max(1, backlog)), readOne_(std::move(readOne)), done_(std::move(done)) {}
  ~verifiers() { drain(); }
  verifiers(const verifiers&) = delete;
  verifiers& operator=(const verifiers&) = delete;

  // Queues the reads of f's finished copies; f is recorded (done) on the
  // thread that ends its last read, or here when it has nothing to read.
  void add(std::shared_ptr<verifying> f) {
    std::vector<size_t> reads;
    for (size_t i = 0; i < f->results.size(); ++i) {
      if (!f->results[i].Err) reads.push_back(i);
    }
    f->outcomes.resize(f->results.size());
    if (reads.empty()) {
      done_(*f);
      return;
    }
    f->left = static_cast<int>(reads.size());
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return backlog_ < limit_; });
    ++backlog_;
    for (size_t i : reads) {
      lane& ln = lanes_[f->results[i].LocationID];
      ln.items.emplace_back(f, i);
      if (!ln.thread.joinable()) {
        ln.thread = std::thread([this, &ln] { work(ln); });
      }
    }
    cv_.notify_all();
  }

  // Waits for every queued read and recording; no more are added after.
  void drain() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    for (auto& [loc, ln] : lanes_) {
      if (ln.thread.joinable()) ln.thread.join();
    }
  }

 private:
  struct lane {
    std::deque<std::pair<std::shared_ptr<verifying>, size_t>> items;  // guarded by mu_
    std::thread thread;
  };

  void work(lane& ln) {
    for (;;) {
      std::pair<std::shared_ptr<verifying>, size_t> item;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !ln.items.empty() || closed_; });
        if (ln.items.empty()) return;
        item = std::move(ln.items.front());
        ln.items.pop_front();
      }
      verifying& f = *item.first;
      try {
        readOne_(f, item.second);
      } catch (const std::exception& e) {
        f.outcomes[item.second] = {"", core::Error(core::messageOf(e)), {}};
      }
      if (f.left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        done_(f);
        std::lock_guard l(mu_);
        --backlog_;
        cv_.notify_all();
      }
    }
  }

  const int limit_;
  ReadOne readOne_;
  Done done_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ (a lane's thread is started under it, joined after closing).
  std::map<int64_t, lane> lanes_;
  int backlog_ = 0;
  bool closed_ = false;
};

// Reads copy i of f back from its drive under the drive's read lock (hook:
// called first, with the copy's path) and keeps the outcome in f.
void readBack(runState& rs, verifying& f, size_t i, const std::map<int64_t, std::string>& roots,
              const std::function<void(const std::string&)>& hook);

// The finishers (four threads taking files from the hand-off) and the
// verifiers they feed, drained on every way out: the finishers first, so
// no file reaches the verifiers after they closed.
class pipeline {
 public:
  using Finish = std::function<std::vector<copier::DestResult>(const job&, copier::Written&)>;
  using Failed = std::function<void(const job&, const std::exception&)>;

  pipeline(int backlog, verifiers::ReadOne readOne, verifiers::Done done, Finish finish,
           Failed failed);
  ~pipeline() { drain(); }
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  // Waits until a finisher is free and hands it the file.
  void put(finishJob item) { queue_.put(std::move(item)); }
  // Waits for every file handed over to be finished, read back and recorded.
  void drain();

 private:
  verifiers verify_;
  handoff queue_;
  Finish finish_;
  Failed failed_;
  std::vector<std::thread> threads_;
  void finisher();
};

// Asks, while it lives, every quarter second whether a drive busy without
// a pause for longer than a probe may take still answers (see run.cc).
class driveWatch {
 public:
  driveWatch(std::shared_ptr<runState> rs, std::vector<location::Location> watched,
             Clock::duration timeout);
  ~driveWatch();
  driveWatch(const driveWatch&) = delete;
  driveWatch& operator=(const driveWatch&) = delete;

 private:
  core::Ctx done_;
  std::thread thread_;
};

// What one run holds once it has its card slot.
// Files per page of a run's plan read from the catalogue: a page's jobs
// are all the run holds of its plan besides the files in flight.
inline constexpr int kRunPage = 1000;

struct runParts {
  explicit runParts(const RunPlan& p) : plan(p) {}
  const RunPlan& plan;
  std::map<int64_t, destState> dests;
  // The copies' folders, kept open for the run's next copies.
  std::shared_ptr<copier::OpenFolders> folders = copier::keepFolders();
  std::shared_ptr<runState> rs;
  pipeline* pipe = nullptr;  // while the card is read
  // The card's own checked ASC MHL history and its latest hashes, if it
  // carries one.
  std::map<std::string, std::string> cardHashes;
  std::shared_ptr<const mhl::History> cardHistory;
  std::vector<std::string> historyNotes;
  std::vector<std::string> changedOnCard;
  // The card's device as the run began (0: not known), to tell a card
  // taken out from a file that is missing on it.
  uint64_t cardDevice = 0;
  // The card went away while it was read: its files from the first that
  // could not be read on stay pending, and this many were left.
  bool cardRemoved = false;
  int64_t filesLeft = 0;
};

}  // namespace quillstow::backup::detail
