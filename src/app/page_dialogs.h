// Dialogs drawn by the page, for the web host: show emits "dialog:request"
// and waits for the page's AnswerDialog(id, answer). Every open tab draws the
// dialog; the first answer wins and "dialog:closed" tells the others to close
// theirs. No answer within the time-out counts as cancelled. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/bridge.h"
#include "app/dialogs.h"

namespace quillstow::app {

class PageDialogs : public Dialogs {
 public:
  // Binds AnswerDialog on bridge, which must outlive this object.
  explicit PageDialogs(Bridge& bridge,
                       std::chrono::milliseconds timeout = std::chrono::minutes(10));
  ~PageDialogs() override;

  std::string show(const core::Ctx& ctx, const DialogRequest& req) override;
  // False when the id is not waiting (unknown, answered, or timed out).
  bool answer(int64_t id, const std::string& answer);
  // Cancels every waiting dialog (the host is going away).
  void cancelAll();

 private:
  Bridge& bridge_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t nextID_ = 1;                                     // guarded by mu_
  std::map<int64_t, std::optional<std::string>> waiting_;  // guarded by mu_
  bool closed_ = false;                                    // guarded by mu_
};

}  // namespace quillstow::app
