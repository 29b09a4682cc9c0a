// Share links as providers write them, and the plain list form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

using Strings = std::vector<std::string>;

// How a link is taken apart: accepted or not, and into which server, port,
// user part and name.
struct SyntaxCase {
  std::string link;
  bool accepted;
  std::string server = "";
  int64_t port = 0;
  std::string password = "";
  std::string name = "";
};

TEST(TrojanLinkSyntax, CornerCases) {
  const std::string longName(100000, 'n');
  const SyntaxCase cases[] = {
      {"trojan://pw@h", true, "h", 443, "pw", "h:443"},
      {"TROJAN://pw@h:8443#n", true, "h", 8443, "pw", "n"},
      {"Trojan-Go://pw@h:1#n", true, "h", 1, "pw", "n"},
      {"trojan://pw@h:0", true, "h", 443, "pw", "h:443"},
      {"trojan://pw@h:70000", true, "h", 443, "pw", "h:443"},
      {"trojan://pw@h:", true, "h", 443, "pw", "h:443"},
      {"trojan://pw@h:99999999999999999999999", true, "h", 443, "pw", "h:443"},
      {"trojan://pw@h:abc", false},
      {"trojan://pw@h:+443", false},
      {"trojan://@h:443", false},
      {"trojan://h:443", false},
      {"trojan://pw@:443", false},
      {"trojan://pw@", false},
      // IPv6 in brackets, with and without port, with a zone.
      {"trojan://pw@[2001:db8::1]:8443", true, "2001:db8::1", 8443, "pw", "2001:db8::1:8443"},
      {"trojan://pw@[2001:DB8::1]#v6", true, "2001:DB8::1", 443, "pw", "v6"},
      {"trojan://pw@[fe80::1%25en0]:443#z", true, "fe80::1%en0", 443, "pw", "z"},
      {"trojan://pw@[2001:db8::zz]:443", false},
      {"trojan://pw@[2001:db8::1:443", false},
      {"trojan://pw@[2001:db8::1]443", false},
      // Without brackets an IPv6 address cannot be told from a port.
      {"trojan://pw@2001:db8::1", false},
      // The fragment: percent-escapes, raw UTF-8 and blanks, "+" kept.
      {"trojan://pw@h:443#%E9%A6%99%E6%B8%AF%2001", true, "h", 443, "pw", "香港 01"},
      {"trojan://pw@h:443#🇭🇰 香港 01 | IPLC", true, "h", 443, "pw", "🇭🇰 香港 01 | IPLC"},
      {"trojan://pw@h:443#a+b", true, "h", 443, "pw", "a+b"},
      {"trojan://pw@h:443#100%", false},
      {"trojan://pw@h:443#a%zzb", false},
      {"trojan://pw@h:443#a#b", true, "h", 443, "pw", "a#b"},
      {"trojan://pw@h:443#%20", true, "h", 443, "pw", "h:443"},  // blank name: fallback
      {"trojan://pw@h:443#" + longName, true, "h", 443, "pw", longName},
      // The user part: "+" kept, escapes decoded, up to its first ":", last "@".
      {"trojan://a+b@h:443", true, "h", 443, "a+b", "h:443"},
      {"trojan://p%40ss%2Fw@h:443", true, "h", 443, "p@ss/w", "h:443"},
      {"trojan://p@ss@h:443", true, "h", 443, "p@ss", "h:443"},
      {"trojan://user:secret@h:443", true, "h", 443, "user", "h:443"},
      {"trojan://p%zz@h:443", false},
      {"trojan://pw:%zz@h:443", false},
      {"trojan://密码@h:443", true, "h", 443, "密码", "h:443"},
      // A "#" before the "@" ends the authority there: no user part.
      {"trojan://p#w@h:443", false},
      // The path is ignored, even with a malformed escape.
      {"trojan://pw@h:443/a/%zz?sni=s#n", true, "h", 443, "pw", "n"},
      // Host names: escapes decoded, IDN text kept, anything else refused.
      {"trojan://pw@%E4%BE%8B.example:443", true, "例.example", 443, "pw", "例.example:443"},
      {"trojan://pw@例子.测试:443", true, "例子.测试", 443, "pw", "例子.测试:443"},
      {"trojan://pw@h h:443", false},
      {"trojan://pw@h%20h:443", false},
      {"trojan://pw@h%zz:443", false},
      {"trojan://pw@h\"x:443", false},
      // A raw control character inside the line.
      {"trojan://pw@h:443#a\tb", false},
      {"trojan://pw@h:443#a%09b", true, "h", 443, "pw", "a\tb"},
      {"trojan://pw\x7f@h:443", false},  // a DEL within the first eight-byte words
      {"vless://pw@h:443", false},       // not a Trojan link
  };
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 80));
    auto node = parseTrojanURI(c.link);
    ASSERT_EQ(node.has_value(), c.accepted);
    if (!node) continue;
    EXPECT_EQ(node->Server, c.server);
    EXPECT_EQ(node->Port, c.port);
    EXPECT_EQ(node->Password, c.password);
    EXPECT_EQ(node->Name, c.name);
  }
}

