// The automatic choice's selection value and its connect, against the
// scripted helper: what the start request carries, and what a selection
// whose subscription is gone or has no usable node does.
#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"

namespace korvale::apptest {
namespace {

// A node the core refuses: never in the group.
Node refusedNode(const std::string& name) {
  Node n = MakeNode(name, "192.0.2.9");
  n.Transport = "xhttp";
  return n;
}

class AutoSelectTest : public ScriptedAppTest {
 protected:
  void store(std::vector<Node> nodes, const std::string& selected) {
    updateState([&](State& s) {
      CurrentSubscription(s).Nodes = nodes;
      s.Settings.SelectedNodeID = selected;
    });
  }
  std::vector<HelperRequest> starts() const {
    std::vector<HelperRequest> out;
    for (const auto& r : helper.Requests()) {
      if (r.Cmd == HelperCommand::kStart) out.push_back(r);
    }
    return out;
  }
};

TEST_F(AutoSelectTest, ConnectSendsTheAcceptedNodesAsAGroup) {
  store({refusedNode("xhttp"), MakeNode("HK 1", "192.0.2.1"), MakeNode("JP 2", "192.0.2.2")},
        "auto:1");
  ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell));
  ASSERT_TRUE(app->Connect().ok()) << app->GetState().Error;
  const auto sent = starts();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].Group.has_value());
  std::vector<std::string> names;
  for (const Node& n : *sent[0].Group) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"HK 1", "JP 2"}));
  // A helper without groups would connect the first of them.
  EXPECT_EQ(sent[0].Node->Name, "HK 1");
  // The group tests with the whole address, the default for a blank setting.
  EXPECT_EQ(sent[0].Settings->LatencyTestURL, kDefaultLatencyTestURL);
  EXPECT_EQ(app->GetState().Status, "connected");
  EXPECT_NE(log.Text().find("连接：node=自动选择 subscription=1 nodes=3"), std::string::npos);
  // The status names the choice until the group reports a node in use.
  const auto statuses = shell.Events("status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().payload.at("nodeID"), "auto:1");
  EXPECT_EQ(statuses.back().payload.at("autoNodeID"), "");
}

TEST_F(AutoSelectTest, SelectingTheChoice) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::string select;
    std::string error;  // "" when the selection is stored
  } cases[] = {
      {"a subscription with nodes", {MakeNode("HK 1")}, "auto:1", ""},
      {"no such subscription", {MakeNode("HK 1")}, "auto:7", "节点不存在"},
      {"only nodes the core refuses",
       {refusedNode("a"), refusedNode("b")},
       "auto:1",
       "这个订阅里没有内核能用的节点，无法自动选择"},
      {"no nodes yet", {}, "auto:1", "这个订阅还没有节点，无法自动选择"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.nodes, "");
    const Status st = app->SelectNode(c.select);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(app->store().Snapshot().Settings.SelectedNodeID, c.select);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_EQ(app->GetState().Error, c.error);
      EXPECT_EQ(app->store().Snapshot().Settings.SelectedNodeID, "");
    }
  }
}

TEST_F(AutoSelectTest, StoredChoiceWithoutAUsableNodeFailsBeforeTheHelper) {
  store({refusedNode("a")}, "auto:1");
  ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell));
  helper.ClearLog();
  const Status st = app->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "这个订阅里没有内核能用的节点，无法自动选择");
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(app->GetState().Status, "disconnected");
}

// Every node of the group is tested once a minute and travels in the start
// request: a subscription too large for that says so and starts nothing.
TEST_F(AutoSelectTest, TooManyNodesForAGroupIsAClearError) {
  std::vector<Node> nodes;
  for (int i = 0; i < 1001; ++i) nodes.push_back(MakeNode("N " + std::to_string(i)));
  store(nodes, "auto:1");
  ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell));
  const Status st = app->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "这个订阅有 1001 个节点，自动选择最多支持 1000 个，请手动选择节点");
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(app->GetState().Error, st.error().text());
}

// A choice whose subscription is gone falls back like a node that is gone:
// the first node.
TEST_F(AutoSelectTest, ChoiceOfAGoneSubscriptionConnectsTheFirstNode) {
  store({MakeNode("HK 1"), MakeNode("JP 2", "192.0.2.2")}, "auto:7");
  ASSERT_TRUE(StartUntilTheHelperAnswers(*app, shell));
  ASSERT_TRUE(app->Connect().ok());
  const auto sent = starts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].Group.has_value());
  EXPECT_EQ(sent[0].Node->Name, "HK 1");
}

}  // namespace
}  // namespace korvale::apptest
