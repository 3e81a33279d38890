/*
 * Connects named requests to their handlers and events to a single receiver, then gives handlers
 * the decoders that turn positional JSON arguments into C++ values. One mutex guards the handler
 * table and the sink. Both are copied out under it and run after it is released. The decoders hold
 * no state and report a misfit by throwing, so a handler can decode first and act afterwards.
 */
#include "app/bridge.h"

#include <cmath>
#include <limits>

namespace quillstow::app {

using core::Error;
using core::Json;

const core::ErrorId kUnknownOperation{"unknown operation"};

void Bridge::bind(const std::string& name, Handler handler) {
  std::lock_guard l(mu_);
  ops_[name] = std::move(handler);
}

bool Bridge::has(const std::string& name) const {
  std::lock_guard l(mu_);
  return ops_.contains(name);
}

std::vector<std::string> Bridge::names() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  // The map iterates in key order, so the names come out sorted, not in the order they were bound.
  for (const auto& [name, h] : ops_)
    out.push_back(name);
  return out;
}

Json Bridge::call(const std::string& name, const Json& args) const {
  Handler h;
  {
    std::lock_guard l(mu_);
    auto it = ops_.find(name);
    if (it == ops_.end()) {
      throw Error::withMessage(kUnknownOperation, "unknown operation " + core::quoteJson(name));
    }
    // The copy lets the handler run unlocked, so it may call emit or another operation without
    // deadlocking on this non-recursive mutex, and a rebind meanwhile cannot destroy it.
    h = it->second;
  }
  if (!args.is_array()) throw Error("arguments must be a JSON array");
  return core::asError([&] { return h(args); });
}

void Bridge::emit(const std::string& name, const Json& payload) const {
  Sink sink;
  {
    std::lock_guard l(mu_);
    sink = sink_;
  }
  if (sink) sink(name, payload);
}

// An emit that copied the previous sink beforehand may still be calling it after this returns.
void Bridge::setSink(Sink sink) {
  std::lock_guard l(mu_);
  sink_ = std::move(sink);
}

void expectArgs(const Json& args, size_t n) {
  if (args.size() != n) {
    throw Error::format("expected {} argument{}, got {}", n, n == 1 ? "" : "s", args.size());
  }
}

namespace {

// JavaScript has one number type, so an integral float (3.0) is accepted as
// an integer; a fraction or a value outside int64 is not.
bool toInt(const Json& v, int64_t& out) {
  if (v.is_number_integer()) {
    // Unsigned values also count as integers here; without this test 9223372036854775808 would
    // turn negative in the conversion below.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds lie just inside the int64 range, which keeps the cast defined. They also stop
    // infinities, while NaN fails the first comparison because it never equals itself.
    if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

int64_t argInt(const Json& args, size_t i) {
  int64_t v = 0;
  // The index counts from zero but the message from one: i = 0 reports "argument 1".
  if (!toInt(args.at(i), v)) throw Error::format("argument {}: expected an integer", i + 1);
  return v;
}

std::string argText(const Json& args, size_t i) {
  const Json& v = args.at(i);
  if (!v.is_string()) throw Error::format("argument {}: expected a text", i + 1);
  return v.get<std::string>();
}

bool argBool(const Json& args, size_t i) {
  const Json& v = args.at(i);
  if (!v.is_boolean()) throw Error::format("argument {}: expected true or false", i + 1);
  return v.get<bool>();
}

std::vector<int64_t> argIDs(const Json& args, size_t i) {
  const Json& v = args.at(i);
  std::vector<int64_t> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw Error::format("argument {}: expected a list of integers", i + 1);
  for (const Json& item : v) {
    int64_t id = 0;
    // One bad item rejects the whole list, so a handler never works on part of a selection.
    if (!toInt(item, id)) throw Error::format("argument {}: expected a list of integers", i + 1);
    out.push_back(id);
  }
  return out;
}

}  // namespace quillstow::app
