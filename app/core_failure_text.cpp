#include "app/core_failure_text.h"

#include <algorithm>
#include <cctype>

#include "internal/core/base/text_util.h"

namespace korvale {
namespace {

bool customRulesInUse(const Settings& s) {
  return s.Mode == "rule" &&
         (!TrimSpace(s.CustomProxyRules).empty() || !TrimSpace(s.CustomDirectRules).empty());
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The core names a refused route rule as "parse rule[N]: domain_suffix: ..."
// (or ip_cidr, domain): the custom rules are the only ones the user writes.
bool refusedARouteRule(std::string_view output) {
  const std::string l = lower(output);
  if (l.find("rule") == std::string::npos) return false;
  for (const char* key : {"domain_suffix", "ip_cidr", "domain", "route"}) {
    if (l.find(key) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string WithoutControlCharacters(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1b && i + 1 < raw.size() && raw[i + 1] == '[') {
      // A CSI sequence ("\x1b[31m"): parameters up to its final byte.
      i += 2;
      while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    out.push_back(raw[i]);
  }
  return out;
}

std::string CoreStartFailureText(std::string_view raw, const Settings& settings) {
  const size_t cut = raw.find('\n');
  if (cut == std::string_view::npos) return WithoutControlCharacters(raw);
  const std::string_view output = raw.substr(cut + 1);
  if (refusedARouteRule(output) && customRulesInUse(settings)) {
    return "网络组件启动失败：代理内核不接受当前的自定义规则，请到「设置」的自定义规则里修改后重试";
  }
  return "网络组件启动失败：代理内核没有接受这次的配置，请换一个节点，或检查「设置」里的选项后重试";
}

}  // namespace korvale
