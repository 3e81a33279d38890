/*
 * Answers a request for one of the page's files with either its plain bytes or a gzip copy. serve
 * looks the path up, sets the type and caching headers, and asks entryFor for the file's slot,
 * which is filled on first use. The slot map is the state that requests share. Its mutex covers
 * the lookup alone, so compressing one file does not hold up a request for another.
 */
#include "shell/web/static_files.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "core/error.h"

namespace quillstow::shell::web {

namespace {

constexpr const char* kImmutable = "public, max-age=31536000, immutable";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool compressible(std::string_view contentType) {
  return contentType.starts_with("text/") || contentType.starts_with("application/json") ||
         contentType.starts_with("image/svg+xml") || contentType.starts_with("application/wasm");
}

}  // namespace

bool hasContentHash(std::string_view path) {
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  if (!path.starts_with("assets/")) return false;
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view stem = name.substr(0, dot);
  // The build writes NAME-HASH.EXT with an 8-character base64url hash.
  constexpr size_t kHash = 8;
  // The dash is looked for at a fixed place because the hash may itself contain one. In
  // "assets/x-BxZ3k9aQ.js" the stem "x-BxZ3k9aQ" has 10 characters, the least accepted, and its
  // dash is at 10 - 8 - 1 = 1.
  if (stem.size() < kHash + 2 || stem[stem.size() - kHash - 1] != '-') return false;
  return std::all_of(stem.end() - kHash, stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The first gzip or x-gzip item decides: "br, gzip;q=0.5" gives true, "gzip;q=0" false. An item
// without a q value counts as accepted, and an empty header as refused.
bool acceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trimBlanks(item.substr(0, semi));
    if (!equalsNoCase(coding, "gzip") && !equalsNoCase(coding, "x-gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trimBlanks(item.substr(semi + 1));
    if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
    std::string q(trimBlanks(param.substr(2)));
    return std::strtod(q.c_str(), nullptr) > 0;
  }
  return false;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw core::Error("gzip: cannot start");
  }
  // deflateBound gives the most the result can take, so a single deflate call with Z_FINISH
  // completes the stream; other results than Z_STREAM_END are errors.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw core::Error("gzip: cannot compress");
  return out;
}

StaticFiles::Entry& StaticFiles::entryFor(const Asset& a) {
  Entry* e = nullptr;
  {
    // The map holds pointers, so an Entry stays where it is when others are added, and the
    // reference returned remains usable after the lock is released.
    std::lock_guard l(mu_);
    auto& slot = entries_[a.path];
    if (!slot) slot = std::make_unique<Entry>();
    e = slot.get();
  }
  // Requests arriving together for the same file wait here for the one that compresses it. If gzip
  // throws, the flag stays unset and the next request tries again.
  std::call_once(e->once, [&] {
    if (!compressible(contentTypeOf(a.path))) return;
    std::string z = gzip(a.data);
    if (z.size() < a.data.size()) e->gzipped = std::move(z);
  });
  return *e;
}

HttpResponse StaticFiles::serve(const std::string& path, const std::string& acceptEncoding) {
  HttpResponse r;
  const Asset* a = findAsset(path);
  if (a == nullptr) {
    r.status = 404;
    r.contentType = "text/plain";
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.body = "not found";
    return r;
  }
  r.contentType = std::string(contentTypeOf(a->path));
  r.headers.emplace_back("Cache-Control", hasContentHash(a->path) ? kImmutable : "no-cache");
  const Entry& e = entryFor(*a);
  if (!e.gzipped.empty()) {
    // Sent with the plain body too: a cache must know that the answer depends on Accept-Encoding,
    // or it could hand one form to a client that asked for the other.
    r.headers.emplace_back("Vary", "Accept-Encoding");
    if (acceptsGzip(acceptEncoding)) {
      r.headers.emplace_back("Content-Encoding", "gzip");
      r.body = e.gzipped;
      return r;
    }
  }
  r.body = std::string(a->data);
  return r;
}

}  // namespace quillstow::shell::web
