// The line reader of Clash "proxies:" lists, quirks included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/core/subscription/clash_yaml.h"

namespace korvale {
namespace {

using Strings = std::vector<std::string>;

TEST(ClashYAML, BlockEntryWithNestedMappings) {
  const std::string text =
      "port: 7890\n"
      "proxies:\n"
      "  - name: 香港 01\n"
      "    type: trojan\n"
      "    server: s1\n"
      "    port: 443\n"
      "    password: \"p#w: x\"\n"
      "    sni: s1\n"
      "    skip-cert-verify: true\n"
      "    network: ws\n"
      "    ws-opts:\n"
      "      path: /ws\n"
      "      headers:\n"
      "        Host: h1\n"
      "    udp: true\n"
      "proxy-groups:\n"
      "  - name: after\n"
      "    type: trojan\n"
      "    server: s2\n"
      "    port: 443\n"
      "    password: p\n";
  const auto nodes = parseClashYAML(text);
  ASSERT_EQ(nodes.size(), 1u);
  const Node& n = nodes[0];
  EXPECT_EQ(n.Name, "香港 01");
  EXPECT_EQ(n.Region, "HK");
  EXPECT_EQ(n.Protocol, "trojan");
  EXPECT_EQ(n.Password, "p#w: x");
  EXPECT_TRUE(n.TLS);
  EXPECT_TRUE(n.AllowInsecure);
  EXPECT_EQ(n.Transport, "ws");
  EXPECT_EQ(n.WSPath, "/ws");
  EXPECT_EQ(n.WSHost, "h1");
}

TEST(ClashYAML, FlowEntriesAndFlowValues) {
  const std::string text =
      "proxies:\n"
      "- {name: a, type: trojan, server: s, port: 443, password: p, network: ws, ws-opts: {path: "
      "/x}}\n"
      "- {name: b, type: trojan, server: s, port: 443, password: p, network: ws, ws-path: /y, "
      "ws-opts: {path: /x}}\n"
      "- name: c\n"
      "  type: trojan\n"
      "  server: s\n"
      "  port: 443\n"
      "  password: p\n"
      "  network: ws\n"
      "  ws-opts: {path: /x, headers: {Host: h}}\n"
      "- name: d\n"
      "  type: vless\n"
      "  server: s\n"
      "  port: 443\n"
      "  uuid: u\n"
      "  network: grpc\n"
      "  grpc-opts: {grpc-service-name: svc}\n"
      "- {name: e, type: vless, server: s, port: 443, uuid: u, network: grpc, service-name: alt}\n";
  const auto nodes = parseClashYAML(text);
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[0].WSPath, "/");  // nested flow mappings inside a flow entry stay text
  EXPECT_EQ(nodes[1].WSPath, "/y");
  EXPECT_EQ(nodes[2].WSPath, "/x");
  EXPECT_EQ(nodes[2].WSHost, "");  // "ws-opts.headers" holds "{Host: h}"
  EXPECT_EQ(nodes[3].GRPCService, "svc");
  EXPECT_EQ(nodes[4].GRPCService, "alt");  // the short spelling of the service name
}

TEST(ClashYAML, VlessRealityAndTLSValues) {
  struct Case {
    std::string tlsLine;
    bool tls;
  } cases[] = {
      {"", true},
      {"tls: true\n", true},
      {"tls: false\n", false},
      {"tls: FALSE\n", false},
      {"tls: 'false'\n", false},
      {"tls: no\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tlsLine);
    const std::string text =
        "proxies:\n"
        "  - name: v\n"
        "    type: vless\n"
        "    server: s\n"
        "    port: 443\n"
        "    uuid: u\n"
        "    flow: xtls-rprx-vision\n"
        "    client-fingerprint: chrome\n"
        "    servername: sn\n"
        "    reality-opts:\n"
        "      public-key: K\n"
        "      short-id: S\n"
        "    " +
        c.tlsLine;
    const auto nodes = parseClashYAML(text);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].TLS, c.tls);
    EXPECT_EQ(nodes[0].RealityPublicKey, "K");
    EXPECT_EQ(nodes[0].RealityShortID, "S");
    EXPECT_EQ(nodes[0].Flow, "xtls-rprx-vision");
    EXPECT_EQ(nodes[0].Fingerprint, "chrome");
    EXPECT_EQ(nodes[0].SNI, "sn");
  }
}

