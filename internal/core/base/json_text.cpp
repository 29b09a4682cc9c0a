#include "internal/core/base/json_text.h"

namespace korvale {

namespace {

// "<", ">" and "&" can only occur inside strings of a JSON text, and so can
// the UTF-8 forms of U+2028 and U+2029, so escaping them in the finished text
// is exact.
std::string escapeSpecials(const std::string& text, LineSeparators seps) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (seps == LineSeparators::kEscape && c == '\xE2' && i + 2 < text.size() &&
            text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

template <typename J>
std::string dump(const J& value, JsonLayout layout, LineSeparators seps) {
  int indent = layout == JsonLayout::kIndented ? 2 : -1;
  return escapeSpecials(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace),
                        seps);
}

}  // namespace

std::string DumpJson(const nlohmann::ordered_json& value, JsonLayout layout, LineSeparators seps) {
  return dump(value, layout, seps);
}

std::string DumpJson(const nlohmann::json& value, JsonLayout layout, LineSeparators seps) {
  return dump(value, layout, seps);
}

}  // namespace korvale
