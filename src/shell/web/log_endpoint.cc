/*
 * Reads a stretch of a log file and answers it as JSON. logResponse turns the "from" parameter
 * into an offset, readLogChunk picks the range and reads it through readAt, then trims the text to
 * whole lines. No state is kept between requests: the caller carries its place as "next".
 */
#include "shell/web/log_endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/error.h"
#include "core/json.h"

namespace quillstow::shell::web {

using core::Error;
using core::Json;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// pread may return less than asked, so this loops until n bytes are in or the file ends. A file
// that shrank since its size was taken gives a shorter string, not an error.
std::string readAt(int fd, int64_t from, int64_t n, const std::string& path) {
  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error::format("{}: {}", path, std::strerror(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

LogChunk readLogChunk(const std::string& path, int64_t from) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) throw Error::format("{}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw Error::format("{}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Error::format("{}: not a regular file", path);
  LogChunk c;
  c.size = st.st_size;
  // An offset past the end counts as a request for the tail. With a size of 100000, the tail
  // starts at 100000 - 65536 = 34464; a file smaller than 64 KiB is given from 0.
  const bool tail = from < 0 || from > c.size;
  c.from = tail ? std::max<int64_t>(0, c.size - kLogTailBytes) : from;
  std::string text = readAt(f.fd, c.from, std::min(kLogChunkBytes, c.size - c.from), path);
  // A tail starts after the first newline: its first line is likely cut.
  if (tail && c.from > 0) {
    size_t nl = text.find('\n');
    size_t skip = nl == std::string::npos ? text.size() : nl + 1;
    c.from += static_cast<int64_t>(skip);
    text.erase(0, skip);
  }
  // A line still being written comes with the next read.
  size_t last = text.rfind('\n');
  // From 100, "ab\ncd" is cut to "ab\n" and next becomes 103, so "cd" is read again once its line
  // is complete.
  text.resize(last == std::string::npos ? 0 : last + 1);
  c.next = c.from + static_cast<int64_t>(text.size());
  c.text = std::move(text);
  return c;
}

HttpResponse logResponse(const std::string& path, const HttpRequest& req) {
  if (req.method != "GET") return jsonResponse(405, Json{{"error", "use GET"}});
  int64_t from = -1;
  const std::string p = req.param("from");
  if (!p.empty()) {
    // The whole text must be a number that fits: "12x" or an overflowing value leaves from at -1,
    // which asks for the tail.
    int64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec == std::errc() && end == p.data() + p.size()) from = v;
  }
  try {
    LogChunk c = readLogChunk(path, from);
    // The encoder writes invalid UTF-8 as U+FFFD, so any bytes in the log
    // arrive as text.
    return jsonResponse(
        200, Json{{"size", c.size}, {"from", c.from}, {"next", c.next}, {"text", c.text}});
  } catch (const Error& e) {
    return jsonResponse(404, Json{{"error", e.message()}});
  }
}

}  // namespace quillstow::shell::web
