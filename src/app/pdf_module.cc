// The hand-over report's PDF: the paper it is drawn on, and the drawing
// module loaded the first time a report is drawn (and kept: reports are
// drawn on their own threads and may overlap).
#include <dlfcn.h>
#include <langinfo.h>
#include <locale.h>

#include <filesystem>
#include <mutex>

#include "app/app.h"
#include "app/update.h"
#include "core/error.h"

namespace quillstow::app {

using core::Error;

std::string paperOfLocale() {
  // The user's LC_PAPER, read without touching the process's own locale.
  locale_t loc = newlocale(LC_PAPER_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return "a4";
  union {
    const char* text;
    unsigned int word;
  } width;
  width.text = nl_langinfo_l(_NL_PAPER_WIDTH, loc);
  freelocale(loc);
  // Letter is 216 mm wide (A4 210); any other size is drawn on A4.
  return width.word == 216 ? "letter" : "a4";
}

namespace {

using DrawFn = int (*)(const backup::Handover*, int, std::string*);

struct module {
  std::once_flag once;
  DrawFn draw = nullptr;
  std::string why;
};

module& drawing() {
  static module m;
  return m;
}

}  // namespace

std::string App::drawHandoverPdf(const backup::Handover& h, const std::string& paper) {
  module& m = drawing();
  std::call_once(m.once, [&] {
    namespace fs = std::filesystem;
    // Beside the program (the build folder), else its private library
    // folder (installed); a test names its build's folder.
    std::vector<fs::path> places;
    if (!opts_.moduleDir.empty()) {
      places.push_back(fs::path(opts_.moduleDir) / "quillstow-pdf.so");
    } else {
      const fs::path dir = fs::path(executablePath()).parent_path();
      places = {dir / "quillstow-pdf.so", dir.parent_path() / QS_MODULE_DIR / "quillstow-pdf.so"};
    }
    m.why = "quillstow-pdf.so not found";
    for (const fs::path& p : places) {
      if (!fs::exists(p)) continue;
      void* lib = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
        m.why = dlerror();
        continue;
      }
      m.draw = reinterpret_cast<DrawFn>(dlsym(lib, "quillstow_pdf_draw"));
      if (m.draw != nullptr) return;
      m.why = dlerror();
    }
  });
  if (m.draw == nullptr) throw Error::format("cannot draw the PDF report: {}", m.why);
  std::string out;
  if (m.draw(&h, paper == "letter" ? 1 : 0, &out) != 0) {
    throw Error::format("cannot draw the PDF report: {}", out);
  }
  return out;
}

}  // namespace quillstow::app
