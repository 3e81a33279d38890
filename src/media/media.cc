#include "media/media.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <exiv2/exiv2.hpp>

namespace quillstow::media {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- the boxes of an ISO base media file ----

// The bytes of the file that the pieces hold, by offset.
class Pieces {
 public:
  Pieces(const Piece& head, const Piece& tail) : head_(head), tail_(tail) {}
  // n bytes at off when one piece holds all of them, else null.
  const uint8_t* at(int64_t off, int64_t n) const {
    for (const Piece* p : {&head_, &tail_}) {
      const auto len = static_cast<int64_t>(p->bytes.size());
      if (off >= p->offset && n <= len && off - p->offset <= len - n) {
        return reinterpret_cast<const uint8_t*>(p->bytes.data()) + (off - p->offset);
      }
    }
    return nullptr;
  }

 private:
  const Piece& head_;
  const Piece& tail_;
};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const uint8_t* p) {
  return (uint64_t{be32(p)} << 32) | be32(p + 4);
}

struct Box {
  std::array<char, 4> type{};
  int64_t body = 0;  // offset of its content
  int64_t end = 0;   // offset after it
};

// The box at off, ending by limit at the latest; nothing when its header is
// not in the pieces or is malformed.
std::optional<Box> boxAt(const Pieces& f, int64_t off, int64_t limit) {
  const uint8_t* h = f.at(off, 8);
  if (h == nullptr) return std::nullopt;
  Box b;
  std::copy(h + 4, h + 8, b.type.begin());
  uint64_t len = be32(h);
  int64_t headLen = 8;
  if (len == 1) {
    const uint8_t* big = f.at(off + 8, 8);
    if (big == nullptr) return std::nullopt;
    len = be64(big);
    headLen = 16;
  } else if (len == 0) {
    len = static_cast<uint64_t>(limit - off);  // to the end of its parent
  }
  if (len < static_cast<uint64_t>(headLen) || len > static_cast<uint64_t>(limit - off)) {
    return std::nullopt;
  }
  b.body = off + headLen;
  b.end = off + static_cast<int64_t>(len);
  return b;
}

bool is(const Box& b, const char* type) {
  return std::equal(b.type.begin(), b.type.end(), type);
}

// A box walk never takes more steps than this, whatever the file says.
constexpr int kMaxBoxes = 4096;

// Seconds from 1904-01-01 (the format's epoch) as UTC text.
std::string mp4Time(uint64_t secs) {
  constexpr uint64_t kTo1970 = 2082844800;
  constexpr uint64_t kYear10000 = 253402300800;  // 10000-01-01 in Unix seconds
  if (secs <= kTo1970 || secs - kTo1970 >= kYear10000) return "";
  auto t = static_cast<time_t>(secs - kTo1970);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string mvhdTime(const Pieces& f, const Box& mvhd) {
  const uint8_t* v = f.at(mvhd.body, 4);
  if (v == nullptr) return "";
  if (v[0] == 1) {
    if (mvhd.end - mvhd.body < 12) return "";
    const uint8_t* t = f.at(mvhd.body + 4, 8);
    return t != nullptr ? mp4Time(be64(t)) : "";
  }
  if (v[0] != 0 || mvhd.end - mvhd.body < 8) return "";
  const uint8_t* t = f.at(mvhd.body + 4, 4);
  return t != nullptr ? mp4Time(be32(t)) : "";
}

// ---- text fields ----

// Printable ASCII of a camera's text field, trimmed, at most 64 characters.
std::string cleanText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') break;
    if (c >= 0x20 && c < 0x7f) out.push_back(c);
  }
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(' ');
  out = out.substr(b, e - b + 1);
  if (out.size() > 64) out.resize(64);
  return out;
}

