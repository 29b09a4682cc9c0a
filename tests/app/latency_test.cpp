// The controller's delay tests, with a stand-in probe: the table, failure
// marks, the gate of 8 and quitting. The real probe core: latency_real_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/core/base/stop_token.h"
#include "internal/core/model/model_json.h"
#include "tests/app/app_fixture.h"
#include "tests/support/bounded.h"

namespace korvale::apptest {
namespace {

class AppLatencyTest : public ::testing::Test {
 protected:
  void setNodes(const std::vector<Node>& nodes) {
    ASSERT_TRUE(app->store()
                    .Update([&](State& s) {
                      CurrentSubscription(s).Nodes = nodes;
                      return Status::Ok();
                    })
                    .ok());
  }
  static bool storeNodesIn(App& a, const std::vector<Node>& nodes) {
    return a.store()
        .Update([&](State& s) {
          CurrentSubscription(s).Nodes = nodes;
          return Status::Ok();
        })
        .ok();
  }
  ScratchDir dir;
  RecordingShell shell;
  // What the stand-in probe answers: `answer`, or byName's entry for a node.
  std::mutex answerMu;
  Result<int64_t> answer = int64_t(1);
  std::map<std::string, Result<int64_t>> byName;
  std::unique_ptr<App> app = NewApp([this] {
    auto o = TestOptions(dir, dir.File("absent.sock"));
    o.startProbe = FakeProbes([this](const Node& n, std::chrono::milliseconds) {
      std::lock_guard lock(answerMu);
      auto it = byName.find(n.Name);
      return it != byName.end() ? it->second : answer;
    });
    return o;
  }());
};

TEST_F(AppLatencyTest, SingleTestRecordsSuccessAndKeepsOldValueOnFailure) {
  Node node = MakeNode("good");
  setNodes({node});
  app->startup(&shell);
  shell.Clear();

  answer = 42;
  auto ms = app->TestLatency(FirstID(node));
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(*ms, 42);
  EXPECT_EQ(app->GetState().Latencies.at(FirstID(node)), 42);
  EXPECT_EQ(shell.Events("latency").size(), 1u);

  // The node stops answering: the failure comes back raw, without a view
  // error or an event, and the earlier entry stays.
  answer = Error("测速超时", ErrorKind::kTimedOut);
  auto failed = app->TestLatency(FirstID(node));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "测速超时");
  EXPECT_EQ(app->GetState().Error, "");
  EXPECT_EQ(app->GetState().Latencies.at(FirstID(node)), 42);
  EXPECT_EQ(shell.Events("latency").size(), 1u);

