// Splitting the free text of a custom-rule field into match lists.
#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config_parts.h"

namespace korvale {

namespace {

// Prefixes are matched with ASCII case folding only: a Unicode lower-case
// mapping would turn "\u0130p:" into "ip:" and then cut the wrong bytes.
void classify(std::string_view field, CustomRules& out) {
  if (field.empty() || field.starts_with("#") || field.starts_with("//")) return;
  if (HasPrefixFoldASCII(field, "suffix:")) {
    out.suffixes.emplace_back(field.substr(7));
  } else if (HasPrefixFoldASCII(field, "domain:")) {
    out.domains.emplace_back(field.substr(7));
  } else if (HasPrefixFoldASCII(field, "ip:")) {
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
  // The separators are ASCII bytes and the three bytes of U+FF0C, which can
  // never be part of another character, so the text is cut bytewise.
  static constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";
  CustomRules out;
  size_t fieldStart = 0;
  for (size_t i = 0; i < text.size();) {
    size_t sepLen = 0;
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',') {
      sepLen = 1;
    } else if (text.substr(i, 3) == kFullWidthComma) {
      sepLen = 3;
    }
    if (sepLen == 0) {
      ++i;
      continue;
    }
    classify(TrimSpace(text.substr(fieldStart, i - fieldStart)), out);
    i += sepLen;
    fieldStart = i;
  }
  classify(TrimSpace(text.substr(fieldStart)), out);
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
