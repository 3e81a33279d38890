/*
 * Serves the embedded page files by path and picks a MIME type from a file name. The build's array
 * is turned once into a list of views that findAsset and allAssets both read, so pointers and
 * views handed out stay usable until the program's statics are destroyed. contentTypeOf does not
 * use the list and works on the name alone.
 */
#include "shell/assets.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quillstow::shell {

// Written by the build (cmake/embed.cmake).
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedCount;

namespace {

const std::vector<Asset>& table() {
  // Built on the first call; the language makes other threads arriving meanwhile wait for it.
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> out;
    for (size_t i = 0; i < kEmbeddedCount; ++i) {
      const EmbeddedFile& f = kEmbeddedFiles[i];
      out.push_back(Asset{f.path, std::string_view(reinterpret_cast<const char*>(f.data), f.size)});
    }
    return out;
  }();
  return assets;
}

}  // namespace

const Asset* findAsset(std::string_view path) {
  // "//assets/app.js" finds "assets/app.js", while "/" becomes empty and falls back to the index.
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const Asset& a : table()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::vector<Asset> allAssets() {
  return table();
}

std::string_view contentTypeOf(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : types) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace quillstow::shell
