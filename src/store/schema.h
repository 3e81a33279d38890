// The catalogue's schema script. Every statement uses IF NOT EXISTS, so the
// script can be applied to a new or an existing catalogue any number of
// times; it never changes a table that exists (the upgrade steps do that).
#pragma once

#include <string>
#include <string_view>

namespace quillstow::store {

// 3: copies may be 'removing' (marked before a removal deletes them).
// 4: discrepancies may be 'changed' (found by re-reading a drive).
// 5: owner_moves, the journal of owner changes under way.
inline constexpr int kSchemaVersion = 5;

const std::string& schemaScript();
// The current definition of the copies table under the given name; the
// upgrade rebuilds older copies tables from it.
std::string copiesTableSql(std::string_view name);
// Likewise for the discrepancies table.
std::string discrepanciesTableSql(std::string_view name);

}  // namespace quillstow::store
