#include <functional>

#include <gtest/gtest.h>

#include "internal/core/coreconfig/config_parts.h"
#include "tests/coreconfig/sample_nodes.h"

namespace korvale {
namespace {

using configtest::TrojanNode;
using configtest::VlessNode;
using json = nlohmann::json;

Settings plainSettings() {
  Settings s = DefaultSettings();
  s.UTLSEnabled = false;
  return s;
}

struct OutboundCase {
  const char* name;
  std::function<void(Node&, Settings&)> edit;
  Node (*base)();
  const char* want;  // the whole outbound: keys absent here must be absent
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OutboundCase& c, std::ostream* os) { *os << c.name; }

class ProxyOutbound : public ::testing::TestWithParam<OutboundCase> {};

TEST_P(ProxyOutbound, IsExactly) {
  const OutboundCase& c = GetParam();
  Node node = c.base();
  Settings settings = plainSettings();
  c.edit(node, settings);
  EXPECT_EQ(makeProxyOutbound(node, settings), json::parse(c.want));
}

const char* kVlessHead =
    R"("type": "vless", "tag": "proxy", "server": "vless.example", "server_port": 8443,
       "domain_resolver": "domestic", "uuid": "uuid-1")";

std::string vless(const std::string& rest) {
  return "{" + std::string(kVlessHead) + (rest.empty() ? "" : ", " + rest) + "}";
}

// json::parse needs a stable C string; keep the composed texts alive.
const char* keep(std::string s) {
  static std::vector<std::unique_ptr<std::string>> texts;
  texts.push_back(std::make_unique<std::string>(std::move(s)));
  return texts.back()->c_str();
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, ProxyOutbound,
    ::testing::Values(
        OutboundCase{"VlessWithoutTLSHasNoTLSEvenWithUTLS",
                     [](Node&, Settings& s) { s.UTLSEnabled = true; }, VlessNode, keep(vless(""))},
        OutboundCase{"VlessEmptyUUIDStillWritten", [](Node& n, Settings&) { n.UUID = ""; },
                     VlessNode,
                     R"({"type": "vless", "tag": "proxy", "server": "vless.example",
                         "server_port": 8443, "domain_resolver": "domestic", "uuid": ""})"},
        OutboundCase{"VlessTLSWithSNIAndALPN",
                     [](Node& n, Settings&) {
                       n.TLS = true;
                       n.SNI = "sni.example";
                       n.ALPN = std::vector<std::string>{"h2", "http/1.1"};
                     },
                     VlessNode, keep(vless(R"("tls": {"enabled": true, "insecure": false,
                         "server_name": "sni.example", "alpn": ["h2", "http/1.1"]})"))},
        OutboundCase{"EmptyALPNListIsLeftOut",
                     [](Node& n, Settings&) {
                       n.TLS = true;
                       n.ALPN = std::vector<std::string>{};
                     },
                     VlessNode, keep(vless(R"("tls": {"enabled": true, "insecure": false})"))},
        OutboundCase{"RealityForcesTLSWithoutShortID",
                     [](Node& n, Settings&) { n.RealityPublicKey = "pub"; }, VlessNode,
                     keep(vless(R"("tls": {"enabled": true, "insecure": false,
                         "utls": {"enabled": true, "fingerprint": "chrome"},
                         "reality": {"enabled": true, "public_key": "pub"}})"))},
        // With a flow, UDP must stay on XUDP: no "packet_encoding" key.
        OutboundCase{"RealityWithShortIDAndFlowKeepsXUDP",
                     [](Node& n, Settings&) {
                       n.RealityPublicKey = "pub";
                       n.RealityShortID = "0123";
                       n.Flow = "xtls-rprx-vision";
                     },
                     VlessNode, keep(vless(R"("flow": "xtls-rprx-vision",
                         "tls": {"enabled": true, "insecure": false,
                         "utls": {"enabled": true, "fingerprint": "chrome"},
                         "reality": {"enabled": true, "public_key": "pub", "short_id": "0123"}})"))},
        // The core refuses REALITY without uTLS, so it is on for these nodes.
        OutboundCase{"RealityTurnsUTLSOnWithNodeFingerprint",
                     [](Node& n, Settings& s) {
                       s.UTLSEnabled = false;
                       n.RealityPublicKey = "pub";
                       n.Fingerprint = "safari";
                     },
                     VlessNode, keep(vless(R"("tls": {"enabled": true, "insecure": false,
                         "utls": {"enabled": true, "fingerprint": "safari"},
                         "reality": {"enabled": true, "public_key": "pub"}})"))},
        OutboundCase{"TrojanForcesTLS", [](Node&, Settings&) {}, TrojanNode,
                     R"({"type": "trojan", "tag": "proxy", "server": "trojan.example",
                         "server_port": 443, "domain_resolver": "domestic", "password": "pw",
                         "tls": {"enabled": true, "insecure": false}})"},
        // Every protocol but "vless" (exact case) is built as Trojan.
        OutboundCase{"OtherProtocolBuiltAsTrojan",
                     [](Node& n, Settings&) {
                       n.Protocol = "VLESS";
                       n.Password = "";
                       n.Flow = "ignored";
                     },
                     TrojanNode,
                     R"({"type": "VLESS", "tag": "proxy", "server": "trojan.example",
                         "server_port": 443, "domain_resolver": "domestic", "password": "",
                         "tls": {"enabled": true, "insecure": false}})"},
        OutboundCase{"UTLSDefaultsToChrome", [](Node&, Settings& s) { s.UTLSEnabled = true; },
                     TrojanNode,
                     R"({"type": "trojan", "tag": "proxy", "server": "trojan.example",
                         "server_port": 443, "domain_resolver": "domestic", "password": "pw",
                         "tls": {"enabled": true, "insecure": false,
                                 "utls": {"enabled": true, "fingerprint": "chrome"}}})"},
        OutboundCase{"UTLSUsesNodeFingerprint",
                     [](Node& n, Settings& s) {
                       s.UTLSEnabled = true;
                       n.Fingerprint = "firefox";
                     },
                     TrojanNode,
                     R"({"type": "trojan", "tag": "proxy", "server": "trojan.example",
                         "server_port": 443, "domain_resolver": "domestic", "password": "pw",
                         "tls": {"enabled": true, "insecure": false,
                                 "utls": {"enabled": true, "fingerprint": "firefox"}}})"},
        // The core refuses a name it does not know; the case does not matter.
        OutboundCase{"UnknownFingerprintFallsBackToChrome",
                     [](Node& n, Settings& s) {
                       s.UTLSEnabled = true;
                       n.Fingerprint = "ab:cd:ef";
                     },
                     TrojanNode,
                     R"({"type": "trojan", "tag": "proxy", "server": "trojan.example",
                         "server_port": 443, "domain_resolver": "domestic", "password": "pw",
                         "tls": {"enabled": true, "insecure": false,
                                 "utls": {"enabled": true, "fingerprint": "chrome"}}})"},
        OutboundCase{"FingerprintInCapitals",
                     [](Node& n, Settings& s) {
                       s.UTLSEnabled = true;
                       n.Fingerprint = "Safari";
                     },
                     TrojanNode,
                     R"({"type": "trojan", "tag": "proxy", "server": "trojan.example",
                         "server_port": 443, "domain_resolver": "domestic", "password": "pw",
                         "tls": {"enabled": true, "insecure": false,
                                 "utls": {"enabled": true, "fingerprint": "safari"}}})"},
        OutboundCase{"FingerprintWithoutSettingIsUnused",
                     [](Node& n, Settings&) { n.Fingerprint = "firefox"; }, TrojanNode,
                     R"({"type": "trojan", "tag": "proxy", "server": "trojan.example",
                         "server_port": 443, "domain_resolver": "domestic", "password": "pw",
                         "tls": {"enabled": true, "insecure": false}})"},
        OutboundCase{"InsecureFromSettings", [](Node&, Settings& s) { s.AllowInsecure = true; },
                     TrojanNode,
                     R"({"type": "trojan", "tag": "proxy", "server": "trojan.example",
                         "server_port": 443, "domain_resolver": "domestic", "password": "pw",
                         "tls": {"enabled": true, "insecure": true}})"},
        OutboundCase{"InsecureFromNode", [](Node& n, Settings&) { n.AllowInsecure = true; },
                     TrojanNode,
                     R"({"type": "trojan", "tag": "proxy", "server": "trojan.example",
                         "server_port": 443, "domain_resolver": "domestic", "password": "pw",
                         "tls": {"enabled": true, "insecure": true}})"},
        OutboundCase{"WSBlankPathBecomesRootWithHost",
                     [](Node& n, Settings&) {
                       n.Transport = "ws";
                       n.WSPath = " \t ";
                       n.WSHost = "cdn.example";
                     },
                     VlessNode, keep(vless(R"("transport": {"type": "ws", "path": "/",
                         "headers": {"Host": "cdn.example"}})"))},
        OutboundCase{"WSEmptyPathBecomesRoot", [](Node& n, Settings&) { n.Transport = "ws"; },
                     VlessNode, keep(vless(R"("transport": {"type": "ws", "path": "/"})"))},
        OutboundCase{"WSPathKeepsItsBlanks",
                     [](Node& n, Settings&) {
                       n.Transport = "ws";
                       n.WSPath = " /p ";
                     },
                     VlessNode, keep(vless(R"("transport": {"type": "ws", "path": " /p "})"))},
        // "?ed=N" in the path is Xray's early data, sent in this header.
        OutboundCase{"WSEarlyDataFromThePath",
                     [](Node& n, Settings&) {
                       n.Transport = "ws";
                       n.WSPath = "/vl?ed=2048";
                     },
                     VlessNode, keep(vless(R"("transport": {"type": "ws", "path": "/vl",
                         "max_early_data": 2048,
                         "early_data_header_name": "Sec-WebSocket-Protocol"})"))},
        OutboundCase{"WSEarlyDataAmongOtherParameters",
                     [](Node& n, Settings&) {
                       n.Transport = "ws";
                       n.WSPath = "/vl?a=1&ed=2560&b=2";
                     },
                     VlessNode, keep(vless(R"("transport": {"type": "ws", "path": "/vl?a=1&b=2",
                         "max_early_data": 2560,
                         "early_data_header_name": "Sec-WebSocket-Protocol"})"))},
        OutboundCase{"WSEarlyDataNotANumberIsDropped",
                     [](Node& n, Settings&) {
                       n.Transport = "ws";
                       n.WSPath = "/vl?ed=x";
                     },
                     VlessNode, keep(vless(R"("transport": {"type": "ws", "path": "/vl"})"))},
        OutboundCase{"WSQueryWithoutEarlyDataStays",
                     [](Node& n, Settings&) {
                       n.Transport = "ws";
                       n.WSPath = "/vl?edge=1";
                     },
                     VlessNode,
                     keep(vless(R"("transport": {"type": "ws", "path": "/vl?edge=1"})"))},
        // Behind a CDN the Host is also the name TLS must ask for.
        OutboundCase{"WSHostIsTheServerNameWithoutSNI",
                     [](Node& n, Settings&) {
                       n.TLS = true;
                       n.Transport = "ws";
                       n.WSHost = "cdn.example";
                     },
                     VlessNode, keep(vless(R"("tls": {"enabled": true, "insecure": false,
                         "server_name": "cdn.example"},
                         "transport": {"type": "ws", "path": "/",
                         "headers": {"Host": "cdn.example"}})"))},
        OutboundCase{"WSSNIWinsOverHost",
                     [](Node& n, Settings&) {
                       n.TLS = true;
                       n.SNI = "sni.example";
                       n.Transport = "ws";
                       n.WSHost = "cdn.example";
                     },
                     VlessNode, keep(vless(R"("tls": {"enabled": true, "insecure": false,
                         "server_name": "sni.example"},
                         "transport": {"type": "ws", "path": "/",
                         "headers": {"Host": "cdn.example"}})"))},
        OutboundCase{"GRPCWithoutServiceHasOnlyType",
                     [](Node& n, Settings&) { n.Transport = "grpc"; }, VlessNode,
                     keep(vless(R"("transport": {"type": "grpc"})"))},
        OutboundCase{"GRPCWithService",
                     [](Node& n, Settings&) {
                       n.Transport = "grpc";
                       n.GRPCService = "svc";
                     },
                     VlessNode,
                     keep(vless(R"("transport": {"type": "grpc", "service_name": "svc"})"))},
        OutboundCase{"UnknownTransportIsPlainTCP",
                     [](Node& n, Settings&) {
                       n.Transport = "WS";
                       n.WSPath = "/x";
                     },
                     VlessNode, keep(vless(""))}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvale
