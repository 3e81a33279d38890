/*
 * Draws an event's hand-over report as a PDF held in a string. DrawHandover builds one Doc over
 * that string and hands it to the section functions in reading order. They share Doc's cursor y_:
 * room() breaks the page when a block does not fit, at() draws without moving the cursor, and the
 * calling step then adds the height drawn. The PDF is complete only after finish(), which closes
 * the last page and flushes cairo's stream. A mutex lets one report through at a time, and the C
 * entry point at the end turns exceptions into a return code.
 */
#include "pdf/handover_pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quillstow::pdf {

namespace {

using backup::Handover;

// Points: 1/72 inch.
constexpr double kMargin = 50;
// Height kept free of body text above the bottom margin. The footer itself is drawn lower down,
// starting at the margin's edge.
constexpr double kFooter = 28;
constexpr int kStripMax = backup::kHandoverPreviews;
// A preview's box: 3:2 as most cameras shoot; a portrait one stands in
// it at the box's height.
constexpr double kThumbW = 60;
constexpr double kThumbH = 40;
// Space between preview boxes, both across and down, so a box takes 65 by 45 points.
constexpr double kGap = 5;

// Components run from 0 to 1, as cairo takes them.
struct Colour {
  double r, g, b;
};
constexpr Colour kInk{0.12, 0.12, 0.14};
constexpr Colour kMuted{0.40, 0.42, 0.46};
constexpr Colour kAccent{0.10, 0.33, 0.55};
constexpr Colour kRule{0.80, 0.82, 0.85};
constexpr Colour kShade{0.95, 0.96, 0.97};
constexpr Colour kWarn{0.62, 0.22, 0.10};

std::string sizeText(int64_t bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  if (u == 0) return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
  return fmt::format("{:.{}f} {}", v, v < 10 ? 2 : v < 100 ? 1 : 0, units[u]);
}

// Catalogue time text (RFC 3339, UTC) as people read it; other text as it is.
std::string timeText(const std::string& t) {
  // Sixteen characters are what the indexing and the substr calls below need.
  // "2024-05-01T10:15:00Z" becomes "2024-05-01 10:15 UTC", the seconds being dropped; an empty
  // time becomes a dash.
  if (t.size() < 16 || t[4] != '-' || t[10] != 'T') return t.empty() ? "\u2014" : t;
  std::string out = t.substr(0, 10) + " " + t.substr(11, 5);
  if (t.back() == 'Z') out += " UTC";
  return out;
}

std::string count(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// A JPEG's pixel size from its frame header, or nothing.
bool jpegSize(const std::string& j, int& w, int& h) {
  const auto* p = reinterpret_cast<const unsigned char*>(j.data());
  // i starts at 2, past the start-of-image marker checked below, and from then on stands at the
  // 0xFF that opens a segment.
  size_t n = j.size(), i = 2;
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  // The furthest byte read in a pass is p[i + 8], so this bound keeps a truncated JPEG from being
  // read past its end.
  while (i + 9 < n) {
    if (p[i] != 0xFF) return false;
    unsigned char m = p[i + 1];
    // A marker may be preceded by extra 0xFF fill bytes; step over one and look again.
    if (m == 0xFF) {
      ++i;
      continue;
    }
    // Segment lengths are big-endian and count their own two bytes but not the marker's, hence the
    // step of 2 + len at the end of the loop.
    size_t len = (size_t(p[i + 2]) << 8) | p[i + 3];
    // Start-of-frame markers, other than the DHT, JPG and DAC ones in their range.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // Height comes before width, after the precision byte at i + 4. Bytes 0F A0 17 70 give h =
      // 4000 and w = 6000.
      h = (p[i + 5] << 8) | p[i + 6];
      w = (p[i + 7] << 8) | p[i + 8];
      return w > 0 && h > 0;
    }
    // End of image or start of scan: compressed data follows a scan header, not further segments,
    // so no frame header can be found by walking on.
    if (m == 0xD9 || m == 0xDA) return false;
    i += 2 + len;
  }
  return false;
}

// One report at a time: each drawing thread has pango's font map of its
// own, but fontconfig's configuration below them is shared.
std::mutex drawMu;

// Drops one cairo reference at the end of its scope. It must not be copied, since each copy would
// drop the same reference again.
struct Surface {
  cairo_surface_t* s;
  ~Surface() { cairo_surface_destroy(s); }
};

// A page cursor over a cairo PDF surface with a single pango layout reused for all text. cairo
// holds the object's address for its write callback, so a Doc must stay where it was built and
// must not be copied.
class Doc {
 public:
  Doc(std::string& out, Paper paper, std::string footer) : out_(out), footer_(std::move(footer)) {
    // Letter is 8.5 by 11 inches and A4 210 by 297 mm, in points: 210 / 25.4 * 72 = 595.276.
    w_ = paper == Paper::Letter ? 612 : 595.276;
    h_ = paper == Paper::Letter ? 792 : 841.89;
    surface_ = cairo_pdf_surface_create_for_stream(&Doc::write, this, w_, h_);
    cr_ = cairo_create(surface_);
    layout_ = pango_cairo_create_layout(cr_);
    // Font sizes in points on a surface measured in points (pango's own
    // default is 96 dots per inch).
    pango_cairo_context_set_resolution(pango_layout_get_context(layout_), 72);
    // The layout must be told that its context changed, or it could go on using measurements made
    // at the old resolution.
    pango_layout_context_changed(layout_);
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
    y_ = kMargin;
  }
  // When an exception skips finish(), destroying the surface finishes it and may still call
  // write(). The string behind out_ must therefore outlive the Doc.
  ~Doc() {
    g_object_unref(layout_);
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  void setInfo(const std::string& title) {
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "Quillstow");
  }
  // Call once, after the last drawing. room() draws a footer only on a page it leaves, so the last
  // page gets its footer here.
  void finish() {
    drawFooter();
    cairo_show_page(cr_);
    cairo_surface_finish(surface_);
    // Checked after the surface is finished, because cairo's drawing calls return no error: it
    // stays in the surface's status until someone asks.
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      throw std::runtime_error(cairo_status_to_string(cairo_surface_status(surface_)));
    }
  }

