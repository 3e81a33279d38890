/*
 * Formats an event once as server-sent-event text and appends it to the queue of each live stream;
 * take drains one queue for the server. One mutex guards it all, and a stream ended by overflow or
 * close stays in the set until it is unsubscribed.
 */
#include "shell/web/event_hub.h"

namespace quillstow::shell::web {

void EventHub::publish(const std::string& name, const core::Json& payload) {
  std::string text = "event: " + name + "\ndata: " + core::encodeJson(payload) + "\n\n";
  std::lock_guard l(mu_);
  for (const auto& s : streams_) {
    if (s->dropped) continue;
    // With 4096 events waiting, the backlog is freed and take reports the end.
    if (s->queued.size() >= kMaxQueued) {
      s->dropped = true;
      s->queued.clear();
      continue;
    }
    s->queued.push_back(text);
  }
  wake();
}

std::shared_ptr<EventHub::Stream> EventHub::subscribe() {
  auto s = std::make_shared<Stream>();
  std::lock_guard l(mu_);
  if (closed_) s->dropped = true;
  streams_.insert(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Stream>& s) {
  std::lock_guard l(mu_);
  streams_.erase(s);
}

std::string EventHub::take(const std::shared_ptr<Stream>& s, bool& ended) {
  std::lock_guard l(mu_);
  ended = closed_ || s->dropped;
  std::string out;
  while (!ended && !s->queued.empty()) {
    out += s->queued.front();
    s->queued.pop_front();
  }
  return out;
}

void EventHub::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  wake();
}

size_t EventHub::streams() const {
  std::lock_guard l(mu_);
  return streams_.size();
}

void EventHub::setWake(std::function<void()> wake) {
  std::lock_guard l(mu_);
  wake_ = std::move(wake);
}

// Under mu_, so that setWake({}) returns only when no call of the old one is
// running.
void EventHub::wake() {
  // mu_ is not recursive, so the callback must not call back into the hub.
  if (wake_) wake_();
}

}  // namespace quillstow::shell::web
