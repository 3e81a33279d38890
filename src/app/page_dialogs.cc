/*
 * Pairs each blocked show call with the page's answer through waiting_, keyed by id. show
 * registers a slot, emits the request and sleeps; answer fills the slot and wakes it. show then
 * erases the slot, so late answers return false.
 */
#include "app/page_dialogs.h"

namespace quillstow::app {

using core::Json;

PageDialogs::PageDialogs(Bridge& bridge, std::chrono::milliseconds timeout)
    : bridge_(bridge), timeout_(timeout) {
  bridge_.bind("AnswerDialog", [this](const Json& a) -> Json {
    expectArgs(a, 2);
    answer(argInt(a, 0), argText(a, 1));
    return nullptr;
  });
}

PageDialogs::~PageDialogs() {
  cancelAll();
  // The bound operation must not outlive this object.
  bridge_.bind("AnswerDialog",
               [](const Json&) -> Json { throw core::Error("dialogs are closed"); });
}

std::string PageDialogs::show(const core::Ctx& ctx, const DialogRequest& req) {
  int64_t id = 0;
  {
    std::lock_guard l(mu_);
    if (closed_) return "";
    id = nextID_++;
    // Stores an empty optional, meaning unanswered. This must precede the emit, or a quick answer
    // would find no such id.
    waiting_[id];
  }
  Json payload{{"id", id}};
  const Json fields = req;
  for (const auto& [key, value] : fields.items())
    payload[key] = value;
  bridge_.emit("dialog:request", payload);

  std::string answer;
  {
    auto stop = ctx->token();
    std::unique_lock l(mu_);
    // notify_all wakes every waiting show, so each rechecks its own slot. A stop or time-out
    // leaves it empty, giving "".
    cv_.wait_for(l, stop, timeout_, [&] { return closed_ || waiting_[id].has_value(); });
    answer = waiting_[id].value_or("");
    waiting_.erase(id);
  }
  bridge_.emit("dialog:closed", Json{{"id", id}, {"answer", answer}});
  return answer;
}

bool PageDialogs::answer(int64_t id, const std::string& answer) {
  {
    std::lock_guard l(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end() || it->second.has_value()) return false;
    it->second = answer;
  }
  cv_.notify_all();
  return true;
}

void PageDialogs::cancelAll() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace quillstow::app