TEST(TrojanLink, Fields) {
  auto n = parseTrojanURI(
      "  trojan://pw@h.example:443?security=none&sni=s.example&alpn=h2,http/1.1&fp=chrome"
      "&type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example#JP%2001  ");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Protocol, "trojan");
  EXPECT_TRUE(n->TLS);  // whatever "security" says
  EXPECT_EQ(n->SNI, "s.example");
  EXPECT_EQ(n->ALPN, (Strings{"h2", "http/1.1"}));
  EXPECT_EQ(n->Fingerprint, "chrome");
  EXPECT_EQ(n->Transport, "ws");
  EXPECT_EQ(n->WSPath, "/ws?ed=2048");
  EXPECT_EQ(n->WSHost, "cdn.example");
  EXPECT_EQ(n->Region, "JP");
  EXPECT_EQ(n->UUID, "");
  EXPECT_FALSE(n->AllowInsecure);
}

TEST(VlessLink, RealityOverGrpc) {
  auto n = parseVlessURI(
      "vless://"
      "0b6a-uuid@h:443?security=reality&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=ab&"
      "type=grpc&serviceName=svc&flow=xtls-rprx-vision"
      "&servername=sn#n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Protocol, "vless");
  EXPECT_EQ(n->UUID, "0b6a-uuid");
  EXPECT_EQ(n->Password, "");
  EXPECT_TRUE(n->TLS);
  EXPECT_EQ(n->RealityPublicKey, "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0");
  EXPECT_EQ(n->RealityShortID, "ab");
  EXPECT_EQ(n->Transport, "grpc");
  EXPECT_EQ(n->GRPCService, "svc");
  EXPECT_EQ(n->Flow, "xtls-rprx-vision");
  EXPECT_EQ(n->SNI, "sn");
  EXPECT_EQ(n->ALPN, std::nullopt);
}

// One query, both schemes: the field each reads from it.
struct QueryCase {
  std::string query;
  bool trojanInsecure;
  bool vlessInsecure;
  bool vlessTLS;
  std::string sni;
  std::string transport;
  std::string wsPath;
  std::string grpcService;
};

TEST(LinkQuery, KeysAndValues) {
  const QueryCase cases[] = {
      {"", false, false, false, "", "tcp", "", ""},
      {"insecure=1", true, true, false, "", "tcp", "", ""},
      {"skip-cert-verify=yes", true, false, false, "", "tcp", "", ""},
      {"allowInsecure=TRUE", true, true, false, "", "tcp", "", ""},
      {"allowInsecure=0&insecure=1", true, true, false, "", "tcp", "", ""},
      {"insecure=true", true, true, false, "", "tcp", "", ""},
      {"allowinsecure=1", false, false, false, "", "tcp", "", ""},  // keys are case-sensitive
      {"security=TLS", false, false, true, "", "tcp", "", ""},
      {"security=reality", false, false, true, "", "tcp", "", ""},
      {"security=none", false, false, false, "", "tcp", "", ""},
      {"security=xtls", false, false, false, "", "tcp", "", ""},
      {"security=", false, false, false, "", "tcp", "", ""},
      {"sni=&peer=p", false, false, false, "p", "tcp", "", ""},
      {"sni=%20%20&peer=p", false, false, false, "p", "tcp", "", ""},
      {"sni=%20a%20", false, false, false, " a ", "tcp", "", ""},
      {"sni=a+b", false, false, false, "a b", "tcp", "", ""},
      {"sni=%zz&peer=p", false, false, false, "p", "tcp", "", ""},  // the bad pair only is dropped
      {"sni=%zz&sni=s", false, false, false, "s", "tcp", "", ""},
      {"sni=first&sni=second", false, false, false, "first", "tcp", "", ""},
      {"SNI=x", false, false, false, "", "tcp", "", ""},
      {"type=websocket", false, false, false, "", "ws", "/", ""},
      {"type=WS&path=/p", false, false, false, "", "ws", "/p", ""},
      {"network=ws&path=%20", false, false, false, "", "ws", "/", ""},
      {"type=&network=grpc&path=svc", false, false, false, "", "grpc", "", "svc"},
      {"type=grpc&serviceName=a&path=b", false, false, false, "", "grpc", "", "a"},
      {"net=ws&path=/n", false, false, false, "", "ws", "/n", ""},
      {"type=gun&serviceName=g", false, false, false, "", "grpc", "", "g"},
      {"type=raw", false, false, false, "", "tcp", "", ""},
      {"type=tcp&headerType=none", false, false, false, "", "tcp", "", ""},
      {"type=%20ws", false, false, false, "", "ws", "/", ""},
      {"a=1;sni=s", false, false, false, "", "tcp", "", ""},  // ";" is not a separator
      {"&&=x&sni", false, false, false, "", "tcp", "", ""},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.query);
    auto t = parseTrojanURI("trojan://pw@h:443?" + c.query);
    auto v = parseVlessURI("vless://id@h:443?" + c.query);
    ASSERT_TRUE(t);
    ASSERT_TRUE(v);
    EXPECT_EQ(t->AllowInsecure, c.trojanInsecure);
    EXPECT_EQ(v->AllowInsecure, c.vlessInsecure);
    EXPECT_TRUE(t->TLS);
    EXPECT_EQ(v->TLS, c.vlessTLS);
    EXPECT_EQ(t->SNI, c.sni);
    EXPECT_EQ(v->SNI, c.sni);
    EXPECT_EQ(v->Transport, c.transport);
    EXPECT_EQ(t->Transport, c.transport);
    EXPECT_EQ(v->WSPath, c.wsPath);
    EXPECT_EQ(v->GRPCService, c.grpcService);
  }
}

