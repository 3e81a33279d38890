// The page's files as the web host serves them. Each compressible file is
// compressed once, on its first request, and kept, so a load costs no
// compression; names that carry a content hash (the build's assets/) are
// cached by the browser for a year, everything else (index.html, which
// names them) is revalidated on every load. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/assets.h"
#include "shell/web/http_server.h"

namespace quillstow::shell::web {

class StaticFiles {
 public:
  // The GET answer for path, gzip-compressed when acceptEncoding allows it.
  HttpResponse serve(const std::string& path, const std::string& acceptEncoding);

 private:
  struct Entry {
    std::once_flag once;
    std::string gzipped;  // empty when compression does not pay
  };
  Entry& entryFor(const Asset& a);

  std::mutex mu_;
  std::map<std::string_view, std::unique_ptr<Entry>> entries_;  // guarded by mu_
};

// Whether a file name carries the build's content hash ("assets/x-BxZ3k9aQ.js").
bool hasContentHash(std::string_view path);
// Whether an Accept-Encoding value admits gzip.
bool acceptsGzip(std::string_view acceptEncoding);
// data as a gzip stream. Throws core::Error when zlib fails.
std::string gzip(std::string_view data);

}  // namespace quillstow::shell::web
