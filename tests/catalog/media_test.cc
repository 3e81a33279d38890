// The files' metadata in a real catalogue file and its previews file.
#include "catalog/media.h"

#include <gtest/gtest.h>

#include "service/service.h"
#include "store/schema.h"
#include "testutil.h"

namespace quillstow::backup {
namespace {

namespace fs = std::filesystem;

// Gives each test its own catalogue in a temporary folder, holding event 1 and cards 1 and 2 but
// no files. Tests add rows with file() and describe them with media(), then read back through the
// catalogue functions.
class MediaCatalogTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = store::Open(path_.string());
    store::Conn c = db_->hold();
    c.execScript(
        "INSERT INTO events (id, name, event_date, created_at) VALUES (1, 'Gala', '2026-05-30', "
        "'t');"
        "INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'a', 't'), (2, 'b', 't');");
  }
  // Inserts a file of event 1 and returns its row id. An empty label becomes one built from the
  // card id, so card 1 gives "CARD-c1"; rel serves as both source and destination path.
  int64_t file(int64_t card, const std::string& rel, const std::string& label = "") {
    store::Conn c = db_->hold();
    c.exec(
        "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
        "VALUES (1, ?, ?, ?, ?, 1, 1)",
        card, label.empty() ? "CARD-c" + std::to_string(card) : label, rel, rel);
    // Asked of the connection that did the insert, since SQLite keeps the last row id per
    // connection.
    return c.lastInsertId();
  }
  // The id is appended to the preview text, so file 3 gets "jpeg3" and a preview handed back for
  // the wrong file shows. An empty preview stays empty, which means the file has none.
  FileMedia media(int64_t id, const std::string& model, const std::string& serial,
                  const std::string& when, const std::string& preview = "jpeg") {
    return {id, "Canon", model, serial, when, preview.empty() ? "" : preview + std::to_string(id)};
  }

  testutil::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  fs::path path_ = dir_.path() / "quillstow.db";
  // Members are destroyed in reverse order, so this reference to the catalogue is dropped before
  // dir_ goes.
  std::shared_ptr<store::DB> db_;
  core::Ctx ctx_ = core::Context::background();
};

TEST_F(MediaCatalogTest, PreviewsLiveBesideTheCatalogueAndItStaysSmall) {
  const int64_t a = file(1, "DCIM/A.JPG");
  db_.reset();  // closing writes the journal back into the file
  // Taken after the file row is in, so that later growth comes from RecordMedia alone.
  const auto before = fs::file_size(path_);
  db_ = store::Open(path_.string());
  // At 200 KiB this is far more than the 32 KiB the catalogue may grow by below, so a preview
  // stored there would fail the size check.
  const std::string big(200 << 10, 'p');
  EXPECT_EQ(
      RecordMedia(*db_, ctx_, {{a, "Canon", "Canon EOS R5", "7", "2026-05-30T10:00:00", big}}), 1);
  EXPECT_TRUE(fs::exists(dir_.path() / "quillstow-previews.db"));
  PreviewCursor cur;
  auto got = CardPreviews(*db_, ctx_, 1, 1, cur, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Jpeg, big);
  // Closed again before measuring, so that both sizes include what was still in the journals.
  db_.reset();
  EXPECT_LT(fs::file_size(path_), before + (32u << 10)) << "the preview went into the catalogue";
  EXPECT_GT(fs::file_size(dir_.path() / "quillstow-previews.db"), 200u << 10);
  // Reopened, it is still there.
  db_ = store::Open(path_.string());
  // A new cursor is needed because cur has already moved past the only preview.
  PreviewCursor again;
  EXPECT_EQ(CardPreviews(*db_, ctx_, 1, 1, again, 10).size(), 1u);
}

TEST_F(MediaCatalogTest, PreviewsBeyondTheCapAreLeftOutAndTheMetadataKept) {
  const int64_t a = file(1, "A.JPG"), b = file(1, "B.JPG");
  const std::string preview(64 << 10, 'p');
  // One preview of 64 KiB fits under the 100 KiB cap; the second would bring the total to 128 KiB.
  const int kept = RecordMedia(*db_, ctx_,
                               {{a, "", "M", "", "2026-05-30T10:00:00", preview},
                                {b, "", "M", "", "2026-05-30T10:00:01", preview}},
                               /*cap=*/100 << 10);
  // The result counts the previews kept, not the files recorded: 1 here, while both files have
  // their metadata.
  EXPECT_EQ(kept, 1);
  auto cards = EventCardMedia(*db_, ctx_, 1);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Files, 2);
  EXPECT_EQ(cards[0].Previews, 1);
  // A file whose row is gone is skipped, not an error.
  EXPECT_EQ(RecordMedia(*db_, ctx_, {{999, "", "M", "", "", "x"}}), 0);
}