bool digits(std::string_view s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int num(std::string_view s, size_t from, size_t n) {
  int v = 0;
  for (size_t i = from; i < from + n; ++i)
    v = v * 10 + (s[i] - '0');
  return v;
}

// "YYYY:MM:DD HH:MM:SS" as "YYYY-MM-DDTHH:MM:SS"; empty when it is not a
// plausible time (cameras without a set clock write zeros).
std::string exifTime(std::string_view s) {
  if (s.size() < 19 || !digits(s, 0, 4) || s[4] != ':' || !digits(s, 5, 2) || s[7] != ':' ||
      !digits(s, 8, 2) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2) || s[13] != ':' ||
      !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return "";
  }
  const int y = num(s, 0, 4), mo = num(s, 5, 2), d = num(s, 8, 2);
  const int h = num(s, 11, 2), mi = num(s, 14, 2), se = num(s, 17, 2);
  if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, h, mi, se);
}

// "+02:00" as written by cameras that record their zone; empty otherwise.
std::string exifOffset(std::string_view s) {
  if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || !digits(s, 1, 2) || s[3] != ':' ||
      !digits(s, 4, 2) || num(s, 1, 2) > 14 || num(s, 4, 2) > 59) {
    return "";
  }
  return std::string(s.substr(0, 6));
}

// ---- Exiv2 ----

// Exiv2's set-up (its XMP parser in particular) and its log level are the
// process's: one parse at a time. A turn that cannot be had in time is not
// taken (a condition rather than a timed mutex, whose timed lock the
// thread sanitizer cannot follow).
class ExivTurn {
 public:
  // Waits up to limit for the turn; held() says whether it was had.
  explicit ExivTurn(std::chrono::seconds limit) {
    std::unique_lock l(mu());
    held_ = cv().wait_for(l, limit, [] { return !busy(); });
    if (held_) busy() = true;
  }
  ~ExivTurn() {
    if (!held_) return;
    {
      std::lock_guard l(mu());
      busy() = false;
    }
    cv().notify_one();
  }
  ExivTurn(const ExivTurn&) = delete;
  ExivTurn& operator=(const ExivTurn&) = delete;
  bool held() const { return held_; }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static bool& busy() {  // guarded by mu()
    static bool b = false;
    return b;
  }
  bool held_ = false;
};
// Set once a parse held Exiv2 for so long that it may never return: later
// files are not handed to it at all, so one hostile file costs the process
// only that parse's thread.
std::atomic<bool> exivWedged{false};
constexpr auto kExivWait = std::chrono::seconds(5);

// The still-image formats handed to Exiv2. It also reads video containers,
// but its readers of those can loop on a damaged file; videos are read by
// the box walk here.
bool stillImageType(int type) {
  switch (type) {
    case 1:   // JPEG
    case 3:   // CRW
    case 4:   // TIFF and TIFF-based raw files: DNG, NEF, ARW, PEF, SR2, SRW
    case 5:   // MRW
    case 7:   // CR2
    case 8:   // RAF
    case 9:   // ORF
    case 16:  // RW2
    case 19:  // BMFF: CR3, HEIF
      return true;
    default:
      return false;
  }
}

void exivSetUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
#ifdef EXV_ENABLE_BMFF
    Exiv2::enableBMFF(true);
#endif
  });
}

std::string exifValue(const Exiv2::ExifData& ed, Exiv2::ExifData::const_iterator it) {
  if (it == ed.end()) return "";
  return cleanText(it->toString());
}

std::string exifKey(const Exiv2::ExifData& ed, const char* key) {
  auto it = ed.findKey(Exiv2::ExifKey(key));
  return it == ed.end() ? "" : it->toString();
}

// The embedded JPEG previews worth trying, best first: the smallest that is
// at least side pixels on its longer side, then the larger of the smaller.
std::vector<Exiv2::PreviewProperties> previewOrder(Exiv2::PreviewPropertiesList list, int side) {
  std::vector<Exiv2::PreviewProperties> big, small;
  for (const auto& p : list) {
    if (p.mimeType_ != "image/jpeg" || p.size_ == 0) continue;
    const uint32_t longer = std::max(p.width_, p.height_);
    if (longer == 0 || longer >= static_cast<uint32_t>(side)) {
      big.push_back(p);
    } else {
      small.push_back(p);
    }
  }
  std::reverse(small.begin(), small.end());  // the list comes smallest first
  big.insert(big.end(), small.begin(), small.end());
  return big;
}