  auto unknown = app->TestLatency("nope|1|x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "节点不存在");
  EXPECT_EQ(app->GetState().Error, "节点不存在");
}

TEST_F(AppLatencyTest, AllNodesMarksFailuresApartFromNodesNeverTested) {
  const Node good = MakeNode("good"), bad = MakeNode("bad"), later = MakeNode("later");
  setNodes({good, bad});
  app->startup(&shell);
  answer = 5;
  ASSERT_TRUE(app->TestLatency(FirstID(bad)).ok());  // an old figure, overruled below

  byName = {{"bad", Error("无法经由节点访问测速地址")}};
  shell.Clear();
  ASSERT_TRUE(app->TestAllLatency().ok());
  EXPECT_EQ(shell.Events("latency").size(), 1u);
  View v = app->GetState();
  EXPECT_EQ(v.Latencies, (std::map<std::string, int64_t>{{FirstID(good), 5}}));
  EXPECT_EQ(v.LatencyFailures,
            (std::map<std::string, std::string>{{FirstID(bad), "无法经由节点访问测速地址"}}));

  // A node added later was never tested: in neither map. A later success
  // clears the failure mark.
  setNodes({good, bad, later});
  byName.clear();
  ASSERT_TRUE(app->TestAllLatency().ok());
  v = app->GetState();
  EXPECT_TRUE(v.LatencyFailures.empty());
  EXPECT_EQ(v.Latencies.size(), 3u);
  const auto j = nlohmann::json(ToJson(v));
  EXPECT_TRUE(j.at("latencyFailures").is_object());
}

// One node the core refuses never fails the test of all: it gets its own
// failure, found before the core starts or named by the core's refusal.
TEST_F(AppLatencyTest, ANodeTheCoreRefusesFailsAloneAndTheOthersAreMeasured) {
  Node badKey = MakeNode("bad key");
  badKey.Protocol = "vless";
  badKey.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  badKey.RealityPublicKey = "not-a-key";
  const Node good = MakeNode("good"), refused = MakeNode("refused"), other = MakeNode("other");
  setNodes({good, badKey, refused, other});
  auto o = TestOptions(dir, dir.File("absent.sock"));
  const ProbeStarter inner =
      FakeProbes([](const Node&, std::chrono::milliseconds) -> Result<int64_t> { return 9; });
  std::vector<size_t> starts;  // how many nodes each start was given
  o.startProbe = [&](const std::vector<Node>& nodes, const Settings& s,
                     StopToken stop) -> Result<std::unique_ptr<DelayProbe>> {
    starts.push_back(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].Name == "refused") {
        return Error("测速内核启动失败：FATAL[0000] initialize outbound[" + std::to_string(i) +
                     "]: unknown thing");
      }
    }
    return inner(nodes, s, stop);
  };
  RecordingShell local;
  auto a = NewApp(o);
  ASSERT_TRUE(storeNodesIn(*a, {good, badKey, refused, other}));
  a->startup(&local);
  ASSERT_TRUE(a->TestAllLatency().ok());
  const View v = a->GetState();
  EXPECT_EQ(v.Latencies, (std::map<std::string, int64_t>{{FirstID(good), 9}, {FirstID(other), 9}}));
  EXPECT_EQ(v.LatencyFailures, (std::map<std::string, std::string>{
                                   {FirstID(badKey), "内核不接受此节点：REALITY 公钥无效"},
                                   {FirstID(refused), "内核不接受此节点：unknown thing"}}));
  EXPECT_EQ(starts, (std::vector<size_t>{3, 2}));  // the bad key never reached the core

  auto one = a->TestLatency(FirstID(badKey));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().text(), "内核不接受此节点：REALITY 公钥无效");
}

TEST_F(AppLatencyTest, WithoutACoreNothingIsMeasuredAndTheTestSaysSo) {
  auto o = TestOptions(dir, dir.File("absent.sock"));  // its core path names no file
  RecordingShell local;
  auto bare = NewApp(o);
  ASSERT_TRUE(storeNodesIn(*bare, {MakeNode("n")}));
  bare->startup(&local);
  local.Clear();
  auto one = bare->TestLatency(FirstID(MakeNode("n")));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().text(), "找不到代理内核：" + o.probe.corePath);
  EXPECT_EQ(bare->GetState().Error, "") << "a failed test leaves the view alone";
  Status all = bare->TestAllLatency();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().text(), one.error().text());
  EXPECT_TRUE(bare->GetState().LatencyFailures.empty());
  EXPECT_TRUE(local.Events("latency").empty());
}

TEST_F(AppLatencyTest, NoNodesMeansNoEvent) {
  app->startup(&shell);
  shell.Clear();
  ASSERT_TRUE(app->TestAllLatency().ok());
  EXPECT_TRUE(shell.Events().empty());
}

// Nodes "n0", "n1", ... on ports 100, 101, ...
bool storeNodes(App& app, const std::vector<Node>& nodes) {
  return app.store()
      .Update([&](State& s) {
        CurrentSubscription(s).Nodes = nodes;
        return Status::Ok();
      })
      .ok();
}