  double width() const { return w_ - 2 * kMargin; }
  double y() const { return y_; }
  // Moves the cursor without a page check; the next room() call takes the new position into
  // account.
  void space(double d) { y_ += d; }
  // Starts a new page unless need more points fit on this one.
  void room(double need) {
    // Text may reach down to h_ - 78, which is 763.89 on A4 and 714 on Letter. need should cover
    // all that must stay together, since nothing checks again while a block is drawn.
    if (y_ + need <= h_ - kMargin - kFooter) return;
    drawFooter();
    cairo_show_page(cr_);
    ++page_;
    y_ = kMargin;
  }

  // Measures text set in font within width.
  double measure(const std::string& text, const char* font, double width) {
    set(text, font, width);
    // Pango reports sizes in units of 1/PANGO_SCALE point, so the height is scaled back to points
    // here and in at().
    int pw = 0, ph = 0;
    pango_layout_get_size(layout_, &pw, &ph);
    return static_cast<double>(ph) / PANGO_SCALE;
  }
  // Draws text at x, y_ + dy without moving y_; returns its height.
  double at(double x, double dy, const std::string& text, const char* font, double width,
            Colour c = kInk) {
    set(text, font, width);
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_move_to(cr_, x, y_ + dy);
    pango_cairo_show_layout(cr_, layout_);
    int pw = 0, ph = 0;
    pango_layout_get_size(layout_, &pw, &ph);
    return static_cast<double>(ph) / PANGO_SCALE;
  }
  // A paragraph across the text width, kept on one page.
  void para(const std::string& text, const char* font, Colour c = kInk, double indent = 0) {
    // Measured first, because room() may move y_ to a new page and at() must then draw from there.
    // The width has to be the same in both calls, or the lines would wrap differently from what
    // was measured.
    double hgt = measure(text, font, width() - indent);
    room(hgt);
    y_ += at(kMargin + indent, 0, text, font, width() - indent, c);
  }
  void heading(const std::string& text) {
    room(60);  // a heading is never left alone at a page's foot
    y_ += 10;
    y_ += at(kMargin, 0, text, "Sans Bold 13", width(), kAccent);
    rule(kAccent, 0.8);
    y_ += 6;
  }
  // The line lies 2 points below the cursor and the cursor moves on by 4, leaving equal space on
  // both sides.
  void rule(Colour c, double lw) {
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_set_line_width(cr_, lw);
    cairo_move_to(cr_, kMargin, y_ + 2);
    cairo_line_to(cr_, w_ - kMargin, y_ + 2);
    cairo_stroke(cr_);
    y_ += 4;
  }
  void shade(double x, double dy, double w, double h, Colour c) {
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_rectangle(cr_, x, y_ + dy, w, h);
    cairo_fill(cr_);
  }