// The fields and the embedded preview JPEG (not yet made small) that Exiv2
// reads from bytes; throws what Exiv2 throws.
void readExiv(std::string_view bytes, Meta& m, std::string& previewJpeg, int& orientation) {
  if (exivWedged.load()) return;
  ExivTurn turn(kExivWait);
  if (!turn.held()) {
    exivWedged = true;
    return;
  }
  exivSetUp();
  const auto* data = reinterpret_cast<const Exiv2::byte*>(bytes.data());
  const auto size = static_cast<long>(bytes.size());
  if (!stillImageType(Exiv2::ImageFactory::getType(data, size))) return;
  auto img = Exiv2::ImageFactory::open(data, size);
  if (img.get() == nullptr) return;
  img->readMetadata();
  const Exiv2::ExifData& ed = img->exifData();
  if (!ed.empty()) {
    m.Make = exifValue(ed, Exiv2::make(ed));
    m.Model = exifValue(ed, Exiv2::model(ed));
    // The standard tag first; the makers' own notes through Exiv2's list.
    m.Serial = cleanText(exifKey(ed, "Exif.Photo.BodySerialNumber"));
    if (m.Serial.empty()) m.Serial = exifValue(ed, Exiv2::serialNumber(ed));
    std::string t = exifTime(exifKey(ed, "Exif.Photo.DateTimeOriginal"));
    if (t.empty()) t = exifTime(exifKey(ed, "Exif.Image.DateTimeOriginal"));
    if (t.empty()) t = exifTime(exifKey(ed, "Exif.Image.DateTime"));
    if (!t.empty()) t += exifOffset(exifKey(ed, "Exif.Photo.OffsetTimeOriginal"));
    m.CaptureTime = t;
    auto o = ed.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (o != ed.end() && o->count() > 0) {
      const long v = o->toLong();
      if (v >= 1 && v <= 8) orientation = static_cast<int>(v);
    }
  }
  Exiv2::PreviewManager pm(*img);
  for (const auto& p : previewOrder(pm.getPreviewProperties(), kPreviewSide)) {
    Exiv2::PreviewImage pi = pm.getPreviewImage(p);
    if (pi.size() == 0) continue;
    std::string jpeg(reinterpret_cast<const char*>(pi.pData()), pi.size());
    // Decoded outside the lock, but one that will not decode is skipped.
    tjhandle probe = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    bool ok = probe != nullptr &&
              tjDecompressHeader3(probe, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                  static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs) == 0;
    if (probe != nullptr) tjDestroy(probe);
    if (ok) {
      previewJpeg = std::move(jpeg);
      return;
    }
  }
}

bool isBmffImage(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp";
}

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

}  // namespace

Kind kindOf(std::string_view relPath) {
  const size_t slash = relPath.find_last_of('/');
  const std::string_view name =
      slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return Kind::none;
  const std::string ext = lower(name.substr(dot + 1));
  static const char* const kJpegs[] = {"jpg", "jpeg", "jpe", "heic", "heif"};
  static const char* const kRaws[] = {"tif", "tiff", "dng", "cr2", "cr3", "crw", "nef", "nrw",
                                      "arw", "srf",  "sr2", "orf", "rw2", "raf", "pef", "srw"};
  static const char* const kVideos[] = {"mp4", "mov", "m4v", "3gp"};
  for (const char* e : kJpegs) {
    if (ext == e) return Kind::jpeg;
  }
  for (const char* e : kRaws) {
    if (ext == e) return Kind::raw;
  }
  for (const char* e : kVideos) {
    if (ext == e) return Kind::video;
  }
  return Kind::none;
}

size_t headBytes(Kind kind) {
  switch (kind) {
    case Kind::jpeg:
      return 128 << 10;  // the EXIF segment, thumbnail included, is at most 64 KiB
    case Kind::raw:
      return 1 << 20;  // the tags and the small previews that raw files lead with
    case Kind::video:
      return 64 << 10;  // the box headers; MovieBoxFinder keeps the rest
    case Kind::none:
      break;
  }
  return 0;
}

