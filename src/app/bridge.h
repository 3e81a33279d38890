// The bridge between the page and the back end: a table of operations by name
// (each takes a JSON array of positional arguments and answers JSON) and named
// events with one JSON payload. A host only moves bytes: it calls call() on a
// thread of its own for every request and forwards emitted events to the page.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quillstow::app {

// "unknown operation": no operation of that name is bound.
extern const core::ErrorId kUnknownOperation;

class Bridge {
 public:
  using Handler = std::function<core::Json(const core::Json& args)>;
  using Sink = std::function<void(const std::string& name, const core::Json& payload)>;

  // Binds name; a later bind of the same name replaces the handler.
  void bind(const std::string& name, Handler handler);
  bool has(const std::string& name) const;
  std::vector<std::string> names() const;

  // Runs the operation on the caller's thread. args must be an array.
  // Throws kUnknownOperation, a clear error for arguments of the wrong number
  // or type, or whatever the operation throws, as a core::Error.
  core::Json call(const std::string& name, const core::Json& args) const;

  // Sends an event to the host's sink; dropped while no sink is set.
  void emit(const std::string& name, const core::Json& payload) const;
  void setSink(Sink sink);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> ops_;  // guarded by mu_
  Sink sink_;                           // guarded by mu_
};

// Positional argument decoding for handlers: each throws a core::Error
// naming the argument ("argument 1: expected an integer") when it does not
// fit. expectArgs checks the count first.
void expectArgs(const core::Json& args, size_t n);
int64_t argInt(const core::Json& args, size_t i);
std::string argText(const core::Json& args, size_t i);
bool argBool(const core::Json& args, size_t i);
std::vector<int64_t> argIDs(const core::Json& args, size_t i);  // null gives []

// A record decoded with its from_json; a decoding error names the argument.
template <typename T>
T argRecord(const core::Json& args, size_t i) {
  const core::Json& v = args.at(i);
  if (!v.is_object()) throw core::Error::format("argument {}: expected an object", i + 1);
  try {
    return v.get<T>();
  } catch (const std::exception& e) {
    throw core::Error::format("argument {}: {}", i + 1, e.what());
  }
}

}  // namespace quillstow::app
