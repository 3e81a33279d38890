// What the photos and videos of an event said about themselves when they
// were backed up: camera, body serial, capture time per file, and small
// previews kept in the previews file beside the catalogue. Writes one batch
// at a time; reads per card of an event, the previews a page at a time in
// capture order, so an event of any size is read in bounded memory. Knows
// nothing of how the metadata was read. Thread-safe: the database
// serialises its own work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "store/store.h"

namespace quillstow::backup {

// The previews file grows no further than this: previews of later files are
// then not kept (their metadata still is).
inline constexpr int64_t kPreviewsCap = int64_t{1} << 30;

// One file's metadata as read; empty text where the file said nothing.
struct FileMedia {
  int64_t FileID = 0;
  std::string Make;
  std::string Model;
  std::string Serial;
  std::string CaptureTime;
  std::string Preview;  // JPEG; empty when none
};

// Records the batch in one transaction (a file recorded before is replaced).
// Returns how many of its previews were kept. cap: the previews file's limit.
int RecordMedia(store::DB& db, const core::Ctx& ctx, const std::vector<FileMedia>& batch,
                int64_t cap = kPreviewsCap);

// One card of an event as its files' metadata shows it.
struct CardMedia {
  int64_t CardID = 0;
  std::string CardLabel;
  // "Make Model" of its cameras (the model alone when it names its make),
  // most files first; distinct body serials likewise.
  std::vector<std::string> Cameras;
  std::vector<std::string> Serials;
  std::string FirstCapture;  // the earliest and latest capture times; empty when none
  std::string LastCapture;
  int64_t Files = 0;  // files of the card in the event with any metadata
  int64_t Previews = 0;
};

// The event's cards with metadata, by card label.
std::vector<CardMedia> EventCardMedia(store::DB& db, const core::Ctx& ctx, int64_t eventID);

// One card of an event as EventCardMedia shows it, read for that card
// alone; CardID is set and the rest empty when its files said nothing.
CardMedia CardMediaOf(store::DB& db, const core::Ctx& ctx, int64_t eventID, int64_t cardID);

struct MediaPreview {
  int64_t FileID = 0;
  std::string RelPath;
  std::string CaptureTime;
  std::string Jpeg;
};

// Where a page of previews ends; the default is the beginning.
struct PreviewCursor {
  std::string key;  // capture time, or "~" for files without one (they come last)
  int64_t fileID = 0;
};

// Up to limit previews of the card's files in the event, in capture order
// (then by file), after cursor, which is moved past them.
std::vector<MediaPreview> CardPreviews(store::DB& db, const core::Ctx& ctx, int64_t eventID,
                                       int64_t cardID, PreviewCursor& cursor, int limit);

// A file's copy on one drive, for the page: the copy's status there, or
// "missing" where the drive holds none.
struct DriveCopy {
  int64_t LocationID = 0;
  std::string Label;
  std::string Status;
};

// One file of a card in an event as the page shows it.
struct CardPhoto {
  int64_t FileID = 0;
  std::string RelPath;
  std::string CaptureTime;
  bool HasPreview = false;
  std::vector<DriveCopy> Copies;  // the event's drives and any other holding a copy, by label
};

// Up to limit of the card's files in the event (with or without metadata),
// in the same order and with the same cursor as CardPreviews.
std::vector<CardPhoto> CardPhotos(store::DB& db, const core::Ctx& ctx, int64_t eventID,
                                  int64_t cardID, PreviewCursor& cursor, int limit);

// The card's first and last files with a preview in capture order, at most
// limit in all (all of them when they are no more); without copies.
std::vector<CardPhoto> CardStrip(store::DB& db, const core::Ctx& ctx, int64_t eventID,
                                 int64_t cardID, int limit);

// The preview kept for a file; empty when none.
std::string FilePreview(store::DB& db, const core::Ctx& ctx, int64_t fileID);

// The camera that a card's last known files were taken with: the body
// serial, else the model, of the newest file of the card with either.
struct Camera {
  std::string Make;
  std::string Model;
  std::string Serial;
  bool known() const { return !Model.empty() || !Serial.empty(); }
};
Camera CardCamera(store::Conn& c, int64_t cardID);

// The owner of the last card whose files were taken with that camera (the
// same body serial; without one, the same make and model), as the event
// that card was backed up in named it, else the card's last owner; empty
// when no such card has an owner.
std::string CameraOwner(store::Conn& c, const Camera& camera);

// "Canon EOS R5", "NIKON Z 6" (a model that already names its make).
std::string CameraName(const std::string& make, const std::string& model);

}  // namespace quillstow::backup
