#include "mhl/mhl.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "copier/copier.h"
#include "mhl/mhl_tools.h"
#include "testutil.h"

namespace quillstow::mhl {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;

// Uses the copier's own hash function, so a read holds the same text a real copy would give. The
// same form is compared with the xxh128 values that the reference tool writes.
std::string xxh(const std::string& bytes) {
  return copier::hashText(bytes.data(), bytes.size());
}

// A card folder with files, and the reads a backup made of them.
struct folder {
  // The last component goes into the manifest's name: a folder CARD-1 gives 0001_CARD-1_ and so
  // on.
  fs::path dir;
  std::vector<CopyRead> reads;
  // Reads keep the order of the calls, and tests pick them by index. With verified false the read
  // still holds the true hash of bytes, so only the flag tells of the failed copy.
  void add(const std::string& rel, const std::string& bytes, bool verified = true) {
    writeFile(dir / rel, bytes);
    // Must follow the write, which creates the file and sets its time.
    struct stat st {};
    ::stat((dir / rel).c_str(), &st);
    // Nanoseconds since 1970, so 2 s and 5 ns become 2000000005. The LL keeps the product in 64
    // bits even where time_t is narrower.
    int64_t mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    reads.push_back({rel, static_cast<int64_t>(bytes.size()), mtime, xxh(bytes),
                     "2026-05-01T10:15:02.123456789Z", verified});
  }
};

Operation backupOp(const std::string& started = "2026-05-01T10:15:00.5Z") {
  Operation op;
  op.Started = started;
  op.Author = "ann";
  op.Comment = "Smith wedding: backup of card CARD 1";
  op.ToolVersion = "1.0.0";
  return op;
}

// Flattens a manifest to "path=action" in the order of its records, so one comparison checks
// files, order and actions together. It looks at the first hash of each record; at(0) throws on a
// record without hashes instead of reading past the end.
std::vector<std::string> actions(const fs::path& manifest) {
  std::vector<std::string> out;
  for (const Record& r : ParseManifest(readFile(manifest)).Records)
    out.push_back(r.Path + "=" + r.Hashes.at(0).Action);
  return out;
}

TEST(Mhl, TimesAndNames) {
  // The nanoseconds are cut, not rounded: 1714558500123456789 keeps 1714558500 seconds.
  EXPECT_EQ(FileTime(1714558500123456789), "2024-05-01T10:15:00+00:00");
  EXPECT_EQ(FileTime(0), "1970-01-01T00:00:00+00:00");
  // Fractions are cut to six digits and then lose their trailing zeros: .100000009 becomes .100000
  // and then .1. Text that is no time comes back unchanged.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T10:15:00Z", "2024-05-01T10:15:00+00:00"},
      {"2024-05-01T10:15:00.5Z", "2024-05-01T10:15:00.5+00:00"},
      {"2024-05-01T10:15:00.123456789Z", "2024-05-01T10:15:00.123456+00:00"},
      {"2024-05-01T10:15:00.100000009Z", "2024-05-01T10:15:00.1+00:00"},
      {"not a time", "not a time"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatTime(c.in), c.out) << c.in;
  EXPECT_EQ(ManifestName(1, "CARD-1", "2024-05-01T10:15:00.5Z"),
            "0001_CARD-1_2024-05-01_101500Z.mhl");
  // Four digits is the least width, not a limit, so generation 12345 keeps all of its digits.
  EXPECT_EQ(ManifestName(12345, "A", "2024-05-01T23:59:59Z"), "12345_A_2024-05-01_235959Z.mhl");
  // A path counts when ascmhl is a whole component with something below it, at any depth. The bare
  // name does not count, nor does ascmhl.txt, which merely starts alike.
  EXPECT_TRUE(InHistoryFolder("ascmhl/x.mhl"));
  EXPECT_TRUE(InHistoryFolder("CLIPS/ascmhl/ascmhl_chain.xml"));
  EXPECT_FALSE(InHistoryFolder("ascmhl"));
  EXPECT_FALSE(InHistoryFolder("DCIM/ascmhl.txt"));
}

TEST(Mhl, C4HasItsFixedForm) {
  for (const std::string& s : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
    std::string id = C4(s);
    EXPECT_EQ(id.size(), 90u);
    EXPECT_TRUE(std::regex_match(id, std::regex("c4[1-9A-HJ-NP-Za-km-z]{88}"))) << id;
  }
  EXPECT_NE(C4("a"), C4("b"));
}

TEST(Mhl, ManifestRoundTrip) {
  Manifest m;
  m.Created = "2024-05-01T10:15:00+00:00";
  m.Host = "host";
  m.ToolVersion = "1.0";
  // The markup characters must be escaped on writing and come back as they were.
  m.Author = "Anna <K> & co";
  m.Ignore = IgnorePatterns();
  m.Records = {
      {"DCIM/a b.CR3", 5, "2024-05-01T10:00:00+00:00", {{"xxh128", "00ff", "original", ""}}},
      {"skipped", 1, "", {}}};
  Manifest back = ParseManifest(WriteManifest(m));
  EXPECT_EQ(back.Author, m.Author);
  EXPECT_EQ(back.Ignore, m.Ignore);
  ASSERT_EQ(back.Records.size(), 1u);  // a record without hashes is not written
  EXPECT_EQ(back.Records[0].Path, "DCIM/a b.CR3");
  EXPECT_EQ(back.Records[0].Size, 5);
  EXPECT_EQ(back.Records[0].Hashes[0].Value, "00ff");

  // Nothing at all, a foreign root, the right root with nothing in it, and a tag cut short: each
  // must raise kDamaged, not give an empty manifest.
  for (const char* bad : {"", "<x/>", "<hashlist version=\"1.0\"/>", "<hashlist"}) {
    try {
      ParseManifest(bad);
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_TRUE(core::is(e, kDamaged)) << e.message();
    }
  }
}

// Files from elsewhere are untrusted: nothing declared, nothing expanded,
// nothing outside the folder, nothing another reader would refuse.
TEST(Mhl, HostileDocumentsAreDamaged) {
  Manifest m;
  m.Created = "2024-05-01T10:15:00+00:00";
  m.Host = "host";
  m.Records = {{"DCIM/a.CR3", 5, "", {{"xxh128", "00ff", "original", ""}}}};
  const std::string good = WriteManifest(m);
  auto edit = [](std::string xml, const std::string& from, const std::string& to) {
    size_t at = xml.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? xml : xml.replace(at, from.size(), to);
  };
  auto with = [&](const std::string& from, const std::string& to) { return edit(good, from, to); };
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct {
    const char* name;
    std::string xml;
  } cases[] = {
      {"external entity",
       edit(
           with(decl, decl + "<!DOCTYPE hashlist [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>\n"),
           "<hostname>host", "<hostname>&xxe;")},
      {"nested entity expansion",
       edit(with(decl, decl + "<!DOCTYPE hashlist [<!ENTITY a \"aaaaaaaaaa\">"
                              "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                              "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n"),
            "<hostname>host", "<hostname>&c;")},
      {"entity used", with("<hostname>host", "<hostname>&xxe;")},
      {"undeclared document type", with(decl, decl + "<!DOCTYPE hashlist SYSTEM \"x.dtd\">\n")},
      {"parent folder", with(">DCIM/a.CR3<", ">../../etc/passwd<")},
      {"parent folder inside", with(">DCIM/a.CR3<", ">DCIM/../../a.CR3<")},
      {"absolute path", with(">DCIM/a.CR3<", ">/etc/passwd<")},
      {"control character reference", with(">DCIM/a.CR3<", ">DCIM/a&#1;.CR3<")},
      {"control character", with(">DCIM/a.CR3<", ">DCIM/a\x01.CR3<")},
      {"not UTF-8", with(">DCIM/a.CR3<", ">DCIM/a\xff.CR3<")},
      {"directory outside",
       with("</hashes>", "<directoryhash><path>../up</path></directoryhash></hashes>")},
  };
  for (const auto& c : cases) {
    try {
      ParseManifest(c.xml);
      ADD_FAILURE() << c.name << "\n" << c.xml;
    } catch (const core::Error& e) {
      EXPECT_TRUE(core::is(e, kDamaged)) << c.name << ": " << e.message();
    }
  }
  // What XML itself allows stays readable.
  Manifest fine = ParseManifest(edit(with(">DCIM/a.CR3<", ">DCIM/a &amp; b &#233;&#x263A;.CR3<"),
                                     "<hashes>", "<!-- & < --><hashes><![CDATA[&]]>"));
  EXPECT_EQ(fine.Records.at(0).Path, "DCIM/a & b \u00e9\u263a.CR3");
  EXPECT_EQ(ParseManifest(with(">DCIM/a.CR3<", ">./DCIM/..a.CR3<")).Records.at(0).Path,
            "./DCIM/..a.CR3");
  try {
    ParseChain("<!DOCTYPE x [<!ENTITY e \"e\">]><ascmhldirectory/>");
    ADD_FAILURE() << "a chain file with a document type";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::is(e, kDamaged)) << e.message();
  }
}

class MhlFolder : public testing::Test {
 protected:
  testutil::TempDir tmp_;
  // Declared after tmp_ because its initialiser uses tmp_, and members are set up in the order of
  // declaration.
  folder card_{tmp_.path() / "CARD-1", {}};
};

// The first generation: a manifest and chain that the schemas and the
// reference tool accept, with C4 ids equal to the tool's for the same file.
TEST_F(MhlFolder, FirstGenerationIsAcceptedByTheFormatsTools) {
  // Comes first and stands in the test body itself: GTEST_SKIP returns from the function that
  // holds it, so inside a helper it would not end the test.
  QS_NEED_MHL_TOOLS();
  card_.add("DCIM/100CANON/IMG_0001.CR3", "first image");
  card_.add("DCIM/100CANON/IMG_0002.CR3", testutil::randomBytes(300000, 7));
  card_.add("PRIVATE/clip one.MP4", "a clip");
  std::string path = AppendVerification(card_.dir.string(), backupOp(), card_.reads);
  EXPECT_EQ(fs::path(path).filename(), "0001_CARD-1_2026-05-01_101500Z.mhl");
  mhltest::expectValidHistory(card_.dir);
  EXPECT_EQ(actions(path), (std::vector<std::string>{"DCIM/100CANON/IMG_0001.CR3=original",
                                                     "DCIM/100CANON/IMG_0002.CR3=original",
                                                     "PRIVATE/clip one.MP4=original"}));

  auto info = mhltest::ascmhl({"info", card_.dir.string()});
  EXPECT_EQ(info.exitStatus, 0) << info.output;
  EXPECT_NE(info.output.find("Generation 1"), std::string::npos) << info.output;
  auto diff = mhltest::ascmhl({"diff", card_.dir.string()});
  EXPECT_EQ(diff.exitStatus, 0) << diff.output;

  // The tool verifies every file and appends its own generation, whose C4
  // id in its chain file is the one we compute for its manifest.
  auto created = mhltest::createOnCopy(card_.dir, tmp_.path() / "check");
  EXPECT_EQ(created.exitStatus, 0) << created.output;
  fs::path copy = tmp_.path() / "check" / "CARD-1";
  std::vector<Generation> h = ReadHistory(copy.string());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].Content.Tool, "ascmhl");
  // The id covers the manifest's bytes exactly as they lie on disk, so the file is hashed as read
  // and not written anew from its parsed form.
  EXPECT_EQ(C4(readFile(copy / "ascmhl" / h[1].Entry.Path)), h[1].Entry.C4);
  EXPECT_EQ(LatestHashes(h).at("PRIVATE/clip one.MP4"), xxh("a clip"));
  for (const Record& r : h[1].Content.Records)
    EXPECT_EQ(r.Hashes.at(0).Action, "verified") << r.Path;

  // A copy changed in place: the tool names it and fails.
  writeFile(card_.dir / "PRIVATE/clip one.MP4", "a clip!");
  // The history is copied along with the changed file, so the tool compares "a clip!" with the
  // hash recorded for "a clip". A fresh scratch folder keeps the generation made in "check" out of
  // it.
  auto changed = mhltest::createOnCopy(card_.dir, tmp_.path() / "check2");
  EXPECT_NE(changed.exitStatus, 0) << changed.output;
  EXPECT_NE(changed.output.find("clip one.MP4"), std::string::npos) << changed.output;
}

