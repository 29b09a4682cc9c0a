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
    EXPECT_EQ(n.Key(), c.id);
    EXPECT_EQ(n.Address(), c.address);
  }
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(65535), "65535");
}

// Two providers may list the same server, port and name: their nodes differ
// by the subscription's id, and each id finds its own node.
TEST(NodeTest, NodeIDsAreUniqueAcrossSubscriptions) {
  Node a;
  a.Server = "hk.example";
  a.Port = 443;
  a.Name = "HK";
  Node b = a;
  b.Password = "other";
  State s = NewState();
  CurrentSubscription(s).Nodes = {a};
  s.Subscriptions.push_back(NewSubscription("12"));
  s.Subscriptions.back().Nodes = {b};

  EXPECT_EQ(NodeID(s.Subscriptions[0], a), "1|hk.example|443|HK");
  EXPECT_EQ(NodeID(s.Subscriptions[1], b), "12|hk.example|443|HK");
  ASSERT_NE(FindNode(s, "1|hk.example|443|HK"), nullptr);
  EXPECT_EQ(FindNode(s, "1|hk.example|443|HK")->Password, "");
  ASSERT_NE(FindNode(s, "12|hk.example|443|HK"), nullptr);
  EXPECT_EQ(FindNode(s, "12|hk.example|443|HK")->Password, "other");
  for (const char* missing : {"hk.example|443|HK", "2|hk.example|443|HK", "1|", "", "1"}) {
    EXPECT_EQ(FindNode(s, missing), nullptr) << missing;
  }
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

// What a file of the first version holds that this one drops or reads
// differently, and what it leaves alone.
TEST(ModelJsonTest, OlderFormsAreReadAndMarkedForSaving) {
  const std::string nodes = R"("nodes":[{"name":"HK","server":"hk","port":443}])";
  const std::string list = R"("subscriptions":[{"id":"1",)" + nodes + "}]";
  struct Case {
    const char* name;
    std::string file;
    std::string selection;  // as read
    bool older;
  } cases[] = {
      {"a proxy backup of the first version",
       R"({"settings":{"mode":"global","proxyBackup":{"enable":true,"server":"127.0.0.1:1080"}}})",
       "", true},
      {"one subscription, selection without its id",
       R"({"settings":{"selectedNodeID":"hk|443|HK"},)" + nodes + "}", "1|hk|443|HK", true},
      {"one subscription, selection with its id",
       R"({"settings":{"selectedNodeID":"1|hk|443|HK"},)" + nodes + "}", "1|hk|443|HK", true},
      {"a list, selection of a listed node",
       R"({"settings":{"selectedNodeID":"1|hk|443|HK"},)" + list + "}", "1|hk|443|HK", false},
      {"a list, selection of no listed node stays as it was",
       R"({"settings":{"selectedNodeID":"gone|1|x"},)" + list + "}", "gone|1|x", false},
      {"nothing to bring up to date", R"({"settings":{"mode":"global"}})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeStateFile(c.file);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->State.Settings.SelectedNodeID, c.selection);
    EXPECT_EQ(d->OlderForm, c.older);
    const std::string saved = EncodeStateFile(d->State);
    EXPECT_EQ(saved.find("proxyBackup"), std::string::npos);
    EXPECT_FALSE(DecodeStateFile(saved)->OlderForm);
  }
  // The record keeps being checked as far as JSON goes: a file that is not
  // one still yields nothing.
  EXPECT_FALSE(DecodeStateFile(R"({"settings":{"proxyBackup":{"enable":true})").ok());
}

// Ids name each subscription's nodes: a hand-edited file's missing, repeated
// or malformed ones get fresh ids, and the file is saved again.
TEST(ModelJsonTest, MissingOrRepeatedSubscriptionIdsAreGivenFreshOnes) {
  auto d = DecodeStateFile(
      R"({"subscriptions":[{"id":"3","url":"a"},{"id":"3","url":"b"},{"url":"c"},{"id":"x|1"}]})");
  ASSERT_TRUE(d.ok()) << d.error().text();
  std::vector<std::string> ids;
  for (const Subscription& sub : d->State.Subscriptions) ids.push_back(sub.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "5", "6"}));
  EXPECT_TRUE(d->OlderForm);
}

TEST(ModelJsonTest, NewStateWritesNoSubscriptionAndASubscriptionNullTimes) {
  EXPECT_EQ(compact(ToJson(NewState())["subscriptions"]), "[]");
  State s;
  CurrentSubscription(s);
  const ojson sub = ToJson(s)["subscriptions"][0];
  EXPECT_TRUE(sub["lastUpdated"].is_null());
  EXPECT_TRUE(sub["quota"]["expire"].is_null());
  EXPECT_EQ(compact(sub["nodes"]), "[]");
  EXPECT_FALSE(sub.contains("customName"));
}