void MovieBoxFinder::take(const char* data, size_t n) {
  const int64_t from = seen_;
  seen_ += static_cast<int64_t>(n);
  while (!done_) {
    if (at_ >= 0) {
      // Keeping the movie box's start.
      const int64_t want = at_ + static_cast<int64_t>(kept_.size());
      if (want < from || want >= seen_) return;
      const size_t k = std::min(kKeep - kept_.size(), static_cast<size_t>(seen_ - want));
      kept_.append(data + (want - from), k);
      if (kept_.size() >= kKeep) done_ = true;
      return;
    }
    // The header of the box at next_: 8 bytes, 16 with a 64-bit size.
    const int64_t want = next_ + static_cast<int64_t>(header_.size());
    if (want >= seen_) return;
    if (want < from) {
      done_ = true;  // bytes came out of order: nothing is trusted
      return;
    }
    const size_t need = header_.size() < 8 ? 8 : 16;
    header_.append(data + (want - from),
                   std::min(need - header_.size(), static_cast<size_t>(seen_ - want)));
    if (header_.size() < need) continue;
    const auto* h = reinterpret_cast<const uint8_t*>(header_.data());
    uint64_t len = be32(h);
    if (len == 1 && header_.size() < 16) continue;
    if (len == 1) len = be64(h + 8);
    if (header_.compare(4, 4, "moov") == 0) {
      at_ = next_;
      kept_ = header_;
      header_.clear();
      continue;
    }
    if (len < 8 || len > static_cast<uint64_t>(size_ - next_) || ++steps_ >= kMaxBoxes) {
      done_ = true;  // the last box (size 0), or a malformed one
      return;
    }
    next_ += static_cast<int64_t>(len);
    header_.clear();
  }
}

std::string Mp4CreationTime(const Piece& head, const Piece& tail, int64_t size) {
  if (size <= 0) return "";
  Pieces f(head, tail);
  auto moovTime = [&](const Box& b) -> std::string {
    int64_t in = b.body;
    for (int inner = 0; inner < kMaxBoxes && in < b.end; ++inner) {
      std::optional<Box> c = boxAt(f, in, b.end);
      if (!c) return "";
      if (is(*c, "mvhd")) return mvhdTime(f, *c);
      in = c->end;
    }
    return "";
  };
  int64_t off = 0;
  for (int steps = 0; steps < kMaxBoxes && off < size; ++steps) {
    std::optional<Box> b = boxAt(f, off, size);
    if (!b) break;
    if (is(*b, "moov")) return moovTime(*b);
    off = b->end;
  }
  // The boxes between the head and the movie box were not kept.
  if (!tail.bytes.empty() && tail.offset > 0 && tail.offset < size) {
    std::optional<Box> b = boxAt(f, tail.offset, size);
    if (b && is(*b, "moov")) return moovTime(*b);
  }
  return "";
}