TEST_F(MhlFolder, LaterGenerationsAppend) {
  card_.add("a.CR3", "one");
  card_.add("b.CR3", "two");
  AppendVerification(card_.dir.string(), backupOp(), card_.reads);

  // A second backup of new files: only those, as originals.
  folder more{card_.dir, {}};
  // This second folder shares the card's directory but starts with no reads, so the append gets
  // the new files alone.
  more.add("c.CR3", "three");
  more.add("d.CR3", "four", false);  // a failed copy never becomes an original
  std::string second =
      AppendVerification(card_.dir.string(), backupOp("2026-05-01T11:00:00Z"), more.reads);
  EXPECT_EQ(fs::path(second).filename(), "0002_CARD-1_2026-05-01_110000Z.mhl");
  EXPECT_EQ(actions(second), (std::vector<std::string>{"c.CR3=original", "d.CR3=failed"}));

  // A check reads them again: known ones verified, a changed one failed,
  // one whose read gave no hash left out.
  std::vector<CopyRead> reads = card_.reads;
  // The list is now a, b, c. The failed d.CR3 is not read again, and the third manifest has no
  // record of it.
  reads.push_back(more.reads[0]);
  // Index 1 is b.CR3, recorded as "two" and now read as "tw0".
  reads[1].Verified = false;
  reads[1].Hash = xxh("tw0");
  // The hash is empty, so there is nothing to record and the file must not appear in the manifest,
  // not even as failed.
  reads.push_back({"gone.CR3", 3, 0, "", "2026-05-02T09:00:00Z", false});
  Operation check = backupOp("2026-05-02T09:00:00Z");
  std::string third = AppendVerification(card_.dir.string(), check, reads);
  EXPECT_EQ(actions(third),
            (std::vector<std::string>{"a.CR3=verified", "b.CR3=failed", "c.CR3=verified"}));

  // A verified read whose hash is not the recorded one is not "verified".
  std::vector<CopyRead> odd = {card_.reads[0]};
  // The flag still says verified while the hash differs from the recorded one. The comparison with
  // the history must win over the flag.
  odd[0].Hash = xxh("other");
  EXPECT_EQ(actions(AppendVerification(card_.dir.string(), check, odd)),
            (std::vector<std::string>{"a.CR3=failed"}));

  std::vector<Generation> h = ReadHistory(card_.dir.string());
  // Two backups and two checks make four generations, numbered from 1 without a gap.
  ASSERT_EQ(h.size(), 4u);
  for (size_t i = 0; i < h.size(); ++i)
    EXPECT_EQ(h[i].Entry.Seq, static_cast<int64_t>(i + 1));
  // Nothing to record: nothing written.
  EXPECT_EQ(AppendVerification(card_.dir.string(), check, {}), "");
  EXPECT_EQ(ReadHistory(card_.dir.string()).size(), 4u);
}

