// The one JSON text encoder. Records are nlohmann::ordered_json (fields in
// declared order); maps are built as nlohmann::json, whose std::map storage
// keeps keys in ascending byte order, and keep that order when nested in a
// record. The encoder writes what it is given in order, escaping so that the
// text is safe inside HTML and JavaScript: <, >, & as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 bytes as \ufffd. Thread-safe (pure functions).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quillstow::core {

using Json = nlohmann::ordered_json;  // records
using JsonMap = nlohmann::json;       // maps: keys sorted

// Compact text, no blanks between tokens. Throws Error for NaN or infinity.
std::string encodeJson(const Json& value);
// Indented by two spaces per level, ": " after keys, no final newline.
std::string encodeJsonIndent(const Json& value);
// The escaped, quoted form of one string.
std::string quoteJson(std::string_view s);

// Sets key only when value is not empty in the sense of an omitted-when-empty
// field: null, false, 0, "", [] and {} are left out.
void setOmitEmpty(Json& record, const std::string& key, Json value);

}  // namespace quillstow::core
