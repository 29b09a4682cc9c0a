// App's snapshots as the page's events: each kind under its own name, in the
// shape the page merges into its copy of the whole view.
#include "app/shell/bridge_events.h"

#include <gtest/gtest.h>

#include "app/shell/bridge.h"
#include "internal/core/base/json_text.h"
#include "internal/core/base/rfc3339.h"
#include "internal/core/model/model_json.h"
#include "tests/support/nodes.h"

namespace korvale {
namespace {

using nlohmann::json;

// Feeds hand-built snapshots to BridgeEvents and checks what reaches the shell's EmitEvent. The
// recording shell parses each payload and stores it with its event name, so those tests compare
// JSON values in emission order, not bytes. Where the view holds the same records, the expected
// payload is cut from ToJson of a View, which ties event and view to one shape. Byte equality is
// checked separately, without a shell, by holding the text writers against the dump of the JSON
// tree.
class RecordingShell final : public Shell {
 public:
  void EmitEvent(const std::string& name, const std::string& payloadJson) override {
    // json::parse throws on malformed text, so a payload that is not JSON is never recorded.
    events.emplace_back(name, json::parse(payloadJson));
  }
  Result<std::string> AskQuestion(const QuestionDialog&) override { return Error("no"); }
  void Quit() override {}
  Status CopyText(const std::string&) override { return Error("no"); }
  std::vector<std::pair<std::string, json>> events;
};

TEST(BridgeEvents, EachSnapshotIsOneEventShapedLikeItsPartOfTheView) {
  RecordingShell shell;
  BridgeEvents events(shell);
  Subscription sub = NewSubscription(kFirstSubscriptionID);
  sub.URL = "https://sub.example/s?token=t";
  sub.Name = "演示";
  sub.Nodes = {testkit::TestNode("🇯🇵 日本 02")};
  // 2026-01-01T00:00:00Z, with no fraction of a second.
  sub.LastUpdated = Time{std::chrono::sys_seconds(std::chrono::seconds(1767225600)), 0};
  sub.Quota.Total = 1000;
  const std::string id = NodeID(sub, sub.Nodes[0]);

  StatusSnapshot status;
  status.status = ConnectionStatus::kConnected;
  status.nodeID = id;
  status.node = sub.Nodes[0];
  status.hint = "已连接，但节点没有响应：超时";
  // One enum value feeds two flags of the payload: kMismatch must give helperMismatch true and
  // helperStopped false.
  status.helper = HelperState::kMismatch;
  status.notice = "网络组件已恢复，已自动重新连接";
  events.OnStatus(status);
  events.OnSubscriptions({{sub}, "已略过 1 个条目"});
  Settings settings = DefaultSettings();
  settings.Mode = "global";
  events.OnSettings(settings);
  events.OnLatency({{{id, 42}}, {{"1|x|1|y", "测速超时"}}});
  // Four different figures, so that two swapped fields cannot go unnoticed: up 1, down 7, total up
  // 10, total down 70.
  events.OnTraffic(LiveTraffic{1, 7, 10, 70});

  // The whole view's form of the same records, for the parts to match.
  View whole;
  whole.State.Subscriptions = {sub};
  whole.State.Settings = settings;
  const json view = json(ToJson(whole));
  // The view is const, and nlohmann's const operator[] needs the key to exist: it does not insert
  // a null.
  const json settingsPart = view["state"]["settings"];

  // Fatal on a wrong count, because the loop below indexes one recorded event for each entry of
  // want.
  ASSERT_EQ(shell.events.size(), 5u);
  // Entry i is matched with the i-th event, so this list must follow the order of the On... calls
  // above.
  struct Want {
    std::string name;
    json payload;
  } want[] = {
      {"status",
       {{"status", "connected"},
        {"nodeID", id},
        {"error", ""},
        {"connectionHint", "已连接，但节点没有响应：超时"},
        {"autoNodeID", ""},
        {"elevated", false},
        {"helperMismatch", true},
        {"helperStopped", false},
        {"progress", ""},
        {"notice", "网络组件已恢复，已自动重新连接"}}},
      {"subscription",
       {{"subscriptions", view["state"]["subscriptions"]}, {"skippedNotice", "已略过 1 个条目"}}},
      {"settings", settingsPart},
      {"latency", {{"latencies", {{id, 42}}}, {"latencyFailures", {{"1|x|1|y", "测速超时"}}}}},
      {"traffic", {{"upRate", 1}, {"downRate", 7}, {"totalUp", 10}, {"totalDown", 70}}},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(shell.events[i].first, want[i].name);
    EXPECT_EQ(shell.events[i].second, want[i].payload);
  }
  // The loop takes its subscriptions from ToJson itself, so a mistake made on both sides would
  // pass there. These literals pin the values.
  const json& shown = view["state"]["subscriptions"][0];
  EXPECT_EQ(shown["url"], "https://sub.example/s?token=t");
  EXPECT_EQ(shown["displayName"], "演示");
  EXPECT_EQ(shown["nodes"][0]["id"], id);
}

// The subscription event is written as text, not through its tree: the page
// must get the same bytes as the tree's dump, for every kind of field, with
// escapes, and for a large list.
TEST(BridgeEvents, TheSubscriptionEventsTextIsItsTreesDump) {
  // The byte ff is never valid UTF-8, 01 must be escaped in JSON, and e2 80 a8 and e2 80 a9 are
  // U+2028 and U+2029.
  Node escaped =
      testkit::TestNode(std::string("a\"b\\c\n\t\x01<&>\xff\xe2\x80\xa8\xe2\x80\xa9 \x7f"));
  escaped.ALPN = std::vector<std::string>{};
  escaped.WSPath = "/ws?ed=2048&x=<y>";
  escaped.Options.edit().ServerPorts = {"1000:2000", "3000"};
  escaped.Options.edit().UDP = false;
  escaped.Options.edit().AlterID = -1;
  Node full = testkit::TestNode("🇯🇵 日本 02", "2001:db8::1", 8443);
  full.ALPN = std::vector<std::string>{"h2", "http/1.1\u2028"};
  ProtocolOptions& o = full.Options.edit();
  // Filled by position, so the values must follow the member order of ProtocolOptions.
  o = {"aes-128-gcm",
       "obfs-local",
       "obfs=tls",
       4,
       "salamander",
       "pw",
       "ab:cd",
       {"1:2"},
       10,
       20,
       "bbr",
       "quic",
       true,
       true,
       true,
       "证书指纹未应用"};

  Subscription big = NewSubscription("2");
  big.URL = "https://sub.example/s?token=t&x=<1>";
  big.Name = "演示\u2028";
  big.CustomName = "主力";
  // The offset and the fraction both count: this is 00:09:10.123 UTC on the same day.
  big.LastUpdated = ParseRFC3339("2024-05-01T08:09:10.123+08:00");
  big.Quota = {1, 2, 3, ParseRFC3339("2025-01-01T00:00:00Z")};
  // This assignment replaces the list, so the two special nodes are appended after it, making 2002
  // in all.
  big.Nodes = testkit::NumberedNodes(2000, "香港 ");
  big.Nodes.push_back(escaped);
  big.Nodes.push_back(full);
  Subscription byHand = NewSubscription("3");
  byHand.Nodes = {testkit::TestNode()};

  const std::pair<const char*, SubscriptionsSnapshot> cases[] = {
      {"none", {{}, ""}},
      {"one without nodes", {{NewSubscription(kFirstSubscriptionID)}, "已略过 1 个条目\u2029"}},
      {"a large list, escapes, every field, nodes added by hand", {{big, byHand}, ""}},
  };
  for (const auto& [name, snapshot] : cases) {
    EXPECT_EQ(SubscriptionEventText(snapshot), EventPayloadText(SubscriptionEventJson(snapshot)))
        << name;
  }

  // The page's first view, with the same subscriptions and every other
  // member set; line separators kept, as a call's reply has them.
  View view;
  view.State.Subscriptions = {big, byHand};
  view.State.Settings.LatencyTestURL = "https://example.com/<204>\u2028";
  view.Live = {1, 2, 3, 4};
  view.Status = "connected";
  view.Error = "错误\u2029";
  view.Latencies = {{NodeID(big, full), 42}, {"1|x|1|y", -1}};
  view.LatencyFailures = {{NodeID(big, escaped), "测速超时 <&>"}};
  view.ConnectionHint = "已连接，但…";
  view.AutoNodeID = NodeID(big, big.Nodes[0]);
  view.SkippedNotice = "已跳过 1 个节点";
  view.Elevated = view.HelperMismatch = view.HelperStopped = true;
  view.Progress = "正在等待网络组件响应…";
  view.Notice = "网络组件已恢复";
  // The default View covers the empty form of the members that the filled one sets.
  for (const View& v : {View{}, view}) {
    // Both sides must use the same separator mode, since the names and texts above contain U+2028
    // and U+2029.
    EXPECT_EQ(ViewText(v, LineSeparators::kKeep),
              DumpJson(json(ToJson(v)), JsonLayout::kCompact, LineSeparators::kKeep));
  }
}

TEST(BridgeEvents, AStatusWithoutNodesNamesNone) {
  RecordingShell shell;
  BridgeEvents events(shell);
  events.OnStatus(StatusSnapshot{});
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].second["status"], "disconnected");
  // A missing key would read as null here, which is not equal to "", so the field must be present
  // and empty.
  EXPECT_EQ(shell.events[0].second["nodeID"], "");
  EXPECT_EQ(shell.events[0].second["elevated"], false);
}

}  // namespace
}  // namespace korvale
