#include "audit/audit.h"

#include "core/helpers.h"
#include "core/timefmt.h"

namespace quillstow::audit {

using core::Error;

void to_json(core::Json& j, const Entry& e) {
  j = core::Json{{"seq", e.Seq},           {"ts", e.TS},         {"actor", e.Actor},
                 {"action", e.Action},     {"entity", e.Entity}, {"payload", e.Payload},
                 {"prevHash", e.PrevHash}, {"hash", e.Hash}};
}

std::string hashOf(const Entry& e) {
  std::string text;
  for (const std::string& part :
       {e.PrevHash, std::to_string(e.Seq), e.TS, e.Actor, e.Action, e.Entity, e.Payload}) {
    text += part;
    text += '\0';
  }
  return core::sha256Hex(text);
}

void Append(const core::Ctx& ctx, store::Conn& conn, const std::string& actor,
            const std::string& action, const std::string& entity, const core::Json& payload) {
  ctx->check();
  Entry e;
  try {
    e.Payload = core::encodeJson(payload);
  } catch (const std::exception& ex) {
    throw Error::wrap("audit payload", ex);
  }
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

constexpr const char* kColumns = "seq, ts, actor, action, entity, payload, prev_hash, hash";

Entry readEntry(const store::Rows& r) {
  return Entry{r.i64(0),  r.text(1), r.text(2), r.text(3),
               r.text(4), r.text(5), r.text(6), r.text(7)};
}

}  // namespace

void Verify(const core::Ctx& ctx, store::DB& db) {
  store::Conn conn = db.hold(ctx);
  auto rows = conn.query(std::string("SELECT ") + kColumns + " FROM audit_log ORDER BY seq");
  std::string prev;
  int64_t n = 0;
  while (rows.next()) {
    ++n;
    Entry e = readEntry(rows);
    if (e.Seq != n) {
      throw Error::format("audit chain broken: expected seq {}, found {}", n, e.Seq);
    }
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

}  // namespace quillstow::audit
