// The outbounds of Shadowsocks, VMess, Hysteria2 and TUIC nodes: each in the
// core's own schema, with nothing of another protocol's keys.
#include <gtest/gtest.h>

#include "internal/core/coreconfig/config_parts.h"

namespace korvale {
namespace {

using json = nlohmann::json;

const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

Node base(const char* protocol) {
  Node n;
  n.Name = "n";
  n.Region = "JP";
  n.Server = "s.example";
  n.Port = 443;
  n.Protocol = protocol;
  n.Transport = "tcp";
  return n;
}

struct Case {
  const char* name;
  Node node;
  bool utls;      // the settings' uTLS switch
  bool insecure;  // the settings' certificate switch
  std::string want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  const char* head = R"("tag": "proxy", "server": "s.example", "server_port": 443,
                        "domain_resolver": "domestic")";
  auto want = [head](const char* type, const char* rest) {
    return "{\"type\": \"" + std::string(type) + "\", " + head + ", " + rest + "}";
  };

  // TLS, SNI or a transport left on a Shadowsocks node by any reader must
  // not reach its outbound: the core would refuse the unknown keys.
  Node n = base("shadowsocks");
  n.Options.edit().Method = "aes-256-gcm";
  n.Password = "pw";
  n.TLS = true;
  n.SNI = "x";
  n.Transport = "ws";
  out.push_back({"ShadowsocksPlain", n, true, true,
                 want("shadowsocks", R"("method": "aes-256-gcm", "password": "pw")")});