// The streaming writer hands out its bytes in pieces that together are the
// manifest WriteManifest gives, and its C4 id is theirs; with no record it
// still writes a whole manifest.
TEST(Mhl, StreamingWriterGivesTheWholeManifestsBytes) {
  Manifest m;
  m.Created = "2026-05-01T10:15:00+00:00";
  m.Host = "host & <co>";
  m.ToolVersion = "1.0 \"beta\"";
  m.Comment = "a > b";
  m.Ignore = IgnorePatterns();
  for (const char* p : {"DCIM/a&b.CR3", "DCIM/<c>.JPG", "bad\x01name", "none"}) {
    Record r{p, 12, "2026-05-01T10:00:00+00:00", {}};
    if (std::string_view(p) != "none") r.Hashes = {{kFormat, xxh(p), "original", "\"d\""}};
    m.Records.push_back(r);
  }
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "no records" : "records");
    Manifest whole = m;
    if (empty) whole.Records.clear();
    std::string streamed;
    int pieces = 0;
    ManifestWriter w(whole, [&](std::string_view b) {
      streamed.append(b);
      ++pieces;
    });
    std::vector<bool> kept;
    for (const Record& r : whole.Records)
      kept.push_back(w.add(r));
    std::string c4 = w.finish();
    EXPECT_EQ(streamed, WriteManifest(whole));
    EXPECT_EQ(c4, C4(streamed));
    EXPECT_EQ(w.added(), empty ? 0u : 2u);
    if (!empty) {
      EXPECT_EQ(kept, (std::vector<bool>{true, true, false, false}));
      EXPECT_GE(pieces, 4) << "the head, each record and the end";
    }
    EXPECT_EQ(ParseManifest(streamed).Records.size(), empty ? 0u : 2u);
  }
}

