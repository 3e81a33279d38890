// The hand-over report of one event of 2,000 photos: 8 cards of 250 photos
// on two drives (4,000 verified copies; real catalogue file), a few
// incidents in the audit log, and each card's previews as the metadata will
// give them (a 2.3 kB JPEG per photo, 250 per card: more than the strip
// shows). Prints the time to gather the report, to draw the PDF and both,
// the CSV's and JSON's times beside it, and the process's peak memory
// before and after.
// Run: build/bench/report_bench [--runs N] [--preview FILE.jpg]
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "core/timefmt.h"
#include "pdf/handover_pdf.h"
#include "service/service.h"

namespace {

using namespace quillstow;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCards = 8;
// 8 cards of 250 make 2,000 photos, and two drives make 4,000 copy rows.
constexpr int kPhotos = 250;  // per card

// Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
// so two readings show only how far the peak rose between them.
long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Converts to a double, so fractions of a millisecond survive.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts its own copy, leaving the caller's list in run order. An even count gives the upper of the
// two middle values: of 4 runs, the third smallest. The list must not be empty, which the minimum
// of one run ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Gives an empty string both for a file that cannot be opened and for one without content; main
// treats the two alike.
std::string readAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

// Reads the preview, seeds a catalogue in a temporary folder, times the report in several runs,
// prints the medians, and deletes the folder at the end.
int main(int argc, char** argv) {
  int runs = 5;
  // The default path comes from a macro set outside this source; --preview replaces it.
  std::string preview = QS_PREVIEW_JPEG;
  // Arguments are read in pairs of flag and value. A last flag without a value is ignored, as is a
  // pair with an unknown flag.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    // atoi gives 0 for text that is not a number, and max turns that into one run, so the medians
    // have a value to pick.
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--preview") preview = argv[i + 1];
  }
  const std::string jpeg = readAll(preview);
  // Checked before the temporary folder is made, so this early return leaves nothing behind.
  if (jpeg.empty()) {
    std::fprintf(stderr, "report_bench: cannot read the preview %s\n", preview.c_str());
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "qs-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  setenv("QUILLSTOW_VOLUMES", (dir + "/volumes").c_str(), 1);
  auto ctx = core::Context::background();
  // Taken after the preview is read but before the database opens, so the growth printed at the
  // end covers the seeding and all the reports, not the PDF alone.
  const long before = peakKiB();
  {
    // Lives in a block of its own: at its end the service and then the database are destroyed,
    // before the folder is removed.
    auto db = store::Open(dir + "/quillstow.db");
    auto svc = backup::New(db, nullptr);
    std::vector<int64_t> locs;
    for (const char* name : {"Red", "Blue"}) {
      std::string root = dir + "/volumes/" + name + "/Photos";
      fs::create_directories(root);
      card::Volume v;
      v.Path = dir + "/volumes/" + name;
      locs.push_back(svc->drives().AddDriveLocation(ctx, "bench", name, root, v, false).ID);
    }
    // Created through the service, which links both drives and chooses the id; the rows below bind
    // that id instead of assuming 1.
    const int64_t event =
        svc->events().CreateEvent(ctx, "bench", "Clara & Tom Wedding", "2026-06-01", 2, locs).ID;
    {
      // The inner block ends the statements and then the transaction before the audit entries are
      // written to the same database.
      store::Tx tx = db->begin(ctx);
      auto& raw = tx.db();
      SQLite::Statement card(raw,
                             "INSERT INTO cards (id, fingerprint, first_seen) VALUES (?, ?, 't')");
      SQLite::Statement owner(raw, "INSERT INTO event_cards VALUES (?, ?, 'Anna')");
      SQLite::Statement ingest(
          raw,
          "INSERT INTO ingests (id, event_id, card_id, card_label, "
          "started_at, finished_at, status) VALUES (?, ?, ?, ?, ?, ?, 'done')");
      SQLite::Statement file(raw,
                             "INSERT INTO files (id, event_id, card_id, card_label, rel_path, "
                             "dest_rel, size, mtime, hash) VALUES (?, ?, ?, ?, ?, ?, 25000000, 1, "
                             "'0123456789abcdef0123456789abcdef')");
      SQLite::Statement copy(raw,
                             "INSERT INTO copies (file_id, location_id, dest_path, status, "
                             "verified_hash, updated_at) VALUES (?, ?, ?, 'verified', 'h', ?)");
      auto run = [](SQLite::Statement& st) {
        st.exec();
        st.reset();
      };
      // Read once, so all ingests and copies carry the same time.
      const std::string now = core::Now();
      int64_t fileID = 0;
      for (int c = 1; c <= kCards; ++c) {
        const std::string label = "EOS-R6-c" + std::to_string(c);
        card.bind(1, c);
        card.bind(2, "fp" + std::to_string(c));
        run(card);
        owner.bind(1, event);
        owner.bind(2, c);
        run(owner);
        ingest.bind(1, c);
        ingest.bind(2, event);
        ingest.bind(3, c);
        ingest.bind(4, label);
        ingest.bind(5, now);
        ingest.bind(6, now);
        run(ingest);
        for (int p = 1; p <= kPhotos; ++p) {
          // Adding 1000 keeps the numbers at four digits, IMG_1001 to IMG_1250, and each card
          // repeats them.
          const std::string rel = "DCIM/100CANON/IMG_" + std::to_string(1000 + p) + ".CR3";
          // Counts on across the cards: card 2 starts with file 251.
          file.bind(1, ++fileID);
          file.bind(2, event);
          file.bind(3, c);
          file.bind(4, label);
          file.bind(5, rel);
          file.bind(6, rel);
          run(file);
          for (size_t l = 0; l < locs.size(); ++l) {
            copy.bind(1, fileID);
            copy.bind(2, locs[l]);
            // Text only; no photo is written, since the drives' folders stay empty.
            copy.bind(3, dir + "/volumes/x/Photos/E/" + label + "/" + rel);
            copy.bind(4, now);
            run(copy);
          }
        }
      }
      tx.commit();
    }
    // Two entries written after the seeding is committed, as the incidents the report has to
    // gather.
    audit::Append(ctx, *db, "ann", "event.closed", core::entity("event", event),
                  core::Json{{"override", true}, {"reason", "client waits"}});
    audit::Append(
        ctx, *db, "ann", "backup.remove", "backup:1",
        core::Json{
            {"eventId", event}, {"location", "Red"}, {"card", "EOS-R6-c1"}, {"files", kPhotos}});

    std::vector<double> gather, draw, csv, json;
    size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      // Gathered anew in each run, because the loop below fills in the cards of this very object.
      backup::Handover h = svc->events().HandoverReport(ctx, event);
      auto t1 = Clock::now();
      // As the catalogue's metadata will fill them: every photo's preview.
      for (backup::HandoverCard& c : h.Cards) {
        c.Media.Models = {"Canon EOS R6"};
        c.Media.Serials = {"032021001234"};
        c.Media.FirstCapture = "2026-06-01T10:00:00Z";
        c.Media.LastCapture = "2026-06-01T18:45:00Z";
        c.Media.Photos = kPhotos;
        // Every photo gets its own copy of the JPEG. At 2.3 kB that is about 575 kB a card and 4.6
        // MB for the event, which counts towards the peak memory.
        c.Media.Previews.assign(kPhotos, jpeg);
      }
      // The clock is read again here so that filling in the previews, from t1 to t2, falls into
      // neither the gathering nor the drawing time.
      auto t2 = Clock::now();
      std::string pdf = pdf::DrawHandover(h, pdf::Paper::A4);
      auto t3 = Clock::now();
      bytes = pdf.size();
      // Gets only the event's id, not h, so this time covers the whole export and compares with
      // the PDF's total rather than with drawing alone.
      svc->events().ExportReport(ctx, event, "csv");
      auto t4 = Clock::now();
      svc->events().ExportReport(ctx, event, "json");
      auto t5 = Clock::now();
      gather.push_back(ms(t1 - t0));
      draw.push_back(ms(t3 - t2));
      csv.push_back(ms(t4 - t3));
      json.push_back(ms(t5 - t4));
    }
    std::printf("hand-over report of %d photos on %d cards, 2 drives (%d runs, medians)\n",
                kCards * kPhotos, kCards, runs);
    std::printf("  gather from the catalogue  %8.1f ms\n", median(gather));
    std::printf("  draw the PDF               %8.1f ms  (%zu bytes)\n", median(draw), bytes);
    // The sum of two medians, not the median of each run's total. Gathering in 1, 2, 9 ms and
    // drawing in 9, 1, 2 ms gives 2 + 2 = 4 here, while the totals 10, 3, 11 have the median 10.
    std::printf("  PDF in all                 %8.1f ms\n", median(gather) + median(draw));
    std::printf("  CSV report                 %8.1f ms\n", median(csv));
    std::printf("  JSON report                %8.1f ms\n", median(json));
  }
  // The database is closed by now, yet the peak it caused still shows.
  const long after = peakKiB();
  std::printf("  peak resident memory: %ld KiB before the catalogue, %ld KiB after (+%ld KiB)\n",
              before, after, after - before);
  fs::remove_all(dir);
  return 0;
}
