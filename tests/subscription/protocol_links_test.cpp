// Share links of Shadowsocks, VMess, Hysteria2 and TUIC: each case a link and
// the whole node it must give, or none when the core could not use it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/text_util.h"
#include "internal/core/model/model_json.h"
#include "internal/core/subscription/hysteria2_link.h"
#include "internal/core/subscription/shadowsocks_link.h"
#include "internal/core/subscription/share_links.h"
#include "internal/core/subscription/subscription.h"
#include "internal/core/subscription/tuic_link.h"
#include "internal/core/subscription/vmess_link.h"

namespace korvale {

// Failures show the node as JSON instead of its bytes.
void PrintTo(const Node& n, std::ostream* os) { *os << ToJson(n).dump(); }

namespace {

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 16 and 32 bytes in standard base64, as the 2022 methods take them.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct LinkCase {
  std::string link;
  std::optional<Node> want;  // nullopt: the link is dropped
};

std::string URLSafe(std::string b64, bool keepPadding) {
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!keepPadding) {
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
  }
  return b64;
}

Node ss(std::string method, std::string password, std::string server, int64_t port,
        std::string name) {
  Node n;
  n.Protocol = "shadowsocks";
  n.Transport = "tcp";
  n.Options.edit().Method = std::move(method);
  n.Password = std::move(password);
  n.Server = std::move(server);
  n.Port = port;
  n.Name = std::move(name);
  return n;
}

TEST(ShadowsocksLink, Forms) {
  const std::string userinfo = base64Encode("aes-256-gcm:ab?>");  // holds "/"
  ASSERT_NE(userinfo.find('/'), std::string::npos);
  Node plain = ss("aes-256-gcm", "ab?>", "h.example", 8388, "香港 01");
  plain.Region = "HK";
  Node obfs = ss("chacha20-ietf-poly1305", "pw", "h.example", 443, "h.example:443");
  obfs.Options.edit().Plugin = "obfs-local";
  obfs.Options.edit().PluginOpts = "obfs=tls;obfs-host=www.bing.com";
  Node v2ray = obfs;
  v2ray.Options.edit().Plugin = "v2ray-plugin";
  v2ray.Options.edit().PluginOpts = "mode=websocket;tls;host=cdn.example;path=/ws\\;x";
  const std::string chachaUser = URLSafe(base64Encode("chacha20-ietf-poly1305:pw"), false);

  const LinkCase cases[] = {
      // SIP002 with the user part in URL-safe base64, unpadded and padded,
      // and in the standard alphabet with "/" in it.
      {"ss://" + URLSafe(userinfo, false) + "@h.example:8388#%E9%A6%99%E6%B8%AF%2001", plain},
      {"ss://" + URLSafe(userinfo, true) + "@h.example:8388/#香港 01", plain},
      {"ss://" + userinfo + "@h.example:8388#香港 01", plain},
      // The 2022 methods: "method:password" percent-encoded, a relay's keys
      // joined by ":", the method in capitals.
      {"ss://2022-blake3-aes-128-gcm:" + std::string("AAECAwQFBgcICQoLDA0ODw%3D%3D") +
           "@[2001:db8::1]:443#k",
       ss("2022-blake3-aes-128-gcm", kKey16, "2001:db8::1", 443, "k")},
      {"ss://2022-BLAKE3-AES-256-GCM:" + std::string(kKey32) + "%3A" + kKey32 + "@h:1#r",
       ss("2022-blake3-aes-256-gcm", std::string(kKey32) + ":" + kKey32, "h", 1, "r")},
      {"ss://2022-blake3-aes-128-gcm:" + std::string(kKey32) + "@h:1", std::nullopt},  // key length
      {"ss://2022-blake3-aes-256-gcm:not-a-key@h:1", std::nullopt},
      {"ss://2022-blake3-aes-128-gcm:AAECAwQFBgcICQoLDA0ODw@h:1", std::nullopt},  // unpadded
      // The older form: all of it base64, with or without a "/" after it.
      {"ss://" + base64Encode("aes-256-gcm:ab?>@h.example:8388") + "#香港 01", plain},
      {"ss://" + URLSafe(base64Encode("aes-256-gcm:ab?>@h.example:8388"), false) + "/#香港 01",
       plain},
      {"ss://" + base64Encode("aes-256-gcm:pw@h.example") + "#no port", std::nullopt},
      // Plugins: obfs-local under its names, v2ray-plugin over WebSocket.
      {"ss://" + chachaUser +
           "@h.example:443?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Dwww.bing.com",
       obfs},
      {"ss://" + chachaUser + "@h.example:443/?plugin=simple-obfs;obfs=tls;obfs-host=www.bing.com",
       obfs},
      {"ss://" + chachaUser +
           "@h.example:443?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dcdn.example"
           "%3Bpath%3D%2Fws%5C%3Bx",
       v2ray},
      {"ss://" + chachaUser + "@h.example:443?plugin=obfs-local%3Bobfs%3Dwebsocket", std::nullopt},
      {"ss://" + chachaUser + "@h.example:443?plugin=obfs-local", std::nullopt},
      {"ss://" + chachaUser + "@h.example:443?plugin=v2ray-plugin%3Bmode%3Dquic", std::nullopt},
      {"ss://" + chachaUser + "@h.example:443?plugin=kcptun%3Bkey%3Dk", std::nullopt},
      // Unusable otherwise: an unknown method, no password, no or a bad port,
      // a malformed name, a user part that is neither form.
      {"ss://" + URLSafe(base64Encode("aes-256-cfb8:pw"), false) + "@h:1", std::nullopt},
      {"ss://" + URLSafe(base64Encode("aes-256-gcm:"), false) + "@h:1", std::nullopt},
      {"ss://" + chachaUser + "@h.example", std::nullopt},
      {"ss://" + chachaUser + "@h.example:0", std::nullopt},
      {"ss://" + chachaUser + "@h.example:80a", std::nullopt},
      {"ss://" + chachaUser + "@h.example:443#100%", std::nullopt},
      {"ss://!!!@h.example:443", std::nullopt},
      {"ss://" + chachaUser + "@bad host:443", std::nullopt},
  };
  for (const LinkCase& c : cases) {
    EXPECT_EQ(parseShadowsocksURI(c.link), c.want) << c.link;
  }
}

std::string vmessLink(const std::string& json, bool urlSafe, bool padded) {
  const std::string b64 = base64Encode(json);
  return "vmess://" + (urlSafe ? URLSafe(b64, padded) : b64);
}

Node vm(std::string transport) {
  Node n;
  n.Protocol = "vmess";
  n.Server = "vm.example";
  n.Port = 443;
  n.UUID = kUUID;
  n.Name = "美国 01";
  n.Region = "US";
  n.Transport = std::move(transport);
  return n;
}

TEST(VmessLink, JSONMembers) {
  const std::string head =
      R"("v": "2", "ps": "美国 01", "add": "vm.example", "id": "b831381d-6324-4d53-ad4f-8cda48b30811")";
  auto obj = [&](const std::string& rest) { return "{" + head + ", " + rest + "}"; };

  Node ws = vm("ws");
  ws.WSPath = "/ray";
  ws.WSHost = "cdn.example,b.example";
  ws.TLS = true;
  ws.SNI = "cdn.example";  // from the host, as links before "sni" meant
  ws.Options.edit().Method = "auto";
  ws.Options.edit().AlterID = 64;
  Node grpc = vm("grpc");
  grpc.GRPCService = "svc";
  grpc.TLS = true;
  grpc.SNI = "s.example";
  grpc.ALPN = std::vector<std::string>{"h2"};
  grpc.Fingerprint = "firefox";
  grpc.AllowInsecure = true;
  Node h2 = vm("h2");
  h2.WSPath = "/";
  h2.Options.edit().Method = "chacha20-poly1305";
  Node tcp = vm("tcp");
  tcp.Name = "vm.example:10086";
  tcp.Region = "";
  tcp.Port = 10086;

  const std::string wsJSON = obj(
      R"("port": "443", "aid": "64", "scy": "auto", "net": "ws", "type": "none",
         "host": "cdn.example,b.example", "path": "/ray", "tls": "tls")");
  const LinkCase cases[] = {
      // Both alphabets, with and without padding; port and aid as text.
      {vmessLink(wsJSON, false, true), ws},
      {vmessLink(wsJSON, true, false), ws},
      {vmessLink(wsJSON, true, true), ws},
      {vmessLink(obj(R"("port": 443, "net": "grpc", "path": "svc", "tls": "tls",
                    "sni": "s.example", "alpn": "h2", "fp": "firefox", "allowInsecure": true)"),
                 true, false),
       grpc},
      {vmessLink(obj(R"("port": 443, "net": "h2", "scy": "CHACHA20-POLY1305", "tls": "")"), false,
                 true),
       h2},
      {vmessLink(
           R"({"add": "vm.example", "port": 10086, "id": "b831381d-6324-4d53-ad4f-8cda48b30811",
                    "aid": 0, "net": "tcp", "type": "none", "tls": "none"})",
           false, true),
       tcp},
      // What the core cannot dial as meant.
      {vmessLink(obj(R"("port": 443, "net": "tcp", "type": "http")"), false, true), std::nullopt},
      {vmessLink(obj(R"("port": 443, "net": "kcp")"), false, true), std::nullopt},
      {vmessLink(obj(R"("port": 443, "scy": "aes-256-cfb")"), false, true), std::nullopt},
      {vmessLink(obj(R"("port": 443, "tls": "reality")"), false, true), std::nullopt},
      {vmessLink(obj(R"("port": 0)"), false, true), std::nullopt},
      {vmessLink(obj(R"("port": "x")"), false, true), std::nullopt},
      {vmessLink(R"({"add": "vm.example", "port": 443})", false, true), std::nullopt},
      {vmessLink(R"({"add": "bad host", "port": 443, "id": "u"})", false, true), std::nullopt},
      {vmessLink(R"(["not", "an", "object"])", false, true), std::nullopt},
      {vmessLink("{not json", false, true), std::nullopt},
      {"vmess://%%%", std::nullopt},
  };
  for (const LinkCase& c : cases) {
    EXPECT_EQ(parseVmessURI(c.link), c.want) << c.link;
  }
}

