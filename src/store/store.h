// The catalogue: one SQLite file with exactly one connection. Every
// statement and every transaction of the program runs on that connection
// one after the other: a Conn (or a Tx) holds it exclusively for its life.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/context.h"
#include "core/error.h"
#include "store/rows.h"

namespace quillstow::store {

// "This library was used by a newer version of Quillstow. ..."
extern const core::ErrorId kNewerVersion;

inline constexpr const char* kCopyPrefix = "quillstow-before-";
inline constexpr int kKeepCopies = 3;

class DB;

// Exclusive use of the connection, released when the object goes away.
// Not thread-safe: one thread uses a Conn at a time.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  virtual ~Conn();

  // Runs one statement with bound values; returns the rows changed.
  template <typename... A>
  int exec(std::string_view sql, const A&... args) {
    return core::asError([&] {
      SQLite::Statement st(db(), std::string(sql));
      detail::bindAll(st, args...);
      return st.exec();
    });
  }
  // Runs several statements without values (a script).
  void execScript(std::string_view sql);

  template <typename... A>
  Rows query(std::string_view sql, const A&... args) {
    return core::asError([&] {
      auto st = std::make_unique<SQLite::Statement>(db(), std::string(sql));
      detail::bindAll(*st, args...);
      return Rows(std::move(st));
    });
  }

  // The first column of the first row; nothing when there is no row or the
  // value is NULL.
  template <typename... A>
  std::optional<int64_t> queryInt(std::string_view sql, const A&... args) {
    Rows r = query(sql, args...);
    if (!r.next()) return std::nullopt;
    return r.optI64(0);
  }
  template <typename... A>
  std::optional<std::string> queryText(std::string_view sql, const A&... args) {
    Rows r = query(sql, args...);
    if (!r.next()) return std::nullopt;
    return r.optText(0);
  }

  Stmt prepare(std::string_view sql) {
    return core::asError(
        [&] { return Stmt(std::make_unique<SQLite::Statement>(db(), std::string(sql))); });
  }

  int64_t lastInsertId();
  SQLite::Database& db();

 protected:
  friend class DB;
  // Made once it is the caller's turn; gives the turn back when destroyed.
  explicit Conn(DB& owner);
  DB* owner_;  // null once moved from
};

// A transaction on the held connection (BEGIN at construction). Rolled back
// when destroyed without commit().
class Tx : public Conn {
 public:
  Tx(Tx&&) noexcept = default;
  ~Tx() override;
  void commit();

 private:
  friend class DB;
  explicit Tx(Conn&& c);
  bool open_ = true;
};

// The open catalogue. Thread-safe: callers queue for the one connection and
// get it in the order they asked for it.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the connection. Throws when ctx has ended, and when the
  // calling thread already holds it (that would wait forever).
  Conn hold(const core::Ctx& ctx);
  Conn hold();
  // Holds the connection and begins a transaction.
  Tx begin(const core::Ctx& ctx);

  const std::string& path() const { return path_; }
  // Callers waiting for the connection at this moment.
  int waiting();

 private:
  friend class Conn;
  friend std::shared_ptr<DB> Open(const std::string& path);
  DB(std::string path, std::unique_ptr<SQLite::Database> db)
      : path_(std::move(path)), db_(std::move(db)) {}

  void release();

  std::string path_;
  std::unique_ptr<SQLite::Database> db_;  // used only by the caller whose turn it is
  // First come, first served: a caller that gives the connection back and
  // asks again at once (a long recording done in parts) queues behind those
  // already waiting, where a plain mutex would mostly let it take the
  // connection straight back.
  std::mutex mu_;
  std::condition_variable turn_;
  uint64_t nextTicket_ = 0;  // guarded by mu_
  uint64_t serving_ = 0;     // guarded by mu_: the ticket whose turn it is
  std::atomic<std::thread::id> holder_{};
};

// Opens the catalogue at path (":memory:" for one that lives only in
// memory): probes it, refuses a newer one, copies an older one aside,
// applies the schema and upgrades it to the current version.
std::shared_ptr<DB> Open(const std::string& path);

// What the probe of a catalogue file found.
struct ProbeResult {
  int version = 0;
  bool fresh = false;
};
ProbeResult probe(const std::string& path);

}  // namespace quillstow::store
