// Clash entries of the types ss, vmess, hysteria2 and tuic: each entry and
// the whole node it must give, or none when the core could not use it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/core/model/model_json.h"
#include "internal/core/subscription/clash_yaml.h"

namespace korvale {

void PrintTo(const Node& n, std::ostream* os);  // protocol_links_test.cpp

namespace {

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct EntryCase {
  std::string entry;  // one list item, without the leading "- "
  std::optional<Node> want;
};

Node base(const char* protocol, const char* name, int64_t port) {
  Node n;
  n.Protocol = protocol;
  n.Name = name;
  n.Server = "s.example";
  n.Port = port;
  n.Transport = "tcp";
  return n;
}

std::optional<Node> only(const std::string& entry) {
  const auto nodes = parseClashYAML("proxies:\n  - " + entry + "\n");
  if (nodes.size() > 1) ADD_FAILURE() << "more than one node from " << entry;
  if (nodes.empty()) return std::nullopt;
  return nodes[0];
}

TEST(ClashProtocols, EntriesOfEachType) {
  Node ss = base("shadowsocks", "香港 SS", 8388);
  ss.Region = "HK";
  ss.Password = "pw";
  ss.Options.edit().Method = "aes-256-gcm";
  ss.Options.edit().UDP = true;
  Node obfs = base("shadowsocks", "obfs", 8388);
  obfs.Password = "pw";
  obfs.Options.edit().Method = "chacha20-ietf-poly1305";
  obfs.Options.edit().Plugin = "obfs-local";
  obfs.Options.edit().PluginOpts = "obfs=tls;obfs-host=www.bing.com";
  Node v2 = obfs;
  v2.Name = "v2";
  v2.Options.edit().Plugin = "v2ray-plugin";
  v2.Options.edit().PluginOpts = "mode=websocket;tls;host=cdn.example;path=/p\\;q";
  v2.Options.edit().UDP = false;

  Node vmWS = base("vmess", "美国 VM", 443);
  vmWS.Region = "US";
  vmWS.UUID = kUUID;
  vmWS.TLS = true;
  vmWS.SNI = "cdn.example";
  vmWS.AllowInsecure = true;
  vmWS.Fingerprint = "chrome";
  vmWS.Transport = "ws";
  vmWS.WSPath = "/ray";
  vmWS.WSHost = "cdn.example";
  vmWS.Options.edit().Method = "auto";
  vmWS.Options.edit().AlterID = 0;
  Node vmH2 = base("vmess", "h2", 443);
  vmH2.UUID = kUUID;
  vmH2.TLS = false;  // Clash's VMess has no TLS unless told
  vmH2.Transport = "h2";
  vmH2.WSPath = "/h2";
  vmH2.WSHost = "a.example,b.example";
  vmH2.Options.edit().Method = "chacha20-poly1305";
  vmH2.Options.edit().AlterID = 2;
  Node vmGRPC = base("vmess", "g", 443);
  vmGRPC.UUID = kUUID;
  vmGRPC.TLS = true;
  vmGRPC.Transport = "grpc";
  vmGRPC.GRPCService = "svc";

  Node hy = base("hysteria2", "日本 HY2", 443);
  hy.Region = "JP";
  hy.TLS = true;
  hy.Password = "auth";
  hy.SNI = "hy.example";
  hy.AllowInsecure = true;
  hy.ALPN = std::vector<std::string>{"h3"};
  hy.Options.edit().Obfs = "salamander";
  hy.Options.edit().ObfsPassword = "o";
  hy.Options.edit().ServerPorts = {"443:443", "20000:30000"};
  hy.Options.edit().UpMbps = 30;
  hy.Options.edit().DownMbps = 1000;

  Node tuic = base("tuic", "tuic", 443);
  tuic.TLS = true;
  tuic.UUID = kUUID;
  tuic.Password = "pw";
  tuic.ALPN = std::vector<std::string>{"h3"};
  tuic.SNI = "t.example";
  tuic.Options.edit().CongestionControl = "bbr";
  tuic.Options.edit().UDPRelayMode = "native";
  tuic.Options.edit().DisableSNI = true;

  const EntryCase cases[] = {
      {"{name: 香港 SS, type: ss, server: s.example, port: 8388, cipher: AES-256-GCM, "
       "password: pw, udp: true}",
       ss},
      {"{name: obfs, type: ss, server: s.example, port: 8388, cipher: chacha20-ietf-poly1305, "
       "password: pw, plugin: obfs, plugin-opts: {mode: tls, host: www.bing.com}}",
       obfs},
      {"name: v2\n    type: ss\n    server: s.example\n    port: 8388\n"
       "    cipher: chacha20-ietf-poly1305\n    password: pw\n    udp: false\n"
       "    plugin: v2ray-plugin\n    plugin-opts:\n      mode: websocket\n      tls: true\n"
       "      host: cdn.example\n      path: /p;q",
       v2},
      {"{name: x, type: ss, server: s.example, port: 8388, cipher: aes-256-gcm, password: pw, "
       "plugin: restls, plugin-opts: {host: a}}",
       std::nullopt},
      {"{name: x, type: ss, server: s.example, port: 8388, cipher: ssr-thing, password: pw}",
       std::nullopt},
      {"{name: x, type: ss, server: s.example, port: 8388, cipher: 2022-blake3-aes-128-gcm, "
       "password: short}",
       std::nullopt},
      {"{name: 美国 VM, type: vmess, server: s.example, port: 443, uuid: " + std::string(kUUID) +
           ", alterId: 0, cipher: auto, tls: true, servername: cdn.example, "
           "skip-cert-verify: true, client-fingerprint: chrome, network: ws, "
           "ws-opts: {path: /ray, headers: {Host: cdn.example}}}",
       vmWS},
      {"{name: h2, type: vmess, server: s.example, port: 443, uuid: " + std::string(kUUID) +
           ", alterId: 2, cipher: chacha20-poly1305, network: h2, "
           "h2-opts: {host: [a.example, b.example], path: /h2}}",
       vmH2},
      {"{name: g, type: vmess, server: s.example, port: 443, uuid: " + std::string(kUUID) +
           ", tls: true, network: grpc, grpc-opts: {grpc-service-name: svc}}",
       vmGRPC},
      {"{name: x, type: vmess, server: s.example, port: 443, uuid: u, network: http}",
       std::nullopt},
      {"{name: x, type: vmess, server: s.example, port: 443, uuid: u, cipher: aes-256-cfb}",
       std::nullopt},
      {"{name: 日本 HY2, type: hysteria2, server: s.example, port: 443, ports: 20000-30000, "
       "password: auth, obfs: salamander, obfs-password: o, up: 30 Mbps, down: 1 Gbps, "
       "sni: hy.example, skip-cert-verify: true, alpn: [h3]}",
       hy},
      {"{name: x, type: hysteria2, server: s.example, port: 443, password: auth, "
       "obfs: salamander}",
       std::nullopt},
      {"{name: x, type: hysteria2, server: s.example, port: 443, password: auth, "
       "ports: 30000-20000}",
       std::nullopt},
      {"{name: tuic, type: tuic, server: s.example, port: 443, uuid: " + std::string(kUUID) +
           ", password: pw, congestion-controller: bbr, udp-relay-mode: native, alpn: [h3], "
           "sni: t.example, disable-sni: true, reduce-rtt: true}",
       tuic},
      {"{name: v4, type: tuic, server: s.example, port: 443, token: t}", std::nullopt},
  };
  for (const EntryCase& c : cases) {
    EXPECT_EQ(only(c.entry), c.want) << c.entry;
  }
}

}  // namespace
}  // namespace korvale
