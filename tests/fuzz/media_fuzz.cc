// The photo and video metadata reader under libFuzzer: the first byte
// picks the kind of file, the rest is the file. It is handed as a backup
// keeps it (a head and, for a video, a tail) and also cut in two at a
// point the input chooses, so boxes and segments that straddle the pieces
// are exercised. Nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/media.h"

using namespace quillstow::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Kind kinds[] = {Kind::jpeg, Kind::raw, Kind::video};
  const Kind kind = kinds[data[0] % 3];
  const uint8_t cutByte = data[1];
  std::string_view file(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto whole = static_cast<int64_t>(file.size());

  (void)Extract(kind, {0, file}, {}, whole);
  // A gap in the middle: the head up to the cut, the tail from past it.
  const size_t cut = file.size() * cutByte / 255;
  const size_t tailFrom = std::min(file.size(), cut + cut / 4);
  (void)Extract(kind, {0, file.substr(0, cut)},
                {static_cast<int64_t>(tailFrom), file.substr(tailFrom)}, whole);
  (void)Mp4CreationTime({0, file.substr(0, cut)},
                        {static_cast<int64_t>(tailFrom), file.substr(tailFrom)}, whole);
  // A file that claims to be longer than the bytes given.
  (void)Mp4CreationTime({0, file}, {}, whole + (int64_t{cutByte} << 20));
  return 0;
}