// The record as the XML printer writes it inside a whole manifest: what
// manifests held before records were written without a document.
std::string printedRecord(const Record& r) {
  pugi::xml_document doc;
  pugi::xml_node h = doc.append_child("hash");
  pugi::xml_node path = h.append_child("path");
  if (r.Size >= 0) path.append_attribute("size") = static_cast<long long>(r.Size);
  if (!r.Modified.empty()) path.append_attribute("lastmodificationdate") = r.Modified.c_str();
  path.text().set(r.Path.c_str());
  for (const char* format : {"c4", "md5", "sha1", "xxh128", "xxh3", "xxh64"}) {
    for (const Hash& v : r.Hashes) {
      if (v.Format != format) continue;
      pugi::xml_node e = h.append_child(format);
      if (!v.Action.empty()) e.append_attribute("action") = v.Action.c_str();
      if (!v.Date.empty()) e.append_attribute("hashdate") = v.Date.c_str();
      e.text().set(v.Value.c_str());
      break;
    }
  }
  std::ostringstream out;
  h.print(out, "  ", pugi::format_indent, pugi::encoding_utf8, 2);
  return out.str();
}

// Records are the printer's bytes for every byte value in every place a
// record holds text, for empty values, several formats in the schema's
// order and sizes of every kind.
TEST(Mhl, RecordsAreThePrintersBytes) {
  std::vector<Record> records;
  for (int b = 1; b < 256; ++b) {
    std::string ch(1, static_cast<char>(b));
    std::string in = "a" + ch + "z";
    // Paths a manifest cannot hold are left out before they are written.
    std::string path = Unwritable(in).empty() ? "DCIM/" + in : "DCIM/x";
    records.push_back({path, b, "mod" + in, {{kFormat, "v" + in, "act" + in, "date" + in}}});
  }
  records.push_back({"DCIM/empty", -1, "", {{kFormat, "", "", ""}}});
  records.push_back({"DCIM/zero", 0, "", {{"md5", "m", "", ""}, {kFormat, "x", "verified", "d"}}});
  records.push_back({"DCIM/big",
                     INT64_MAX,
                     "t",
                     {{"xxh64", "6", "", ""}, {"c4", "c", "", ""}, {"sha1", "s", "", ""}}});
  records.push_back({"DCIM/é 日本.CR3", 5, "t", {{kFormat, "x", "original", "d"}}});
  records.push_back(
      {"DCIM/nul", 5, std::string("a\0b", 3), {{kFormat, std::string("x\0y", 3), "", ""}}});
  Manifest head;
  head.Created = "2026-05-01T10:15:00+00:00";
  head.Host = "h";
  head.Ignore = IgnorePatterns();
  std::string text;
  ManifestWriter w(head, [&](std::string_view b) { text = b; });
  for (const Record& r : records) {
    SCOPED_TRACE(r.Path + " " + r.Modified);
    text.clear();
    ASSERT_TRUE(w.add(r));
    std::string want = printedRecord(r);
    if (w.added() == 1) want = "  <hashes>\n" + want;
    EXPECT_EQ(text, want);
  }
}

