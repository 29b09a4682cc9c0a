// Every document the builder can produce must be accepted by the real core:
// `sing-box check` for the whole matrix, and a run of a representative subset
// inside a namespace of its own, answering its Clash API only with the secret.
#include <gtest/gtest.h>

#include "internal/core/coreconfig/config.h"
#include "tests/support/testing.h"

namespace korvale {
namespace {

using namespace korvale::testkit;

// A REALITY public key in the core's format (from `sing-box generate reality-keypair`).
constexpr const char* kRealityPublicKey = "gE3IsJzUMvBKMqDsg8o6OAVTk2GIJw_W_19VhT9_f0Q";

struct NodeCase {
  const char* name;
  Node node;
};

Node makeNode(const char* protocol, const char* server, int port, const char* transport) {
  Node n;
  n.Name = "节点";
  n.Server = server;
  n.Port = port;
  n.Protocol = protocol;
  n.Transport = transport;
  if (std::string(protocol) == "vless") {
    n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  } else {
    n.Password = "secret-password";
  }
  return n;
}

std::vector<NodeCase> matrixNodes() {
  std::vector<NodeCase> nodes;
  Node n = makeNode("trojan", "trojan.example.com", 443, "tcp");
  n.TLS = true;
  n.SNI = "trojan.example.com";
  nodes.push_back({"TrojanTLS", n});

  n = makeNode("trojan", "198.51.100.7", 443, "ws");
  n.TLS = true;
  n.WSPath = "/trojan";
  nodes.push_back({"TrojanWS", n});

  nodes.push_back({"VlessPlain", makeNode("vless", "198.51.100.8", 8080, "tcp")});

  n = makeNode("vless", "cdn.example.com", 443, "ws");
  n.TLS = true;
  n.SNI = "cdn.example.com";
  n.WSPath = "/vless?ed=2048";
  n.WSHost = "front.example.com";
  nodes.push_back({"VlessTLSWSHost", n});

  n = makeNode("vless", "198.51.100.9", 443, "grpc");
  n.SNI = "www.example.com";
  n.GRPCService = "grpc-svc";
  n.RealityPublicKey = kRealityPublicKey;
  n.RealityShortID = "0123abcd";
  nodes.push_back({"VlessRealityGRPC", n});

  n = makeNode("vless", "198.51.100.10", 443, "tcp");
  n.SNI = "www.example.com";
  n.Flow = "xtls-rprx-vision";
  n.RealityPublicKey = kRealityPublicKey;
  nodes.push_back({"VlessRealityVision", n});

  n = makeNode("trojan", "alpn.example.com", 443, "tcp");
  n.ALPN = std::vector<std::string>{"h2", "http/1.1"};
  n.Fingerprint = "firefox";
  n.AllowInsecure = true;
  nodes.push_back({"ALPNAndFingerprint", n});

  n = makeNode("vless", "2001:db8::10", 443, "tcp");
  n.TLS = true;
  n.SNI = "v6.example.com";
  nodes.push_back({"IPv6Server", n});

  // The protocols beside Trojan and VLESS, in the shapes their links give.
  n = makeNode("shadowsocks", "198.51.100.20", 8388, "tcp");
  n.Options.edit().Method = "aes-256-gcm";
  nodes.push_back({"Shadowsocks", n});

  n = makeNode("shadowsocks", "ss.example.com", 8388, "tcp");
  n.Options.edit().Method = "2022-blake3-aes-128-gcm";
  n.Password = "AAECAwQFBgcICQoLDA0ODw==";
  n.Options.edit().UDP = false;
  nodes.push_back({"Shadowsocks2022TCPOnly", n});

  n = makeNode("shadowsocks", "198.51.100.21", 8388, "tcp");
  n.Options.edit().Method = "chacha20-ietf-poly1305";
  n.Options.edit().Plugin = "obfs-local";
  n.Options.edit().PluginOpts = "obfs=tls;obfs-host=www.example.com";
  nodes.push_back({"ShadowsocksObfs", n});

  n = makeNode("shadowsocks", "198.51.100.22", 443, "tcp");
  n.Options.edit().Method = "aes-128-gcm";
  n.Options.edit().Plugin = "v2ray-plugin";
  n.Options.edit().PluginOpts = "mode=websocket;tls;host=cdn.example.com;path=/ss";
  nodes.push_back({"ShadowsocksV2rayPlugin", n});

  n = makeNode("vmess", "198.51.100.23", 10086, "tcp");
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  nodes.push_back({"VmessTCP", n});

  n = makeNode("vmess", "vm.example.com", 443, "ws");
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.Options.edit().Method = "aes-128-gcm";
  n.Options.edit().AlterID = 64;
  n.TLS = true;
  n.SNI = "cdn.example.com";
  n.WSPath = "/ray";
  n.WSHost = "cdn.example.com";
  nodes.push_back({"VmessTLSWS", n});

  n = makeNode("vmess", "198.51.100.24", 443, "grpc");
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.TLS = true;
  n.GRPCService = "vm-grpc";
  nodes.push_back({"VmessTLSGRPC", n});

  n = makeNode("vmess", "198.51.100.25", 443, "h2");
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.TLS = true;
  n.WSPath = "/h2";
  n.WSHost = "a.example.com, b.example.com";
  nodes.push_back({"VmessTLSH2", n});

  n = makeNode("hysteria2", "hy.example.com", 443, "tcp");
  n.TLS = true;
  n.SNI = "hy.example.com";
  n.Options.edit().Obfs = "salamander";
  n.Options.edit().ObfsPassword = "obfs-secret";
  n.Options.edit().ServerPorts = {"443:443", "20000:30000"};
  n.Options.edit().UpMbps = 50;
  n.Options.edit().DownMbps = 200;
  n.Options.edit().PinSHA256 = "ab:cd";
  nodes.push_back({"Hysteria2HoppingSalamander", n});

  n = makeNode("tuic", "198.51.100.26", 443, "tcp");
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.TLS = true;
  n.SNI = "tuic.example.com";
  n.ALPN = std::vector<std::string>{"h3"};
  n.Options.edit().CongestionControl = "bbr";
  n.Options.edit().UDPRelayMode = "quic";
  n.Options.edit().DisableSNI = true;
  nodes.push_back({"TuicBBR", n});
  return nodes;
}

const Node& nodeNamed(const std::string& name) {
  static const std::vector<NodeCase> nodes = matrixNodes();
  for (const auto& c : nodes) {
    if (name == c.name) return c.node;
  }
  std::abort();
}

Settings matrixSettings(const std::string& mode, bool tun, bool adAndLAN, bool custom) {
  Settings s = DefaultSettings();
  s.Mode = mode;
  s.UseTUN = tun;
  s.AdBlock = adAndLAN;
  s.BypassLAN = adAndLAN;
  if (custom) {
    s.CustomProxyRules = "google.com\nsuffix:youtube.com, *.github.com 8.8.8.0/24 ip:1.1.1.1 # x";
    s.CustomDirectRules = "domain:qq.com，*.baidu.com 2001:db8::/32 // local";
  }
  return s;
}

class CoreChecksEveryDocument : public ::testing::TestWithParam<std::string> {};

TEST_P(CoreChecksEveryDocument, ForNode) {
  TempDir dir;
  KT_ASSIGN_OR_FAIL(std::string rules, dir.MakeDir("rule-sets"));
  KT_ASSERT_OK(WriteRuleSets(rules));
  const Node& node = nodeNamed(GetParam());
  for (const char* mode : {"rule", "global", "direct", "unknown"}) {
    for (bool tun : {false, true}) {
      for (bool adAndLAN : {false, true}) {
        for (bool custom : {false, true}) {
          std::string label = std::string(mode) + (tun ? "-tun" : "") +
                              (adAndLAN ? "-ads-lan" : "") + (custom ? "-custom" : "");
          auto doc = BuildConfig(node, matrixSettings(mode, tun, adAndLAN, custom), rules,
                                 "0123456789abcdef0123456789abcdef");
          ASSERT_TRUE(doc.ok()) << label << ": " << doc.error().text();
          KT_ASSIGN_OR_FAIL(std::string path, dir.Write(label + ".json", doc.value()));
          KT_ASSIGN_OR_FAIL(CommandResult check, CheckConfig(path));
          EXPECT_EQ(check.exitCode, 0) << label << ":\n" << check.err << check.out;
        }
      }
    }
  }
  // The user's certificate and uTLS switches, the other way round.
  Settings s = matrixSettings("rule", false, true, true);
  s.UTLSEnabled = false;
  s.AllowInsecure = true;
  auto doc = BuildConfig(node, s, rules, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  KT_ASSIGN_OR_FAIL(std::string path, dir.Write("no-utls-insecure.json", doc.value()));
  KT_ASSIGN_OR_FAIL(CommandResult check, CheckConfig(path));
  EXPECT_EQ(check.exitCode, 0) << "no uTLS, insecure:\n" << check.err << check.out;
}

INSTANTIATE_TEST_SUITE_P(Nodes, CoreChecksEveryDocument,
                         ::testing::Values("TrojanTLS", "TrojanWS", "VlessPlain", "VlessTLSWSHost",
                                           "VlessRealityGRPC", "VlessRealityVision",
                                           "ALPNAndFingerprint", "IPv6Server", "Shadowsocks",
                                           "Shadowsocks2022TCPOnly", "ShadowsocksObfs",
                                           "ShadowsocksV2rayPlugin", "VmessTCP", "VmessTLSWS",
                                           "VmessTLSGRPC", "VmessTLSH2",
                                           "Hysteria2HoppingSalamander", "TuicBBR"),
                         [](const auto& info) { return info.param; });

struct RunCase {
  const char* name;
  const char* node;
  Settings settings;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class CoreRunsDocument : public ::testing::TestWithParam<RunCase> {};

TEST_P(CoreRunsDocument, AndGuardsItsClashAPI) {
  const RunCase& c = GetParam();
  TempDir dir;
  KT_ASSIGN_OR_FAIL(std::string rules, dir.MakeDir("rule-sets"));
  KT_ASSERT_OK(WriteRuleSets(rules));
  const std::string secret = "00112233445566778899aabbccddeeff";
  auto doc = BuildConfig(nodeNamed(c.node), c.settings, rules, secret);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  KT_ASSIGN_OR_FAIL(std::string config, dir.Write("config.json", doc.value()));
  KT_ASSIGN_OR_FAIL(NetNamespace ns, NetNamespace::Create());
  KT_ASSIGN_OR_FAIL(auto core, StartCore(ns, config, dir.File("sing-box.log"), secret));

  for (const char* wrong :
       {"", "ffeeddccbbaa99887766554433221100", "00112233445566778899aabbccddeef"}) {
    KT_ASSIGN_OR_FAIL(HttpReply reply, HttpGet(ns, kClashVersionURL, {.bearer = wrong}));
    EXPECT_NE(reply.status, 200) << "secret \"" << wrong << "\" was accepted";
  }
  KT_ASSIGN_OR_FAIL(HttpReply ok, HttpGet(ns, kClashVersionURL, {.bearer = secret}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("version"), std::string::npos) << ok.body;
  if (!c.settings.UseTUN) {
    KT_ASSERT_OK(WaitForTcp(ns, "127.0.0.1", 7890, std::chrono::seconds(2)));
  }
  EXPECT_TRUE(core->Running()) << core->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Subset, CoreRunsDocument,
    ::testing::Values(
        RunCase{"RuleTrojanTLS", "TrojanTLS", matrixSettings("rule", false, true, true)},
        RunCase{"RuleTrojanWS", "TrojanWS", matrixSettings("rule", false, true, true)},
        RunCase{"RuleVlessPlain", "VlessPlain", matrixSettings("rule", false, true, true)},
        RunCase{"RuleVlessTLSWS", "VlessTLSWSHost", matrixSettings("rule", false, true, true)},
        RunCase{"RuleRealityGRPC", "VlessRealityGRPC", matrixSettings("rule", false, true, true)},
        RunCase{"RuleRealityVision", "VlessRealityVision",
                matrixSettings("rule", false, true, true)},
        RunCase{"RuleALPNFingerprint", "ALPNAndFingerprint",
                matrixSettings("rule", false, true, true)},
        RunCase{"RuleIPv6", "IPv6Server", matrixSettings("rule", false, true, true)},
        // sing-box serves no Shadowsocks plugin, so these two are run here
        // without a server rather than in the traffic tests.
        RunCase{"RuleShadowsocksObfs", "ShadowsocksObfs",
                matrixSettings("rule", false, true, true)},
        RunCase{"RuleShadowsocksV2rayPlugin", "ShadowsocksV2rayPlugin",
                matrixSettings("rule", false, true, true)},
        RunCase{"RuleVmessH2", "VmessTLSH2", matrixSettings("rule", false, true, true)},
        RunCase{"RuleHysteria2Hopping", "Hysteria2HoppingSalamander",
                matrixSettings("rule", false, true, true)},
        RunCase{"TUNTuic", "TuicBBR", matrixSettings("rule", true, true, true)},
        RunCase{"RuleTUN", "TrojanTLS", matrixSettings("rule", true, true, true)},
        RunCase{"GlobalPlain", "VlessRealityVision", matrixSettings("global", false, false, false)},
        RunCase{"DirectTUN", "IPv6Server", matrixSettings("direct", true, true, false)},
        RunCase{"UnknownModeTUN", "VlessTLSWSHost", matrixSettings("unknown", true, false, true)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvale
