#include "internal/core/coreconfig/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/coreconfig/sample_nodes.h"

namespace korvale {
namespace {

using configtest::TrojanNode;
using json = nlohmann::json;

Settings settingsWith(const std::string& mode, bool adBlock, bool bypassLAN) {
  Settings s = DefaultSettings();
  s.Mode = mode;
  s.AdBlock = adBlock;
  s.BypassLAN = bypassLAN;
  return s;
}

json build(const Node& node, const Settings& settings) {
  auto text = BuildConfig(node, settings, "/rules", "secret");
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? json::parse(text.value()) : json();
}

std::vector<std::string> compact(const json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.dump());
  return out;
}

std::vector<std::string> tags(const json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.at("tag").get<std::string>());
  return out;
}

TEST(BuildConfig, RefusesNodeWithoutServerOrPort) {
  Node withoutPort = TrojanNode();
  withoutPort.Port = 0;
  Node withoutServer = TrojanNode();
  withoutServer.Server = "";
  for (const Node& node : {Node{}, withoutPort, withoutServer}) {
    auto text = BuildConfig(node, DefaultSettings(), "/rules", "secret");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().text(), "请先选择一个节点");
  }
}

// The rule lists written compactly, keys sorted, so that a key too many or
// too few shows as a difference.
const std::string kSniff = R"({"action":"sniff"})";
const std::string kHijack = R"({"action":"hijack-dns","protocol":"dns"})";
const std::string kPrivate = R"({"ip_is_private":true,"outbound":"direct"})";
const std::string kLAN =
    R"({"ip_cidr":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","169.254.0.0/16",)"
    R"("100.64.0.0/10","127.0.0.0/8","fc00::/7","fe80::/10"],"outbound":"direct"})";
const std::string kAds = R"({"action":"reject","rule_set":["ads"]})";
const std::string kGeosite = R"({"outbound":"direct","rule_set":["geosite-cn"]})";
const std::string kGeoip = R"({"outbound":"direct","rule_set":["geoip-cn"]})";

struct ModeCase {
  const char* name;
  Settings settings;
  std::vector<std::string> routeRules;
  std::vector<std::string> ruleSets;
  std::vector<std::string> dnsServers;
  bool dnsRules;
  const char* dnsFinal;
  const char* routeFinal;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ConfigByMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ConfigByMode, RulesRuleSetsDNSAndFinals) {
  const ModeCase& c = GetParam();
  json doc = build(TrojanNode(), c.settings);
  EXPECT_EQ(compact(doc["route"]["rules"]), c.routeRules);
  if (c.ruleSets.empty()) {
    EXPECT_FALSE(doc["route"].contains("rule_set"));
  } else {
    EXPECT_EQ(tags(doc["route"]["rule_set"]), c.ruleSets);
  }
  EXPECT_EQ(tags(doc["dns"]["servers"]), c.dnsServers);
  EXPECT_EQ(doc["dns"].contains("rules"), c.dnsRules);
  EXPECT_EQ(doc["dns"]["final"], c.dnsFinal);
  EXPECT_EQ(doc["route"]["final"], c.routeFinal);
}

Settings withCustom(Settings s) {
  s.CustomProxyRules = "google.com, 8.8.8.8/32";
  s.CustomDirectRules = "*.qq.com";
  return s;
}

Settings withTUN(Settings s) {
  s.UseTUN = true;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ConfigByMode,
    ::testing::Values(ModeCase{"DirectWithAdBlock",
                               settingsWith("direct", true, false),
                               {kSniff, kPrivate, kAds},
                               {"ads"},
                               {"domestic"},
                               false,
                               "domestic",
                               "direct"},
                      ModeCase{"GlobalIgnoresCustomRules",
                               withCustom(settingsWith("global", false, false)),
                               {kSniff, kPrivate},
                               {},
                               {"domestic", "proxy"},
                               false,
                               "proxy",
                               "proxy"},
                      ModeCase{"RulePlain",
                               settingsWith("rule", false, false),
                               {kSniff, kPrivate, kGeosite, kGeoip},
                               {"geosite-cn", "geoip-cn"},
                               {"domestic", "proxy"},
                               true,
                               "proxy",
                               "proxy"},
                      ModeCase{
                          "RuleEverything",
                          withTUN(withCustom(settingsWith("rule", true, true))),
                          {kSniff, kHijack, kPrivate, kLAN, kAds,
                           R"({"domain":["google.com"],"outbound":"proxy"})",
                           R"({"ip_cidr":["8.8.8.8/32"],"outbound":"proxy"})",
                           R"({"domain_suffix":["qq.com"],"outbound":"direct"})", kGeosite, kGeoip},
                          {"ads", "geosite-cn", "geoip-cn"},
                          {"domestic", "proxy"},
                          true,
                          "proxy",
                          "proxy"},
                      // Mode comparisons are exact: anything else counts as global.
                      ModeCase{"CapitalisedRuleIsGlobal",
                               withCustom(settingsWith("Rule", false, true)),
                               {kSniff, kPrivate, kLAN},
                               {},
                               {"domestic", "proxy"},
                               false,
                               "proxy",
                               "proxy"},
                      ModeCase{"EmptyModeIsGlobal",
                               settingsWith("", true, false),
                               {kSniff, kPrivate, kAds},
                               {"ads"},
                               {"domestic", "proxy"},
                               false,
                               "proxy",
                               "proxy"},
                      ModeCase{"GlobalWithTUNWithoutLAN",
                               withTUN(settingsWith("global", false, false)),
                               {kSniff, kHijack, kPrivate},
                               {},
                               {"domestic", "proxy"},
                               false,
                               "proxy",
                               "proxy"},
                      ModeCase{"DirectWithTUNAndLAN",
                               withTUN(settingsWith("direct", false, true)),
                               {kSniff, kHijack, kPrivate, kLAN},
                               {},
                               {"domestic"},
                               false,
                               "domestic",
                               "direct"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildConfig, FixedPartsOfTheDocument) {
  json doc = build(TrojanNode(), DefaultSettings());
  EXPECT_EQ(doc["dns"]["servers"], json::parse(R"([
    {"type": "udp", "tag": "domestic", "server": "223.5.5.5", "detour": "direct"},
    {"type": "https", "tag": "proxy", "server": "1.1.1.1", "path": "/dns-query", "detour": "proxy"}])"));
  EXPECT_EQ(doc["dns"]["strategy"], "prefer_ipv4");
  EXPECT_EQ(doc["dns"]["rules"],
            json::parse(R"([{"rule_set": ["geosite-cn"], "server": "domestic"}])"));
  EXPECT_EQ(doc["outbounds"][1],
            json::parse(R"({"type": "direct", "tag": "direct", "domain_resolver": "domestic"})"));
  EXPECT_EQ(doc["outbounds"][0]["tag"], "proxy");
  EXPECT_EQ(doc["outbounds"].size(), 2u);
  EXPECT_EQ(doc["route"]["auto_detect_interface"], true);
  EXPECT_EQ(doc["route"]["default_domain_resolver"], "domestic");
  EXPECT_EQ(doc["experimental"], json::parse(R"({"clash_api":
    {"external_controller": "127.0.0.1:19090", "secret": "secret"}})"));
  EXPECT_EQ(doc["route"]["rule_set"][0], json::parse(R"({"type": "local", "tag": "ads",
    "format": "binary", "path": "/rules/geosite-category-ads-all.srs"})"));
}

TEST(BuildConfig, InboundFollowsTUN) {
  Settings s = DefaultSettings();
  EXPECT_EQ(build(TrojanNode(), s)["inbounds"], json::parse(R"([{"type": "mixed", "tag": "mixed-in",
    "listen": "127.0.0.1", "listen_port": 7890}])"));
  s.UseTUN = true;
  EXPECT_EQ(build(TrojanNode(), s)["inbounds"], json::parse(R"([{"type": "tun", "tag": "tun-in",
    "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 9000, "auto_route": true,
    "stack": "gvisor"}])"));
}