TEST_F(MediaCatalogTest, CardsWithTheirCamerasTimesAndPreviewsInCaptureOrder) {
  std::vector<FileMedia> batch;
  std::vector<int64_t> ids;
  // Card 1: five photos of two bodies, recorded out of order, one without a
  // time; a video without a preview.
  const char* times[] = {"2026-05-30T10:00:03", "2026-05-30T10:00:01", "", "2026-05-30T09:59:59",
                         "2026-05-30T10:00:02"};
  for (int i = 0; i < 5; ++i) {
    ids.push_back(file(1, "DCIM/IMG_" + std::to_string(i) + ".JPG"));
    // Only the last photo is from the second body, so model and serial must each be gathered from
    // different rows and the repeated first body listed once.
    batch.push_back(media(ids.back(), i == 4 ? "Canon EOS R6" : "Canon EOS R5",
                          i == 4 ? "222" : "111", times[i]));
  }
  const int64_t video = file(1, "DCIM/MVI_1.MP4");
  // The earliest time on the card belongs to a file with no preview, camera or serial. It must set
  // the first capture and count as a file, yet add no empty camera name.
  batch.push_back({video, "", "", "", "2026-05-30T08:00:00Z", ""});
  const int64_t other = file(2, "DCIM/DSC_1.NEF", "NIKON-c2");
  batch.push_back({other, "NIKON CORPORATION", "NIKON Z 6", "", "2026-05-30T11:00:00", "n"});
  RecordMedia(*db_, ctx_, batch);

  auto cards = EventCardMedia(*db_, ctx_, 1);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].CardID, 1);
  EXPECT_EQ(cards[0].Cameras, (std::vector<std::string>{"Canon EOS R5", "Canon EOS R6"}));
  EXPECT_EQ(cards[0].Serials, (std::vector<std::string>{"111", "222"}));
  // The photo with an empty time must not win here, although an empty string sorts before every
  // timestamp.
  EXPECT_EQ(cards[0].FirstCapture, "2026-05-30T08:00:00Z");
  EXPECT_EQ(cards[0].LastCapture, "2026-05-30T10:00:03");
  EXPECT_EQ(cards[0].Files, 6);
  EXPECT_EQ(cards[0].Previews, 5);
  EXPECT_EQ(cards[1].CardLabel, "NIKON-c2");
  EXPECT_EQ(cards[1].Cameras, (std::vector<std::string>{"NIKON Z 6"}));
  EXPECT_TRUE(cards[1].Serials.empty());
  // One card read alone says the same as the event's list.
  for (const CardMedia& want : cards) {
    CardMedia got = CardMediaOf(*db_, ctx_, 1, want.CardID);
    EXPECT_EQ(got.CardLabel, want.CardLabel);
    EXPECT_EQ(got.Cameras, want.Cameras);
    EXPECT_EQ(got.Serials, want.Serials);
    EXPECT_EQ(got.FirstCapture, want.FirstCapture);
    EXPECT_EQ(got.LastCapture, want.LastCapture);
    EXPECT_EQ(got.Files, want.Files);
    EXPECT_EQ(got.Previews, want.Previews);
  }
  // An unknown card gives an empty summary rather than an error.
  EXPECT_EQ(CardMediaOf(*db_, ctx_, 1, 99).Files, 0);
  // No event 2 exists, yet the card id asked for is still filled in.
  EXPECT_EQ(CardMediaOf(*db_, ctx_, 2, 1).CardID, 1);

  // Two at a time: by capture time, the photo without one last.
  PreviewCursor cur;
  std::vector<int64_t> order;
  for (;;) {
    // Each call moves cur on, so the five previews come as pages of 2, 2 and 1, and an empty page
    // ends the loop.
    auto page = CardPreviews(*db_, ctx_, 1, 1, cur, 2);
    if (page.empty()) break;
    EXPECT_LE(page.size(), 2u);
    for (const auto& p : page) {
      order.push_back(p.FileID);
      EXPECT_EQ(p.Jpeg, "jpeg" + std::to_string(p.FileID));
    }
  }
  // The times run 09:59:59, 10:00:01, 10:00:02, 10:00:03, then none. The video is absent because
  // it has no preview.
  EXPECT_EQ(order, (std::vector<int64_t>{ids[3], ids[1], ids[4], ids[0], ids[2]}));
}

