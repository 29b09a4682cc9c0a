// Clash "proxies:" lists in the shapes providers and their converters write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/subscription/clash_yaml.h"

namespace korvale {
namespace {

using Strings = std::vector<std::string>;

Node Trojan(std::string name, std::string server, int64_t port, std::string password) {
  Node n;
  n.Name = std::move(name);
  n.Server = std::move(server);
  n.Port = port;
  n.Password = std::move(password);
  n.Protocol = "trojan";
  n.Transport = "tcp";
  n.TLS = true;
  return n;
}

Node Vless(std::string name, std::string server, int64_t port, std::string uuid) {
  Node n;
  n.Name = std::move(name);
  n.Server = std::move(server);
  n.Port = port;
  n.UUID = std::move(uuid);
  n.Protocol = "vless";
  n.Transport = "tcp";
  n.TLS = true;
  return n;
}

TEST(ClashYAML, ProviderSampleReadsAsWritten) {
  const std::string text =
      "proxies:\n"
      "  - {name: \"🇭🇰 香港 01 | IEPL\", type: trojan, server: hk1.example.net, port: 443, "
      "password: p, sni: hk1.example.net, alpn: [h2, http/1.1]}\n"
      "  - {name: 🇯🇵 日本 02, type: vless, server: jp2.example.net, port: 8443, uuid: U, tls: "
      "true, network: ws, ws-opts: {path: /vl?ed=2048, headers: {Host: cdn.example.net}}, "
      "servername: cdn.example.net}\n"
      "  - {name: 🇺🇸 美国 03, type: vless, server: us3.example.net, port: 443, uuid: U, tls: "
      "true, flow: xtls-rprx-vision, servername: www.example.com, reality-opts: {public-key: "
      "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0, "
      "short-id: 6ba85179e30d4fc2}, client-fingerprint: chrome}\n"
      "  - {name: 🇸🇬 新加坡 04, type: vless, server: sg4.example.net, port: 443, uuid: U, tls: "
      "true, network: grpc, grpc-opts: {grpc-service-name: mygrpc}}\n"
      "  - name: 🇹🇼 台湾 05\n"
      "    type: trojan\n"
      "    server: tw5.example.net\n"
      "    port: 443\n"
      "    password: p\n"
      "    alpn:\n"
      "      - h2\n"
      "      - http/1.1\n"
      "    sni: tw5.example.net\n"
      "    skip-cert-verify: true\n";

  Node hk = Trojan("🇭🇰 香港 01 | IEPL", "hk1.example.net", 443, "p");
  hk.SNI = "hk1.example.net";
  hk.ALPN = Strings{"h2", "http/1.1"};
  hk.Region = "HK";

  Node jp = Vless("🇯🇵 日本 02", "jp2.example.net", 8443, "U");
  jp.Transport = "ws";
  jp.WSPath = "/vl?ed=2048";
  jp.WSHost = "cdn.example.net";
  jp.SNI = "cdn.example.net";
  jp.Region = "JP";

  Node us = Vless("🇺🇸 美国 03", "us3.example.net", 443, "U");
  us.Flow = "xtls-rprx-vision";
  us.SNI = "www.example.com";
  us.RealityPublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
  us.RealityShortID = "6ba85179e30d4fc2";
  us.Fingerprint = "chrome";
  us.Region = "US";

  Node sg = Vless("🇸🇬 新加坡 04", "sg4.example.net", 443, "U");
  sg.Transport = "grpc";
  sg.GRPCService = "mygrpc";
  sg.Region = "SG";

  Node tw = Trojan("🇹🇼 台湾 05", "tw5.example.net", 443, "p");
  tw.ALPN = Strings{"h2", "http/1.1"};
  tw.SNI = "tw5.example.net";
  tw.AllowInsecure = true;
  tw.Region = "TW";

  EXPECT_EQ(parseClashYAML(text), (std::vector<Node>{hk, jp, us, sg, tw}));
}

// One entry in many spellings; each must give the node of its case.
TEST(ClashYAML, ShapesOfOneEntry) {
  Node plain = Trojan("a", "s", 443, "p");
  Node ws = plain;
  ws.Transport = "ws";
  ws.WSPath = "/x";
  ws.WSHost = "h";
  Node alpn = plain;
  alpn.ALPN = Strings{"h2", "http/1.1"};
  Node grpc = plain;
  grpc.Transport = "grpc";
  grpc.GRPCService = "svc";
  Node sni = plain;
  sni.SNI = "s1";
  sni.AllowInsecure = true;

  struct Case {
    const char* what;
    std::string text;  // after "proxies:\n"
    Node want;
  } cases[] = {
      {"block", "  - name: a\n    type: trojan\n    server: s\n    port: 443\n    password: p\n",
       plain},
      {"dashes at column 0", "- name: a\n  type: trojan\n  server: s\n  port: 443\n  password: p\n",
       plain},
      {"dash alone on its line",
       "  -\n    name: a\n    type: trojan\n    server: s\n    port: 443\n    password: p\n",
       plain},
      {"flow over lines",
       "  - {name: a, type: trojan,\n     server: s, port: 443,\n     password: p}\n", plain},
      {"JSON style",
       "  - {\"name\":\"a\",\"type\":\"trojan\",\"server\":\"s\",\"port\":443,"
       "\"password\":\"p\"}\n",
       plain},
      {"quoted keys and values",
       "  - {'name': 'a', \"type\": \"trojan\", server: 's', port: '443', "
       "password: \"p\"}\n",
       plain},
      {"keys in capitals", "  - {NAME: a, Type: Trojan, SERVER: s, Port: 443, PASSWORD: p}\n",
       plain},
      {"tag", "  - {name: a, type: trojan, server: s, port: !!int 443, password: !!str p}\n",
       plain},
      {"comments",
       "  # first\n  - name: a # the name\n    type: trojan\n    # between\n"
       "    server: s\n    port: 443 # https\n    password: p\n",
       plain},
      {"CRLF",
       "  - name: a\r\n    type: trojan\r\n    server: s\r\n    port: 443\r\n"
       "    password: p\r\n",
       plain},
      {"block ws-opts",
       "  - name: a\n    type: trojan\n    server: s\n    port: 443\n    password: p\n"
       "    network: ws\n    ws-opts:\n      path: /x\n      headers:\n        Host: h\n",
       ws},
      {"flow ws-opts in a block entry",
       "  - name: a\n    type: trojan\n    server: s\n    port: 443\n    password: p\n"
       "    network: ws\n    ws-opts: {path: /x, headers: {Host: h}}\n",
       ws},
      {"nested flow mappings in a flow entry",
       "  - {name: a, type: trojan, server: s, port: 443, password: p, network: ws, ws-opts: "
       "{path: \"/x\", headers: {host: h}}}\n",
       ws},
      {"old keys ws-path and ws-headers",
       "  - {name: a, type: trojan, server: s, port: 443, password: p, network: ws, ws-path: /x, "
       "ws-headers: {Host: h}}\n",
       ws},
      {"block mapping inside a flow-free entry, keys after it",
       "  - name: a\n    type: trojan\n    network: ws\n    ws-opts:\n      headers:\n"
       "        Host: h\n      path: /x\n    server: s\n    port: 443\n    password: p\n",
       ws},
      {"grpc-opts",
       "  - {name: a, type: trojan, server: s, port: 443, password: p, network: grpc, "
       "grpc-opts: {grpc-service-name: svc}}\n",
       grpc},
      {"the short spelling of the service name",
       "  - {name: a, type: trojan, server: s, port: 443, password: p, network: grpc, "
       "service-name: svc}\n",
       grpc},
      {"alpn as a flow list",
       "  - {name: a, type: trojan, server: s, port: 443, password: p, alpn: [h2, \"http/1.1\"]}\n",
       alpn},
      {"alpn as a block list, keys after it",
       "  - name: a\n    type: trojan\n    alpn:\n      - h2\n      - http/1.1\n    server: s\n"
       "    port: 443\n    password: p\n",
       alpn},
      {"alpn as a block list at the key's column",
       "  - name: a\n    type: trojan\n    alpn:\n    - h2\n    - http/1.1\n    server: s\n"
       "    port: 443\n    password: p\n",
       alpn},
      {"alpn as a text",
       "  - {name: a, type: trojan, server: s, port: 443, password: p, "
       "alpn: 'h2, http/1.1'}\n",
       alpn},
      {"sni comment and skip-cert-verify",
       "  - name: a\n    type: trojan\n    server: s\n    port: 443\n    password: p\n"
       "    sni: s1 # cdn\n    skip-cert-verify: true\n",
       sni},
      {"servername for sni",
       "  - {name: a, type: trojan, server: s, port: 443, password: p, "
       "servername: s1, skip-cert-verify: yes}\n",
       sni},
      {"anchor, alias and merge key",
       "  - &base {name: b, type: trojan, server: s, port: 443, password: p, network: ws, "
       "ws-opts: &opts {path: /x, headers: {Host: h}}}\n"
       "  - {<<: *base, name: a}\n",
       ws},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto nodes = parseClashYAML("proxies:\n" + c.text);
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes.back(), c.want);
  }
}

TEST(ClashYAML, QuotedScalarsAndEscapes) {
  struct Case {
    std::string value;  // as written after "name: "
    std::string name;
  } cases[] = {
      {"\"a\\\"b\"", "a\"b"},
      {"'it''s'", "it's"},
      {"'a\\nb'", "a\\nb"},  // no escapes in single quotes
      {"\"\\u9999\\u6E2F 01\"", "香港 01"},
      {"\"\\ud83c\\udded\\ud83c\\uddf0 HK\"", "🇭🇰 HK"},  // JSON's surrogate pairs
      {"\"\\ud83c x\"", "\xEF\xBF\xBD x"},               // a lone surrogate
      {"\"\\x41\\t\\\\\"", "A\t\\"},
      {"\"p#w: x\"", "p#w: x"},
      {"p#w", "p#w"},  // "#" starts a comment only after a blank
      {"\"two\n    lines\"", "two lines"},
      {"null", "s:443"},  // a null name takes the fallback
      {"'null'", "null"},
      {"~", "s:443"},
      {"0123", "0123"},  // numbers stay as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto nodes = parseClashYAML("proxies:\n  - name: " + c.value +
                                      "\n    type: trojan\n    server: s\n    port: 443\n"
                                      "    password: p\n");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].Name, c.name);
  }
}