TEST(BuildConfig, LogLevelFollowsVerboseLog) {
  Settings s = DefaultSettings();
  EXPECT_EQ(build(TrojanNode(), s)["log"], json::parse(R"({"level": "warn", "timestamp": true})"));
  s.VerboseLog = true;
  EXPECT_EQ(build(TrojanNode(), s)["log"], json::parse(R"({"level": "debug", "timestamp": true})"));
}

TEST(BuildConfig, CustomProxyRulesComeBeforeDirectAndGeographic) {
  Settings s = settingsWith("rule", false, false);
  s.CustomProxyRules = "same.com\nip:1.2.3.4";
  s.CustomDirectRules = "same.com suffix:cn";
  EXPECT_EQ(compact(build(TrojanNode(), s)["route"]["rules"]),
            (std::vector<std::string>{
                kSniff, kPrivate, R"({"domain":["same.com"],"outbound":"proxy"})",
                R"({"ip_cidr":["1.2.3.4"],"outbound":"proxy"})",
                R"({"domain":["same.com"],"outbound":"direct"})",
                R"({"domain_suffix":["cn"],"outbound":"direct"})", kGeosite, kGeoip}));
}

TEST(BuildConfig, RuleSetPathsAreNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Library/Application Support/Korvale/rule-sets",
       "/Library/Application Support/Korvale/rule-sets/geoip-cn.srs"},
      {"/a/b/", "/a/b/geoip-cn.srs"},
      {"/a//b/./", "/a/b/geoip-cn.srs"},
      {"/a/x/../b", "/a/b/geoip-cn.srs"},
      {"rules/", "rules/geoip-cn.srs"},
      {"/", "/geoip-cn.srs"},
      {"", "geoip-cn.srs"}};
  for (const auto& [dir, want] : cases) {
    auto text = BuildConfig(TrojanNode(), settingsWith("rule", false, false), dir, "s");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(json::parse(text.value())["route"]["rule_set"][1]["path"], want) << dir;
  }
}

// Checks, on the text itself, that every object's keys are in ascending byte
// order (ordered_json keeps them as written).
void expectSortedKeys(const nlohmann::ordered_json& j, const std::string& where) {
  if (j.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      EXPECT_TRUE(first || previous < key) << where << ": " << previous << " before " << key;
      previous = key;
      first = false;
      expectSortedKeys(value, where + "." + key);
    }
  } else if (j.is_array()) {
    for (const auto& value : j) expectSortedKeys(value, where + "[]");
  }
}

TEST(BuildConfig, TextLayoutAndEscapes) {
  Node node = TrojanNode();
  node.Password = "<a&b>\u2028\u2029 密码 \xff";
  Settings s = withTUN(withCustom(DefaultSettings()));
  auto first = BuildConfig(node, s, "/rules", "secret");
  auto second = BuildConfig(node, s, "/rules", "secret");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  const std::string& text = first.value();

  EXPECT_TRUE(text.starts_with("{\n  \"dns\": {\n    \"final\": \"proxy\",\n")) << text;
  EXPECT_TRUE(text.ends_with("\n}")) << "no line break after the closing brace";
  EXPECT_NE(text.find(R"("password": "\u003ca\u0026b\u003e\u2028\u2029 密码 )"
                      "\xef\xbf\xbd\""),
            std::string::npos);
  for (const char* raw : {"<", ">", "&", "\u2028", "\u2029", "\xff"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << "raw " << raw << " in the text";
  }
  // Two spaces per level, one member or element per line.
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t end = text.find('\n', lineStart);
    std::string line = text.substr(lineStart, end == std::string::npos ? end : end - lineStart);
    size_t indent = line.find_first_not_of(' ');
    EXPECT_EQ(indent % 2, 0u) << line;
    if (end == std::string::npos) break;
    lineStart = end + 1;
  }
  auto ordered = nlohmann::ordered_json::parse(text);
  expectSortedKeys(ordered, "$");
  std::vector<std::string> top;
  for (const auto& [key, value] : ordered.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"dns", "experimental", "inbounds", "log", "outbounds",
                                           "route"}));
}

}  // namespace
}  // namespace korvale
