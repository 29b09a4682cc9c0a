// Splitting the free text of a custom-rule field into match lists.
#include <cstdint>

#include "internal/core/config_parts.h"

namespace korvale {

namespace {

// Decodes the UTF-8 sequence at text[i]; returns its length and sets `cp`.
// An invalid or truncated sequence counts as one byte with cp = 0xFFFD, so
// that stray bytes are never mistaken for separators or blanks.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t c = b(i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    cp = 0xFFFD;
    return 1;
  }
  if (len == 1) {
    cp = c;
    return 1;
  }
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  cp = v;
  return len;
}

// The Unicode White_Space property.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isFieldSeparator(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == 0xFF0C;
}

// The prefixes are ASCII words, so only ASCII letters fold: a Unicode lower
// case mapping would turn e.g. "İp:" into "ip:" and then cut the wrong bytes.
bool hasPrefixIgnoringCase(std::string_view field, std::string_view prefix) {
  if (field.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = field[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void classify(std::string_view field, CustomRules& out) {
  if (field.empty() || field.starts_with("#") || field.starts_with("//")) return;
  if (hasPrefixIgnoringCase(field, "suffix:")) {
    out.suffixes.emplace_back(field.substr(7));
  } else if (hasPrefixIgnoringCase(field, "domain:")) {
    out.domains.emplace_back(field.substr(7));
  } else if (hasPrefixIgnoringCase(field, "ip:")) {
    out.cidrs.emplace_back(field.substr(3));
  } else if (field.starts_with("*.")) {
    out.suffixes.emplace_back(field.substr(2));
  } else if (isCIDRToken(field)) {
    out.cidrs.emplace_back(field);
  } else {
    out.domains.emplace_back(field);
  }
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t len = decodeUtf8(text, begin, cp);
    if (!isUnicodeSpace(cp)) break;
    begin += len;
  }
  // Scan forward to find where the last non-blank character ends, since UTF-8
  // cannot be decoded reliably backwards across invalid bytes.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    char32_t cp;
    size_t len = decodeUtf8(text, i, cp);
    i += len;
    if (!isUnicodeSpace(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

bool isCIDRToken(std::string_view token) {
  if (token.find('/') == std::string_view::npos) return false;
  for (char c : token) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == '.' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

CustomRules parseCustomRules(std::string_view text) {
  CustomRules out;
  size_t fieldStart = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decodeUtf8(text, i, cp);
    if (isFieldSeparator(cp)) {
      classify(trimUnicodeSpace(text.substr(fieldStart, i - fieldStart)), out);
      fieldStart = i + len;
    }
    i += len;
  }
  classify(trimUnicodeSpace(text.substr(fieldStart)), out);
  return out;
}

void appendCustomRules(nlohmann::json& rules, const CustomRules& custom,
                       const std::string& outbound) {
  auto add = [&](const char* key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    rules.push_back({{key, values}, {"outbound", outbound}});
  };
  add("domain", custom.domains);
  add("domain_suffix", custom.suffixes);
  add("ip_cidr", custom.cidrs);
}

}  // namespace korvale