TEST_F(MediaCatalogTest, CardPhotosPagedWithEachCopyAndTheStripsFirstAndLastShots) {
  {
    store::Conn c = db_->hold();
    c.execScript(
        "INSERT INTO locations (id, kind, label, root_path, created_at) VALUES "
        "(1, 'drive', 'A', '/a', 't'), (2, 'drive', 'B', '/b', 't'), (3, 'drive', 'C', '/c', 't'),"
        "(4, 'drive', 'Old', '/o', 't');"
        "INSERT INTO event_locations (event_id, location_id) VALUES (1, 1), (1, 2), (1, 3);");
  }
  // Seven photos of card 1 recorded in reverse capture order, one without
  // metadata at all; another card's photo is never among them.
  std::vector<int64_t> ids;
  std::vector<FileMedia> batch;
  // Photo 0 gets second 05 and photo 5 gets second 00, so insertion order and capture order are
  // opposites. Photo 2 has metadata but no preview.
  for (int i = 0; i < 6; ++i) {
    ids.push_back(file(1, "DCIM/IMG_" + std::to_string(i) + ".JPG"));
    batch.push_back(media(ids.back(), "Canon EOS R5", "111",
                          "2026-05-30T10:00:0" + std::to_string(5 - i), i == 2 ? "" : "jpeg"));
  }
  // Left out of the batch, so it has a files row and no recorded metadata.
  const int64_t bare = file(1, "DCIM/NOTES.TXT");
  // Its time is earlier than all of card 1's, so it would lead the first page if cards were mixed.
  batch.push_back(media(file(2, "DCIM/DSC_1.NEF"), "Z 6", "", "2026-05-30T09:00:00"));
  RecordMedia(*db_, ctx_, batch);
  auto copy = [&](int64_t f, int loc, const char* status) {
    store::Conn c = db_->hold();
    c.exec(
        "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) "
        "VALUES (?, ?, 'x', ?, 't')",
        f, loc, status);
  };
  for (int64_t f : ids) {
    copy(f, 1, "verified");
    copy(f, 2, "verified");
  }
  {
    store::Conn c = db_->hold();
    c.exec("UPDATE copies SET status = 'failed' WHERE file_id = ? AND location_id = 2", ids[0]);
  }
  // Only this photo gets a row for drive 3; the others must show that drive as missing.
  copy(ids[5], 3, "verified");
  copy(ids[5], 4, "removed");  // a drive the event no longer names still shows

  PreviewCursor cur;
  std::vector<int64_t> order;
  std::vector<CardPhoto> all;
  for (;;) {
    auto page = CardPhotos(*db_, ctx_, 1, 1, cur, 3);
    if (page.empty()) break;
    EXPECT_LE(page.size(), 3u);
    for (auto& p : page) {
      order.push_back(p.FileID);
      all.push_back(std::move(p));
    }
  }
  // Pages of 3, 3 and 1. Unlike CardPreviews, files without a preview are listed too, and the one
  // without a capture time comes last.
  EXPECT_EQ(order, (std::vector<int64_t>{ids[5], ids[4], ids[3], ids[2], ids[1], ids[0], bare}));
  auto statuses = [](const CardPhoto& p) {
    std::string out;
    for (const DriveCopy& d : p.Copies)
      out += d.Label + "=" + d.Status + " ";
    return out;
  };
  EXPECT_EQ(statuses(all[0]), "A=verified B=verified C=verified Old=removed ");
  // The test stores no "missing" status: it stands for a drive with no copies row for that photo.
  // Drive "Old" appears here because another photo of the card has a copy row there.
  EXPECT_EQ(statuses(all[5]), "A=verified B=failed C=missing Old=missing ");
  EXPECT_EQ(statuses(all[6]), "A=missing B=missing C=missing Old=missing ");
  EXPECT_EQ(all[6].CaptureTime, "");
  EXPECT_FALSE(all[6].HasPreview);
  // Photos come in reverse, so all[3] is ids[2], the one recorded without a preview.
  EXPECT_FALSE(all[3].HasPreview);
  EXPECT_TRUE(all[0].HasPreview);
  EXPECT_EQ(all[0].RelPath, "DCIM/IMG_5.JPG");

  // The strip: only photos with a preview; all of them when they fit,
  // else the first and the last.
  auto ids_of = [](const std::vector<CardPhoto>& v) {
    std::vector<int64_t> out;
    for (const auto& p : v)
      out.push_back(p.FileID);
    return out;
  };
  EXPECT_EQ(ids_of(CardStrip(*db_, ctx_, 1, 1, 5)),
            (std::vector<int64_t>{ids[5], ids[4], ids[3], ids[1], ids[0]}));
  // With an odd limit the extra place goes to the start: two first shots and one last. A limit of
  // 4 splits evenly.
  EXPECT_EQ(ids_of(CardStrip(*db_, ctx_, 1, 1, 3)), (std::vector<int64_t>{ids[5], ids[4], ids[0]}));
  EXPECT_EQ(ids_of(CardStrip(*db_, ctx_, 1, 1, 4)),
            (std::vector<int64_t>{ids[5], ids[4], ids[1], ids[0]}));
  EXPECT_TRUE(CardStrip(*db_, ctx_, 1, 1, 0).empty());

  EXPECT_EQ(FilePreview(*db_, ctx_, ids[0]), "jpeg" + std::to_string(ids[0]));
  // A file without a preview and an unknown file id both give an empty string, so callers cannot
  // tell them apart by the result.
  EXPECT_EQ(FilePreview(*db_, ctx_, ids[2]), "");
  EXPECT_EQ(FilePreview(*db_, ctx_, 9999), "");
}

