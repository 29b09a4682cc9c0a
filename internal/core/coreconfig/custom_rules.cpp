// Splitting the free text of a custom-rule field into match lists.
#include "internal/core/coreconfig/custom_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config_parts.h"

namespace korvale {

namespace {

enum class RuleKind { kDomain, kSuffix, kCIDR };

// One entry of a rule text: its list, its value and the prefix it was
// written with ("" for a bare host name or block).
struct RuleEntry {
  RuleKind kind;
  std::string_view value;
  std::string_view prefix;
};

// Prefixes are matched with ASCII case folding only: a Unicode lower-case
// mapping would turn "\u0130p:" into "ip:" and then cut the wrong bytes.
RuleEntry classify(std::string_view field) {
  if (HasPrefixFoldASCII(field, "suffix:")) {
    return {RuleKind::kSuffix, field.substr(7), field.substr(0, 7)};
  }
  if (HasPrefixFoldASCII(field, "domain:")) {
    return {RuleKind::kDomain, field.substr(7), field.substr(0, 7)};
  }
  if (HasPrefixFoldASCII(field, "ip:"))
    return {RuleKind::kCIDR, field.substr(3), field.substr(0, 3)};
  if (field.starts_with("*.")) return {RuleKind::kSuffix, field.substr(2), field.substr(0, 2)};
  if (isCIDRToken(field)) return {RuleKind::kCIDR, field, ""};
  return {RuleKind::kDomain, field, ""};
}

bool isComment(std::string_view field) { return field.starts_with("#") || field.starts_with("//"); }

// Calls `visit(entry, line)` for every entry of `text`, in order; `line`
// counts from 1. A field that begins with "#" or "//" comments out the rest
// of its line, so a note of several words adds no entries.
template <typename Visit>
void forEachEntry(std::string_view text, Visit&& visit) {
  // The separators are ASCII bytes and the three bytes of U+FF0C, which can
  // never be part of another character, so the text is cut bytewise.
  static constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";
  int line = 1;
  bool inComment = false;
  size_t fieldStart = 0;
  auto take = [&](size_t end) {
    std::string_view field = TrimSpace(text.substr(fieldStart, end - fieldStart));
    if (field.empty() || inComment) return;
    if (isComment(field)) {
      inComment = true;
      return;
    }
    visit(classify(field), line);
  };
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
    take(i);
    if (c == '\n') {
      ++line;
      inComment = false;
    }
    i += sepLen;
    fieldStart = i;
  }
  take(text.size());
}

// Letters, digits, "-", "_" and "." and any non-ASCII byte (a name in its
// Unicode form), without empty labels; a leading "." is allowed for a suffix.
bool isHostName(std::string_view s, bool suffix) {
  if (suffix && s.starts_with(".")) s.remove_prefix(1);
  if (s.empty() || s.starts_with(".") || s.find("..") != std::string_view::npos) return false;
  for (unsigned char c : s) {
    bool ok = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

bool isAddress(const std::string& s, int family) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(family, s.c_str(), buf) == 1;
}

// An IPv4 or IPv6 address, optionally with "/" and a prefix length within
// the family's bits: what the core's ip_cidr accepts.
bool isAddressBlock(std::string_view s) {
  size_t slash = s.find('/');
  const std::string addr(s.substr(0, slash));
  int bits = 0;
  if (isAddress(addr, AF_INET)) {
    bits = 32;
  } else if (isAddress(addr, AF_INET6)) {
    bits = 128;
  } else {
    return false;
  }
  if (slash == std::string_view::npos) return true;
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= bits;
}

std::optional<std::string> entryProblem(const RuleEntry& e) {
  const std::string value(e.value);
  const std::string prefix(e.prefix);
  switch (e.kind) {
    case RuleKind::kCIDR:
      if (value.empty()) return prefix + " 后面缺少 IP 地址或网段";
      if (!isAddressBlock(value)) {
        return "“" + prefix + value + "” 不是有效的 IP 地址或网段（如 10.0.0.0/8）";
      }
      return std::nullopt;
    case RuleKind::kSuffix:
    case RuleKind::kDomain:
      if (value.empty()) return prefix + " 后面缺少域名";
      if (!isHostName(value, e.kind == RuleKind::kSuffix)) {
        return "“" + prefix + value + "” 不是有效的域名，只写域名本身（如 google.com）";
      }
      return std::nullopt;
  }
  return std::nullopt;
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
  CustomRules out;
  forEachEntry(text, [&](const RuleEntry& e, int) {
    std::vector<std::string>& list = e.kind == RuleKind::kSuffix ? out.suffixes
                                     : e.kind == RuleKind::kCIDR ? out.cidrs
                                                                 : out.domains;
    list.emplace_back(e.value);
  });
  return out;
}

std::optional<CustomRuleProblem> CheckCustomRules(std::string_view text) {
  std::optional<CustomRuleProblem> first;
  forEachEntry(text, [&](const RuleEntry& e, int line) {
    if (first) return;
    if (auto why = entryProblem(e)) {
      first = CustomRuleProblem{line, "第 " + std::to_string(line) + " 行：" + *why};
    }
  });
  return first;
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