  n = base("shadowsocks");
  n.Options.edit().Method = "chacha20-ietf-poly1305";
  n.Password = "pw";
  n.Options.edit().Plugin = "obfs-local";
  n.Options.edit().PluginOpts = "obfs=http;obfs-host=h";
  n.Options.edit().UDP = false;
  out.push_back({"ShadowsocksPluginWithoutUDP", n, false, false,
                 want("shadowsocks", R"("method": "chacha20-ietf-poly1305", "password": "pw",
                      "plugin": "obfs-local", "plugin_opts": "obfs=http;obfs-host=h",
                      "network": "tcp")")});
  n.Options.edit().UDP = true;
  n.Options.edit().Plugin.clear();
  out.push_back({"ShadowsocksWithUDP", n, false, false,
                 want("shadowsocks", R"("method": "chacha20-ietf-poly1305", "password": "pw")")});

  n = base("vmess");
  n.UUID = kUUID;
  n.TLS = true;
  n.SNI = "cdn.example";
  n.Transport = "ws";
  n.WSPath = "/ray";
  n.WSHost = "cdn.example";
  out.push_back({"VmessWSTLS", n, true, false,
                 want("vmess", R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
                      "security": "auto",
                      "tls": {"enabled": true, "insecure": false, "server_name": "cdn.example",
                              "utls": {"enabled": true, "fingerprint": "chrome"}},
                      "transport": {"type": "ws", "path": "/ray",
                                    "headers": {"Host": "cdn.example"}})")});

  n = base("vmess");
  n.UUID = kUUID;
  n.Options.edit().Method = "chacha20-poly1305";
  n.Options.edit().AlterID = 2;
  n.Transport = "h2";
  n.WSHost = " a.example ,b.example,";
  out.push_back({"VmessH2WithoutTLS", n, true, false,
                 want("vmess", R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
                      "security": "chacha20-poly1305", "alter_id": 2,
                      "transport": {"type": "http", "path": "/",
                                    "host": ["a.example", "b.example"]})")});

  n = base("vmess");
  n.UUID = kUUID;
  n.TLS = true;
  n.Transport = "grpc";
  n.GRPCService = "svc";
  out.push_back(
      {"VmessGRPC", n, false, true, want("vmess", R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
                      "security": "auto", "tls": {"enabled": true, "insecure": true},
                      "transport": {"type": "grpc", "service_name": "svc"})")});

  // QUIC carries no uTLS, whatever the setting; the certificate pin has no
  // counterpart in the core and is left out rather than guessed.
  n = base("hysteria2");
  n.Password = "auth";
  n.TLS = true;
  n.SNI = "hy.example";
  n.Options.edit().Obfs = "salamander";
  n.Options.edit().ObfsPassword = "o";
  n.Options.edit().ServerPorts = {"443:443", "20000:30000"};
  n.Options.edit().UpMbps = 30;
  n.Options.edit().DownMbps = 100;
  n.Options.edit().PinSHA256 = "ab";
  n.Fingerprint = "firefox";
  out.push_back({"Hysteria2", n, true, true, want("hysteria2", R"("password": "auth",
                      "server_ports": ["443:443", "20000:30000"], "up_mbps": 30,
                      "down_mbps": 100, "obfs": {"type": "salamander", "password": "o"},
                      "tls": {"enabled": true, "insecure": false, "server_name": "hy.example"})")});

  n = base("hysteria2");
  n.Password = "auth";
  n.AllowInsecure = true;
  out.push_back({"Hysteria2Plain", n, false, false, want("hysteria2", R"("password": "auth",
                      "tls": {"enabled": true, "insecure": true})")});

  n = base("tuic");
  n.UUID = kUUID;
  n.Password = "pw";
  n.ALPN = std::vector<std::string>{"h3"};
  n.Options.edit().CongestionControl = "bbr";
  n.Options.edit().UDPRelayMode = "quic";
  n.Options.edit().DisableSNI = true;
  out.push_back(
      {"Tuic", n, true, false, want("tuic", R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
                      "password": "pw", "congestion_control": "bbr", "udp_relay_mode": "quic",
                      "tls": {"enabled": true, "insecure": false, "alpn": ["h3"],
                              "disable_sni": true})")});

  // HTTPUpgrade and HTTP/2 for every protocol with a transport.
  n = base("vless");
  n.UUID = kUUID;
  n.TLS = true;
  n.Transport = "httpupgrade";
  n.WSPath = "/up";
  n.WSHost = "cdn.example";
  out.push_back({"VlessHTTPUpgrade", n, false, false,
                 want("vless", R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
                      "tls": {"enabled": true, "insecure": false, "server_name": "cdn.example"},
                      "transport": {"type": "httpupgrade", "path": "/up", "host": "cdn.example"})")});

  n = base("trojan");
  n.Password = "pw";
  n.Transport = "h2";
  n.WSPath = "/h2";
  n.WSHost = "a.example,b.example";
  out.push_back({"TrojanHTTP2", n, false, false, want("trojan", R"("password": "pw",
                      "tls": {"enabled": true, "insecure": false},
                      "transport": {"type": "http", "path": "/h2",
                                    "host": ["a.example", "b.example"]})")});

  n = base("trojan");
  n.Password = "pw";
  n.SNI = "www.example.com";
  n.RealityPublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
  n.RealityShortID = "0a";
  out.push_back({"TrojanReality", n, false, false, want("trojan", R"("password": "pw",
                      "tls": {"enabled": true, "insecure": false, "server_name": "www.example.com",
                              "utls": {"enabled": true, "fingerprint": "chrome"},
                              "reality": {"enabled": true, "short_id": "0a",
                                  "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"}})")});

  // shadow-tls is a detour, not a plugin; UDP over TCP keeps UDP even when
  // the server relays none of its own.
  n = base("shadowsocks");
  n.Options.edit().Method = "aes-128-gcm";
  n.Password = "pw";
  n.Options.edit().Plugin = "shadow-tls";
  n.Options.edit().PluginOpts = "host=cloud.example;password=st;version=3";
  n.Options.edit().UDP = false;
  n.Options.edit().UDPOverTCP = true;
  out.push_back({"ShadowsocksShadowTLSAndUoT", n, false, false,
                 want("shadowsocks", R"("method": "aes-128-gcm", "password": "pw",
                      "detour": "proxy-shadowtls",
                      "udp_over_tcp": {"enabled": true, "version": 2})")});

  // A certificate pin wins over "insecure", the node's and the settings'.
  n = base("vless");
  n.UUID = kUUID;
  n.TLS = true;
  n.AllowInsecure = true;
  n.Options.edit().PinSHA256 = "9a3b";
  out.push_back({"PinKeepsVerification", n, false, true,
                 want("vless", R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
                      "tls": {"enabled": true, "insecure": false})")});
  return out;
}

TEST(DetourOutbounds, ShadowTLSBesideItsShadowsocksOutbound) {
  Node n = base("shadowsocks");
  n.Options.edit().Method = "aes-128-gcm";
  n.Password = "pw";
  n.Options.edit().Plugin = "shadow-tls";
  Settings s = DefaultSettings();
  s.UTLSEnabled = false;
  struct Case {
    std::string opts, want;
  };
  const Case cases[] = {
      {"host=cloud.example;password=a\\;b;version=2", R"([{"type": "shadowtls",
          "tag": "node-3-shadowtls", "server": "s.example", "server_port": 443, "version": 2,
          "password": "a;b", "domain_resolver": "domestic",
          "tls": {"enabled": true, "insecure": false, "server_name": "cloud.example"}}])"},
      // Version 3 unless told; version 1 has no password.
      {"host=c", R"([{"type": "shadowtls", "tag": "node-3-shadowtls", "server": "s.example",
          "server_port": 443, "version": 3, "password": "", "domain_resolver": "domestic",
          "tls": {"enabled": true, "insecure": false, "server_name": "c"}}])"},
      {"host=c;version=1;password=x", R"([{"type": "shadowtls", "tag": "node-3-shadowtls",
          "server": "s.example", "server_port": 443, "version": 1, "domain_resolver": "domestic",
          "tls": {"enabled": true, "insecure": false, "server_name": "c"}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    n.Options.edit().PluginOpts = c.opts;
    EXPECT_EQ(makeDetourOutbounds(n, s, "node-3"), json::parse(c.want));
    EXPECT_EQ(makeProxyOutbound(n, s, "node-3")["detour"], "node-3-shadowtls");
  }
  n.Options.edit().Plugin = "obfs-local";
  EXPECT_EQ(makeDetourOutbounds(n, s, "proxy"), json::array());
}

class ProtocolOutbound : public ::testing::TestWithParam<Case> {};

TEST_P(ProtocolOutbound, IsExactly) {
  const Case& c = GetParam();
  Settings s = DefaultSettings();
  s.UTLSEnabled = c.utls;
  s.AllowInsecure = c.insecure;
  EXPECT_EQ(makeProxyOutbound(c.node, s), json::parse(c.want));
}

INSTANTIATE_TEST_SUITE_P(Nodes, ProtocolOutbound, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvale
