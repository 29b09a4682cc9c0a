#include <limits>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/core/base/json_text.h"
#include "internal/core/model/model_json.h"

namespace korvale {
namespace {

std::string compact(const ojson& j) { return DumpJson(j, JsonLayout::kCompact); }

TEST(NodeTest, IdentifierAndAddress) {
  struct Case {
    std::string server;
    int64_t port;
    std::string name, id, address;
  } cases[] = {
      {"192.0.2.10", 443, "HK 01", "192.0.2.10|443|HK 01", "192.0.2.10:443"},
      {"a.example", 0, "x", "a.example|0|x", "a.example:0"},
      {"a.example", 8443, "a|b", "a.example|8443|a|b", "a.example:8443"},
      {"2001:db8::1", 443, "v6", "2001:db8::1|443|v6", "[2001:db8::1]:443"},
  };
  for (const Case& c : cases) {
    Node n;
    n.Server = c.server;
    n.Port = c.port;
    n.Name = c.name;
    EXPECT_EQ(n.ID(), c.id);
    EXPECT_EQ(n.Address(), c.address);
  }
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(65535), "65535");
}

TEST(TrafficInfoTest, UsedPrefersQuotaFigures) {
  TrafficInfo t;
  t.TotalUp = 100;
  t.TotalDown = 50;
  EXPECT_EQ(t.Used(), 150);
  t.Upload = 10;
  t.Download = 5;
  EXPECT_EQ(t.Used(), 15);
  // A header may report the largest values there are; the sum must not wrap.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  t.Upload = kMax;
  t.Download = 1;
  EXPECT_EQ(t.Used(), kMax);
  t.Upload = t.Download = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(t.Used(), 150);
}

TEST(ModelJsonTest, NodeKeysInTableOrderAndAlpnNullVersusEmpty) {
  Node n;
  n.Name = "HK";
  EXPECT_EQ(compact(ToJson(n)),
            R"({"name":"HK","server":"","port":0,"password":"","sni":"","alpn":null,)"
            R"("allowInsecure":false,"transport":"","wsPath":"","wsHost":"",)"
            R"("grpcServiceName":"","fingerprint":"","protocolType":"","uuid":"","flow":"",)"
            R"("realityPublicKey":"","realityShortID":"","tlsEnabled":false,"region":""})");
  for (const char* alpn : {"null", "[]"}) {
    Node read;
    ASSERT_TRUE(
        FromJson(nlohmann::json::parse(std::string(R"({"alpn":)") + alpn + "}"), read).ok());
    EXPECT_TRUE(read.ALPN.value_or(std::vector<std::string>{}).empty()) << alpn;
  }
  Node two;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"alpn":["h2","http/1.1"]})"), two).ok());
  EXPECT_EQ(*two.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST(ModelJsonTest, ProxyBackupKeyOnlyWhenPresent) {
  Settings s = DefaultSettings();
  EXPECT_FALSE(ToJson(s).contains("proxyBackup"));
  s.ProxyBackup = ProxyBackup{true, "127.0.0.1:7890", ""};
  EXPECT_EQ(compact(ToJson(s)["proxyBackup"]), R"({"enable":true,"server":"127.0.0.1:7890"})");
  s.ProxyBackup->Override = "*.local";
  EXPECT_EQ(compact(ToJson(s)["proxyBackup"]),
            R"({"enable":true,"server":"127.0.0.1:7890","override":"*.local"})");
}

TEST(ModelJsonTest, NewStateWritesNullTimesAndEmptyNodeList) {
  ojson j = ToJson(NewState());
  EXPECT_TRUE(j["lastUpdated"].is_null());
  EXPECT_TRUE(j["traffic"]["expire"].is_null());
  EXPECT_EQ(compact(j["nodes"]), "[]");
}

TEST(ModelJsonTest, ViewAlwaysCarriesFixedMembers) {
  View v;
  EXPECT_EQ(compact(ToJson(v)).substr(compact(ToJson(v)).find("\"status\"")),
            R"("status":"disconnected","error":"","latencies":{},"latencyFailures":{},)"
            R"("connectionHint":"","clashPort":19090,)"
            R"("elevated":false,"helperMismatch":false,"version":"1.0.0"})");
  v.Latencies = {{"b|1|x", 20}, {"a|1|y", 10}};
  EXPECT_EQ(compact(ToJson(v)["latencies"]), R"({"a|1|y":10,"b|1|x":20})");
}

TEST(ModelJsonTest, TimesRoundTripWithZoneAndTrimmedFraction) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T08:09:10Z", "2024-05-01T08:09:10Z"},
      {"2024-05-01T08:09:10.500000000+08:00", "2024-05-01T08:09:10.5+08:00"},
      {"2024-05-01T08:09:10.123456789-05:30", "2024-05-01T08:09:10.123456789-05:30"},
      {"2024-05-01T08:09:10+00:00", "2024-05-01T08:09:10Z"},
      {"1999-12-31T23:59:59.000001Z", "1999-12-31T23:59:59.000001Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out);
  }
  auto a = ParseRFC3339("2024-05-01T08:00:00+08:00");
  auto b = ParseRFC3339("2024-05-01T00:00:00Z");
  EXPECT_EQ(a->seconds, b->seconds);
  // Far-future expiry dates stay exact (no overflow of a nanosecond count).
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("4050-01-01T00:00:00.5Z")), "4050-01-01T00:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("0001-01-01T00:00:00Z")), "0001-01-01T00:00:00Z");
  for (const char* bad : {"", "2024-05-01", "2024-05-01 08:09:10Z", "2024-13-01T00:00:00Z",
                          "2024-02-30T00:00:00Z", "2024-05-01T08:09:10", "2024-05-01T08:09:10.Z",
                          "2024-05-01T08:09:10+0800", "2024-05-01T08:09:10Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(ModelJsonTest, ReaderKeepsMissingIgnoresUnknownRejectsWrongTypes) {
  Settings s = DefaultSettings();
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"mode":"global","whatever":[1,2]})"), s).ok());
  EXPECT_EQ(s.Mode, "global");
  EXPECT_TRUE(s.AdBlock);
  EXPECT_EQ(s.AutoUpdateHours, 6);

  const char* wrong[] = {
      R"({"settings":{"adBlock":"yes"}})",
      R"({"settings":{"autoUpdateHours":1.5}})",
      R"({"settings":{"mode":3}})",
      R"({"nodes":{}})",
      R"({"nodes":[{"port":"443"}]})",
      R"({"lastUpdated":"yesterday"})",
      R"({"traffic":{"expire":5}})",
      R"({"settings":[]})",
      R"({"nodes":[{"alpn":[1]}]})",
      R"({"traffic":{"total":18446744073709551615}})",
      R"([])",
  };
  for (const char* text : wrong) EXPECT_FALSE(DecodeStateFile(text).ok()) << text;
}

TEST(ModelJsonTest, WriterEscapesHtmlCharactersAndRepairsUtf8) {
  Node n;
  n.Name = std::string("<b>&\xff") + "香港";
  std::string text = compact(ToJson(n));
  EXPECT_NE(text.find(R"("name":"\u003cb\u003e\u0026)"
                      "\xEF\xBF\xBD"
                      "香港\""),
            std::string::npos)
      << text;
  nlohmann::json sep = "a\u2028b";
  EXPECT_EQ(DumpJson(sep, JsonLayout::kCompact, LineSeparators::kEscape), R"("a\u2028b")");
  EXPECT_EQ(DumpJson(sep, JsonLayout::kCompact), "\"a\u2028b\"");
}

TEST(ModelJsonTest, ReaderRepairsInvalidUtf8InStrings) {
  auto s = DecodeStateFile("{\"subscriptionName\":\"a\xC3\"}");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->SubscriptionName, "a\xEF\xBF\xBD");
}

// An escaped surrogate without its partner is valid JSON text; it reads as
// U+FFFD instead of failing the whole file.
TEST(ModelJsonTest, ReaderReplacesLoneSurrogateEscapes) {
  struct Case {
    const char* json;  // the escaped text of "subscriptionName"
    std::string want;
  } cases[] = {
      {R"(a\ud800b)",
       "a\xEF\xBF\xBD"
       "b"},
      {R"(\udc00)", "\xEF\xBF\xBD"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},  // a valid pair stays
      {R"(\ud83d\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\ud83d\ud83d\ude00)",
       "\xEF\xBF\xBD"
       "\xF0\x9F\x98\x80"},
      {R"(\\ud800)", R"(\ud800)"},  // an escaped backslash, no escape
      {R"(\"\ud800)", "\"\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string text = std::string(R"({"subscriptionName":")") + c.json + R"(","x":"\ud800"})";
    auto s = DecodeStateFile(text);
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_EQ(s->SubscriptionName, c.want) << text;
  }
  EXPECT_FALSE(DecodeStateFile(R"({"subscriptionName":"\ud8"})").ok());
}

