// A prepared statement's rows and a statement prepared once for many runs,
// with the binding of values to their parameters. Knows nothing of the
// catalogue's tables; not thread-safe: used by the one thread that holds
// the connection (see store.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/error.h"

namespace quillstow::store {

namespace detail {

// Binds each value to its parameter, 1 onwards; an empty optional as NULL.
inline void bindOne(SQLite::Statement& st, int i, std::nullptr_t) {
  st.bind(i);
}
inline void bindOne(SQLite::Statement& st, int i, const std::string& v) {
  st.bind(i, v);
}
inline void bindOne(SQLite::Statement& st, int i, std::string_view v) {
  st.bind(i, std::string(v));
}
inline void bindOne(SQLite::Statement& st, int i, const char* v) {
  st.bind(i, v);
}
inline void bindOne(SQLite::Statement& st, int i, double v) {
  st.bind(i, v);
}
template <typename T>
requires std::is_integral_v<T>
void bindOne(SQLite::Statement& st, int i, T v) {
  st.bind(i, static_cast<int64_t>(v));
}
template <typename T>
void bindOne(SQLite::Statement& st, int i, const std::optional<T>& v) {
  if (v) {
    bindOne(st, i, *v);
  } else {
    st.bind(i);
  }
}
template <typename... A>
void bindAll(SQLite::Statement& st, const A&... args) {
  int i = 0;
  (bindOne(st, ++i, args), ...);
}

}  // namespace detail

// Rows of one prepared statement. Errors come out as core::Error. Must not
// outlive the Conn that made it: the statement uses the held connection.
class Rows {
 public:
  explicit Rows(std::unique_ptr<SQLite::Statement> stmt) : stmt_(std::move(stmt)) {}
  // Steps to the next row; false at the end.
  bool next();
  int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;
  bool isNull(int col) const;
  std::optional<int64_t> optI64(int col) const;
  std::optional<std::string> optText(int col) const;

 private:
  std::unique_ptr<SQLite::Statement> stmt_;
};

// A statement prepared once and run many times (for loops over many rows in
// one transaction). Must not outlive the Conn that made it.
class Stmt {
 public:
  explicit Stmt(std::unique_ptr<SQLite::Statement> st) : st_(std::move(st)) {}
  // Runs with these values; returns the rows changed.
  template <typename... A>
  int exec(const A&... args);
  // Runs with these values and steps to the first row; false when none.
  template <typename... A>
  bool first(const A&... args);
  int64_t i64(int col) const { return st_->getColumn(col).getInt64(); }
  std::string text(int col) const { return st_->getColumn(col).getString(); }

 private:
  std::unique_ptr<SQLite::Statement> st_;
};

template <typename... A>
int Stmt::exec(const A&... args) {
  return core::asError([&] {
    st_->reset();
    st_->clearBindings();
    detail::bindAll(*st_, args...);
    return st_->exec();
  });
}

template <typename... A>
bool Stmt::first(const A&... args) {
  return core::asError([&] {
    st_->reset();
    st_->clearBindings();
    detail::bindAll(*st_, args...);
    return st_->executeStep();
  });
}

}  // namespace quillstow::store