  // Label and value pairs, the labels in a column of their own.
  void facts(const std::vector<std::pair<std::string, std::string>>& rows,
             const char* font = "Sans 9") {
    // The label column is 130 points, 8 of them a gap before the value. A row is as high as the
    // taller of its two cells plus 3 points. An empty label leaves its column blank, which
    // drawRecord uses to set the hash under the line above.
    const double lw = 130;
    for (const auto& [label, value] : rows) {
      double hgt =
          std::max(measure(label, "Sans Bold 9", lw - 8), measure(value, font, width() - lw)) + 3;
      room(hgt);
      at(kMargin, 0, label, "Sans Bold 9", lw - 8, kMuted);
      at(kMargin + lw, 0, value, font, width() - lw);
      y_ += hgt;
    }
  }

  // A table: headers, then rows of cells, with widths as shares of the text
  // width; the header comes again on every page the table runs on to.
  void table(const std::vector<std::string>& head, const std::vector<double>& shares,
             const std::vector<std::vector<std::string>>& rows) {
    // Every row and the header need no more cells than there are shares, as cells index w
    // directly, and the shares should add up to 1 to fill the text width. On A4 that width is
    // 495.276, so a share of 0.2 gives a column of about 99 points.
    std::vector<double> w;
    for (double s : shares)
      w.push_back(s * width());
    // The 6 points taken off the width are 3 of padding on each side, matching the x + 3 in
    // drawRow. The 5 added to the height are 2 above the text and 3 below it.
    auto rowHeight = [&](const std::vector<std::string>& cells, const char* font) {
      double hgt = 0;
      for (size_t i = 0; i < cells.size(); ++i)
        hgt = std::max(hgt, measure(cells[i], font, w[i] - 6));
      return hgt + 5;
    };
    auto drawRow = [&](const std::vector<std::string>& cells, const char* font, Colour c) {
      double x = kMargin;
      for (size_t i = 0; i < cells.size(); ++i) {
        at(x + 3, 2, cells[i], font, w[i] - 6, c);
        x += w[i];
      }
    };
    // The 20 extra points leave space for a one-line row, so that a header does not end up at a
    // page's foot without one.
    auto header = [&] {
      double hgt = rowHeight(head, "Sans Bold 8.5");
      room(hgt + 20);
      // The shading goes down before the text, as later painting covers earlier.
      shade(kMargin, 0, width(), hgt, kShade);
      drawRow(head, "Sans Bold 8.5", kMuted);
      y_ += hgt;
    };
    header();
    for (const auto& r : rows) {
      double hgt = rowHeight(r, "Sans 9");
      // Tested here instead of with room(hgt), because room() does not tell whether it began a
      // page and the header must be repeated exactly when it did.
      if (y_ + hgt > h_ - kMargin - kFooter) {
        room(h_);  // always a new page
        header();
      }
      drawRow(r, "Sans 9", kInk);
      y_ += hgt;
      cairo_set_source_rgb(cr_, kRule.r, kRule.g, kRule.b);
      cairo_set_line_width(cr_, 0.4);
      cairo_move_to(cr_, kMargin, y_);
      cairo_line_to(cr_, w_ - kMargin, y_);
      cairo_stroke(cr_);
    }
  }