std::string SmallJpeg(std::string_view jpeg, int side, int orientation) {
  if (jpeg.size() < 4 || side <= 0) return "";
  const auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto len = static_cast<unsigned long>(jpeg.size());
  TjHandle d(tjInitDecompress());
  if (d.h == nullptr) return "";
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(d.h, src, len, &w, &h, &sub, &cs) != 0) return "";
  if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxPreviewPixels) return "";

  // The smallest DCT scaling whose longer side still reaches side.
  int n = 0;
  tjscalingfactor* factors = tjGetScalingFactors(&n);
  int sw = w, sh = h;
  for (int i = 0; factors != nullptr && i < n; ++i) {
    const int fw = TJSCALED(w, factors[i]), fh = TJSCALED(h, factors[i]);
    if (std::max(fw, fh) >= std::min(side, std::max(w, h)) &&
        static_cast<int64_t>(fw) * fh < static_cast<int64_t>(sw) * sh) {
      sw = fw;
      sh = fh;
    }
  }
  std::vector<unsigned char> rgb(static_cast<size_t>(sw) * sh * 3);
  // Stops on corrupt data and on progressive files with absurd scan counts.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(d.h, src, len, rgb.data(), sw, 0, sh, TJPF_RGB, flags) != 0) return "";

  // An area average down to the preview's size.
  const double scale = std::min(1.0, static_cast<double>(side) / std::max(sw, sh));
  const int tw = std::max(1, static_cast<int>(sw * scale + 0.5));
  const int th = std::max(1, static_cast<int>(sh * scale + 0.5));
  std::vector<unsigned char> out(static_cast<size_t>(tw) * th * 3);
  for (int y = 0; y < th; ++y) {
    const int y0 = y * sh / th, y1 = std::max(y0 + 1, (y + 1) * sh / th);
    for (int x = 0; x < tw; ++x) {
      const int x0 = x * sw / tw, x1 = std::max(x0 + 1, (x + 1) * sw / tw);
      uint32_t sum[3] = {0, 0, 0};
      for (int yy = y0; yy < y1; ++yy) {
        const unsigned char* row = rgb.data() + (static_cast<size_t>(yy) * sw + x0) * 3;
        for (int xx = x0; xx < x1; ++xx, row += 3) {
          sum[0] += row[0];
          sum[1] += row[1];
          sum[2] += row[2];
        }
      }
      const auto count = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
      unsigned char* px = out.data() + (static_cast<size_t>(y) * tw + x) * 3;
      for (int k = 0; k < 3; ++k)
        px[k] = static_cast<unsigned char>((sum[k] + count / 2) / count);
    }
  }
  // Turned as the camera says the photo is seen (EXIF orientation 1 to 8).
  const bool swap = orientation >= 5 && orientation <= 8;
  const int ow = swap ? th : tw, oh = swap ? tw : th;
  std::vector<unsigned char> turned;
  if (orientation >= 2 && orientation <= 8) {
    turned.resize(out.size());
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; ++x) {
        int sx = x, sy = y;
        switch (orientation) {
          case 2:
            sx = tw - 1 - x;
            break;
          case 3:
            sx = tw - 1 - x;
            sy = th - 1 - y;
            break;
          case 4:
            sy = th - 1 - y;
            break;
          case 5:
            sx = y;
            sy = x;
            break;
          case 6:
            sx = y;
            sy = th - 1 - x;
            break;
          case 7:
            sx = tw - 1 - y;
            sy = th - 1 - x;
            break;
          case 8:
            sx = tw - 1 - y;
            sy = x;
            break;
          default:
            break;
        }
        std::memcpy(turned.data() + (static_cast<size_t>(y) * ow + x) * 3,
                    out.data() + (static_cast<size_t>(sy) * tw + sx) * 3, 3);
      }
    }
    out.swap(turned);
  }
  TjHandle c(tjInitCompress());
  if (c.h == nullptr) return "";
  unsigned char* encoded = nullptr;
  unsigned long encodedSize = 0;
  if (tjCompress2(c.h, out.data(), ow, 0, oh, TJPF_RGB, &encoded, &encodedSize, TJSAMP_420, 80,
                  0) != 0) {
    if (encoded != nullptr) tjFree(encoded);
    return "";
  }
  std::string result(reinterpret_cast<const char*>(encoded), encodedSize);
  tjFree(encoded);
  return result;
}

Meta Extract(Kind kind, const Piece& head, const Piece& tail, int64_t size) {
  Meta m;
  if (kind == Kind::none || head.offset != 0 || head.bytes.empty()) return m;
  try {
    if (kind == Kind::video) {
      m.CaptureTime = Mp4CreationTime(head, tail, size);
      return m;
    }
    std::string previewJpeg;
    int orientation = 1;
    try {
      readExiv(head.bytes, m, previewJpeg, orientation);
    } catch (const std::exception&) {
      // Damaged or cut short where Exiv2 looked: what it read before stays.
    }
    if (previewJpeg.empty() && static_cast<int64_t>(head.bytes.size()) >= size &&
        head.bytes.size() >= 2 && static_cast<unsigned char>(head.bytes[0]) == 0xff &&
        static_cast<unsigned char>(head.bytes[1]) == 0xd8) {
      // A JPEG without a thumbnail that the head holds whole.
      m.Preview = SmallJpeg(head.bytes, kPreviewSide, orientation);
    } else if (!previewJpeg.empty()) {
      m.Preview = SmallJpeg(previewJpeg, kPreviewSide, orientation);
    }
    if (m.CaptureTime.empty() && isBmffImage(head.bytes)) {
      m.CaptureTime = Mp4CreationTime(head, tail, size);
    }
  } catch (const std::exception&) {
    // Allocation failures and the like: whatever was read stays.
  }
  return m;
}

}  // namespace quillstow::media