// A previous generation of several thousand files is read for what this one
// needs: each known copy verified or failed by its hash, new ones original;
// the reference tool accepts the longer history.
TEST_F(MhlFolder, ManyFilesInAPreviousGenerationAreReadCorrectly) {
  const int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    card_.add(fmt::format("DCIM/{:03d}CANON/IMG_{:04d}.JPG", 100 + i / 1000, i),
              "photo " + std::to_string(i));
  }
  AppendVerification(card_.dir.string(), backupOp(), card_.reads);
  if (mhltest::missingTools().empty()) {
    // The tool checks every file against the streamed manifest.
    auto created = mhltest::createOnCopy(card_.dir, tmp_.path() / "check");
    EXPECT_EQ(created.exitStatus, 0) << created.output;
  }
  std::vector<CopyRead> reads;
  for (const CopyRead& r : card_.reads) {
    CopyRead again = r;
    int i = std::stoi(r.Path.substr(r.Path.size() - 8, 4));
    if (i % 7 == 3) again.Hash = xxh("changed"), again.Verified = false;
    if (i % 11 == 5) again.Hash = xxh("other");  // verified, yet not the hash it had
    reads.push_back(again);
  }
  reads.push_back({"DCIM/NEW/IMG_9999.JPG", 3, 0, xxh("new"), "2026-05-02T09:00:00Z", true});
  std::string second =
      AppendVerification(card_.dir.string(), backupOp("2026-05-02T09:00:00Z"), reads);
  std::map<std::string, std::string> got;
  for (const std::string& a : actions(second)) {
    size_t eq = a.rfind('=');
    got[a.substr(0, eq)] = a.substr(eq + 1);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kFiles) + 1);
  int verified = 0;
  for (const CopyRead& r : card_.reads) {
    int i = std::stoi(r.Path.substr(r.Path.size() - 8, 4));
    std::string want = i % 7 == 3 || i % 11 == 5 ? "failed" : "verified";
    verified += want == "verified";
    EXPECT_EQ(got.at(r.Path), want) << r.Path;
  }
  EXPECT_GT(verified, kFiles / 2);
  EXPECT_EQ(got.at("DCIM/NEW/IMG_9999.JPG"), "original");
  std::vector<Generation> h = ReadHistory(card_.dir.string());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Content.Records.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(C4(readFile(card_.dir / "ascmhl" / h[1].Entry.Path)), h[1].Entry.C4);
  if (mhltest::missingTools().empty()) {
    mhltest::expectValidHistory(card_.dir);
    auto info = mhltest::ascmhl({"info", card_.dir.string()});
    EXPECT_EQ(info.exitStatus, 0) << info.output;
    EXPECT_NE(info.output.find("Generation 2"), std::string::npos) << info.output;
  }
}

