// The document of an automatic choice: the core's urltest group in place of
// the one proxy outbound, and everything else as a single node's document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/coreconfig/config.h"
#include "tests/coreconfig/sample_nodes.h"

namespace korvale {
namespace {

using configtest::TrojanNode;
using configtest::VlessNode;
using json = nlohmann::json;

json parse(const Result<std::string>& text) {
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? json::parse(text.value()) : json();
}

// A node the core would refuse at start, stopping the whole group with it.
Node refusedNode() {
  Node n = TrojanNode();
  n.Name = "xhttp";
  n.Transport = "xhttp";
  return n;
}

TEST(GroupConfig, GroupsTheAcceptedNodesTaggedByTheirPlace) {
  Node noPort = VlessNode();
  noPort.Port = 0;
  Node refused = refusedNode();
  ASSERT_FALSE(AdmitNode(refused).empty()) << "the fixture must be a node the core refuses";
  const std::vector<Node> nodes = {TrojanNode(), refused, VlessNode(), noPort};
  Settings settings = DefaultSettings();
  settings.LatencyTestURL = "  https://probe.example/204  ";

  const json doc = parse(BuildGroupConfig(nodes, settings, "/rules", "secret"));
  const json& outbounds = doc.at("outbounds");
  ASSERT_GE(outbounds.size(), 1u);
  const json& group = outbounds.at(0);
  EXPECT_EQ(group.at("type"), "urltest");
  EXPECT_EQ(group.at("tag"), "proxy");
  // The tag is the node's place in the list given, refused ones left out.
  EXPECT_EQ(group.at("outbounds"), json({"node-0", "node-2"}));
  EXPECT_EQ(group.at("url"), "https://probe.example/204");
  EXPECT_EQ(group.at("interval"), kGroupTestInterval);
  EXPECT_EQ(std::string(kGroupTestInterval), "1m") << "one request per node per minute";

  std::vector<std::string> tags;
  for (const json& o : outbounds) tags.push_back(o.at("tag"));
  EXPECT_EQ(tags, (std::vector<std::string>{"proxy", "node-0", "node-2", "direct"}));
  EXPECT_EQ(outbounds.at(1).at("server"), "trojan.example");
  EXPECT_EQ(outbounds.at(2).at("server"), "vless.example");
}

TEST(GroupConfig, BlankTestAddressMeansTheDefault) {
  const json doc = parse(BuildGroupConfig({TrojanNode()}, DefaultSettings(), "/rules", "s"));
  EXPECT_EQ(doc.at("outbounds").at(0).at("url"), kDefaultLatencyTestURL);
}

// Routing, DNS, the inbound and the Clash API are a single node's: the
// group takes the proxy outbound's tag, so every "proxy" reference holds.
TEST(GroupConfig, RestOfTheDocumentIsTheSingleNodeOne) {
  for (const char* mode : {"rule", "global", "direct"}) {
    for (bool tun : {false, true}) {
      Settings settings = DefaultSettings();
      settings.Mode = mode;
      settings.UseTUN = tun;
      json group = parse(BuildGroupConfig({TrojanNode()}, settings, "/rules", "secret"));
      json single = parse(BuildConfig(TrojanNode(), settings, "/rules", "secret"));
      group.erase("outbounds");
      single.erase("outbounds");
      EXPECT_EQ(group, single) << mode << " tun=" << tun;
    }
  }
}

TEST(GroupConfig, NoAcceptedNodeIsAClearError) {
  Node noServer = TrojanNode();
  noServer.Server.clear();
  for (const std::vector<Node>& nodes : {std::vector<Node>{}, {refusedNode(), noServer}}) {
    auto text = BuildGroupConfig(nodes, DefaultSettings(), "/rules", "secret");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().text(), "没有内核能用的节点，无法自动选择");
  }
}

}  // namespace
}  // namespace korvale