// HTTP/2 and HTTPUpgrade carry a path and a host, as WebSocket does.
TEST(LinkQuery, HTTPTransportsOfBothSchemes) {
  struct Case {
    std::string query, transport, path, host;
  };
  const Case cases[] = {
      {"type=h2&path=/x&host=a.example,b.example", "h2", "/x", "a.example,b.example"},
      {"type=http", "h2", "/", ""},
      {"type=httpupgrade&path=%2Fup&host=cdn.example", "httpupgrade", "/up", "cdn.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    for (const std::string prefix : {"trojan://pw@h:443?", "vless://id@h:443?"}) {
      auto n =
          prefix[0] == 't' ? parseTrojanURI(prefix + c.query) : parseVlessURI(prefix + c.query);
      ASSERT_TRUE(n) << prefix;
      EXPECT_EQ(n->Transport, c.transport);
      EXPECT_EQ(n->WSPath, c.path);
      EXPECT_EQ(n->WSHost, c.host);
    }
  }
}

// A node for a transport the core cannot carry would never connect: such
// links are skipped, with the transport named, rather than read as plain TCP.
TEST(LinkQuery, TransportsThatCannotBeCarriedAreSkippedWithTheirName) {
  struct Case {
    std::string query, reason;
  };
  const Case cases[] = {
      {"type=quic", "传输方式 quic 不受支持"},
      {"type=kcp", "传输方式 kcp 不受支持"},
      {"type=xhttp", "传输方式 xhttp 不受支持"},
      {"type=splithttp", "传输方式 splithttp 不受支持"},
      {"headerType=http", "TCP 的 HTTP 伪装不受支持"},
      {"type=tcp&headerType=http", "TCP 的 HTTP 伪装不受支持"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_FALSE(parseTrojanURI("trojan://pw@h:443?" + c.query));
    auto parsed =
        ParseSubscription("vless://id@h:443?" + c.query + "\ntrojan://pw@h:443#ok", nullptr);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->Nodes.size(), 1u);
    EXPECT_EQ(SkippedNotice(parsed->Skipped), "已跳过 1 个节点：" + c.reason + " ×1");
  }
}

