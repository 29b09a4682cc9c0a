// The one place that turns JSON values into text. Strings: "<", ">" and "&"
// become \u003c, \u003e, \u0026; invalid UTF-8 becomes U+FFFD; other
// non-ASCII text stays UTF-8. nlohmann::ordered_json keeps the insertion
// order (record tables); nlohmann::json sorts keys (core configuration).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvale {

enum class JsonLayout { kCompact, kIndented };  // kIndented: two spaces, no final line break
enum class LineSeparators { kKeep, kEscape };   // kEscape: U+2028/U+2029 as \u escapes

std::string DumpJson(const nlohmann::ordered_json& value, JsonLayout layout,
                     LineSeparators seps = LineSeparators::kKeep);
std::string DumpJson(const nlohmann::json& value, JsonLayout layout,
                     LineSeparators seps = LineSeparators::kKeep);

// Appends `text` as one JSON string, exactly as DumpJson writes a string
// value: for writers that stream a large record list as text instead of
// building its tree.
void AppendJsonString(std::string& out, std::string_view text,
                      LineSeparators seps = LineSeparators::kKeep);

}  // namespace korvale
