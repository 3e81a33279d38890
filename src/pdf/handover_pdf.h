// The hand-over report of an event drawn as a PDF with cairo and pango
// (fonts embedded, previews kept as the JPEGs they are). Lives in a module
// of its own, quillstow-pdf.so, that the program loads only when a report
// is drawn, so the web host never maps cairo, pango and their fonts while
// idle. Draws what it is given; thread-safe: one report is drawn at a time.
#pragma once

#include <string>

#include "events/events.h"

namespace quillstow::pdf {

enum class Paper { A4, Letter };

// The PDF's bytes. Throws std::runtime_error when cairo cannot draw.
std::string DrawHandover(const backup::Handover& h, Paper paper);

// The module's one entry point, looked up by name: 0 and the PDF in *out,
// or -1 and the reason in *out. paper: 0 A4, 1 Letter.
extern "C" int quillstow_pdf_draw(const backup::Handover* h, int paper, std::string* out);

}  // namespace quillstow::pdf