  // Rows of previews, each fitted into its box; JPEGs go into the PDF as
  // they are, not decoded and encoded again.
  void strip(const std::vector<std::string>& jpegs, double indent) {
    // x is where the next box starts. An image whose size cannot be read is skipped and takes up
    // no box.
    double x = kMargin + indent;
    room(kThumbH + kGap);
    for (const std::string& j : jpegs) {
      int pw = 0, ph = 0;
      if (!jpegSize(j, pw, ph)) continue;
      // Without an indent a row holds seven boxes on either paper: the seventh ends at 500, while
      // an eighth would end at 565, past the right margin at 545.276 or 562.
      if (x + kThumbW > w_ - kMargin) {
        y_ += kThumbH + kGap;
        room(kThumbH + kGap);
        x = kMargin + indent;
      }
      // The surface's own pixels are never filled in. It only supplies the image's dimensions, and
      // the attached JPEG bytes are what the PDF gets, so pw and ph must be the JPEG's real size.
      Surface img{cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph)};
      // cairo may keep the bytes after img and the caller's vector are gone, so it gets a heap
      // copy and frees it through the callback.
      auto* copy = new std::string(j);
      cairo_surface_set_mime_data(
          img.s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()),
          copy->size(), [](void* p) { delete static_cast<std::string*>(p); }, copy);
      // The smaller ratio fits the whole image in. 6000 x 4000 gives 0.01 and fills the 60 x 40
      // box; 4000 x 6000 gives 0.00667, so about 26.7 x 40, set 16.7 points in from the box's left
      // edge.
      double scale = std::min(kThumbW / pw, kThumbH / ph);
      double dw = pw * scale, dh = ph * scale;
      // Save and restore keep this image's offset and scale from applying to everything drawn
      // after it.
      cairo_save(cr_);
      cairo_translate(cr_, x + (kThumbW - dw) / 2, y_ + (kThumbH - dh) / 2);
      cairo_scale(cr_, scale, scale);
      cairo_set_source_surface(cr_, img.s, 0, 0);
      cairo_paint(cr_);
      cairo_restore(cr_);
      x += kThumbW + kGap;
    }
    // Moves past the last row, which the loop leaves open.
    y_ += kThumbH + kGap;
  }

 private:
  // cairo calls this with successive pieces of the file, so they are only ever appended.
  static cairo_status_t write(void* self, const unsigned char* data, unsigned int len) {
    static_cast<Doc*>(self)->out_.append(reinterpret_cast<const char*>(data), len);
    return CAIRO_STATUS_SUCCESS;
  }
  // Replaces the text, font and width of the shared layout, so a measurement holds only until the
  // next call. That is why at() sets everything again even straight after measure(). Alignment is
  // left as it was.
  void set(const std::string& text, const char* font, double width) {
    PangoFontDescription* fd = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout_, fd);
    pango_font_description_free(fd);
    pango_layout_set_width(layout_, static_cast<int>(width * PANGO_SCALE));
    // Plain text, never markup: names come from users and cards.
    pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
  }
  void drawFooter() {
    // rule() moves the cursor, so it is put back at the end; the footer must not disturb where the
    // body stands.
    double save = y_;
    y_ = h_ - kMargin;
    rule(kRule, 0.5);
    at(kMargin, 2, footer_, "Sans 7.5", width() * 0.8, kMuted);
    std::string page = fmt::format("page {}", page_);
    double pw = width() * 0.2;
    set(page, "Sans 7.5", pw);
    pango_layout_set_alignment(layout_, PANGO_ALIGN_RIGHT);
    cairo_set_source_rgb(cr_, kMuted.r, kMuted.g, kMuted.b);
    cairo_move_to(cr_, w_ - kMargin - pw, y_ + 2);
    pango_cairo_show_layout(cr_, layout_);
    // Alignment belongs to the shared layout and set() does not reset it; without this, all later
    // text would be right-aligned.
    pango_layout_set_alignment(layout_, PANGO_ALIGN_LEFT);
    y_ = save;
  }

  std::string& out_;
  std::string footer_;
  // y_ is measured downwards from the page's top edge.
  double w_ = 0, h_ = 0, y_ = 0;
  int page_ = 1;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  PangoLayout* layout_ = nullptr;
};

