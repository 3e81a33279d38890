// The append-only, hash-chained audit log in the catalogue's audit_log
// table. Each entry's hash covers its content and the previous entry's
// hash, so a changed, removed or reordered entry breaks the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "store/store.h"

namespace quillstow::audit {

struct Entry {
  int64_t Seq = 0;
  std::string TS;
  std::string Actor;
  std::string Action;
  std::string Entity;
  std::string Payload;
  std::string PrevHash;
  std::string Hash;
};
void to_json(core::Json& j, const Entry& e);

// SHA-256 over PrevHash, Seq, TS, Actor, Action, Entity and Payload, each
// followed by one zero byte, as 64 lower-case hex characters.
std::string hashOf(const Entry& e);

// Appends one entry on a held connection: inside the caller's transaction
// (so the change and its entry commit together) or on a plain Conn, which
// equally holds the connection across the read of the last entry and the
// insert. The payload is encoded as compact JSON; null gives "null".
void Append(const core::Ctx& ctx, store::Conn& conn, const std::string& actor,
            const std::string& action, const std::string& entity, const core::Json& payload);
// Holds the catalogue's connection for the one append.
void Append(const core::Ctx& ctx, store::DB& db, const std::string& actor,
            const std::string& action, const std::string& entity, const core::Json& payload);

// Throws "audit chain broken …" at the first broken entry.
void Verify(const core::Ctx& ctx, store::DB& db);

// Entries whose entity matches prefix (an SQL LIKE prefix), newest first,
// at most limit (500 when limit <= 0).
std::vector<Entry> List(const core::Ctx& ctx, store::DB& db, const std::string& prefix, int limit);
// The entries of one event: on the event itself (not on events whose id
// merely starts with its digits), on its card insertions and backups (by the
// catalogue, or by the eventId their payload names, which outlives a deleted
// event's records), and those on its cards that name the event. Newest
// first, at most limit (500 when limit <= 0).
std::vector<Entry> ListEvent(const core::Ctx& ctx, store::DB& db, int64_t eventID, int limit);
// The event id of a filter that names one event ("event:12"), else 0.
int64_t EventOfFilter(std::string_view filter);
// The entries a filter typed by the user finds, newest first, at most limit
// (500 when limit <= 0): those whose entity begins with it, as List; those
// on an event, card or drive whose name holds it in any letter case (an
// event's name, also of a deleted one; a card's volume name or the label of
// one of its insertions; a drive Location's label), with the entries of the
// event's or card's insertions and backups, of the drive's backups and
// their insertions, and of the differences found on the drive or in the
// event; and those whose details hold it in a name ("name", "label",
// "card", "event" or "location", at any depth), which outlive the records.
// The text is matched as typed: "%" and "_" are no wildcards there.
std::vector<Entry> Search(const core::Ctx& ctx, store::DB& db, std::string_view filter, int limit);

// ---- Anchors ----
//
// The chain proves that no stored entry was changed, but not that none were
// removed from its end, nor that the tail was rewritten with fresh hashes:
// both leave a chain that verifies. An anchor, kept outside the catalogue
// (on the drives, in the log), records how far the chain went; a chain that
// no longer holds that entry with that hash was cut or rewritten. Anchors
// only move forward, so an old one must still match.

// The newest entry: seq 0 and an empty hash for an empty log.
struct Head {
  int64_t Seq = 0;
  std::string Hash;
};
Head Latest(const core::Ctx& ctx, store::DB& db);

struct Anchor {
  std::string Library;  // the catalogue whose chain it records
  int64_t Seq = 0;
  std::string Hash;
  std::string At;  // when it was written (Now()); empty in the log's form
};
void to_json(core::Json& j, const Anchor& a);
// Strict: a library and a hash of the right form and a positive seq, or it
// throws; unknown keys are ignored.
void from_json(const core::Json& j, Anchor& a);

// The log line's text after its time stamp:
// "audit anchor: entry 57, hash <64 hex>, library <hex>".
std::string anchorLogText(const Anchor& a);
// The anchor of a log line's text, exactly that form or nothing.
std::optional<Anchor> parseAnchorLogText(std::string_view text);

// One place whose anchors were compared with the chain.
struct AnchorCheck {
  std::string Where;   // "drive Samsung T7 A", "log file quillstow.log"
  std::string Source;  // "drive" or "log"
  std::string Path;    // the file read
  // "matched", "differs" (the chain was cut or rewritten) or "unreadable"
  // (an anchor file that cannot be decoded: no verdict on the chain).
  std::string Status;
  int64_t Seq = 0;  // the entry reported: the first that differs, else the newest
  std::string Hash;
  std::string At;
  int Anchors = 0;      // how many anchors of this catalogue were read there
  std::string Problem;  // in words, empty when matched
};
void to_json(core::Json& j, const AnchorCheck& c);

// Compares the anchors read at one place with the chain, ignoring those of
// another library. Nothing when none is left. A rewritten entry is reported
// before a cut: the lowest entry with another hash, else the highest entry
// beyond the end.
std::optional<AnchorCheck> CheckAnchors(const core::Ctx& ctx, store::DB& db,
                                        const std::string& library, const std::string& where,
                                        const std::string& source, const std::string& path,
                                        const std::vector<Anchor>& anchors);

}  // namespace quillstow::audit
