// Error values. Operations throw one Error type; a shared ErrorId gives an
// error an identity that survives wrapping, so callers can test for "not
// found" or "drive not responding" whatever context was added on the way up.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillstow::core {

// A shared error value. Define each once, with static storage duration, and
// compare by address. Thread-safe: immutable after construction.
class ErrorId {
 public:
  explicit ErrorId(std::string message) : message_(std::move(message)) {}
  ErrorId(const ErrorId&) = delete;
  ErrorId& operator=(const ErrorId&) = delete;
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The shared value itself: its message and its identity.
  Error(const ErrorId& id) : message_(id.message()), id_(&id) {}  // NOLINT: implicit on purpose

  // "context: inner", keeping the inner identity.
  static Error wrap(std::string_view context, const Error& inner);
  // Wraps any exception; an Error keeps its identity, others have none.
  static Error wrap(std::string_view context, const std::exception& inner);

  // Another message for a shared value, keeping its identity ("not enough
  // free space on Red, Blue" is still "not enough free space").
  static Error withMessage(const ErrorId& id, std::string message) {
    return Error(std::move(message), &id);
  }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const ErrorId* identity() const { return id_; }

 private:
  Error(std::string message, const ErrorId* id) : message_(std::move(message)), id_(id) {}
  std::string message_;
  const ErrorId* id_ = nullptr;
};

inline bool is(const Error& e, const ErrorId& id) {
  return e.identity() == &id;
}
// True when e is an Error with that identity.
bool is(const std::exception& e, const ErrorId& id);

// The message of any exception, for per-item outcomes that are stored as text.
std::string messageOf(const std::exception& e);

// Runs fn and converts whatever it throws into an Error (library exceptions
// keep their message), so callers deal with one type only.
template <typename F>
auto asError(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

// Returned by lookups of a single row that does not exist.
extern const ErrorId kNotFound;

}  // namespace quillstow::core