Node hy(std::string name) {
  Node n;
  n.Protocol = "hysteria2";
  n.Transport = "tcp";
  n.TLS = true;
  n.Server = "hy.example";
  n.Port = 443;
  n.Password = "auth";
  n.Name = std::move(name);
  return n;
}

TEST(Hysteria2Link, PortsObfsAndOptions) {
  Node full = hy("日本 01");
  full.Region = "JP";
  full.Password = "user:pass";
  full.SNI = "sni.example";
  full.AllowInsecure = true;  // kept as written; the pin keeps verification on
  full.Options.edit().Notice = std::string(kPinNotApplied);
  full.Options.edit().Obfs = "salamander";
  full.Options.edit().ObfsPassword = "o p";
  full.Options.edit().PinSHA256 = "BA:88";
  Node list = hy("l");
  list.Options.edit().ServerPorts = {"443:443", "8443:8443"};
  Node range = hy("r");
  range.Port = 20000;
  range.Options.edit().ServerPorts = {"20000:30000"};
  Node mixed = hy("m");
  mixed.Options.edit().ServerPorts = {"443:443", "20000:30000"};
  mixed.Server = "2001:db8::1";
  Node hopOnly = hy("mport");
  hopOnly.Options.edit().ServerPorts = {"443:443", "5000:6000"};

  const LinkCase cases[] = {
      {"hysteria2://user%3Apass@hy.example:443/?sni=sni.example&insecure=1&obfs=salamander"
       "&obfs-password=o+p&pinSHA256=BA:88#日本 01",
       full},
      {"HY2://auth@hy.example#hy.example:443", hy("hy.example:443")},
      {"hy2://auth@hy.example", hy("hy.example:443")},
      {"hy2://auth@hy.example:443,8443#l", list},
      {"hy2://auth@hy.example:20000-30000#r", range},
      {"hy2://auth@[2001:db8::1]:443,20000-30000#m", mixed},
      {"hy2://auth@hy.example:443?mport=5000-6000#mport", hopOnly},
      {"hy2://auth@hy.example:443?obfs=none#a", hy("a")},
      {"hy2://auth@hy.example:30000-20000", std::nullopt},
      {"hy2://auth@hy.example:443,", std::nullopt},
      {"hy2://auth@hy.example:443,abc", std::nullopt},
      {"hy2://auth@hy.example:70000", std::nullopt},
      {"hy2://auth@hy.example:443?obfs=salamander", std::nullopt},  // no password
      {"hy2://auth@hy.example:443?obfs=gecko&obfs-password=x", std::nullopt},
      {"hy2://@hy.example:443", std::nullopt},
      {"hy2://hy.example:443", std::nullopt},
  };
  for (const LinkCase& c : cases) {
    EXPECT_EQ(parseHysteria2URI(c.link), c.want) << c.link;
  }
  EXPECT_EQ(parseMbps("100"), 100);
  EXPECT_EQ(parseMbps(" 100 Mbps"), 100);
  EXPECT_EQ(parseMbps("1 Gbps"), 1000);
  EXPECT_EQ(parseMbps("500kbps"), 1);
  for (const char* bad : {"", "fast", "-5", "0", "10 MB/s"}) EXPECT_EQ(parseMbps(bad), 0) << bad;
}