TEST(ClashYAML, OptionsOfVlessAndTLS) {
  struct Case {
    std::string extra;  // appended to a VLESS flow entry
    bool tls;
    std::string fingerprint;
  } cases[] = {
      {"", true, ""},
      {", tls: true", true, ""},
      {", tls: false", false, ""},
      {", tls: FALSE", false, ""},
      {", tls: 'false'", false, ""},
      {", tls: no", true, ""},
      {", client-fingerprint: firefox", true, "firefox"},
      {", fingerprint: safari", true, "safari"},
      // A certificate pin is not a client name.
      {", fingerprint: \"ab:cd:ef\"", true, ""},
      {", client-fingerprint: ios, fingerprint: chrome", true, "ios"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto nodes = parseClashYAML(
        "proxies:\n  - {name: v, type: vless, server: s, port: 443, uuid: u, "
        "flow: xtls-rprx-vision-udp443, reality-opts: {public-key: "
        "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0, short-id: ab}" +
        c.extra + "}\n");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].TLS, c.tls);
    EXPECT_EQ(nodes[0].Fingerprint, c.fingerprint);
    EXPECT_EQ(nodes[0].Flow, "xtls-rprx-vision");  // Xray's spelling of vision
    EXPECT_EQ(nodes[0].RealityPublicKey, "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0");
    EXPECT_EQ(nodes[0].RealityShortID, "ab");
  }
}