// Another tool's history is kept and ours appended; the reference tool then
// accepts the whole chain.
TEST_F(MhlFolder, AppendsToAnotherToolsHistory) {
  QS_NEED_MHL_TOOLS();
  card_.add("DCIM/a.CR3", "alpha");
  card_.add("DCIM/b.CR3", "beta");
  // Asks the tool for xxh128 so that its recorded values can be compared with ours; the next
  // append depends on that to say "verified".
  auto made = mhltest::ascmhl({"create", "-h", "xxh128", card_.dir.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  std::vector<Generation> theirs = ReadHistory(card_.dir.string());
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(LatestHashes(theirs).at("DCIM/a.CR3"), xxh("alpha"));

  std::string ours = AppendVerification(card_.dir.string(), backupOp(), card_.reads);
  EXPECT_EQ(fs::path(ours).filename().string().substr(0, 5), "0002_");
  // Not "original", though this is our first entry here: the other tool has already recorded both
  // files with the same hashes.
  EXPECT_EQ(actions(ours),
            (std::vector<std::string>{"DCIM/a.CR3=verified", "DCIM/b.CR3=verified"}));
  std::vector<Generation> h = ReadHistory(card_.dir.string());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Entry.C4, theirs[0].Entry.C4);
  mhltest::expectValidHistory(card_.dir);
  auto again = mhltest::createOnCopy(card_.dir, tmp_.path() / "check");
  EXPECT_EQ(again.exitStatus, 0) << again.output;
}

// A history that cannot be read is moved aside whole, never deleted, and a
// new one begins.
TEST_F(MhlFolder, DamagedHistoryIsMovedAside) {
  card_.add("a.CR3", "one");
  struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"chain not XML", [](const fs::path& d) { writeFile(d / "ascmhl_chain.xml", "<ascmhl"); }},
      {"manifest edited",
       [](const fs::path& d) {
         // A trailing blank leaves the XML well formed, so it is the C4 id kept in the chain that
         // gives the edit away.
         for (const auto& e : fs::directory_iterator(d))
           if (e.path().extension() == ".mhl") writeFile(e.path(), readFile(e.path()) + " ");
       }},
      {"manifest missing",
       [](const fs::path& d) {
         for (const auto& e : fs::directory_iterator(d))
           if (e.path().extension() == ".mhl") fs::remove(e.path());
       }},
      {"chain missing", [](const fs::path& d) { fs::remove(d / "ascmhl_chain.xml"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, both the history and the folders moved aside. Otherwise
    // the count of one below would not hold.
    fs::remove_all(card_.dir / "ascmhl");
    for (const auto& e : fs::directory_iterator(card_.dir))
      if (e.path().filename().string().starts_with("ascmhl.damaged-")) fs::remove_all(e.path());
    AppendVerification(card_.dir.string(), backupOp(), card_.reads);
    c.damage(card_.dir / "ascmhl");
    // Taken after the damage, by file name, so what is moved aside is compared with the damaged
    // state and not with the good one.
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(card_.dir / "ascmhl"))
      before[e.path().filename()] = readFile(e.path());
    EXPECT_THROW(ReadHistory(card_.dir.string()), core::Error);

    // Reading refuses the damaged history, while appending goes on: it moves the old one away and
    // starts again at 0001.
    std::string path = AppendVerification(card_.dir.string(), backupOp(), card_.reads);
    EXPECT_EQ(fs::path(path).filename().string().substr(0, 5), "0001_");
    EXPECT_EQ(ReadHistory(card_.dir.string()).size(), 1u);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(card_.dir)) {
      if (!e.path().filename().string().starts_with("ascmhl.damaged-")) continue;
      ++aside;
      for (const auto& [name, bytes] : before)
        EXPECT_EQ(readFile(e.path() / name), bytes) << name;
    }
    EXPECT_EQ(aside, 1);
  }
}

