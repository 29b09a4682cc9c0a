// The pieces BuildConfig (config.h) assembles the core document from: the
// proxy outbound of a node and the lists of the custom-rule texts. Pure
// functions, internal to the core library (exposed here for its tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/model/models.h"

namespace korvale {

// The sing-box outbound tagged `tag` for `node`. Of `settings` only
// AllowInsecure and UTLSEnabled are read. Never fails. A certificate pin on
// the node keeps the certificate verified whatever "insecure" says.
nlohmann::json makeProxyOutbound(const Node& node, const Settings& settings,
                                 const std::string& tag = "proxy");

// The outbounds the one of makeProxyOutbound(node, settings, tag) dials
// through, to be added beside it (an array, empty for most nodes): a
// Shadowsocks node with shadow-tls gets a "shadowtls" outbound tagged
// shadowTLSTag(tag).
nlohmann::json makeDetourOutbounds(const Node& node, const Settings& settings,
                                   const std::string& tag);
std::string shadowTLSTag(const std::string& tag);

// One custom-rule text split into its three match lists, each in the order of
// the text, duplicates kept.
struct CustomRules {
  std::vector<std::string> domains;   // exact host names -> "domain"
  std::vector<std::string> suffixes;  // domain suffixes  -> "domain_suffix"
  std::vector<std::string> cidrs;     // addresses/blocks -> "ip_cidr"
};
CustomRules parseCustomRules(std::string_view text);

// Appends to `rules` one rule per non-empty list of `custom` (domain, then
// suffix, then address), each sending its matches to `outbound`.
void appendCustomRules(nlohmann::json& rules, const CustomRules& custom,
                       const std::string& outbound);

// True when `token` holds a "/" and only 0-9, a-f, A-F, ".", ":" and "/".
bool isCIDRToken(std::string_view token);

}  // namespace korvale