TEST(ModelJsonTest, StateFileRoundTripIsByteIdentical) {
  State s = NewState();
  s.Settings.SubscriptionURL = "https://example.com/sub?token=abc&x=<1>";
  s.Settings.ProxyBackup = ProxyBackup{false, "", "x"};
  Node n;
  n.Name = "日本 02";
  n.Server = "2001:db8::2";
  n.Port = 8443;
  n.ALPN = std::vector<std::string>{"h2"};
  n.Protocol = "vless";
  s.Nodes = {n};
  s.LastUpdated = ParseRFC3339("2024-05-01T08:09:10.123+08:00");
  s.Traffic.Total = int64_t(1) << 40;
  std::string text = EncodeStateFile(s);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.substr(0, 16), "{\n  \"settings\": ");
  auto back = DecodeStateFile(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  EXPECT_EQ(EncodeStateFile(*back), text);
}

}  // namespace
}  // namespace korvale

namespace korvale {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A state file as the application wrote it before nodes had fields beyond
// those of Trojan and VLESS: it must load and save byte for byte the same.
TEST(ModelJsonTest, StateFileFromBeforeTheNewProtocolsIsWrittenBackUnchanged) {
  const std::string text =
      readFile(std::string(KORVALE_SOURCE_DIR) + "/tests/model/golden/state-trojan-vless.json");
  ASSERT_FALSE(text.empty());
  auto state = DecodeStateFile(text);
  ASSERT_TRUE(state.ok()) << state.error().text();
  ASSERT_EQ(state->Nodes.size(), 3u);
  EXPECT_EQ(EncodeStateFile(*state), text);
}

TEST(ModelJsonTest, ProtocolFieldsAreWrittenOnlyWhenSetAndReadBack) {
  Node n;
  n.Protocol = "hysteria2";
  n.Options.edit().Method = "aes-128-gcm";
  n.Options.edit().Plugin = "obfs-local";
  n.Options.edit().PluginOpts = "obfs=tls";
  n.Options.edit().AlterID = 4;
  n.Options.edit().Obfs = "salamander";
  n.Options.edit().ObfsPassword = "o";
  n.Options.edit().PinSHA256 = "ab";
  n.Options.edit().ServerPorts = {"443:443", "2000:3000"};
  n.Options.edit().UpMbps = 10;
  n.Options.edit().DownMbps = 20;
  n.Options.edit().CongestionControl = "bbr";
  n.Options.edit().UDPRelayMode = "quic";
  n.Options.edit().DisableSNI = true;
  n.Options.edit().UDP = false;
  const ojson j = ToJson(n);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> tail(keys.end() - 14, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"method", "plugin", "pluginOpts", "alterID", "obfs",
                                            "obfsPassword", "pinSHA256", "serverPorts", "upMbps",
                                            "downMbps", "congestionControl", "udpRelayMode",
                                            "disableSNI", "udp"}));
  EXPECT_EQ(keys[keys.size() - 15], "region");
  EXPECT_EQ(j["udp"], false);
  Node back;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(j.dump()), back).ok());
  EXPECT_EQ(back, n);

  // Cleared again, none of them is written; null empties the port list.
  EXPECT_EQ(ToJson(Node{}).size(), 19u);
  Node withPorts = n;
  ASSERT_TRUE(
      FromJson(nlohmann::json::parse(R"({"serverPorts": null, "udp": null})"), withPorts).ok());
  EXPECT_TRUE(withPorts.Options.edit().ServerPorts.empty());
  EXPECT_FALSE(withPorts.Options.edit().UDP.has_value());
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"udp": "no"})"), withPorts).ok());
}

}  // namespace
}  // namespace korvale