TEST(AppLatencyGate, NeverMoreThanEightProbesAtOnce) {
  ScratchDir dir;
  std::atomic<int> inFlight{0}, peak{0}, calls{0};
  auto o = TestOptions(dir, dir.File("absent.sock"));
  o.startProbe = FakeProbes([&](const Node& n, std::chrono::milliseconds limit) -> Result<int64_t> {
    EXPECT_EQ(limit, o.latencyLimit);
    const int now = ++inFlight;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    ++calls;
    // Held until the gate has let eight in (or 5 s), so a loaded machine
    // that starts them slowly still shows how many may run together.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (peak < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    --inFlight;
    if (n.Name == "n3") return Error("测速超时");
    return int64_t(n.Port);
  });
  RecordingShell shell;  // outlives the App, whose threads may still send
  auto app = NewApp(o);
  const std::vector<Node> nodes = testkit::NumberedNodes(20);
  ASSERT_TRUE(storeNodes(*app, nodes));
  app->startup(&shell);
  shell.Clear();
  ASSERT_TRUE(app->TestAllLatency().ok());
  EXPECT_EQ(calls, 20);
  EXPECT_EQ(peak, 8);
  EXPECT_EQ(shell.Events("latency").size(), 1u);
  const auto lat = app->GetState().Latencies;
  EXPECT_EQ(lat.size(), 19u);
  EXPECT_EQ(lat.at(FirstID(nodes[7])), 107);
  EXPECT_EQ(app->GetState().LatencyFailures.at(FirstID(nodes[3])), "测速超时");
}

// Quitting while all nodes are measured: the probes under way finish, no new
// one starts, and the call returns. The probes hold until the quit, so the
// first gate's worth are exactly the ones under way.
TEST(AppLatencyGate, QuittingStartsNoFurtherProbes) {
  ScratchDir dir;
  ScriptedHelper helper{dir.File("helper.sock")};
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  auto o = TestOptions(dir, helper.path());
  o.startProbe = FakeProbes([&](const Node&, std::chrono::milliseconds) -> Result<int64_t> {
    ++calls;
    while (!release) std::this_thread::sleep_for(5ms);
    return int64_t(1);
  });
  RecordingShell shell;
  auto app = NewApp(o);
  ASSERT_TRUE(storeNodes(*app, testkit::NumberedNodes(40)));
  app->startup(&shell);
  testkit::BoundedCall all([&] { EXPECT_TRUE(app->TestAllLatency().ok()); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const int underWay = calls;
  app->shutdown();
  release = true;
  all.Join(5s, "the test of all nodes under way at the quit");
  EXPECT_EQ(underWay, 8);
  EXPECT_EQ(calls, 8);
}

// The bundle's core sits in Contents/Helpers beside the resource directory;
// a core left in Resources (the old layout) or none falls back to the
// helper's installed one.
TEST(AppProbeCore, TheBundlesOwnCoreIsTheOneInHelpers) {
  ScratchDir dir;
  const std::string resources = dir.File("Contents/Resources");
  const std::string helpers = dir.File("Contents/Helpers");
  std::filesystem::create_directories(resources);
  std::filesystem::create_directories(helpers);
  const std::string installed = "/Library/Application Support/Korvale/bin/sing-box";
  EXPECT_EQ(DefaultProbeCorePath(resources), installed);
  WriteAll(resources + "/sing-box", "#!/bin/sh\n", 0755);
  EXPECT_EQ(DefaultProbeCorePath(resources), installed);
  WriteAll(helpers + "/sing-box", "#!/bin/sh\n", 0644);
  EXPECT_EQ(DefaultProbeCorePath(resources), installed) << "not executable";
  ::chmod((helpers + "/sing-box").c_str(), 0755);
  EXPECT_EQ(DefaultProbeCorePath(resources), helpers + "/sing-box");
  EXPECT_EQ(DefaultProbeCorePath(""), installed);
}

}  // namespace
}  // namespace korvale::apptest