TEST(ModelJsonTest, ViewAlwaysCarriesFixedMembers) {
  View v;
  EXPECT_EQ(compact(ToJson(v)).substr(compact(ToJson(v)).find("\"status\"")),
            R"("status":"disconnected","error":"","latencies":{},"latencyFailures":{},)"
            R"("connectionHint":"","autoNodeID":"","skippedNotice":"","clashPort":19090,)"
            R"("elevated":false,"helperMismatch":false,"helperStopped":false,"progress":"",)"
            R"("notice":"","version":"1.0.0"})");
  v.Latencies = {{"b|1|x", 20}, {"a|1|y", 10}};
  EXPECT_EQ(compact(ToJson(v)["latencies"]), R"({"a|1|y":10,"b|1|x":20})");
}

// The page reads each node's id and each subscription's name to show from
// the view, and the run's figures beside the subscriptions; the stored form
// carries none of them.
TEST(ModelJsonTest, ViewCarriesNodeIdsNamesToShowAndTheLiveFigures) {
  View v;
  Node n;
  n.Name = "HK";
  n.Server = "hk";
  n.Port = 443;
  Subscription provider = NewSubscription("1");
  provider.URL = "https://a.example/s";
  provider.Name = "机场";
  provider.CustomName = "主力";
  provider.Nodes = {n};
  provider.Quota = Quota{5, 6, 7, std::nullopt};
  Subscription own = NewSubscription("2");
  own.Nodes = {n};
  v.State.Subscriptions = {provider, own};
  v.Live = LiveTraffic{1, 2, 3, 4};
  const ojson j = ToJson(v);
  const ojson& subs = j["state"]["subscriptions"];
  EXPECT_EQ(subs[0]["nodes"][0]["id"], "1|hk|443|HK");
  EXPECT_EQ(subs[0]["nodes"][0].begin().key(), "id");
  EXPECT_EQ(subs[1]["nodes"][0]["id"], "2|hk|443|HK") << "the same node in two subscriptions";
  EXPECT_EQ(subs[0]["displayName"], "主力");
  EXPECT_EQ(subs[0]["handAdded"], false);
  EXPECT_EQ(subs[1]["displayName"], "手动添加");
  EXPECT_EQ(subs[1]["handAdded"], true);
  EXPECT_EQ(compact(subs[0]["quota"]), R"({"upload":5,"download":6,"total":7,"expire":null})");
  EXPECT_EQ(compact(j["traffic"]), R"({"upRate":1,"downRate":2,"totalUp":3,"totalDown":4})");
  const std::string stored = EncodeStateFile(v.State);
  EXPECT_EQ(stored.find("\"id\": \"1|"), std::string::npos);
  EXPECT_EQ(stored.find("displayName"), std::string::npos);
  EXPECT_EQ(stored.find("upRate"), std::string::npos);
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
      R"({"subscriptions":{}})",
      R"({"subscriptions":[{"id":1}]})",
      R"({"subscriptions":[{"nodes":[{"port":"443"}]}]})",
      R"({"subscriptions":[{"quota":{"expire":"soon"}}]})",
      R"({"settings":{"mode":3},"subscriptions":[]})",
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
  EXPECT_EQ(CurrentSubscription(s->State).Name, "a\xEF\xBF\xBD");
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
    EXPECT_EQ(CurrentSubscription(s->State).Name, c.want) << text;
  }
  EXPECT_FALSE(DecodeStateFile(R"({"subscriptionName":"\ud8"})").ok());
}

TEST(ModelJsonTest, StateFileRoundTripIsByteIdentical) {
  State s = NewState();
  Subscription& sub = CurrentSubscription(s);
  sub.CustomName = "主力";
  sub.URL = "https://example.com/sub?token=abc&x=<1>";
  Node n;
  n.Name = "日本 02";
  n.Server = "2001:db8::2";
  n.Port = 8443;
  n.ALPN = std::vector<std::string>{"h2"};
  n.Protocol = "vless";
  sub.Nodes = {n};
  sub.Name = "机场 & 朋友";
  sub.LastUpdated = ParseRFC3339("2024-05-01T08:09:10.123+08:00");
  sub.Quota = Quota{1, 2, int64_t(1) << 40, ParseRFC3339("2025-01-01T00:00:00Z")};
  s.Settings.SelectedNodeID = NodeID(sub, n);
  Subscription own = NewSubscription("4");
  own.Nodes = {n};
  s.Subscriptions.push_back(own);
  std::string text = EncodeStateFile(s);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.rfind("{\n  \"settings\": {\n    \"mode\": ", 0), 0u);
  auto back = DecodeStateFile(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->State, s);
  EXPECT_FALSE(back->OlderForm);
  EXPECT_EQ(EncodeStateFile(back->State), text);
}