// Links as provider panels write them, read field by field.
TEST(ProviderLinks, ReadAsWritten) {
  auto ws = parseVlessURI(
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@jp2.example.net:8443?encryption=none&"
      "security=tls&sni=cdn.example.net&fp=chrome&alpn=h2%2Chttp%2F1.1&allowInsecure=1&type=ws&"
      "host=cdn.example.net&path=%2Fvl%3Fed%3D2048#%F0%9F%87%AF%F0%9F%87%B5%20%E6%97%A5%E6%9C%AC"
      "%2002");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Name, "🇯🇵 日本 02");
  EXPECT_EQ(ws->Region, "JP");
  EXPECT_TRUE(ws->TLS);
  EXPECT_TRUE(ws->AllowInsecure);
  EXPECT_EQ(ws->SNI, "cdn.example.net");
  EXPECT_EQ(ws->Fingerprint, "chrome");
  EXPECT_EQ(ws->ALPN, (Strings{"h2", "http/1.1"}));
  EXPECT_EQ(ws->Transport, "ws");
  EXPECT_EQ(ws->WSPath, "/vl?ed=2048");  // the builder turns "ed" into early data
  EXPECT_EQ(ws->WSHost, "cdn.example.net");

  auto reality = parseVlessURI(
      "vless://"
      "U@us3.example.net:443?security=reality&encryption=none&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-"
      "T4E7RoLJS0&headerType=none&"
      "fp=safari&spx=%2F&type=tcp&flow=xtls-rprx-vision&sni=www.example.com&sid=6ba85179e30d4fc2"
      "#🇺🇸 美国 03");
  ASSERT_TRUE(reality);
  EXPECT_EQ(reality->Name, "🇺🇸 美国 03");
  EXPECT_EQ(reality->RealityPublicKey, "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0");
  EXPECT_EQ(reality->RealityShortID, "6ba85179e30d4fc2");
  EXPECT_EQ(reality->Flow, "xtls-rprx-vision");
  EXPECT_EQ(reality->Fingerprint, "safari");
  EXPECT_EQ(reality->SNI, "www.example.com");
  EXPECT_EQ(reality->Transport, "tcp");

  auto grpc = parseTrojanURI(
      "trojan://p%40ss@sg4.example.net:443?security=tls&type=grpc&serviceName=mygrpc&mode=gun&"
      "peer=sg4.example.net&insecure=0#新加坡 04");
  ASSERT_TRUE(grpc);
  EXPECT_EQ(grpc->Password, "p@ss");
  EXPECT_EQ(grpc->Transport, "grpc");
  EXPECT_EQ(grpc->GRPCService, "mygrpc");
  EXPECT_EQ(grpc->SNI, "sg4.example.net");
  EXPECT_FALSE(grpc->AllowInsecure);
  EXPECT_EQ(grpc->Region, "SG");

  auto plain = parseVlessURI("vless://U@h:80?security=none&type=ws&path=/&host=h#n");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->TLS);
}

TEST(LinkQuery, NameAlpnAndVlessOnlyKeys) {
  EXPECT_EQ(parseTrojanURI("trojan://pw@h:443?remarks=R+1")->Name, "R 1");
  EXPECT_EQ(parseTrojanURI("trojan://pw@h:443?remarks=R#F")->Name, "F");
  EXPECT_EQ(parseTrojanURI("trojan://pw@h:443?alpn=h2&alpn=http/1.1")->ALPN, Strings{"h2"});
  EXPECT_EQ(parseTrojanURI("trojan://pw@h:443?alpn=%20|%20")->ALPN, std::nullopt);
  // Keys only VLESS reads.
  auto t = parseTrojanURI(
      "trojan://"
      "pw@h:443?servername=s&flow=f&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=ab");
  EXPECT_EQ(t->SNI, "");
  EXPECT_EQ(t->Flow, "");
  EXPECT_EQ(t->RealityPublicKey, "");
  auto v = parseVlessURI(
      "vless://id@h:443?publicKey=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&shortId=ab");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->RealityPublicKey, "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0");
  EXPECT_EQ(v->RealityShortID, "ab");
}

TEST(PlainText, LinesCommentsSchemesAndDuplicates) {
  const std::string text =
      "# a comment line\r\n"
      "\r\n"
      "vmess://eyJhZGQiOiJ4In0=\r\n"
      "ss://YWVzOnB3@h:8388#ss\r\n"
      "TROJAN://pw@a:443#A\r\n"
      "   vless://id@b:443#B   \r\n"
      "free text\r\n"
      "trojan://other@a:443#A\r\n"  // same server, port and name: a duplicate
      "trojan://pw@c:443#C";
  const auto nodes = parsePlainText(text);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].Name, "A");
  EXPECT_EQ(nodes[0].Password, "pw");
  EXPECT_EQ(nodes[1].Name, "B");
  EXPECT_EQ(nodes[2].Name, "C");
}