TEST(TuicLink, Version5Options) {
  Node full;
  full.Protocol = "tuic";
  full.Transport = "tcp";
  full.TLS = true;
  full.Server = "tuic.example";
  full.Port = 8443;
  full.UUID = kUUID;
  full.Password = "p@ss";
  full.Options.edit().CongestionControl = "bbr";
  full.Options.edit().UDPRelayMode = "quic";
  full.ALPN = std::vector<std::string>{"h3", "spdy/3.1"};
  full.SNI = "s.example";
  full.AllowInsecure = true;
  full.Options.edit().DisableSNI = true;
  full.Name = "新加坡 01";
  full.Region = "SG";
  Node bare = full;
  bare.Options.edit().CongestionControl = bare.Options.edit().UDPRelayMode = bare.SNI = "";
  bare.ALPN.reset();
  bare.AllowInsecure = bare.Options.edit().DisableSNI = false;
  bare.Name = "tuic.example:8443";
  bare.Region = "";
  Node insecure = bare;
  insecure.AllowInsecure = true;

  const std::string user = std::string(kUUID) + ":p%40ss";
  const LinkCase cases[] = {
      {"tuic://" + user +
           "@tuic.example:8443?congestion_control=BBR&udp_relay_mode=quic&alpn=h3,spdy/3.1"
           "&sni=s.example&allow_insecure=1&disable_sni=1#新加坡 01",
       full},
      {"tuic://" + user + "@tuic.example:8443", bare},
      // Hints the core does not know leave its defaults.
      {"tuic://" + user + "@tuic.example:8443?congestion_control=bbr2&udp_relay_mode=x", bare},
      {"tuic://" + user + "@tuic.example:8443?insecure=true", insecure},
      {"tuic://" + std::string(kUUID) + "@tuic.example:8443", std::nullopt},  // a v4 token
      {"tuic://" + std::string(kUUID) + ":@tuic.example:8443", std::nullopt},
      {"tuic://not-a-uuid:pw@tuic.example:8443", std::nullopt},
      {"tuic://" + user + "@tuic.example", std::nullopt},
      {"tuic://" + user + "@tuic.example:0", std::nullopt},
  };
  for (const LinkCase& c : cases) {
    EXPECT_EQ(parseTuicURI(c.link), c.want) << c.link;
  }
}