// The state file is written as text without building its tree; it must be
// the tree's dump byte for byte, whatever the records hold.
TEST(ModelJsonTest, StateFileTextIsTheTreesDump) {
  Node plain;
  plain.Name = "香港 01";
  plain.Server = "203.0.113.1";
  plain.Port = 443;
  Node escaped = plain;
  escaped.Name = std::string("a\"b\\c\n\t\x01<&>\xff\xe2\x80\xa8 ") + "\x7f";
  escaped.ALPN = std::vector<std::string>{};
  escaped.Options.edit().ServerPorts = {"1000:2000", "3000"};
  escaped.Options.edit().UDP = false;
  escaped.Options.edit().AlterID = -1;
  Node listed = plain;
  listed.ALPN = std::vector<std::string>{"h2", "http/1.1"};
  listed.Options.edit().Method = "aes-128-gcm";
  listed.Options.edit().DisableSNI = true;

  const auto withNodes = [](std::vector<Node> nodes, bool dated) {
    State s = NewState();
    Subscription& sub = CurrentSubscription(s);
    sub.Nodes = std::move(nodes);
    sub.CustomName = dated ? "主力" : "";
    if (dated) {
      sub.LastUpdated = ParseRFC3339("2024-05-01T08:09:10.123+08:00");
      sub.Quota.Expire = ParseRFC3339("2025-01-01T00:00:00Z");
    }
    return s;
  };
  State two = withNodes({plain, listed}, true);
  two.Subscriptions.push_back(NewSubscription("4"));
  two.Settings.LatencyTestURL = "https://example.com/<204>";
  const std::pair<const char*, State> cases[] = {
      {"no subscription", NewState()},
      {"no nodes", withNodes({}, false)},
      {"plain node", withNodes({plain}, false)},
      {"escapes, empty and set lists", withNodes({escaped, listed}, true)},
      {"two subscriptions", two},
  };
  for (const auto& [name, state] : cases) {
    EXPECT_EQ(EncodeStateFile(state), DumpJson(ToJson(state), JsonLayout::kIndented)) << name;
  }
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
// those of Trojan and VLESS: its one subscription reads into the list with
// everything it held, and the file written back reads the same.
TEST(ModelJsonTest, StateFileFromBeforeTheNewProtocolsReadsIntoAListWithoutLoss) {
  const std::string text =
      readFile(std::string(KORVALE_SOURCE_DIR) + "/tests/model/golden/state-trojan-vless.json");
  ASSERT_FALSE(text.empty());
  auto state = DecodeStateFile(text);
  ASSERT_TRUE(state.ok()) << state.error().text();
  ASSERT_EQ(state->State.Subscriptions.size(), 1u);
  const Subscription& sub = state->State.Subscriptions[0];
  ASSERT_EQ(sub.Nodes.size(), 3u);
  EXPECT_EQ(sub.Name, "我的订阅");
  EXPECT_EQ(sub.Quota.Total, 107374182400);
  // Every node and setting as the old reader of one subscription read it.
  const nlohmann::json old = nlohmann::json::parse(text);
  for (size_t i = 0; i < sub.Nodes.size(); ++i) {
    EXPECT_EQ(nlohmann::json(ToJson(sub.Nodes[i])), old["nodes"][i]) << i;
  }
  nlohmann::json settings = old["settings"];
  settings.erase("subscriptionURL");
  settings["selectedNodeID"] = "1|" + settings["selectedNodeID"].get<std::string>();
  EXPECT_EQ(nlohmann::json(ToJson(state->State.Settings)), settings);
  auto back = DecodeStateFile(EncodeStateFile(state->State));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->State, state->State);
  EXPECT_FALSE(back->OlderForm);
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

// The automatic choice's value names its subscription and is never a NodeID,
// which starts with the subscription id's digits.
TEST(AutoSelectIDTest, NamesItsSubscriptionAndNoNode) {
  State s = NewState();
  Node n;
  n.Name = "auto:1";
  n.Server = "auto";
  n.Port = 1;
  CurrentSubscription(s).Nodes = {n};
  const std::string id = AutoSelectID(CurrentSubscription(s));
  EXPECT_EQ(id, "auto:1");
  EXPECT_EQ(FindNode(s, id), nullptr);
  EXPECT_EQ(AutoSelectSubscriptionID(NodeID(CurrentSubscription(s), n)), "");
  const std::pair<const char*, const char*> cases[] = {
      {"auto:1", "1"}, {"auto:", ""}, {"", ""}, {"1|auto:1|443|x", ""}, {"Auto:1", ""}};
  for (const auto& [text, want] : cases) EXPECT_EQ(AutoSelectSubscriptionID(text), want) << text;
}

}  // namespace
}  // namespace korvale
