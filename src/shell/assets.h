// The page's files, embedded in the program at build time so that the
// installed program is one file. Thread-safe (read-only data).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillstow::shell {

struct Asset {
  std::string_view path;  // relative to the page's root: "index.html", "assets/app.js"
  std::string_view data;
};

// The file at path ("/" and "" give index.html, a leading "/" is ignored);
// null when there is none.
const Asset* findAsset(std::string_view path);
std::vector<Asset> allAssets();

// The MIME type for a file name, by its extension; the browser and WebKit
// render a page sent with a wrong type as blank.
std::string_view contentTypeOf(std::string_view name);

}  // namespace quillstow::shell
