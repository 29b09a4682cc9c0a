// The probe core's document: one outbound per node, the same as the
// connection's, tagged by position; nothing that listens but the Clash API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/core/coreconfig/config.h"
#include "internal/core/coreconfig/config_parts.h"
#include "tests/coreconfig/sample_nodes.h"

namespace korvale {
namespace {

using json = nlohmann::json;

TEST(ProbeConfigTest, OneOutboundPerNodeAndNoInbound) {
  Node same = configtest::TrojanNode();
  Node noPort = same;
  noPort.Port = 0;
  Settings s = DefaultSettings();
  s.UseTUN = true;  // a connection's inbound choice plays no part
  auto doc = BuildProbeConfig({same, noPort, same}, s, 40123, "0123");
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(doc->skipped, (std::vector<size_t>{1}));
  const json j = json::parse(doc->text);

  EXPECT_FALSE(j.contains("inbounds"));
  const json& out = j.at("outbounds");
  ASSERT_EQ(out.size(), 3u);
  json expected = makeProxyOutbound(same, s);
  for (size_t i : {0u, 1u}) {
    expected["tag"] = ProbeTag(i == 0 ? 0 : 2);
    EXPECT_EQ(out[i], expected) << "the connection's own outbound, tagged by position";
  }
  EXPECT_EQ(out[2].at("type"), "direct");
  EXPECT_EQ(j.at("route").at("auto_detect_interface"), true);
  EXPECT_EQ(j.at("experimental").at("clash_api"),
            json({{"external_controller", "127.0.0.1:40123"}, {"secret", "0123"}}));
  EXPECT_EQ(j.at("dns").at("servers").at(0).at("tag"), "domestic");

  auto none = BuildProbeConfig({noPort}, s, 40123, "0123");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "请先选择一个节点");
}

}  // namespace
}  // namespace korvale
