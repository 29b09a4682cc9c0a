// The sing-box configuration document: DNS, the one inbound, the outbounds,
// the route with its rule sets, and the Clash API. Keys are sorted by
// nlohmann::json itself, so the same inputs always give the same bytes.
#include "internal/core/coreconfig/config.h"

#include <fmt/format.h>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/json_text.h"
#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config_parts.h"

namespace korvale {

namespace {

using json = nlohmann::json;

const std::vector<std::string> kLANBypass = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                             "169.254.0.0/16", "100.64.0.0/10", "127.0.0.0/8",
                                             "fc00::/7",       "fe80::/10"};

// Lexical clean of a slash-separated path: no doubled separators, no "."
// elements, ".." folded into its parent, no trailing separator.
std::string cleanPath(const std::string& path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(std::move(elem));
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The rule-set file's path: an empty directory names the working directory
// (the file name alone), as a path join would.
std::string ruleSetPath(const std::string& dir, const char* file) {
  return dir.empty() ? std::string(file) : cleanPath(dir + "/" + file);
}

json ruleSet(const char* tag, const std::string& dir, const char* file) {
  return {{"type", "local"}, {"tag", tag}, {"format", "binary"}, {"path", ruleSetPath(dir, file)}};
}

json makeInbound(const Settings& settings) {
  if (settings.UseTUN) {
    const json address = {kTunInet4Address, kTunInet6Address};
    return {{"type", "tun"}, {"tag", "tun-in"},    {"address", address},
            {"mtu", 9000},   {"auto_route", true}, {"stack", "gvisor"}};
  }
  return {
      {"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", kMixedPort}};
}

json domesticDNS() {
  return {{"type", "udp"}, {"tag", "domestic"}, {"server", "223.5.5.5"}, {"detour", "direct"}};
}

json directOutbound() {
  return {{"type", "direct"}, {"tag", "direct"}, {"domain_resolver", "domestic"}};
}

json makeDNS(bool direct, bool ruleMode) {
  json servers = json::array();
  servers.push_back(domesticDNS());
  if (!direct) {
    servers.push_back({{"type", "https"},
                       {"tag", "proxy"},
                       {"server", "1.1.1.1"},
                       {"path", "/dns-query"},
                       {"detour", "proxy"}});
  }
  json dns = {{"servers", std::move(servers)},
              {"final", direct ? "domestic" : "proxy"},
              {"strategy", "prefer_ipv4"}};
  if (ruleMode) {
    dns["rules"] = json::array({{{"rule_set", {"geosite-cn"}}, {"server", "domestic"}}});
  }
  return dns;
}

// The whole document around `proxyOutbounds` (the outbound tagged "proxy"
// and whatever it dials through), for the node or group a connection uses.
std::string assembleDocument(json proxyOutbounds, const Settings& settings,
                             const std::string& ruleSetDir, const std::string& secret) {
  // Exact, case-sensitive: every other mode value counts as global.
  const bool ruleMode = settings.Mode == "rule";
  const bool direct = settings.Mode == "direct";

  json rules = json::array();
  json ruleSets = json::array();
  rules.push_back({{"action", "sniff"}});
  if (settings.UseTUN) rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
  rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  if (settings.BypassLAN) rules.push_back({{"ip_cidr", kLANBypass}, {"outbound", "direct"}});
  if (settings.AdBlock) {
    ruleSets.push_back(ruleSet("ads", ruleSetDir, "geosite-category-ads-all.srs"));
    rules.push_back({{"rule_set", {"ads"}}, {"action", "reject"}});
  }
  if (ruleMode) {
    ruleSets.push_back(ruleSet("geosite-cn", ruleSetDir, "geosite-cn.srs"));
    ruleSets.push_back(ruleSet("geoip-cn", ruleSetDir, "geoip-cn.srs"));
    // Proxy rules first: an entry in both texts goes through the proxy.
    appendCustomRules(rules, parseCustomRules(settings.CustomProxyRules), "proxy");
    appendCustomRules(rules, parseCustomRules(settings.CustomDirectRules), "direct");
    rules.push_back({{"rule_set", {"geosite-cn"}}, {"outbound", "direct"}});
    rules.push_back({{"rule_set", {"geoip-cn"}}, {"outbound", "direct"}});
  }

  json route = {{"rules", std::move(rules)},
                {"final", direct ? "direct" : "proxy"},
                {"auto_detect_interface", true},
                {"default_domain_resolver", "domestic"}};
  if (!ruleSets.empty()) route["rule_set"] = std::move(ruleSets);

  json outbounds = std::move(proxyOutbounds);
  outbounds.push_back(directOutbound());

  json doc = {
      {"log", {{"level", settings.VerboseLog ? "debug" : "warn"}, {"timestamp", true}}},
      {"dns", makeDNS(direct, ruleMode)},
      {"inbounds", json::array({makeInbound(settings)})},
      {"outbounds", std::move(outbounds)},
      {"route", std::move(route)},
      {"experimental",
       {{"clash_api",
         {{"external_controller", fmt::format("127.0.0.1:{}", kClashPort)}, {"secret", secret}}}}}};
  return DumpJson(doc, JsonLayout::kIndented, LineSeparators::kEscape);
}

// The outbound of `node` tagged `tag`, then its detours, appended to `out`.
void appendNodeOutbounds(json& out, const Node& node, const Settings& settings,
                         const std::string& tag) {
  out.push_back(makeProxyOutbound(node, settings, tag));
  for (json& detour : makeDetourOutbounds(node, settings, tag)) out.push_back(std::move(detour));
}

}  // namespace

Result<std::string> BuildConfig(const Node& node, const Settings& settings,
                                const std::string& ruleSetDir, const std::string& secret) {
  if (node.Server.empty() || node.Port == 0) return Error("请先选择一个节点");
  json outbounds = json::array();
  appendNodeOutbounds(outbounds, node, settings, "proxy");
  return assembleDocument(std::move(outbounds), settings, ruleSetDir, secret);
}

Result<std::string> BuildGroupConfig(const std::vector<Node>& nodes, const Settings& settings,
                                     const std::string& ruleSetDir, const std::string& secret) {
  json members = json::array();
  json outbounds = json::array({json::object()});  // the group first, filled in below
  for (size_t i = 0; i < nodes.size(); ++i) {
    Node admitted = nodes[i];
    if (admitted.Server.empty() || admitted.Port == 0 || !AdmitNode(admitted).empty()) continue;
    // Tags by position: names repeat and may hold any character.
    members.push_back(ProbeTag(i));
    appendNodeOutbounds(outbounds, admitted, settings, ProbeTag(i));
  }
  if (members.empty()) return Error(kNoGroupNode);
  const std::string_view url = TrimSpace(settings.LatencyTestURL);
  outbounds[0] = {{"type", "urltest"},
                  {"tag", "proxy"},
                  {"outbounds", std::move(members)},
                  {"url", url.empty() ? std::string(kDefaultLatencyTestURL) : std::string(url)},
                  {"interval", kGroupTestInterval}};
  return assembleDocument(std::move(outbounds), settings, ruleSetDir, secret);
}

std::string ProbeTag(size_t index) { return fmt::format("node-{}", index); }

Result<ProbeDocument> BuildProbeConfig(const std::vector<Node>& nodes, const Settings& settings,
                                       int64_t clashPort, const std::string& secret) {
  ProbeDocument out;
  json outbounds = json::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (node.Server.empty() || node.Port == 0) {
      out.skipped.push_back(i);
      continue;
    }
    // Tags by position: node names repeat and may hold any character.
    outbounds.push_back(makeProxyOutbound(node, settings, ProbeTag(i)));
    out.outboundNodes.push_back(i);
    for (json& detour : makeDetourOutbounds(node, settings, ProbeTag(i))) {
      outbounds.push_back(std::move(detour));
      out.outboundNodes.push_back(i);
    }
  }
  if (outbounds.empty()) return Error("请先选择一个节点");
  outbounds.push_back(directOutbound());

  json doc = {
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      {"dns", {{"servers", json::array({domesticDNS()})}, {"strategy", "prefer_ipv4"}}},
      {"outbounds", std::move(outbounds)},
      {"route",
       {{"auto_detect_interface", true},
        {"final", "direct"},
        {"default_domain_resolver", "domestic"}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", fmt::format("127.0.0.1:{}", clashPort)}, {"secret", secret}}}}}};
  out.text = DumpJson(doc, JsonLayout::kIndented, LineSeparators::kEscape);
  return out;
}

}  // namespace korvale