std::string listText(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

void drawCards(Doc& d, const Handover& h) {
  d.heading(fmt::format("Cards ({})", h.Cards.size()));
  if (h.Cards.empty()) {
    d.para("No card has been backed up in this event.", "Sans Italic 9", kMuted);
    return;
  }
  for (const backup::HandoverCard& c : h.Cards) {
    // Keeps a card's title together with its first facts; longer cards may still break between
    // rows or before the previews.
    d.room(70);
    d.space(4);
    std::string title = c.Label + (c.Owner.empty() ? "" : "  \u00b7  " + c.Owner);
    d.para(title, "Sans Bold 10.5");
    std::vector<std::pair<std::string, std::string>> rows = {
        {"Files", fmt::format("{} \u00b7 {}", count(c.Files, "file", "files"), sizeText(c.Bytes))},
        {"Backed up", fmt::format("{} of {} with {} or more verified {}", c.MeetsMinimum, c.Files,
                                  h.event.MinCopies, h.event.MinCopies == 1 ? "copy" : "copies")},
    };
    const backup::HandoverMedia& m = c.Media;
    if (m.empty()) {
      rows.push_back({"Camera", "no camera data"});
    } else {
      rows.push_back({"Camera", m.Models.empty() ? "not recorded" : listText(m.Models)});
      rows.push_back({"Body serial", m.Serials.empty() ? "not recorded" : listText(m.Serials)});
      rows.push_back({"Captured", m.FirstCapture.empty() ? "not recorded"
                                                         : timeText(m.FirstCapture) + "  \u2013  " +
                                                               timeText(m.LastCapture)});
    }
    d.facts(rows);
    if (!m.Previews.empty()) {
      std::vector<std::string> shown(
          m.Previews.begin(), m.Previews.begin() + std::min<size_t>(m.Previews.size(), kStripMax));
      d.space(3);
      d.strip(shown, 0);
      // Photos may be lower than the number of previews, so the larger of the two is the total,
      // which also keeps the result from going below zero. With 120 photos and 10 previews shown
      // it is 110.
      int more = std::max<int>(m.Photos, static_cast<int>(m.Previews.size())) -
                 static_cast<int>(shown.size());
      if (more > 0) {
        d.para(fmt::format("and {} more {}", more, more == 1 ? "photo" : "photos"), "Sans Italic 8",
               kMuted);
      }
    }
    d.space(4);
  }
}

void drawDrives(Doc& d, const Handover& h) {
  d.heading(fmt::format("Drives ({})", h.Drives.size()));
  if (h.Drives.empty()) {
    d.para("No drive is part of this event.", "Sans Italic 9", kMuted);
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const backup::HandoverDrive& dr : h.Drives) {
    rows.push_back({dr.Label, dr.Folder, std::to_string(dr.Verified),
                    dr.LastVerified.empty() ? "never" : timeText(dr.LastVerified)});
  }
  d.table({"Drive", "Folder", "Verified copies", "Last verified"}, {0.2, 0.41, 0.14, 0.25}, rows);
}

void drawIncidents(Doc& d, const Handover& h) {
  d.heading(fmt::format("Incidents ({})", h.Incidents.size()));
  if (h.Incidents.empty()) {
    d.para(
        "Nothing went wrong: no drive was lost, no copy failed, was damaged or removed, and "
        "the event was not closed against its final check.",
        "Sans 9", kMuted);
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const backup::Incident& i : h.Incidents)
    rows.push_back({timeText(i.At), i.Text});
  d.table({"When", "What happened"}, {0.25, 0.75}, rows);
}

void drawRecord(Doc& d, const Handover& h) {
  d.room(230);  // the section reads as one: it starts a page rather than split
  d.heading("How to check this record");
  d.facts({
      {"Hash algorithm", fmt::format("{} (\u201c{}\u201d in ASC MHL manifests and in the CSV and "
                                     "JSON reports): every copy was read back from its drive and "
                                     "its hash compared with the card's.",
                                     h.HashAlgorithm, h.HashName)},
      {"Audit log head",
       h.AuditSeq == 0 ? "the audit log is empty" : fmt::format("entry {}, SHA-256:", h.AuditSeq)},
  });
  // The hash on a line of its own, in a face where every character is
  // plain to copy by hand.
  if (h.AuditSeq != 0) d.facts({{"", h.AuditHash}}, "Monospace 8.5");
  d.space(4);
  d.para(
      "Each entry of the catalogue's audit log is chained to the one before by its SHA-256 "
      "hash. Anchors of the chain's newest entry are kept outside the catalogue; a chain "
      "that still holds the entry and hash an anchor names was neither cut nor rewritten "
      "since. Anchors are written to:",
      "Sans 9", kMuted);
  d.space(2);
  for (const std::string& place : h.AnchorPlaces)
    d.para("\u2022  " + place, "Sans 8.5", kInk, 10);
}

}  // namespace

