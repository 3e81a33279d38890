/*
 * Builds wrapped messages and recovers an error's identity from a plain std::exception reference.
 */
#include "core/error.h"

namespace quillstow::core {

const ErrorId kNotFound{"not found"};

Error Error::wrap(std::string_view context, const Error& inner) {
  return Error(fmt::format("{}: {}", context, inner.message()), inner.identity());
}

Error Error::wrap(std::string_view context, const std::exception& inner) {
  // Without this cast the identity would be lost: kNotFound wrapped as "open" reads "open: not
  // found" and still matches kNotFound.
  if (auto* e = dynamic_cast<const Error*>(&inner)) return wrap(context, *e);
  return Error(fmt::format("{}: {}", context, inner.what()));
}

bool is(const std::exception& e, const ErrorId& id) {
  auto* err = dynamic_cast<const Error*>(&e);
  return err != nullptr && is(*err, id);
}

std::string messageOf(const std::exception& e) {
  return e.what();
}

}  // namespace quillstow::core
