/*
 * Writes a dialog request as a JSON object that carries all its keys for every kind, with unused
 * texts left empty rather than omitted.
 */
#include "app/dialogs.h"

namespace quillstow::app {

void to_json(core::Json& j, const DialogRequest& d) {
  j = core::Json{{"kind", d.kind},
                 {"title", d.title},
                 {"message", d.message},
                 {"buttons", d.buttons},
                 {"defaultButton", d.defaultButton},
                 {"cancelButton", d.cancelButton},
                 {"startDir", d.startDir},
                 {"defaultName", d.defaultName}};
}

}  // namespace quillstow::app