// A list mixing all six schemes: every node read, duplicates dropped across
// protocols, notices dropped, region badges for all; in base64 alike.
TEST(PlainText, AllSixProtocolsInOneList) {
  const std::string text =
      "trojan://pw@t.example:443#🇭🇰 香港 T\n"
      "vless://" +
      std::string(kUUID) +
      "@v.example:443?security=tls#日本 V\n"
      "ss://" +
      URLSafe(base64Encode("aes-128-gcm:pw"), false) +
      "@s.example:8388#美国 S\n"
      "ss://" +
      URLSafe(base64Encode("aes-128-gcm:pw"), false) + "@s.example:8388#剩余流量：10GB\n" +
      vmessLink(R"({"ps": "新加坡 M", "add": "m.example", "port": 443, "id": "u"})", true, false) +
      "\n"
      "hy2://auth@h.example:443#台湾 H\n"
      "tuic://" +
      std::string(kUUID) +
      ":pw@u.example:443#韩国 U\n"
      // Same server, port and name as the Trojan node: a duplicate whatever its protocol.
      "ss://" +
      URLSafe(base64Encode("aes-128-gcm:pw"), false) + "@t.example:443#🇭🇰 香港 T\n";
  for (const std::string& body : {text, base64Encode(text)}) {
    auto parsed = ParseSubscription(body, nullptr);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    std::vector<std::string> got;
    for (const Node& n : parsed->Nodes) got.push_back(n.Protocol + " " + n.Region);
    EXPECT_EQ(got, (std::vector<std::string>{"trojan HK", "vless JP", "shadowsocks US", "vmess SG",
                                             "hysteria2 TW", "tuic KR"}));
  }
}

}  // namespace
}  // namespace korvale
