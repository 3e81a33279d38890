/*
 * Every entry takes its number and previous hash from the newest row, so reading that row, hashing
 * and inserting happen on one held connection. Verify replays the same rule from the first row
 * with the same hashOf, which ties stored rows to the exact field order used there. The listing
 * functions share one column list and one row reader, and differ in how they pick rows. The anchor
 * half turns an entry's number and hash into JSON or a log line, parses both forms strictly, and
 * compares what was recorded elsewhere with the table.
 */
#include "audit/audit.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>

#include "core/helpers.h"
#include "core/timefmt.h"

namespace quillstow::audit {

using core::Error;

void to_json(core::Json& j, const Entry& e) {
  j = core::Json{{"seq", e.Seq},           {"ts", e.TS},         {"actor", e.Actor},
                 {"action", e.Action},     {"entity", e.Entity}, {"payload", e.Payload},
                 {"prevHash", e.PrevHash}, {"hash", e.Hash}};
}

// The Hash field itself is left out, since it holds the result. Changing the order of the parts,
// or how one is written as text, would make Verify reject every entry already stored.
std::string hashOf(const Entry& e) {
  std::string text;
  for (const std::string& part :
       {e.PrevHash, std::to_string(e.Seq), e.TS, e.Actor, e.Action, e.Entity, e.Payload}) {
    text += part;
    // The zero byte marks where a field ends: without it, actor "ab" with action "c" would hash
    // the same as actor "a" with action "bc".
    text += '\0';
  }
  return core::sha256Hex(text);
}

void Append(const core::Ctx& ctx, store::Conn& conn, const std::string& actor,
            const std::string& action, const std::string& entity, const core::Json& payload) {
  ctx->check();
  Entry e;
  try {
    // Encoded before the table is read, so a payload that cannot be encoded throws with nothing
    // written. The resulting text is both hashed and stored, so Verify can hash the column as it
    // stands.
    e.Payload = core::encodeJson(payload);
  } catch (const std::exception& ex) {
    throw Error::wrap("audit payload", ex);
  }
  // With entry 41 as the newest, the new one gets seq 42 and entry 41's hash as its PrevHash. In
  // an empty log it gets seq 1 and keeps PrevHash empty, which is what Verify expects of the first
  // entry.
  auto last = conn.query("SELECT seq, hash FROM audit_log ORDER BY seq DESC LIMIT 1");
  if (last.next()) {
    e.Seq = last.i64(0) + 1;
    e.PrevHash = last.text(1);
  } else {
    e.Seq = 1;
  }
  e.TS = core::Now();
  e.Actor = actor;
  e.Action = action;
  e.Entity = entity;
  // Must come after all other fields are set, as the hash covers them.
  e.Hash = hashOf(e);
  conn.exec(
      "INSERT INTO audit_log (seq, ts, actor, action, entity, payload, prev_hash, hash) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      e.Seq, e.TS, e.Actor, e.Action, e.Entity, e.Payload, e.PrevHash, e.Hash);
}

void Append(const core::Ctx& ctx, store::DB& db, const std::string& actor,
            const std::string& action, const std::string& entity, const core::Json& payload) {
  store::Conn conn = db.hold(ctx);
  Append(ctx, conn, actor, action, entity, payload);
}

namespace {

// readEntry takes the columns by position, so this order and the indexes there must change
// together.
constexpr const char* kColumns = "seq, ts, actor, action, entity, payload, prev_hash, hash";

Entry readEntry(const store::Rows& r) {
  return Entry{r.i64(0),  r.text(1), r.text(2), r.text(3),
               r.text(4), r.text(5), r.text(6), r.text(7)};
}

}  // namespace

// Walks the log once in ascending order, carrying the expected number and the last hash. An empty
// log passes.
void Verify(const core::Ctx& ctx, store::DB& db) {
  store::Conn conn = db.hold(ctx);
  auto rows = conn.query(std::string("SELECT ") + kColumns + " FROM audit_log ORDER BY seq");
  std::string prev;
  int64_t n = 0;
  while (rows.next()) {
    ++n;
    Entry e = readEntry(rows);
    // Numbers must run 1, 2, 3 without a gap: for rows 1, 2, 4 the third step expects 3, finds 4
    // and throws. This names a removed entry more clearly than the hash mismatch that would
    // follow.
    if (e.Seq != n) {
      throw Error::format("audit chain broken: expected seq {}, found {}", n, e.Seq);
    }
    // The first test checks the link to the entry before, the second the entry's own content. A
    // changed payload fails the second; if its hash was recomputed as well, the next entry's
    // PrevHash no longer agrees.
    if (e.PrevHash != prev || hashOf(e) != e.Hash) {
      throw Error::format("audit chain broken at seq {}", e.Seq);
    }
    prev = e.Hash;
  }
}

std::vector<Entry> List(const core::Ctx& ctx, store::DB& db, const std::string& prefix, int limit) {
  if (limit <= 0) limit = 500;
  store::Conn conn = db.hold(ctx);
  auto rows = conn.query(std::string("SELECT ") + kColumns +
                             " FROM audit_log WHERE entity LIKE ? || '%' ORDER BY seq DESC LIMIT ?",
                         prefix, limit);
  std::vector<Entry> out;
  while (rows.next())
    out.push_back(readEntry(rows));
  return out;
}

std::vector<Entry> ListEvent(const core::Ctx& ctx, store::DB& db, int64_t eventID, int limit) {
  if (limit <= 0) limit = 500;
  store::Conn conn = db.hold(ctx);
  // An entry is taken when its entity is the event itself, when the catalogue still ties its
  // ingest or backup to the event, or when its payload names the event. json_extract raises an
  // error on malformed JSON, so the CASE lets it see valid payloads only; others give NULL and do
  // not match. ?2 is used three times but bound once.
  auto rows = conn.query(
      std::string("SELECT ") + kColumns +
          " FROM audit_log WHERE entity = ?1"
          " OR entity IN (SELECT 'ingest:' || id FROM ingests WHERE event_id = ?2"
          "  UNION SELECT 'backup:' || b.id FROM backups b JOIN ingests i ON i.id = b.ingest_id"
          "  WHERE i.event_id = ?2)"
          " OR ((entity LIKE 'ingest:%' OR entity LIKE 'backup:%' OR entity LIKE 'card:%')"
          "  AND CASE WHEN json_valid(payload) THEN json_extract(payload, '$.eventId') END = ?2)"
          " ORDER BY seq DESC LIMIT ?3",
      core::entity("event", eventID), eventID, limit);
  std::vector<Entry> out;
  while (rows.next())
    out.push_back(readEntry(rows));
  return out;
}

std::vector<Entry> Search(const core::Ctx& ctx, store::DB& db, std::string_view filter, int limit) {
  if (limit <= 0) limit = 500;
  const std::string text(filter);
  const std::string folded = core::foldCase(text);
  // The payload is stored as JSON text: the name appears there escaped as
  // the encoder writes it, which lets most entries be passed over without
  // reading their JSON.
  std::string escaped = core::encodeJson(core::Json(text));
  // Drops the quotes the encoder puts around a string: a"b is encoded as "a\"b" and leaves a\"b.
  // Folding comes last so that it compares with fold(payload).
  escaped = core::foldCase(escaped.substr(1, escaped.size() - 2));
  store::Conn conn = db.hold(ctx);
  // The named sets build on each other: ev, loc and crd find events, Locations and cards by name,
  // ing the insertions that belong to them, and named turns all of these into entity texts such as
  // 'card:7'. In the last condition ?3 is a cheap test on the raw payload; only rows passing it
  // are walked with json_tree, where ?2 is compared with the decoded values of the name keys. Thus
  // ?2 must stay unescaped and ?3 escaped.
  auto rows = conn.query(
      std::string("WITH ev(id) AS (SELECT id FROM events WHERE instr(fold(name), ?2) > 0"
                  "   UNION SELECT id FROM deleted_events WHERE instr(fold(name), ?2) > 0),"
                  " loc(id) AS (SELECT id FROM locations WHERE instr(fold(label), ?2) > 0),"
                  " crd(id) AS (SELECT id FROM cards WHERE instr(fold(volume_name), ?2) > 0"
                  "   UNION SELECT card_id FROM ingests WHERE instr(fold(card_label), ?2) > 0),"
                  " ing(id) AS (SELECT id FROM ingests WHERE event_id IN ev OR card_id IN crd"
                  "   UNION SELECT ingest_id FROM backups WHERE location_id IN loc),"
                  " named(entity) AS (SELECT 'event:' || id FROM ev"
                  "   UNION SELECT 'location:' || id FROM loc"
                  "   UNION SELECT 'card:' || id FROM crd"
                  "   UNION SELECT 'ingest:' || id FROM ing"
                  "   UNION SELECT 'backup:' || b.id FROM backups b JOIN ingests i"
                  "    ON i.id = b.ingest_id"
                  "    WHERE i.event_id IN ev OR i.card_id IN crd OR b.location_id IN loc"
                  "   UNION SELECT 'discrepancy:' || id FROM discrepancies"
                  "    WHERE location_id IN loc OR event_id IN ev)"
                  " SELECT ") +
          kColumns +
          " FROM audit_log WHERE entity LIKE ?1 || '%' OR entity IN named"
          " OR ((entity LIKE 'ingest:%' OR entity LIKE 'backup:%' OR entity LIKE 'card:%')"
          "  AND CASE WHEN json_valid(payload) THEN json_extract(payload, '$.eventId') END IN ev)"
          " OR (instr(fold(payload), ?3) > 0 AND CASE WHEN json_valid(payload) THEN EXISTS ("
          "  SELECT 1 FROM json_tree(audit_log.payload) t WHERE t.type = 'text'"
          "  AND t.key IN ('name', 'label', 'card', 'event', 'location')"
          "  AND instr(fold(t.value), ?2) > 0) END)"
          " ORDER BY seq DESC LIMIT ?4",
      text, folded, escaped, limit);
  std::vector<Entry> out;
  while (rows.next())
    out.push_back(readEntry(rows));
  return out;
}

// Gives 12 for " Event:12 ", but 0 for "event:", "event:12a", "event:-3" and a number too large
// for int64_t, so 0 can stand for "no single event".
int64_t EventOfFilter(std::string_view filter) {
  filter = core::trimSpace(filter);
  constexpr std::string_view kPrefix = "event:";
  if (filter.size() <= kPrefix.size()) return 0;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    if (std::tolower(static_cast<unsigned char>(filter[i])) != kPrefix[i]) return 0;
  }
  int64_t id = 0;
  auto digits = filter.substr(kPrefix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return 0;
  return id;
}

// ---- Anchors ----

Head Latest(const core::Ctx& ctx, store::DB& db) {
  store::Conn conn = db.hold(ctx);
  auto last = conn.query("SELECT seq, hash FROM audit_log ORDER BY seq DESC LIMIT 1");
  if (!last.next()) return {};
  return Head{last.i64(0), last.text(1)};
}

namespace {

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 64 characters is the length of a SHA-256 in hex, the form hashOf returns.
bool hashText(std::string_view s) {
  return s.size() == 64 && lowerHex(s);
}

// Shared by the writer and the parser of the log line, so that the two cannot drift apart.
constexpr std::string_view kAnchorPrefix = "audit anchor: entry ";

}  // namespace

void to_json(core::Json& j, const Anchor& a) {
  j = core::Json{{"library", a.Library}, {"seq", a.Seq}, {"hash", a.Hash}};
  core::setOmitEmpty(j, "at", a.At);
}

// All three required fields are checked before any is copied, so a throw leaves the anchor at its
// defaults. The time is optional: a missing or non-string "at" leaves it empty.
void from_json(const core::Json& j, Anchor& a) {
  a = Anchor{};
  if (!j.is_object()) throw Error::format("cannot read {} as an audit anchor", j.type_name());
  auto lib = j.find("library");
  auto seq = j.find("seq");
  auto hash = j.find("hash");
  if (lib == j.end() || !lib->is_string() || !lowerHex(lib->get<std::string>())) {
    throw Error("audit anchor: no library id");
  }
  // The unsigned value is compared with the int64_t maximum before it is read as signed, since a
  // larger one would not survive the conversion.
  if (seq == j.end() || !seq->is_number_integer() ||
      (seq->is_number_unsigned() &&
       seq->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ||
      seq->get<int64_t>() < 1) {
    throw Error("audit anchor: no entry number");
  }
  if (hash == j.end() || !hash->is_string() || !hashText(hash->get<std::string>())) {
    throw Error("audit anchor: no entry hash");
  }
  a.Library = lib->get<std::string>();
  a.Seq = seq->get<int64_t>();
  a.Hash = hash->get<std::string>();
  if (auto at = j.find("at"); at != j.end() && at->is_string()) a.At = at->get<std::string>();
}

std::string anchorLogText(const Anchor& a) {
  return fmt::format("{}{}, hash {}, library {}", kAnchorPrefix, a.Seq, a.Hash, a.Library);
}

// Consumes the text from the front, one piece at a time, each of which must be present before it
// is cut off. The library id is whatever remains, so trailing text that is not lower-case hex
// rejects the line.
std::optional<Anchor> parseAnchorLogText(std::string_view text) {
  if (!text.starts_with(kAnchorPrefix)) return std::nullopt;
  text.remove_prefix(kAnchorPrefix.size());
  Anchor a;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), a.Seq);
  if (ec != std::errc() || a.Seq < 1) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  constexpr std::string_view kHash = ", hash ";
  constexpr std::string_view kLibrary = ", library ";
  if (!text.starts_with(kHash)) return std::nullopt;
  text.remove_prefix(kHash.size());
  if (text.size() < 64 || !hashText(text.substr(0, 64))) return std::nullopt;
  a.Hash = std::string(text.substr(0, 64));
  text.remove_prefix(64);
  if (!text.starts_with(kLibrary)) return std::nullopt;
  text.remove_prefix(kLibrary.size());
  if (!lowerHex(text)) return std::nullopt;
  a.Library = std::string(text);
  return a;
}

void to_json(core::Json& j, const AnchorCheck& c) {
  j = core::Json{{"where", c.Where},
                 {"source", c.Source},
                 {"path", c.Path},
                 {"status", c.Status},
                 {"matched", c.Status == "matched"},
                 {"seq", c.Seq},
                 {"hash", c.Hash},
                 {"at", c.At},
                 {"anchors", c.Anchors}};
  core::setOmitEmpty(j, "problem", c.Problem);
}

// Works in two steps: the anchors are reduced to distinct pairs of number and hash, then each pair
// is checked against the table. Two anchors with one number but different hashes stay separate, so
// at least one of them differs.
std::optional<AnchorCheck> CheckAnchors(const core::Ctx& ctx, store::DB& db,
                                        const std::string& library, const std::string& where,
                                        const std::string& source, const std::string& path,
                                        const std::vector<Anchor>& anchors) {
  // A log holds one anchor per anchoring, mostly the same few entries: each
  // distinct one is looked up once. The time kept is the latest seen.
  std::map<std::pair<int64_t, std::string>, std::string> distinct;
  int count = 0;
  for (const Anchor& a : anchors) {
    if (a.Library != library) continue;
    // Counts repeats too, so the reported number can exceed the lookups made.
    ++count;
    // A new pair starts with an empty time, which any written time exceeds; times are compared as
    // text.
    std::string& at = distinct[{a.Seq, a.Hash}];
    if (a.At > at) at = a.At;
  }
  if (count == 0) return std::nullopt;

  AnchorCheck c{where, source, path, "matched", 0, "", "", count, ""};
  store::Conn conn = db.hold(ctx);
  int64_t end = conn.queryInt("SELECT max(seq) FROM audit_log").value_or(0);
  // Both point at keys of distinct, which must therefore stay unchanged until the result is filled
  // in.
  const std::pair<int64_t, std::string>* cut = nullptr;
  const std::pair<int64_t, std::string>* rewritten = nullptr;
  bool missing = false;
  for (const auto& entry : distinct) {
    const auto& [seq, hash] = entry.first;
    ctx->check();
    if (seq > end) {
      cut = &entry.first;  // ascending: the last one is the highest
      continue;
    }
    // The map runs in ascending order, so the first mismatch is the lowest one and later lookups
    // could not change the report.
    if (rewritten != nullptr) continue;
    std::optional<std::string> stored =
        conn.queryText("SELECT hash FROM audit_log WHERE seq = ?", seq);
    if (!stored || *stored != hash) {
      rewritten = &entry.first;
      missing = !stored;
    }
  }
  // With the log ending at 40 and anchors at 30, 45 and 57, a mismatch at 30 is shown; if 30
  // matches, 57 is. When all match, the last key is the newest anchor.
  const std::pair<int64_t, std::string>* shown = rewritten != nullptr ? rewritten
                                                 : cut != nullptr     ? cut
                                                                      : &distinct.rbegin()->first;
  c.Seq = shown->first;
  c.Hash = shown->second;
  c.At = distinct.at(*shown);
  if (rewritten != nullptr) {
    c.Status = "differs";
    c.Problem = missing ? fmt::format("entry {} is missing from the audit log, but {} recorded it",
                                      c.Seq, where)
                        : fmt::format("entry {} of the audit log has another hash than {} recorded",
                                      c.Seq, where);
  } else if (cut != nullptr) {
    c.Status = "differs";
    c.Problem = end == 0
                    ? fmt::format("the audit log is empty, but {} recorded entry {}", where, c.Seq)
                    : fmt::format("the audit log ends at entry {}, but {} recorded entry {}", end,
                                  where, c.Seq);
  }
  return c;
}

}  // namespace quillstow::audit