TEST(ClashYAML, EarlyDataOfWebSocket) {
  struct Case {
    std::string opts;
    std::string path;
  } cases[] = {
      {"{path: /vl, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}",
       "/vl?ed=2048"},
      {"{path: /vl?x=1, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}",
       "/vl?x=1&ed=2048"},
      {"{path: /vl?ed=2048}", "/vl?ed=2048"},
      // Early data in the path (no header) has no form here; the node still
      // connects, without it.
      {"{path: /vl, max-early-data: 2048}", "/vl"},
      {"{path: /vl, max-early-data: x, early-data-header-name: Sec-WebSocket-Protocol}", "/vl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    const auto nodes = parseClashYAML(
        "proxies:\n  - {name: v, type: vless, server: s, port: 443, uuid: u, network: ws, "
        "ws-opts: " +
        c.opts + "}\n");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].WSPath, c.path);
  }
}

// Entries that are skipped, and entries read despite their spelling.
TEST(ClashYAML, WhichEntriesAreRead) {
  struct Case {
    std::string entry;  // flow mapping body
    bool read;
  } cases[] = {
      {"name: a, type: trojan, server: s, port: 443, password: p", true},
      {"name: a, type: trojan, server: s, port: 0, password: p", false},
      {"name: a, type: trojan, server: s, port: 70000, password: p", false},
      {"name: a, type: trojan, server: s, password: p", false},
      {"name: a, type: trojan, server: ' ', port: 443, password: p", false},
      {"name: a, type: trojan, server: 'a b', port: 443, password: p", false},
      {"name: a, type: trojan, server: '[2001:db8::1]', port: 443, password: p", true},
      {"name: a, type: trojan, server: s, port: 443", false},
      {"name: a, type: trojan, server: s, port: 443, password: {x: 1}", false},
      {"name: a, type: vless, server: s, port: 443, password: p", false},
      {"name: a, type: vless, server: s, port: 443, uuid: u", true},
      {"name: a, type: ss, server: s, port: 443, password: p", false},
      {"name: a, server: s, port: 443, password: p", false},
      // Transports the core configuration cannot carry: the node would
      // never connect.
      {"name: a, type: vless, server: s, port: 443, uuid: u, network: tcp", true},
      {"name: a, type: vless, server: s, port: 443, uuid: u, network: h2, h2-opts: {path: /}",
       true},
      {"name: a, type: vless, server: s, port: 443, uuid: u, network: http, http-opts: {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(parseClashYAML("proxies:\n  - {" + c.entry + "}\n").size(), c.read ? 1u : 0u);
  }
}

// Whatever spoils one entry skips that entry; the ones around it remain.
TEST(ClashYAML, ABadEntrySkipsOnlyItself) {
  const std::string good1 = "  - {name: a, type: trojan, server: s, port: 443, password: p}\n";
  const std::string good2 = "  - {name: b, type: trojan, server: s, port: 443, password: p}\n";
  const char* bad[] = {
      "  - name: t\n\ttype: trojan\n    server: s\n    port: 443\n    password: p\n",
      "\t- {name: t, type: trojan, server: s, port: 443, password: p}\n",
      "  - {name: t, type: trojan, server: s, port: 443, password: p\n",
      "  - {name: \"t, type: trojan, server: s, port: 443, password: p}\n",
      "  - name: t\n    type: trojan\n      server: s\n    port: 443\n    password: p\n",
      "  - {name: t, type: trojan, server: s, port: 443, password: p, x: *missing}\n",
      "  - {name: t, type: trojan, server: s, port: 443, password: \"\\q\"}\n",
      "  - name: t\n    note: |\n      text\n    type: trojan\n",
      "  - name: a: b\n",
      "  - [1, 2\n",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    const auto nodes = parseClashYAML("proxies:\n" + good1 + b + good2);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].Name, "a");
    EXPECT_EQ(nodes[1].Name, "b");
  }
}

