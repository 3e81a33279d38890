/*
 * Links each context to its parent by a stop callback, so a cancel runs down the tree on the
 * cancelling thread. Causes are recorded under mu_ before the stop is requested, so a child can
 * copy its parent's. The other queries and waits end in done(), which turns a passed deadline into
 * a cancel.
 */
#include "core/context.h"

#include <functional>

namespace quillstow::core {

const ErrorId kCanceled{"context canceled"};
const ErrorId kDeadlineExceeded{"context deadline exceeded"};

Ctx Context::background() {
  return Ctx(new Context(std::nullopt));
}

Ctx Context::child(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  // The earlier deadline wins: a parent at 5 s and a child asking for 10 s give 5 s.
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
    deadline = parent->deadline_;
  }
  Ctx c(new Context(deadline));
  Context* raw = c.get();
  std::weak_ptr<Context> weakParent = parent;
  // Runs at once, inside emplace, when the parent is already cancelled. The weak pointer keeps a
  // child from prolonging its parent's life.
  c->onParent_.emplace(parent->source_.get_token(), std::function<void()>([raw, weakParent] {
                         const ErrorId* cause = &kCanceled;
                         if (auto p = weakParent.lock()) {
                           std::lock_guard l(p->mu_);
                           if (p->cause_) cause = p->cause_;
                         }
                         raw->cancelWith(*cause);
                       }));
  return c;
}

Ctx Context::withCancel(const Ctx& parent) {
  return child(parent, std::nullopt);
}

Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline) {
  return child(parent, deadline);
}

Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout) {
  return child(parent, Clock::now() + timeout);
}

Context::~Context() = default;

void Context::cancel() {
  cancelWith(kCanceled);
}

void Context::cancelWith(const ErrorId& cause) const {
  {
    std::lock_guard l(mu_);
    if (cause_) return;
    cause_ = &cause;
  }
  // Must come after mu_ is released: the children's callbacks run inside this call and lock this
  // same mu_ to read the cause.
  source_.request_stop();
}

bool Context::done() const {
  if (source_.stop_requested()) return true;
  if (deadline_ && Clock::now() >= *deadline_) {
    cancelWith(kDeadlineExceeded);
    return true;
  }
  return false;
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard l(mu_);
  return Error(cause_ ? *cause_ : kCanceled);
}

void Context::check() const {
  if (auto e = err()) throw *e;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  auto until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  // Nothing notifies cv; only the stop token or the time limit ends this wait.
  cv.wait_until(l, source_.get_token(), until, [] { return false; });
  return done();
}

void Context::wait() const {
  while (!waitFor(std::chrono::hours(24))) {
  }
}

}  // namespace quillstow::core