std::string DrawHandover(const Handover& h, Paper paper) {
  // Held until the function returns, so the whole drawing and Doc's clean-up happen under the
  // lock.
  std::lock_guard lock(drawMu);
  std::string out;
  const backup::Event& e = h.event;
  {
    // The Doc has a scope of its own so that it is gone, with its reference to out, before out is
    // returned.
    Doc d(out, paper,
          fmt::format("{} \u00b7 {} \u00b7 hand-over report made {}", e.Name, e.Date,
                      timeText(h.MadeAt)));
    d.setInfo(fmt::format("{} ({}): hand-over report", e.Name, e.Date));
    d.at(50, 0, "Hand-over report", "Sans 10", d.width(), kMuted);
    // at() left the cursor where it was, so this steps past the small line above the event's name.
    d.space(16);
    d.para(e.Name, "Sans Bold 20");
    d.space(6);
    std::string status = e.Status == "closed"    ? "closed " + timeText(e.ClosedAt)
                         : e.Status == "closing" ? "closing (final check under way)"
                                                 : "open";
    if (!e.OverrideReason.empty()) status += " despite problems";
    std::vector<std::pair<std::string, std::string>> facts = {
        {"Event date", e.Date},
        {"Created", timeText(e.CreatedAt)},
        {"Status", status},
        {"Backups", h.FirstBackup.empty()
                        ? "none"
                        : timeText(h.FirstBackup) + "  \u2013  " + timeText(h.LastBackup)},
        {"Minimum",
         e.MinCopies == 1
             ? std::string("1 verified copy of every file")
             : fmt::format("{} verified copies of every file, on different drives", e.MinCopies)},
        {"Contents", fmt::format("{} \u00b7 {} on {}", count(h.Files, "file", "files"),
                                 sizeText(h.Bytes), count(h.Cards.size(), "card", "cards"))},
        {"Hash algorithm", h.HashAlgorithm + " (" + h.HashName + ")"},
        {"Incidents", h.Incidents.empty() ? "none" : std::to_string(h.Incidents.size())},
    };
    d.facts(facts);
    drawCards(d, h);
    drawDrives(d, h);
    drawIncidents(d, h);
    drawRecord(d, h);
    d.finish();
  }
  return out;
}

// Entry point with C linkage, so that its name is not mangled. Returns 0 with the PDF's bytes in
// *out, or -1 with the error's message there instead, so check the result before using *out. A
// paper of 1 means Letter and any other value A4. Both pointers are dereferenced and must not be
// null.
extern "C" int quillstow_pdf_draw(const Handover* h, int paper, std::string* out) {
  try {
    *out = DrawHandover(*h, paper == 1 ? Paper::Letter : Paper::A4);
    return 0;
  } catch (const std::exception& e) {
    *out = e.what();
    return -1;
  }
}

}  // namespace quillstow::pdf