TEST(ClashYAML, FlowSequenceList) {
  const std::string text =
      "port: 7890\n"
      "proxies: [\n"
      "  {name: a, type: trojan, server: s, port: 443, password: p},\n"
      "  {name: bad, type: trojan, server: s, port: 443, password: \"\\q\"},\n"
      "  {name: b, type: vless, server: s, port: 443, uuid: u, alpn: [h2]}\n"
      "]\n"
      "rules: []\n";
  const auto nodes = parseClashYAML(text);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Name, "a");
  EXPECT_EQ(nodes[1].Name, "b");
  EXPECT_EQ(nodes[1].ALPN, Strings{"h2"});
}

TEST(ClashYAML, AnchorsFromBeforeTheList) {
  const std::string text =
      "\xEF\xBB\xBF"
      "common: &common\n"
      "  type: trojan\n"
      "  port: 443\n"
      "  password: p\n"
      "  skip-cert-verify: true\n"
      "proxies:\n"
      "  - name: a\n"
      "    server: s1\n"
      "    <<: *common\n"
      "  - {name: b, server: s2, port: 8443, <<: [*common]}\n";
  const auto nodes = parseClashYAML(text);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Port, 443);
  EXPECT_TRUE(nodes[0].AllowInsecure);
  EXPECT_EQ(nodes[1].Port, 8443);  // the entry's own key wins over the merged one
  EXPECT_EQ(nodes[1].Password, "p");
}