TEST_F(MhlFolder, CopyHistoryOnlyIntoAFolderWithoutOne) {
  card_.add("a.CR3", "one");
  AppendVerification(card_.dir.string(), backupOp(), card_.reads);
  fs::path into = tmp_.path() / "drive" / "CARD-1";
  fs::create_directories(into);
  EXPECT_TRUE(CopyHistory(card_.dir.string(), into.string()));
  EXPECT_EQ(ReadHistory(into.string()).size(), 1u);
  // The working name must be gone once the copy is complete.
  EXPECT_FALSE(fs::exists(into / "ascmhl.copying"));
  EXPECT_FALSE(CopyHistory(card_.dir.string(), into.string()));  // has one now
  // A source without a history gives false, not an error.
  EXPECT_FALSE(CopyHistory((tmp_.path() / "none").string(), (tmp_.path() / "x").string()));
}

// A name a manifest cannot hold is left out alone, with the reason; the
// rest of the generation and of the history stays readable by others.
TEST_F(MhlFolder, NameXmlCannotHoldIsLeftOutAlone) {
  card_.add("DCIM/IMG_0001.JPG", "first");
  card_.add(
      "DCIM/IMG\x01"
      "BAD.JPG",
      "control");
  card_.add("DCIM/IMG_\xff.JPG", "not utf-8");
  card_.add("DCIM/IMG_0002.JPG", "second");
  std::vector<LeftOut> leftOut;
  // Free text is kept as well as it can be: an event named with a control
  // character must not spoil the file either.
  Operation op = backupOp();
  op.Comment = "Gala\x01: backup of card EOS";
  std::string path = AppendVerification(card_.dir.string(), op, card_.reads, {}, &leftOut);
  EXPECT_EQ(ParseManifest(readFile(path)).Comment, "Gala\uFFFD: backup of card EOS");
  EXPECT_EQ(actions(path),
            (std::vector<std::string>{"DCIM/IMG_0001.JPG=original", "DCIM/IMG_0002.JPG=original"}));
  ASSERT_EQ(leftOut.size(), 2u);
  EXPECT_EQ(leftOut[0].Path,
            "DCIM/IMG\x01"
            "BAD.JPG");
  EXPECT_EQ(leftOut[0].Why,
            "its name holds U+0001, which an ASC MHL history (XML 1.0) cannot hold");
  EXPECT_EQ(leftOut[1].Why,
            "its name is not valid UTF-8, which an ASC MHL history (XML 1.0) cannot hold");
  EXPECT_EQ(Printable(leftOut[0].Path), "DCIM/IMG<U+0001>BAD.JPG");
  EXPECT_EQ(Printable(leftOut[1].Path), "DCIM/IMG_<0xFF>.JPG");
  // A sequence cut short loses none of the bytes after it.
  EXPECT_EQ(Printable("a\xE2\x82z\xF0\x9F\x98\x80"), "a<0xE2><0x82>z\U0001F600");
  EXPECT_EQ(Printable("\xED\xA0\x80"), "<0xED><0xA0><0x80>");  // a surrogate
  EXPECT_EQ(readFile(path).find("&#"), std::string::npos);

  if (mhltest::missingTools().empty()) {
    mhltest::expectValidHistory(card_.dir);
    auto info = mhltest::ascmhl({"info", card_.dir.string()});
    EXPECT_EQ(info.exitStatus, 0) << info.output;
    // The tool reads the history and misses only the two files left out.
    auto diff = mhltest::ascmhl({"diff", card_.dir.string()});
    EXPECT_NE(diff.exitStatus, 0);
    std::vector<std::string> found;
    std::istringstream lines(diff.output);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("found new file")) found.push_back(line);
    EXPECT_EQ(found.size(), 2u) << diff.output;
    for (const std::string& line : found)
      EXPECT_EQ(line.find("IMG_000"), std::string::npos) << line;
  }
}

