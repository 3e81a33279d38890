// What a photo or video says about itself: camera make, model and body
// serial, capture time, and a small preview re-encoded from the preview the
// camera embedded. It works only on bytes it is given (the start of a file,
// and for videos its end, kept while the backup reads the file once), never
// opens a file, and knows nothing of cards or the catalogue. Outside input:
// every length and offset is checked, sizes are capped, and a damaged or
// hostile file gives empty fields, never a crash or a hang. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillstow::media {

// A preview's longer side in pixels.
inline constexpr int kPreviewSide = 160;
// Embedded previews larger than this many pixels are not decoded.
inline constexpr int64_t kMaxPreviewPixels = 40'000'000;

// jpeg: JPEG and HEIF photos, whose metadata and thumbnail lead the file;
// raw: TIFF-based and other raw photos, whose previews lie further in.
enum class Kind { none, jpeg, raw, video };

// What to keep of a file with this name: photos and videos by their
// extension (any letter case); everything else is left alone.
Kind kindOf(std::string_view relPath);

// The bytes to keep from the start of a file of this kind.
size_t headBytes(Kind kind);

// Part of a file: bytes from offset on.
struct Piece {
  int64_t offset = 0;
  std::string_view bytes;
};

struct Meta {
  std::string Make;
  std::string Model;
  std::string Serial;
  // "2026-05-30T14:03:22", with the camera's offset ("+02:00") when it wrote
  // one, or "Z" for a video's time, which is UTC. Empty when unknown.
  std::string CaptureTime;
  std::string Preview;  // JPEG, longer side kPreviewSide at most; empty when none
  bool empty() const {
    return Make.empty() && Model.empty() && Serial.empty() && CaptureTime.empty() &&
           Preview.empty();
  }
};

// Follows the top-level boxes of an ISO base media file (MP4, MOV) as its
// bytes pass in order, and keeps the start of its movie box wherever it
// lies: cameras often write it after the frames. Keeps nothing else, and
// gives up on a malformed box or after kMaxBoxes boxes.
class MovieBoxFinder {
 public:
  static constexpr size_t kKeep = 256 << 10;  // of the movie box; its header leads it
  explicit MovieBoxFinder(int64_t size) : size_(size) {}
  void take(const char* data, size_t n);
  // The movie box's first bytes at their offset; empty when not seen.
  Piece movieBox() const { return {at_, kept_}; }

 private:
  int64_t size_;
  int64_t seen_ = 0;
  int64_t next_ = 0;  // where the next top-level box begins
  std::string header_;
  int64_t at_ = -1;  // the movie box's offset once found
  std::string kept_;
  int steps_ = 0;
  bool done_ = false;
};

// Reads what it can from the file's head (offset 0) and, for a video, the
// start of its movie box (tail); size is the whole file's. Never throws.
Meta Extract(Kind kind, const Piece& head, const Piece& tail, int64_t size);

// The creation time of an ISO base media file (MP4, MOV, CR3) from its
// movie header, as "YYYY-MM-DDTHH:MM:SSZ"; empty when the pieces do not
// hold one. The top-level boxes are walked from the head, or the tail is
// taken as the movie box when it begins with one; only the movie box's
// children are looked into, each bounded by its parent and the pieces.
std::string Mp4CreationTime(const Piece& head, const Piece& tail, int64_t size);

// A JPEG made from the given JPEG, its longer side at most side pixels
// (DCT scaling first, then an area average), turned as the EXIF
// orientation (1 to 8) says it is seen; empty when it cannot be decoded.
// Refuses images above kMaxPreviewPixels without decoding them.
std::string SmallJpeg(std::string_view jpeg, int side = kPreviewSide, int orientation = 1);

}  // namespace quillstow::media
