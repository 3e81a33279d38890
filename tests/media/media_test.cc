// What photos and videos say about themselves, from the parts of them a
// backup keeps: real files made by exiftool and by the tests, cut short,
// damaged and made hostile.
#include "media/media.h"

#include <random>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "testutil.h"

namespace quillstow::media {
namespace {

namespace fs = std::filesystem;

Piece whole(const std::string& bytes) {
  return {0, bytes};
}

// What a backup keeps of bytes read in chunks of this size.
Meta extractAsKept(const std::string& name, const std::string& bytes, size_t chunk = 4 << 20) {
  const Kind kind = kindOf(name);
  const size_t head = std::min(bytes.size(), headBytes(kind));
  MovieBoxFinder movie(static_cast<int64_t>(bytes.size()));
  for (size_t at = 0; kind == Kind::video && at < bytes.size(); at += chunk)
    movie.take(bytes.data() + at, std::min(chunk, bytes.size() - at));
  return Extract(kind, {0, std::string_view(bytes).substr(0, head)}, movie.movieBox(),
                 static_cast<int64_t>(bytes.size()));
}

TEST(Media, KindByExtension) {
  struct Case {
    const char* path;
    Kind kind;
  } cases[] = {{"DCIM/100CANON/IMG_0001.JPG", Kind::jpeg},
               {"a/b.jpeg", Kind::jpeg},
               {"x.HEIC", Kind::jpeg},
               {"DCIM/IMG_0001.CR2", Kind::raw},
               {"DSC_0001.NEF", Kind::raw},
               {"_DSC0001.ARW", Kind::raw},
               {"a.dng", Kind::raw},
               {"IMG_0001.CR3", Kind::raw},
               {"C0001.MP4", Kind::video},
               {"clip.mov", Kind::video},
               {"MISC/INDEX.XML", Kind::none},
               {"JPG", Kind::none},
               {".jpg", Kind::none},
               {"dir.jpg/file", Kind::none}};
  for (const Case& c : cases)
    EXPECT_EQ(kindOf(c.path), c.kind) << c.path;
}

TEST(Media, JpegWrittenByExiftool) {
  if (!testutil::haveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  testutil::TempDir dir;
  const fs::path p = dir.path() / "IMG_0001.JPG";
  ASSERT_EQ(testutil::writeExifJpeg(p, "Canon", "Canon EOS R5", "032021001234",
                                    "2026:05:30 14:03:22", "+02:00"),
            0);
  const std::string bytes = testutil::readFile(p);
  ASSERT_GT(bytes.size(), headBytes(Kind::jpeg)) << "the head alone must do";
  Meta m = extractAsKept("IMG_0001.JPG", bytes);
  EXPECT_EQ(m.Make, "Canon");
  EXPECT_EQ(m.Model, "Canon EOS R5");
  EXPECT_EQ(m.Serial, "032021001234");
  EXPECT_EQ(m.CaptureTime, "2026-05-30T14:03:22+02:00");
  // From the 320 x 240 thumbnail, made small.
  EXPECT_EQ(testutil::jpegSize(m.Preview), (std::pair<int, int>{160, 120}));
}

// A photo taken with the camera on its side: the preview stands upright.
TEST(Media, PreviewTurnedAsThePhotoIsSeen) {
  if (!testutil::haveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  testutil::TempDir dir;
  const fs::path p = dir.path() / "IMG_0002.JPG";
  ASSERT_EQ(
      testutil::writeExifJpeg(p, "Canon", "Canon EOS R5", "1", "2026:05:30 14:03:22", "+02:00", 6),
      0);
  Meta m = extractAsKept("IMG_0002.JPG", testutil::readFile(p));
  EXPECT_EQ(testutil::jpegSize(m.Preview), (std::pair<int, int>{120, 160}));
  // makeJpeg's red rises to the right and its green downwards. A quarter
  // turn clockwise (6) brings its bottom-left corner (no red, full green) to
  // the top-left; a quarter turn back (8), its top-right (full red, no green).
  const std::string jpeg = testutil::makeJpeg(320, 240);
  auto [r6, g6] = testutil::jpegRedGreen(SmallJpeg(jpeg, 160, 6), 2, 2);
  EXPECT_LT(r6, 40);
  EXPECT_GT(g6, 200);
  auto [r8, g8] = testutil::jpegRedGreen(SmallJpeg(jpeg, 160, 8), 2, 2);
  EXPECT_GT(r8, 200);
  EXPECT_LT(g8, 40);
  auto [r1, g1] = testutil::jpegRedGreen(SmallJpeg(jpeg, 160, 1), 2, 2);
  EXPECT_LT(r1, 40);
  EXPECT_LT(g1, 40);
}

TEST(Media, DngWithItsPreview) {
  const std::string dng =
      testutil::makeDng("Testmaker", "Testmaker TM-1", "TM1-000042", "2026:05:30 10:15:42");
  Meta m = extractAsKept("DSC_0042.DNG", dng);
  EXPECT_EQ(m.Make, "Testmaker");
  EXPECT_EQ(m.Model, "Testmaker TM-1");
  EXPECT_EQ(m.Serial, "TM1-000042");
  EXPECT_EQ(m.CaptureTime, "2026-05-30T10:15:42");
  EXPECT_EQ(testutil::jpegSize(m.Preview), (std::pair<int, int>{160, 120}));
}

TEST(Media, SmallJpegWithoutThumbnailIsMadeFromTheWholeImage) {
  Meta m = extractAsKept("IMG.JPG", testutil::makeJpeg(400, 1000));
  EXPECT_TRUE(m.Model.empty());
  EXPECT_EQ(testutil::jpegSize(m.Preview), (std::pair<int, int>{64, 160}));
}

TEST(Media, VideoTimeFromItsMovieHeader) {
  const int64_t when = 1780142400;  // 2026-05-30T12:00:00Z
  // The movie box after 6 MiB of frames, and after a free box too: only what
  // the box finder kept holds it, in chunks of any size.
  const std::string late = testutil::makeMp4(when, 6 << 20);
  const size_t moov = late.rfind("moov") - 4;
  const std::string withFree =
      late.substr(0, moov) + testutil::box("free", std::string(100, '\0')) + late.substr(moov);
  for (size_t chunk : {size_t{4} << 20, size_t{4093}, size_t{7}}) {
    EXPECT_EQ(extractAsKept("C0001.MP4", late, chunk).CaptureTime, "2026-05-30T12:00:00Z") << chunk;
    EXPECT_EQ(extractAsKept("C0001.MOV", withFree, chunk).CaptureTime, "2026-05-30T12:00:00Z")
        << chunk;
  }
  // Before the frames, and a 64-bit header.
  std::string v1(4, '\0');
  v1[0] = 1;
  std::string t;
  const uint64_t secs = static_cast<uint64_t>(when) + 2082844800 + 61;
  for (int s = 56; s >= 0; s -= 8)
    t.push_back(static_cast<char>((secs >> s) & 0xff));
  v1 += t + t + std::string(100, '\0');
  const std::string early = testutil::box("ftyp", "qt  ") +
                            testutil::box("moov", testutil::box("mvhd", v1)) +
                            testutil::box("mdat", std::string(1000, 'x'));
  EXPECT_EQ(Mp4CreationTime(whole(early), {}, static_cast<int64_t>(early.size())),
            "2026-05-30T12:01:01Z");
}

// Box walks of malformed files end with no time, and quickly.
TEST(Media, HostileBoxesGiveNoTime) {
  auto be = [](uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
      s.push_back(static_cast<char>((v >> shift) & 0xff));
    return s;
  };
  const std::string mvhd0 = testutil::mvhd(1780142400);
  struct Case {
    const char* what;
    std::string bytes;
    int64_t size;  // 0: the bytes' own
  } cases[] = {
      {"empty", "", 0},
      {"box shorter than its header", be(4) + "moov" + mvhd0, 0},
      {"box longer than the file", be(0xffffff00) + "moov" + mvhd0, 0},
      {"64-bit size beyond the file", be(1) + "moov" + std::string(8, '\xff') + mvhd0, 0},
      {"64-bit size cut off", be(1) + "mo", 0},
      {"child longer than its parent",
       be(8 + 8 + 100) + "moov" + be(200) + "mvhd" + std::string(100, '\0'), 0},
      {"movie header without its time", testutil::box("moov", testutil::box("mvhd", "\0\0")), 0},
      {"unknown header version",
       testutil::box("moov", testutil::box("mvhd", std::string("\x07", 1) + std::string(99, 0))),
       0},
      {"zero time", testutil::box("moov", testutil::box("mvhd", std::string(100, '\0'))), 0},
      {"box the pieces do not hold", testutil::box("ftyp", "isom"), 1 << 30},
      {"a million empty boxes",
       [&] {
         std::string s;
         for (int i = 0; i < 100000; ++i)
           s += be(8) + "free";
         return s + testutil::box("moov", mvhd0);
       }(),
       0},
  };
  for (const Case& c : cases) {
    const int64_t size = c.size != 0 ? c.size : static_cast<int64_t>(c.bytes.size());
    EXPECT_EQ(Mp4CreationTime(whole(c.bytes), {}, size), "") << c.what;
  }
}

// Cut short anywhere and damaged anywhere, a photo gives at most what it
// still holds, and never crashes or hangs the caller.
TEST(Media, DamagedPhotosNeverCrash) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"DSC_0042.DNG",
       testutil::makeDng("Testmaker", "Testmaker TM-1", "TM1-000042", "2026:05:30 10:15:42")},
      {"C0001.MP4", testutil::makeMp4(1780142400, 4096)}};
  if (testutil::haveExiftool()) {
    testutil::TempDir dir;
    const fs::path p = dir.path() / "IMG.JPG";
    ASSERT_EQ(
        testutil::writeExifJpeg(p, "Canon", "Canon EOS R5", "1", "2026:05:30 14:03:22", "+02:00"),
        0);
    files.emplace_back("IMG.JPG", testutil::readFile(p).substr(0, 200 << 10));
  }
  std::mt19937_64 rng(33);
  for (const auto& [name, bytes] : files) {
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{8}, size_t{30}, bytes.size() / 3, bytes.size() - 1}) {
      const std::string part = bytes.substr(0, cut);
      (void)Extract(kindOf(name), whole(part), {}, static_cast<int64_t>(bytes.size()));
    }
    for (int round = 0; round < 300; ++round) {
      std::string damaged = bytes;
      const int flips = 1 + static_cast<int>(rng() % 16);
      for (int i = 0; i < flips; ++i) {
        // Most damage where the structure is: the first KiB.
        const size_t at =
            rng() % (rng() % 2 ? std::min<size_t>(1024, damaged.size()) : damaged.size());
        damaged[at] = static_cast<char>(rng());
      }
      Meta m = Extract(kindOf(name), whole(damaged), {}, static_cast<int64_t>(damaged.size()));
      if (!m.Preview.empty()) {
        auto [w, h] = testutil::jpegSize(m.Preview);
        EXPECT_LE(std::max(w, h), kPreviewSide) << name;
      }
    }
  }
}