// Entries that are skipped, and entries read despite their spelling.
TEST(ClashYAML, WhichEntriesAreRead) {
  struct Case {
    std::string entry;  // flow mapping body
    bool read;
  } cases[] = {
      {"name: a, type: trojan, server: s, port: 443, password: p", true},
      {"name: a, type: Trojan, server: s, port: 443, password: p", true},
      {"NAME: a, TYPE: trojan, SERVER: s, Port: 443, PASSWORD: p", true},
      {"name: a, type: trojan, server: s, port: 0, password: p", false},
      {"name: a, type: trojan, server: s, port: 70000, password: p", false},
      {"name: a, type: trojan, server: s, password: p", false},
      {"name: a, type: trojan, server: ' ', port: 443, password: p", false},
      {"name: a, type: trojan, server: s, port: 443", false},
      {"name: a, type: trojan, server: s, port: 443, uuid: u", false},
      {"name: a, type: vless, server: s, port: 443, password: p", false},
      {"name: a, type: vless, server: s, port: 443, uuid: u", true},
      {"name: a, type: ss, server: s, port: 443, password: p", false},
      {"name: a, type: vmess, server: s, port: 443, uuid: u", false},
      {"name: a, type: hysteria2, server: s, port: 443, password: p", false},
      {"name: a, server: s, port: 443, password: p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(parseClashYAML("proxies:\n  - {" + c.entry + "}\n").size(), c.read ? 1u : 0u);
  }
}

TEST(ClashYAML, ValuesAndNames) {
  const std::string text =
      "proxies:\n"
      "  - type: trojan\n"  // no name: server and port
      "    server: s\n"
      "    port: 443\n"
      "    password: 'it''s'\n"
      "    sni: s1 # cdn\n"
      "    alpn: h2|http/1.1\n"
      "    allow-insecure: 1\n"
      "  - name: \"\"\n"
      "    type: trojan\n"
      "    server: t\n"
      "    port: \"8443\"\n"
      "    password: \"a\\\"b\"\n"
      "    network: http\n";
  const auto nodes = parseClashYAML(text);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Name, "s:443");
  EXPECT_EQ(nodes[0].Password, "it''s");  // nothing inside quotes is unescaped
  EXPECT_EQ(nodes[0].SNI, "s1 # cdn");    // a "#" inside a line is part of the value
  EXPECT_EQ(nodes[0].ALPN, (Strings{"h2", "http/1.1"}));
  EXPECT_TRUE(nodes[0].AllowInsecure);
  EXPECT_EQ(nodes[1].Name, "t:8443");
  EXPECT_EQ(nodes[1].Password, "a\\\"b");
  EXPECT_EQ(nodes[1].Transport, "tcp");
}

TEST(ClashYAML, WhereTheListIsAndWhereItEnds) {
  const std::string entry = "  - {name: a, type: trojan, server: s, port: 443, password: p}\n";
  struct Case {
    std::string text;
    size_t nodes;
  } cases[] = {
      {"# proxies: none\n" + entry, 0},
      {"proxies: []\n" + entry, 0},
      {"proxies: # list\n" + entry, 0},
      {"  proxies:  \r\n" + entry, 1},
      {"proxies:\r\n  - {name: a, type: trojan, server: s, port: 443, password: p}\r\n", 1},
      {"proxies:\n\n# comment\n" + entry + "\n  # more\n" + entry, 1},  // duplicate dropped
      {"proxies:\n- {name: a, type: trojan, server: s, port: 443, password: p}\n", 1},
      {"proxies:\nrules:\n" + entry, 0},
      {"proxies:\n\tx: y\n" + entry, 0},  // a tab-indented line has indentation 0
      {"proxies:\n  stray: line\n" + entry, 1},
      {"proxies:\n" + entry +
           "proxies:\n  - {name: b, type: trojan, server: s, port: 1, password: p}\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseClashYAML(c.text).size(), c.nodes);
  }
}

TEST(ClashYAML, BlockSequenceValueCutsTheEntry) {
  // Every dash line opens an entry, so the keys after the sequence land in
  // the last item and the node keeps only what came before it.
  const std::string text =
      "proxies:\n"
      "  - name: a\n"
      "    type: trojan\n"
      "    server: s\n"
      "    port: 443\n"
      "    password: p\n"
      "    alpn:\n"
      "      - h2\n"
      "      - http/1.1\n"
      "    sni: lost\n";
  const auto nodes = parseClashYAML(text);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].SNI, "");
  EXPECT_EQ(nodes[0].ALPN, std::nullopt);
  // A flow list reaches the ALPN reader as one text.
  const auto flow = parseClashYAML(
      "proxies:\n  - {name: a, type: trojan, server: s, port: 443, password: p, alpn: [h2, "
      "http/1.1]}\n");
  ASSERT_EQ(flow.size(), 1u);
  EXPECT_EQ(flow[0].ALPN, (Strings{"[h2", "http/1.1]"}));
}

TEST(FlowMap, OneLevel) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(parseFlowMap("{a: 1, b: {c: 2}}"), (Map{{"a", "1"}, {"b", "{c: 2}"}}));
  EXPECT_EQ(parseFlowMap(" {A: 'x', a: \"y\", :z, novalue, k: v: w} "),
            (Map{{"a", "y"}, {"k", "v: w"}}));
  EXPECT_EQ(parseFlowMap("{s: 'a, b', l: [1, 2]}"), (Map{{"s", "a, b"}, {"l", "[1, 2]"}}));
}

TEST(SplitTopLevel, QuotesBracketsAndEmptyParts) {
  struct Case {
    std::string text;
    Strings parts;
  } cases[] = {
      {"a, ,b,", {"a", "", "b"}},
      {"", {}},
      {",", {""}},
      {"x: 'a,b', y: \"c,'d\", z", {"x: 'a,b'", "y: \"c,'d\"", "z"}},
      {"a: [1,2], b: {c: 1, d: 2}", {"a: [1,2]", "b: {c: 1, d: 2}"}},
      {"a}, b, c", {"a}, b, c"}},  // depth went negative: no separator counts any more
      {"a: 'open, b", {"a: 'open, b"}},
      {"\xff,b\xe4\xb8", {"\xEF\xBF\xBD", "b\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"香港,台灣", {"香港", "台灣"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitTopLevel(c.text, ','), c.parts);
  }
}

}  // namespace
}  // namespace korvale
