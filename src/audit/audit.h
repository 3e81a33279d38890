// The append-only, hash-chained audit log in the catalogue's audit_log
// table. Each entry's hash covers its content and the previous entry's
// hash, so a changed, removed or reordered entry breaks the chain.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace quillstow::audit
