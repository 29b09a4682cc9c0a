// Checking a custom-rule text as the user typed it, with the same reading
// that turns it into the core's route rules (parseCustomRules, config_parts.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvale {

// The first entry of a custom-rule text that the core would refuse, or that
// cannot match what was typed: an empty value after "suffix:", "domain:",
// "ip:" or "*.", an address block that is not an IPv4 or IPv6 block (such as
// "10.0.0.0/99" or "ip:999.1.1.1/8"), a host name with characters no host
// name has ("https://a.com", "geosite:cn"). `message` is in the user's words
// and names the line (counted from 1): "第 3 行：suffix: 后面缺少域名".
// nullopt when every entry is usable.
struct CustomRuleProblem {
  int line = 0;
  std::string message;
};
std::optional<CustomRuleProblem> CheckCustomRules(std::string_view text);

}  // namespace korvale
