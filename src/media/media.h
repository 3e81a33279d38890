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

// The bytes to keep from the start of a file of this kind, and from its end
// (a video's index, with the creation time in it, often follows the frames).
size_t headBytes(Kind kind);
size_t tailBytes(Kind kind);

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

// Reads what it can from the file's head (offset 0) and, for a video, its
// tail; size is the whole file's. Never throws.
Meta Extract(Kind kind, const Piece& head, const Piece& tail, int64_t size);

// The creation time of an ISO base media file (MP4, MOV, CR3) from its
// movie header, as "YYYY-MM-DDTHH:MM:SSZ"; empty when the pieces do not
// hold one. Only the top-level boxes and the movie box's children are
// walked, each bounded by its parent and the pieces given.
std::string Mp4CreationTime(const Piece& head, const Piece& tail, int64_t size);

// A JPEG made from the given JPEG, its longer side at most side pixels
// (DCT scaling first, then an area average), or empty when it cannot be
// decoded. Refuses images above kMaxPreviewPixels without decoding them.
std::string SmallJpeg(std::string_view jpeg, int side = kPreviewSide);

}  // namespace quillstow::media