TEST_F(MediaCatalogTest, OlderCatalogueUpgradesInPlaceAndKeepsItsRows) {
  const int64_t a = file(1, "A.JPG");
  {
    store::Conn c = db_->hold();
    // Makes the catalogue look like version 5 by removing the metadata table and setting the
    // stored version back; the next Open has to upgrade it.
    c.execScript(
        "DROP TABLE file_media; UPDATE meta SET value = '5' WHERE key = 'schema_version';");
  }
  db_.reset();
  db_ = store::Open(path_.string());
  store::Conn c = db_->hold();
  EXPECT_EQ(c.queryText("SELECT value FROM meta WHERE key = 'schema_version'"),
            std::to_string(store::kSchemaVersion));
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM files WHERE id = ?", a), 1);
  // The count also proves the table exists again, as the query would fail without it.
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM file_media"), 0);
  EXPECT_TRUE(fs::exists(dir_.path() / "quillstow-before-v5.db"));
}

TEST_F(MediaCatalogTest, DamagedPreviewsFileIsSetAsideAndTheCatalogueOpens) {
  db_.reset();
  // Leftover journal files must go too, or SQLite could read the old contents from them instead of
  // the damaged file. Removing one that does not exist is not an error.
  for (const char* f : {"quillstow-previews.db-wal", "quillstow-previews.db-shm"})
    fs::remove(dir_.path() / f);
  // These bytes lack the header that starts every SQLite database, so the file cannot be opened as
  // one.
  testutil::writeFile(dir_.path() / "quillstow-previews.db", std::string(8192, 'x'));
  db_ = store::Open(path_.string());
  const int64_t a = file(1, "A.JPG");
  // A result of 1 shows that a working previews file has taken the damaged one's place.
  EXPECT_EQ(RecordMedia(*db_, ctx_, {{a, "", "M", "", "", "jpeg"}}), 1);
  int aside = 0;
  // Matched by prefix because the rest of the name is not fixed here; each match adds 1.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    aside += e.path().filename().string().starts_with("quillstow-previews.db.damaged-");
  EXPECT_EQ(aside, 1);
}

TEST_F(MediaCatalogTest, DeletingAnEventDeletesItsMetadataAndPreviews) {
  auto svc = New(db_);
  const int64_t a = file(1, "A.JPG");
  RecordMedia(*db_, ctx_, {{a, "", "M", "1", "", "jpeg"}});
  svc->events().DeleteEvent(ctx_, "ann", 1, "");
  store::Conn c = db_->hold();
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM file_media"), 0);
  // The previews are in a separate attached database, which SQLite foreign keys cannot reach, so
  // deleting the files rows does not by itself remove them.
  EXPECT_EQ(c.queryInt("SELECT count(*) FROM media.previews"), 0);
}

TEST(CameraName, ModelThatNamesItsMake) {
  EXPECT_EQ(CameraName("Canon", "Canon EOS R5"), "Canon EOS R5");
  // The whole make is not a prefix of this model; the shared first word is enough to leave the
  // make out.
  EXPECT_EQ(CameraName("NIKON CORPORATION", "NIKON Z 6"), "NIKON Z 6");
  EXPECT_EQ(CameraName("SONY", "ILCE-7M4"), "SONY ILCE-7M4");
  // When either part is empty the other stands alone, with no stray space.
  EXPECT_EQ(CameraName("", "X100V"), "X100V");
  EXPECT_EQ(CameraName("FUJIFILM", ""), "FUJIFILM");
}

}  // namespace
}  // namespace quillstow::backup
