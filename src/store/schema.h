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
// 6: file_media, what each photo says of its camera and capture time.
inline constexpr int kSchemaVersion = 6;

// The schema name under which the previews file is attached to the
// catalogue's connection, and that file's one table.
inline constexpr const char* kPreviewsSchema = "media";
// The previews file of the catalogue at path: beside it, named after it
// ("quillstow.db" gives "quillstow-previews.db"); ":memory:" for a catalogue
// in memory.
std::string previewsPath(const std::string& catalogPath);
const std::string& previewsScript();

const std::string& schemaScript();
// The current definition of the copies table under the given name; the
// upgrade rebuilds older copies tables from it.
std::string copiesTableSql(std::string_view name);
// Likewise for the discrepancies table.
std::string discrepanciesTableSql(std::string_view name);

}  // namespace quillstow::store
