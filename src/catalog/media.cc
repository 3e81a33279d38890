// The files' metadata and previews in the catalogue and its previews file.
#include "catalog/media.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "core/error.h"

namespace quillstow::backup {

namespace {

// The sort key of a capture time: files without one come after the others.
const char* const kKey = "CASE WHEN m.capture_time = '' THEN '~' ELSE m.capture_time END";

int64_t previewsSize(store::Conn& c) {
  return c.queryInt("PRAGMA media.page_count").value_or(0) *
         c.queryInt("PRAGMA media.page_size").value_or(0);
}

// Compares byte by byte, ignoring case. An empty word matches nothing, so a make that begins with
// a space is joined to the model rather than dropped.
bool startsWithWord(const std::string& text, const std::string& word) {
  if (word.empty() || text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    // tolower is undefined for negative values, which the bytes of non-ASCII text are where char
    // is signed, hence the casts.
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// "Canon" with "Canon EOS R5" gives the model alone, "SONY" with "ILCE-7M4" gives "SONY ILCE-7M4".
// When both are empty the result is empty.
std::string CameraName(const std::string& make, const std::string& model) {
  if (model.empty()) return make;
  if (make.empty()) return model;
  // "NIKON CORPORATION" / "NIKON Z 6": the model names its make already.
  const std::string first = make.substr(0, make.find(' '));
  if (startsWithWord(model, first)) return model;
  return make + " " + model;
}

int RecordMedia(store::DB& db, const core::Ctx& ctx, const std::vector<FileMedia>& batch,
                int64_t cap) {
  if (batch.empty()) return 0;
  int kept = 0;
  store::Tx tx = db.begin(ctx);
  // Read once, then advanced by the bytes of each preview kept. It is an estimate: row overhead is
  // not added, and space freed by a replaced or deleted preview is not subtracted.
  int64_t size = previewsSize(tx);
  // Selecting the id from files makes the insert add nothing when that row does not exist. The
  // file id is therefore the last parameter, after the five values.
  store::Stmt meta = tx.prepare(
      "INSERT OR REPLACE INTO file_media (file_id, camera_make, camera_model, body_serial, "
      "capture_time, has_preview) SELECT id, ?, ?, ?, ?, ? FROM files WHERE id = ?");
  SQLite::Statement preview(tx.db(),
                            "INSERT OR REPLACE INTO media.previews (file_id, jpeg) VALUES (?, ?)");
  for (const FileMedia& m : batch) {
    // With cap 1000 and size 900, a preview of 100 bytes is kept and one of 101 is not. A refusal
    // does not end the batch: a later, smaller preview may still fit.
    bool keep = !m.Preview.empty() && size + static_cast<int64_t>(m.Preview.size()) <= cap;
    // This goes first because its row count tells whether the file still exists; otherwise a
    // preview could be stored for a file that is gone. has_preview must agree with what is done to
    // media.previews below, since the page queries rely on it.
    if (meta.exec(m.Make, m.Model, m.Serial, m.CaptureTime, keep ? 1 : 0, m.FileID) == 0) {
      continue;  // the file's row is gone (its event deleted meanwhile)
    }
    if (!keep) {
      // The file may have had a preview from an earlier recording. Replacing its metadata row does
      // not touch media.previews, so FilePreview would go on returning the old image.
      tx.exec("DELETE FROM media.previews WHERE file_id = ?", m.FileID);
      continue;
    }
    core::asError([&] {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before the binds from the second preview on.
      preview.reset();
      preview.bind(1, static_cast<int64_t>(m.FileID));
      // The form with pointer and length binds a blob, so zero bytes inside the JPEG do not cut it
      // short.
      preview.bind(2, m.Preview.data(), static_cast<int>(m.Preview.size()));
      preview.exec();
    });
    size += static_cast<int64_t>(m.Preview.size());
    ++kept;
  }
  tx.commit();
  return kept;
}

namespace {

// The event's cards with metadata, or only card cardID when it is not 0.
std::vector<CardMedia> cardsMedia(store::DB& db, const core::Ctx& ctx, int64_t eventID,
                                  int64_t cardID) {
  std::vector<CardMedia> out;
  // Card id to index in out, which lets the two later queries add to the cards the first one
  // found. Indexes stay valid while out grows; pointers would not.
  std::map<int64_t, size_t> at;
  store::Conn c = db.hold(ctx);
  // The inner join leaves out files without a metadata row, and so cards that have none. nullif
  // turns empty times into NULL, which min and max skip; an empty string would otherwise win as
  // the earliest time.
  auto cards = c.query(
      "SELECT f.card_id, min(f.card_label), count(*), sum(m.has_preview), "
      "min(nullif(m.capture_time, '')), max(nullif(m.capture_time, '')) "
      "FROM files f JOIN file_media m ON m.file_id = f.id WHERE f.event_id = ?1 "
      "AND (?2 = 0 OR f.card_id = ?2) GROUP BY f.card_id ORDER BY min(f.card_label), f.card_id",
      eventID, cardID);
  while (cards.next()) {
    CardMedia cm;
    cm.CardID = cards.i64(0);
    cm.CardLabel = cards.text(1);
    cm.Files = cards.i64(2);
    cm.Previews = cards.i64(3);
    cm.FirstCapture = cards.optText(4).value_or("");
    cm.LastCapture = cards.optText(5).value_or("");
    at[cm.CardID] = out.size();
    out.push_back(std::move(cm));
  }
  auto cameras = c.query(
      "SELECT f.card_id, m.camera_make, m.camera_model, count(*) AS n "
      "FROM files f JOIN file_media m ON m.file_id = f.id "
      "WHERE f.event_id = ?1 AND (?2 = 0 OR f.card_id = ?2) "
      "AND (m.camera_model <> '' OR m.camera_make <> '') "
      "GROUP BY f.card_id, m.camera_make, m.camera_model ORDER BY f.card_id, n DESC, 3",
      eventID, cardID);
  while (cameras.next()) {
    auto it = at.find(cameras.i64(0));
    if (it == at.end()) continue;
    std::string name = CameraName(cameras.text(1), cameras.text(2));
    auto& list = out[it->second].Cameras;
    // Different makes can give one name: "NIKON" and "NIKON CORPORATION" with "NIKON Z 6" are two
    // groups but one camera. It keeps the place of its larger group; the counts are not added up.
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
  }
  auto serials = c.query(
      "SELECT f.card_id, m.body_serial, count(*) AS n "
      "FROM files f JOIN file_media m ON m.file_id = f.id "
      "WHERE f.event_id = ?1 AND (?2 = 0 OR f.card_id = ?2) AND m.body_serial <> '' "
      "GROUP BY f.card_id, m.body_serial ORDER BY f.card_id, n DESC, 2",
      eventID, cardID);
  while (serials.next()) {
    auto it = at.find(serials.i64(0));
    // No search for duplicates is needed, as the grouping yields each serial once per card.
    if (it != at.end()) out[it->second].Serials.push_back(serials.text(1));
  }
  return out;
}

}  // namespace

std::vector<CardMedia> EventCardMedia(store::DB& db, const core::Ctx& ctx, int64_t eventID) {
  return cardsMedia(db, ctx, eventID, 0);
}

std::vector<MediaPreview> CardPreviews(store::DB& db, const core::Ctx& ctx, int64_t eventID,
                                       int64_t cardID, PreviewCursor& cursor, int limit) {
  std::vector<MediaPreview> out;
  // SQLite takes a negative LIMIT as no limit at all, which would load every preview of the card.
  if (limit <= 0) return out;
  store::Conn c = db.hold(ctx);
  auto r = c.query(fmt::format("SELECT f.id, f.rel_path, m.capture_time, p.jpeg, {0} AS k "
                               "FROM files f JOIN file_media m ON m.file_id = f.id "
                               "JOIN media.previews p ON p.file_id = f.id "
                               "WHERE f.event_id = ? AND f.card_id = ? AND m.has_preview = 1 "
                               "AND ({0}, f.id) > (?, ?) ORDER BY k, f.id LIMIT ?",
                               kKey),
                   eventID, cardID, cursor.key, cursor.fileID, limit);
  while (r.next()) {
    MediaPreview p;
    p.FileID = r.i64(0);
    p.RelPath = r.text(1);
    p.CaptureTime = r.text(2);
    p.Jpeg = r.text(3);
    // The sort key is stored, not the capture time: for a file without a time that is "~", while
    // an empty string would send the next page back to the start. The id settles equal times: if
    // files 7 and 9 share one and the page ends at 7, the next begins at 9.
    cursor.key = r.text(4);
    cursor.fileID = p.FileID;
    out.push_back(std::move(p));
  }
  return out;
}

CardMedia CardMediaOf(store::DB& db, const core::Ctx& ctx, int64_t eventID, int64_t cardID) {
  // cardID must not be 0 here: cardsMedia reads that as no filter, and the front element would be
  // the event's first card.
  std::vector<CardMedia> one = cardsMedia(db, ctx, eventID, cardID);
  if (!one.empty()) return std::move(one.front());
  CardMedia none;
  none.CardID = cardID;
  return none;
}

namespace {

// The card's files after cursor, in capture order; forward or from the end.
std::vector<CardPhoto> photoPage(store::Conn& c, int64_t eventID, int64_t cardID,
                                 PreviewCursor& cursor, int limit, bool previewsOnly,
                                 bool fromEnd) {
  // The left join gives NULL for files without metadata, so the key needs coalesce: a NULL key
  // would fail the cursor comparison and drop the file. For other files it must equal kKey, or the
  // cursor would not fit both listings.
  std::vector<CardPhoto> out;
  const char* const key =
      "CASE WHEN coalesce(m.capture_time, '') = '' THEN '~' ELSE m.capture_time END";
  // From the end the cursor is not used: the page is the card's last files.
  const std::string sql = fmt::format(
      "SELECT f.id, f.rel_path, coalesce(m.capture_time, ''), "
      "coalesce(m.has_preview, 0), {0} AS k "
      "FROM files f LEFT JOIN file_media m ON m.file_id = f.id "
      "WHERE f.event_id = ? AND f.card_id = ? {1} AND {2} "
      "ORDER BY k {3}, f.id {3} LIMIT ?",
      key, previewsOnly ? "AND m.has_preview = 1" : "",
      fromEnd ? "1" : fmt::format("({}, f.id) > (?, ?)", key), fromEnd ? "DESC" : "");
  // From the end, the cursor condition is the constant 1, leaving three placeholders instead of
  // five. The arguments must change along with the SQL.
  auto r = fromEnd ? c.query(sql, eventID, cardID, limit)
                   : c.query(sql, eventID, cardID, cursor.key, cursor.fileID, limit);
  while (r.next()) {
    CardPhoto p;
    p.FileID = r.i64(0);
    p.RelPath = r.text(1);
    p.CaptureTime = r.text(2);
    p.HasPreview = r.i64(3) != 0;
    cursor.key = r.text(4);
    cursor.fileID = p.FileID;
    out.push_back(std::move(p));
  }
  // Descending order makes LIMIT take the card's last files; reversing restores capture order. The
  // cursor is left at the earliest of them, so it cannot continue a forward read.
  if (fromEnd) std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<CardPhoto> CardPhotos(store::DB& db, const core::Ctx& ctx, int64_t eventID,
                                  int64_t cardID, PreviewCursor& cursor, int limit) {
  if (limit <= 0) return {};
  store::Conn c = db.hold(ctx);
  std::vector<CardPhoto> out = photoPage(c, eventID, cardID, cursor, limit, false, false);
  if (out.empty()) return out;
  // Every drive the event backs up to, and any other that holds a copy of
  // the card's files: a drive without a copy of a file is where it is missing.
  std::vector<DriveCopy> drives;
  auto d = c.query(
      "SELECT l.id, l.label FROM locations l WHERE l.id IN "
      "(SELECT location_id FROM event_locations WHERE event_id = ?1) OR l.id IN "
      "(SELECT cp.location_id FROM copies cp JOIN files f ON f.id = cp.file_id "
      " WHERE f.event_id = ?1 AND f.card_id = ?2) ORDER BY l.label, l.id",
      eventID, cardID);
  while (d.next())
    drives.push_back(DriveCopy{d.i64(0), d.text(1), "missing"});
  std::map<int64_t, size_t> at;
  std::string ids;
  for (size_t i = 0; i < out.size(); ++i) {
    // Each file starts with every drive marked missing, in label order, and the copies found below
    // overwrite the status. With drives 1 and 2 and a copy only on 2, drive 1 stays missing.
    out[i].Copies = drives;
    at[out[i].FileID] = i;
    ids += (i ? "," : "") + std::to_string(out[i].FileID);
  }
  // The ids are the catalogue's own integers, never outside text.
  auto cp = c.query(
      fmt::format("SELECT file_id, location_id, status FROM copies WHERE file_id IN ({})", ids));
  while (cp.next()) {
    auto it = at.find(cp.i64(0));
    if (it == at.end()) continue;
    for (DriveCopy& dc : out[it->second].Copies) {
      if (dc.LocationID == cp.i64(1)) dc.Status = cp.text(2);
    }
  }
  return out;
}

std::vector<CardPhoto> CardStrip(store::DB& db, const core::Ctx& ctx, int64_t eventID,
                                 int64_t cardID, int limit) {
  if (limit <= 0) return {};
  store::Conn c = db.hold(ctx);
  PreviewCursor from;
  // One more than fits says whether the strip must leave out the middle.
  std::vector<CardPhoto> first = photoPage(c, eventID, cardID, from, limit + 1, true, false);
  if (static_cast<int>(first.size()) <= limit) return first;
  // With limit 7 and more files than that, the strip is the first 4 and the last 3. The two parts
  // cannot overlap, since the card has more files than both together. With limit 1 the tail asks
  // for 0 rows.
  const int head = (limit + 1) / 2;
  first.resize(head);
  PreviewCursor end;
  std::vector<CardPhoto> last = photoPage(c, eventID, cardID, end, limit - head, true, true);
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

std::string FilePreview(store::DB& db, const core::Ctx& ctx, int64_t fileID) {
  store::Conn c = db.hold(ctx);
  auto r = c.query("SELECT jpeg FROM media.previews WHERE file_id = ?", fileID);
  return r.next() ? r.text(0) : std::string();
}

// The highest file id counts as the newest, across all events of the card. Files that name only a
// make are passed over, in line with Camera::known.
Camera CardCamera(store::Conn& c, int64_t cardID) {
  Camera cam;
  auto r = c.query(
      "SELECT m.camera_make, m.camera_model, m.body_serial FROM files f "
      "JOIN file_media m ON m.file_id = f.id WHERE f.card_id = ? "
      "AND (m.body_serial <> '' OR m.camera_model <> '') ORDER BY f.id DESC LIMIT 1",
      cardID);
  if (r.next()) {
    cam.Make = r.text(0);
    cam.Model = r.text(1);
    cam.Serial = r.text(2);
  }
  return cam;
}

std::string CameraOwner(store::Conn& c, const Camera& camera) {
  // Without this check, empty values would match files that named no camera, and an unrelated
  // owner would be returned.
  if (!camera.known()) return "";
  // The newest file of the body that names an owner: its card's owner in
  // that event, else that card's last owner (an event without owners).
  const char* const kOwner =
      "SELECT coalesce(nullif(ec.owner, ''), nullif(cd.owner, '')) AS o "
      "FROM file_media m JOIN files f ON f.id = m.file_id "
      "JOIN cards cd ON cd.id = f.card_id "
      "LEFT JOIN event_cards ec ON ec.event_id = f.event_id AND ec.card_id = f.card_id "
      "WHERE {} AND o IS NOT NULL ORDER BY m.file_id DESC LIMIT 1";
  std::optional<std::string> owner;
  // A serial counts only together with its model. Without one, only files that have no serial
  // either are matched, so a body known by its serial does not lend its owner to another of the
  // same model.
  if (!camera.Serial.empty()) {
    owner =
        c.queryText(fmt::format(fmt::runtime(kOwner), "m.body_serial = ? AND m.camera_model = ?"),
                    camera.Serial, camera.Model);
  } else {
    owner =
        c.queryText(fmt::format(fmt::runtime(kOwner),
                                "m.camera_model = ? AND m.camera_make = ? AND m.body_serial = ''"),
                    camera.Model, camera.Make);
  }
  return owner.value_or("");
}

}  // namespace quillstow::backup