// Many short links, far more than their bytes suggest, with each identity
// repeated later in the list: every first occurrence is kept, in order.
TEST(PlainText, ManyShortLinksWithDuplicatesFarApart) {
  std::string text;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1000; ++i)
      text += "trojan://p" + std::to_string(round) + "@h" + std::to_string(i) + "\n";
  }
  const auto nodes = parsePlainText(text);
  ASSERT_EQ(nodes.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(nodes[i].Server, "h" + std::to_string(i));
    EXPECT_EQ(nodes[i].Password, "p0");
  }
}

TEST(PlainText, ProxiesWithoutUsableEntriesFallsBackToLinks) {
  const std::string text =
      "proxies:\n"
      "  - {name: a, type: vmess, server: s, port: 1}\n"
      "  - {name: b, type: wireguard, server: s, port: 1}\n"
      "trojan://pw@h:443#n\n";
  const auto nodes = parsePlainText(text);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].Name, "n");
  // What the list could not give is still told.
  auto parsed = ParseSubscription(text, nullptr);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(SkippedNotice(parsed->Skipped),
            "已跳过 2 个节点：条目无法读取 ×1，类型 wireguard 不受支持 ×1");
}

TEST(SmallReaders, PortAlpnAndTruth) {
  EXPECT_EQ(parsePort(" 443 "), 443);
  EXPECT_EQ(parsePort("+80"), 80);
  EXPECT_EQ(parsePort("65535"), 65535);
  for (const char* bad : {"", "0", "-1", "65536", "4a", "0x10", "99999999999999999999"}) {
    EXPECT_EQ(parsePort(bad), 0) << bad;
  }
  for (const char* text : {"h2,http/1.1", "h2|http/1.1", " h2 ,, | http/1.1 ,"}) {
    EXPECT_EQ(splitALPN(text), (Strings{"h2", "http/1.1"})) << text;
  }
  EXPECT_TRUE(splitALPN("  ").empty());
  for (const char* yes : {"1", "true", " TRUE ", "Yes"}) EXPECT_TRUE(isTrue(yes)) << yes;
  for (const char* no : {"", "0", "false", "on", "y", "truee"}) EXPECT_FALSE(isTrue(no)) << no;
}

TEST(NodeLists, NoticesAndDuplicates) {
  auto node = [](std::string name, std::string password = "p") {
    Node n;
    n.Server = "s";
    n.Port = 443;
    n.Name = std::move(name);
    n.Password = std::move(password);
    return n;
  };
  const auto kept =
      filterNotices({node("剩余流量：10GB"), node("香港 01"), node("过期时间：2025-01-01"),
                     node("剩餘流量 1G"), node("Expire soon")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Name, "香港 01");
  EXPECT_EQ(kept[1].Name, "Expire soon");

  // The words anywhere in the name, also after and across the first bytes;
  // a part of a word alone is no notice.
  for (const char* name : {"x过期", "套餐过期", "Plan 12345 剩余流量", "🇭🇰 香港 01 | 剩餘流量 5G",
                           "1234567过期", "12345678过期", "a long node name ending in 过期"}) {
    EXPECT_TRUE(filterNotices({node(name)}).empty()) << name;
  }
  for (const char* name : {"过", "过 期", "剩余", "剩余流", "期过", "香港 剩 余流量"}) {
    EXPECT_EQ(filterNotices({node(name)}).size(), 1u) << name;
  }

  const auto unique = dedupe({node("a", "first"), node("b"), node("a", "second")});
  ASSERT_EQ(unique.size(), 2u);
  EXPECT_EQ(unique[0].Password, "first");

  // The identity is the text server "|" port "|" name: "a|1" "|" 2 "|" "x"
  // and "a" "|" 1 "|" "2|x" are the same.
  Node joined = node("x");
  joined.Server = "a|1";
  joined.Port = 2;
  Node split = node("2|x");
  split.Server = "a";
  split.Port = 1;
  EXPECT_EQ(dedupe({joined, split}).size(), 1u);
}

}  // namespace
}  // namespace korvale