// Verified copies a history lacks join the generation as originals; those
// it knows are not recorded again.
TEST_F(MhlFolder, CompletesWhatTheHistoryLacks) {
  card_.add("a.CR3", "one");
  AppendVerification(card_.dir.string(), backupOp(), card_.reads);
  folder lost{card_.dir, {}};  // verified by a run that never wrote its generation
  lost.add("b.CR3", "two");
  lost.add("c.CR3", "three");
  folder now{card_.dir, {}};
  now.add("d.CR3", "four");
  std::vector<CopyRead> complete = card_.reads;
  complete.insert(complete.end(), lost.reads.begin(), lost.reads.end());
  complete.push_back(now.reads[0]);
  std::string second =
      AppendVerification(card_.dir.string(), backupOp("2026-05-01T11:00:00Z"), now.reads, complete);
  EXPECT_EQ(actions(second),
            (std::vector<std::string>{"b.CR3=original", "c.CR3=original", "d.CR3=original"}));
  // Nothing lacking, nothing read: nothing written.
  EXPECT_EQ(AppendVerification(card_.dir.string(), backupOp("2026-05-01T12:00:00Z"), {}, complete),
            "");
  if (mhltest::missingTools().empty()) {
    auto diff = mhltest::ascmhl({"diff", card_.dir.string()});
    EXPECT_EQ(diff.exitStatus, 0) << diff.output;
  }
}

}  // namespace
}  // namespace quillstow::mhl
