// The hand-over report's drawing, given its content directly: the cameras
// and the contact strip of a card's previews, the words for a card without
// camera data, names drawn as the text they are, and reports of many pages
// that stay valid PDF.
#include "pdf/handover_pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testutil.h"

namespace quillstow::pdf {

namespace {

using testing::HasSubstr;

// The output comes back whatever the exit status, so a failing tool's message can be streamed into
// the assertion. A caller that leaves status null gets no sign of the failure.
std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
  platform::CommandResult r = platform::runCommand(argv);
  if (status) *status = r.exitStatus;
  return r.output;
}

// Two cards that differ in their camera data: the first has models, serials, capture times and
// previews, the second leaves Media at its defaults and so must yield the words "no camera data".
backup::Handover sample() {
  backup::Handover h;
  h.event.ID = 7;
  h.event.Name = "<b>Tom & Jerry</b>";  // a name, not markup
  h.event.Date = "2026-06-01";
  h.event.Status = "closed";
  h.event.MinCopies = 2;
  h.event.CreatedAt = "2026-06-01T08:00:00.000000000Z";
  h.event.ClosedAt = "2026-06-01T23:10:00.000000000Z";
  h.MadeAt = "2026-06-02T09:00:00.000000000Z";
  h.AuditSeq = 41;
  h.AuditHash = std::string(64, 'a');
  h.AnchorPlaces = {"drive \u201cRed\u201d: /media/Red/.quillstow/audit-anchor.json"};

  backup::HandoverCard shot;
  shot.CardID = 1;
  shot.Label = "EOS-R6-c1";
  shot.Owner = "Anna";
  shot.Files = 20;
  shot.Bytes = 512'000'000;
  shot.MeetsMinimum = 20;
  shot.Media.Models = {"Canon EOS R6"};
  shot.Media.Serials = {"032021001234"};
  shot.Media.FirstCapture = "2026-06-01T10:00:00Z";
  shot.Media.LastCapture = "2026-06-01T18:45:00Z";
  shot.Media.Photos = 20;
  const std::string jpeg = testutil::readFile(QS_PREVIEW_JPEG);
  // Twenty previews are more than the strip holds, so the report has to cut at 14 and count the
  // rest: 20 - 14 gives the "and 6 more photos" the test looks for.
  shot.Media.Previews.assign(20, jpeg);
  backup::HandoverCard bare;
  bare.CardID = 2;
  bare.Label = "NIKON-c2";
  bare.Files = 3;
  bare.Bytes = 90'000'000;
  h.Cards = {shot, bare};
  h.Drives = {{1, "Red", "/media/Red", 23, "2026-06-01T23:00:00.000000000Z", ""}};
  return h;
}

// One missing tool is enough for false, as the tests read the report's text and check its
// structure with different programs.
bool haveTools() {
  for (const char* t : {"pdftotext", "pdfimages", "qpdf"})
    if (!platform::onPath(t)) return false;
  return true;
}

TEST(HandoverPdf, ShowsCamerasAndAStripOfPreviewsOrSaysThereIsNoCameraData) {
  if (!haveTools()) GTEST_SKIP() << "needs poppler-utils and qpdf (scripts/setup)";
  testutil::TempDir dir;
  const std::string pdf = dir.file("r.pdf");
  testutil::writeFile(pdf, DrawHandover(sample(), Paper::A4));
  int status = -1;
  // The last argument "-" sends the text to standard output, where run picks it up; UTF-8 keeps
  // names comparable byte for byte.
  std::string text = run({"pdftotext", "-enc", "UTF-8", pdf, "-"}, &status);
  ASSERT_EQ(status, 0) << text;
  for (const char* want : {"<b>Tom & Jerry</b>", "Canon EOS R6", "032021001234",
                           "2026-06-01 10:00 UTC", "2026-06-01 18:45 UTC", "and 6 more photos",
                           "NIKON-c2", "no camera data", "entry 41, SHA-256"}) {
    EXPECT_THAT(text, HasSubstr(want));
  }
  // The strip holds at most 14 previews (two rows), each the JPEG as it came.
  std::string images = run({"pdfimages", "-list", pdf}, &status);
  ASSERT_EQ(status, 0) << images;
  int jpegs = 0;
  std::istringstream lines(images);
  // A row of the listing counts only when it holds both jpeg and 160 as whole columns. The blanks
  // around them keep a value such as 1600 from matching.
  for (std::string line; std::getline(lines, line);)
    if (line.find(" jpeg ") != std::string::npos && line.find(" 160 ") != std::string::npos)
      ++jpegs;
  EXPECT_EQ(jpegs, 14) << images;
  EXPECT_EQ(run({"qpdf", "--check", pdf}, &status).find("No syntax or stream encoding errors") !=
                std::string::npos,
            true);
  EXPECT_EQ(status, 0);
}

TEST(HandoverPdf, ManyIncidentsRunOnToMorePagesAndStayValid) {
  if (!haveTools()) GTEST_SKIP() << "needs poppler-utils and qpdf (scripts/setup)";
  backup::Handover h = sample();
  for (int i = 0; i < 150; ++i) {
    // The remainder keeps the minutes within 00 to 59: incident 149 gets minute 29.
    h.Incidents.push_back({fmt::format("2026-06-01T12:{:02}:00Z", i % 60), "copies-failed",
                           fmt::format("incident number {} told at some length so that it wraps "
                                       "onto a second line of the table's wide column at least",
                                       i)});
  }
  testutil::TempDir dir;
  const std::string pdf = dir.file("r.pdf");
  testutil::writeFile(pdf, DrawHandover(h, Paper::Letter));
  int status = -1;
  std::string text = run({"pdftotext", pdf, "-"}, &status);
  // The first and the last incident must both be in the text, so a table cut off at the end of a
  // page fails here, and "page 3" proves that it ran over at least two page breaks.
  EXPECT_THAT(text, HasSubstr("incident number 0 "));
  EXPECT_THAT(text, HasSubstr("incident number 149 "));
  EXPECT_THAT(text, HasSubstr("page 3"));
  run({"qpdf", "--check", pdf}, &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quillstow::pdf
