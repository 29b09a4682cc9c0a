#include "internal/core/base/json_text.h"

#include "internal/core/base/utf8.h"

namespace korvale {

namespace {

// "<", ">" and "&" can only occur inside strings of a JSON text, and so can
// the UTF-8 forms of U+2028 and U+2029, so escaping them in the finished text
// is exact.
std::string escapeSpecials(const std::string& text, LineSeparators seps) {
  // Copied in runs between the bytes that need an escape: a view of a large
  // node list is tens of megabytes with hardly any of them.
  const char* const specials = seps == LineSeparators::kEscape ? "<>&\xE2" : "<>&";
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t from = 0;
  while (true) {
    const size_t i = text.find_first_of(specials, from);
    out.append(text, from, i == std::string::npos ? std::string::npos : i - from);
    if (i == std::string::npos) return out;
    from = i + 1;
    switch (text[i]) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          from = i + 3;
        } else {
          out += text[i];
        }
    }
  }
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

void AppendJsonString(std::string& out, std::string_view text, LineSeparators seps) {
  // Most strings need no escape at all: copied as they are. Any other goes
  // through the dump, so both paths give the same text.
  bool plain = true, ascii = true;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
        (b == 0xE2 && seps == LineSeparators::kEscape)) {
      plain = false;
      break;
    }
    ascii = ascii && b < 0x80;
  }
  if (plain && (ascii || IsValidUTF8(text))) {
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  out += DumpJson(nlohmann::ordered_json(std::string(text)), JsonLayout::kCompact, seps);
}

}  // namespace korvale