// Found by the fuzz target: a "raw" file that Exiv2 takes for a QuickTime
// movie, whose reader then never returned. Only still images reach Exiv2.
TEST(Media, MovieDressedAsAPhotoDoesNotHangTheReader) {
  const std::string bytes(
      "\x00\x00\x00\x7c\x6d\x6f\x6f\x76\x00\x00\x00\x52\x49\x46\x46\x6c\x6d\x76\x68"
      "\x64\x00\x00\x00\x00\xe6\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\xf8\xff\x00\x00\x00\x00\x00\x00\x00\x00\x06\x06\x06\x06\x06\x06"
      "\x06\x52\x50\x3a\x25\x06\x06\x06\x06\x06\x06\x06\x06\x06\x06\x06\x01\x1c\x66"
      "\x74\x79\x70\x69\x23\x00\x00\x00\x00\x00\x61\x00",
      107);
  Meta m = Extract(Kind::raw, whole(bytes), {}, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(m.empty());
}

TEST(Media, SmallJpegRefusesWhatItCannotOrShouldNotDecode) {
  EXPECT_EQ(SmallJpeg(""), "");
  EXPECT_EQ(SmallJpeg("not a jpeg at all"), "");
  // A header that claims 60000 x 60000 pixels is refused unread.
  std::string huge = testutil::makeJpeg(16, 16);
  const size_t sof = huge.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  huge[sof + 5] = '\xea';
  huge[sof + 6] = '\x60';
  huge[sof + 7] = '\xea';
  huge[sof + 8] = '\x60';
  EXPECT_EQ(SmallJpeg(huge), "");
  // Already small: kept at its size.
  EXPECT_EQ(testutil::jpegSize(SmallJpeg(testutil::makeJpeg(100, 50))),
            (std::pair<int, int>{100, 50}));
}

}  // namespace
}  // namespace quillstow::media
