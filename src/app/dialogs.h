// The dialogs the application asks its host for. The desktop host draws them
// natively; the web host has the page draw them. Implementations are
// thread-safe: show is called from any thread and waits for the user.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace quillstow::app {

struct DialogRequest {
  // "question", "error" and "info" show title, message and buttons; "folder"
  // and "save" are choosers (title, startDir, defaultName).
  std::string kind;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
  std::string startDir;
  std::string defaultName;
};
void to_json(core::Json& j, const DialogRequest& d);

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen button's text or the chosen path; "" when the user dismissed
  // or cancelled the dialog, or ctx ended first. Throws core::Error when the
  // dialog cannot be shown.
  virtual std::string show(const core::Ctx& ctx, const DialogRequest& req) = 0;
};

}  // namespace quillstow::app
