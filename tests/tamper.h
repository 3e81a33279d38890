// Changing a catalogue's audit log the way someone holding the file could:
// another connection, the append-only triggers dropped. The chain that is
// left verifies on its own; only an anchor kept elsewhere can tell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "audit/audit.h"

namespace quillstow::testutil {

inline void dropAuditTriggers(SQLite::Database& raw) {
  raw.exec(
      "DROP TRIGGER IF EXISTS audit_log_no_update; DROP TRIGGER IF EXISTS audit_log_no_delete;");
}

// Removes every entry after seq keep.
inline void cutAuditLog(const std::string& dbPath, int64_t keep) {
  SQLite::Database raw(dbPath, SQLite::OPEN_READWRITE);
  dropAuditTriggers(raw);
  SQLite::Statement del(raw, "DELETE FROM audit_log WHERE seq > ?");
  del.bind(1, static_cast<int64_t>(keep));
  del.exec();
}

// Changes the actor of entry from and recomputes its hash and every later
// one, so the chain stays consistent in itself.
inline void rewriteAuditTail(const std::string& dbPath, int64_t from,
                             const std::string& actor = "mallory") {
  SQLite::Database raw(dbPath, SQLite::OPEN_READWRITE);
  dropAuditTriggers(raw);
  std::vector<audit::Entry> entries;
  {
    SQLite::Statement q(raw,
                        "SELECT seq, ts, actor, action, entity, payload, prev_hash, hash "
                        "FROM audit_log WHERE seq >= ? ORDER BY seq");
    q.bind(1, static_cast<int64_t>(from - 1));
    while (q.executeStep()) {
      entries.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                         q.getColumn(2).getString(), q.getColumn(3).getString(),
                         q.getColumn(4).getString(), q.getColumn(5).getString(),
                         q.getColumn(6).getString(), q.getColumn(7).getString()});
    }
  }
  SQLite::Transaction tx(raw);
  std::string prev;
  for (audit::Entry& e : entries) {
    if (e.Seq < from) {
      prev = e.Hash;
      continue;
    }
    if (e.Seq == from) e.Actor = actor;
    e.PrevHash = prev;
    e.Hash = audit::hashOf(e);
    prev = e.Hash;
    SQLite::Statement u(raw,
                        "UPDATE audit_log SET actor = ?, prev_hash = ?, hash = ? WHERE seq = ?");
    u.bind(1, e.Actor);
    u.bind(2, e.PrevHash);
    u.bind(3, e.Hash);
    u.bind(4, static_cast<int64_t>(e.Seq));
    u.exec();
  }
  tx.commit();
}

}  // namespace quillstow::testutil
