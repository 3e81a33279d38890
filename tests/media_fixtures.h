// Photos and videos made by the tests themselves: a JPEG with EXIF written
// by exiftool (Debian's libimage-exiftool-perl), a minimal DNG (a TIFF with
// its camera tags and an embedded JPEG preview) and an MP4 whose movie
// header follows its frames, as cameras write them.
#pragma once

#include <sys/wait.h>
#include <turbojpeg.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace quillstow::testutil {

// A w x h JPEG of a colour gradient; with noise, as large as a camera's.
inline std::string makeJpeg(int w, int h, int quality = 85, bool noise = false) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = static_cast<unsigned char>((x ^ y) & 0xff);
      if (noise) p[1] = static_cast<unsigned char>((x * 7919u + y * 104729u) * 2654435761u >> 24);
    }
  }
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long n = 0;
  tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &out, &n, TJSAMP_420, quality, 0);
  std::string jpeg(reinterpret_cast<const char*>(out), n);
  tjFree(out);
  tjDestroy(c);
  return jpeg;
}

// The size of a JPEG; {0, 0} when it does not decode.
inline std::pair<int, int> jpegSize(const std::string& jpeg) {
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs) != 0) {
    w = h = 0;
  }
  tjDestroy(d);
  return {w, h};
}

// The red and green of a JPEG's pixel; {-1, -1} when it does not decode.
inline std::pair<int, int> jpegRedGreen(const std::string& jpeg, int x, int y) {
  auto [w, h] = jpegSize(jpeg);
  if (w == 0 || x >= w || y >= h) return {-1, -1};
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  tjhandle d = tjInitDecompress();
  int rc = tjDecompress2(d, reinterpret_cast<const unsigned char*>(jpeg.data()),
                         static_cast<unsigned long>(jpeg.size()), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(d);
  if (rc != 0) return {-1, -1};
  const unsigned char* p = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
  return {p[0], p[1]};
}

inline bool haveExiftool() {
  return std::filesystem::exists("/usr/bin/exiftool");
}

// A 1600 x 1200 JPEG at path whose EXIF exiftool wrote: make, model, body
// serial, capture time and zone, and a 320 x 240 thumbnail. Returns
// exiftool's exit status.
inline int writeExifJpeg(const std::filesystem::path& path, const std::string& make,
                         const std::string& model, const std::string& serial,
                         const std::string& when, const std::string& zone, int orientation = 1) {
  writeFile(path, makeJpeg(1600, 1200, 95, true));
  const std::filesystem::path thumb = path.string() + ".thumb.jpg";
  writeFile(thumb, makeJpeg(320, 240, 70));
  const int pid =
      spawnProcess({"/usr/bin/exiftool", "-q", "-overwrite_original", "-Make=" + make,
                    "-Model=" + model, "-SerialNumber=" + serial, "-DateTimeOriginal=" + when,
                    "-OffsetTimeOriginal=" + zone, "-Orientation#=" + std::to_string(orientation),
                    "-ThumbnailImage<=" + thumb.string(), path.string()});
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  std::filesystem::remove(thumb);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace detail {
inline void le16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void le32(std::string& s, uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}
inline void be32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<char>((v >> shift) & 0xff));
}
struct Tag {
  uint16_t tag;
  uint16_t type;      // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG
  std::string value;  // little-endian bytes; ASCII with its NUL
  uint32_t count;
};
inline Tag ascii(uint16_t tag, const std::string& s) {
  return {tag, 2, s + '\0', uint32_t(s.size() + 1)};
}
inline Tag shortTag(uint16_t tag, uint16_t v) {
  std::string b;
  le16(b, v);
  return {tag, 3, b, 1};
}
inline Tag longTag(uint16_t tag, uint32_t v) {
  std::string b;
  le32(b, v);
  return {tag, 4, b, 1};
}
// Appends an IFD at its end of out (values that do not fit in an entry
// follow it); returns where its next-IFD link is, to be filled in.
inline size_t writeIfd(std::string& out, const std::vector<Tag>& tags) {
  const size_t start = out.size();
  size_t extra = start + 2 + tags.size() * 12 + 4;
  std::string ifd, values;
  le16(ifd, static_cast<uint32_t>(tags.size()));
  for (const Tag& t : tags) {
    le16(ifd, t.tag);
    le16(ifd, t.type);
    le32(ifd, t.count);
    if (t.value.size() <= 4) {
      std::string v = t.value;
      v.resize(4, '\0');
      ifd += v;
    } else {
      le32(ifd, static_cast<uint32_t>(extra + values.size()));
      values += t.value;
      if (values.size() % 2) values.push_back('\0');
    }
  }
  const size_t link = start + ifd.size();
  le32(ifd, 0);
  out += ifd + values;
  return link;
}
inline void patch32(std::string& s, size_t at, uint32_t v) {
  std::string b;
  le32(b, v);
  s.replace(at, 4, b);
}
}  // namespace detail