TEST(ClashYAML, WhereTheListIsAndWhereItEnds) {
  const std::string entry = "  - {name: a, type: trojan, server: s, port: 443, password: p}\n";
  struct Case {
    std::string text;
    size_t nodes;
  } cases[] = {
      {"# proxies: none\n" + entry, 0},
      {"proxies: []\n" + entry, 0},
      {"proxies: # list\n" + entry, 1},
      {"  proxies:  \r\n" + entry, 1},
      {"proxies:\n\n# comment\n" + entry + "\n  # more\n" + entry, 1},  // duplicate dropped
      {"proxies:\nrules:\n" + entry, 0},
      {"proxies:\n" + entry + "proxy-groups:\n" + entry, 1},
      {"proxies:\n" + entry +
           "proxies:\n  - {name: b, type: trojan, server: s, port: 1, password: p}\n",
       1},
      // A group's "proxies:" before the top-level list is not the list.
      {"proxy-groups:\n  - name: g\n    proxies:\n      - a\nproxies:\n" + entry, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseClashYAML(c.text).size(), c.nodes);
  }
}

// Documents built to make a reader explode stay cheap: aliases are shared,
// not copied, and merging is bounded.
TEST(ClashYAML, AliasAndNestingBombsStayCheap) {
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 40; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 8; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  std::string merges = "proxies:\n  - &m0 {k0: 0, k1: 1, k2: 2, k3: 3}\n";
  for (int i = 1; i < 2000; ++i) {
    merges += "  - &m" + std::to_string(i) + " {<<: [*m" + std::to_string(i - 1) + ", *m" +
              std::to_string(i - 1) + "], k" + std::to_string(i) + ": x}\n";
  }
  const std::string deep = "proxies:\n  - " + std::string(100000, '[') + "\n";
  EXPECT_EQ(parseClashYAML(laughs + "proxies:\n  - {name: a, type: trojan, server: s, port: 443, "
                                    "password: p, alpn: *a39}\n")
                .size(),
            1u);
  EXPECT_TRUE(parseClashYAML(merges).empty());
  EXPECT_TRUE(parseClashYAML(deep).empty());
}

}  // namespace
}  // namespace korvale
