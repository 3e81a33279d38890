// The application log for a page in a browser, which cannot reveal a file:
// GET /api/log?from=OFFSET (behind the token, like every /api/ request)
// answers {"size", "from", "next", "text"}: the log's whole lines from
// OFFSET, or its last lines when OFFSET is absent, beyond the file's end
// (a new log after a restart) or not a number. The page asks again with
// "next" to follow the log as it grows. Kept apart from the rest of the web
// host: it reads one file and knows nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "shell/web/http_server.h"

namespace quillstow::shell::web {

// The last lines given when no offset is asked for, and the most one answer
// carries.
inline constexpr int64_t kLogTailBytes = 64 * 1024;
inline constexpr int64_t kLogChunkBytes = 256 * 1024;

struct LogChunk {
  int64_t size = 0;  // the file's size when read
  int64_t from = 0;  // where text starts
  int64_t next = 0;  // where the next read goes on: after text's last newline
  std::string text;  // whole lines only
};

// Throws core::Error with the path and the system's reason when the file
// cannot be read; from < 0 asks for the tail.
LogChunk readLogChunk(const std::string& path, int64_t from);

// The answer to GET /api/log for the log at path.
HttpResponse logResponse(const std::string& path, const HttpRequest& req);

}  // namespace quillstow::shell::web