// A minimal DNG: an 8 x 8 grey main image, make, model, capture time and
// body serial in its EXIF, and a 320 x 240 JPEG preview in IFD1.
inline std::string makeDng(const std::string& make, const std::string& model,
                           const std::string& serial, const std::string& when) {
  using namespace detail;
  const std::string preview = makeJpeg(320, 240, 70);
  std::string f = "II";
  le16(f, 42);
  le32(f, 8);
  // Offsets below are patched once the parts after IFD0 are placed.
  std::vector<Tag> ifd0 = {longTag(254, 0),
                           longTag(256, 8),
                           longTag(257, 8),
                           shortTag(258, 8),
                           shortTag(259, 1),
                           shortTag(262, 1),
                           ascii(271, make),
                           ascii(272, model),
                           longTag(273, 0),  // strip offset
                           shortTag(277, 1),
                           longTag(278, 8),
                           longTag(279, 64),
                           longTag(34665, 0),  // EXIF IFD
                           {50706, 1, std::string("\x01\x04\x00\x00", 4), 4},
                           ascii(50708, model)};
  const size_t ifd0At = f.size();
  const size_t link0 = writeIfd(f, ifd0);
  auto entryValue = [&](size_t index) { return ifd0At + 2 + index * 12 + 8; };
  // EXIF IFD.
  patch32(f, entryValue(12), static_cast<uint32_t>(f.size()));
  writeIfd(f, {ascii(36867, when), ascii(42033, serial)});
  // IFD1 with the preview.
  if (f.size() % 2) f.push_back('\0');
  patch32(f, link0, static_cast<uint32_t>(f.size()));
  const size_t ifd1At = f.size();
  writeIfd(
      f, {shortTag(259, 6), longTag(513, 0), longTag(514, static_cast<uint32_t>(preview.size()))});
  patch32(f, ifd1At + 2 + 1 * 12 + 8, static_cast<uint32_t>(f.size()));
  f += preview;
  patch32(f, entryValue(8), static_cast<uint32_t>(f.size()));
  f += std::string(64, '\x80');
  return f;
}

inline std::string box(const std::string& type, const std::string& payload) {
  std::string b;
  detail::be32(b, static_cast<uint32_t>(8 + payload.size()));
  return b + type + payload;
}

// A movie header (version 0) made at unixTime.
inline std::string mvhd(int64_t unixTime) {
  std::string p(4, '\0');  // version 0, no flags
  const auto t = static_cast<uint32_t>(unixTime + 2082844800);
  detail::be32(p, t);
  detail::be32(p, t);
  detail::be32(p, 1000);  // time scale
  detail::be32(p, 5000);  // duration
  p += std::string(80, '\0');
  return box("mvhd", p);
}

// An MP4 with frames of frameBytes and then the movie box, made at unixTime.
inline std::string makeMp4(int64_t unixTime, size_t frameBytes) {
  return box("ftyp", std::string("isom\0\0\x02\0isomiso2mp41", 20)) +
         box("mdat", randomBytes(frameBytes, 7)) + box("moov", mvhd(unixTime) + box("trak", ""));
}

}  // namespace quillstow::testutil
