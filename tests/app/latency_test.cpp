// The latency probe and the controller's latency commands.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/core/base/stop_token.h"
#include "internal/core/latency/latency.h"
#include "tests/app/app_fixture.h"
#include "tests/support/bounded.h"

namespace korvale::apptest {
namespace {

// A loopback listener on an ephemeral port that never accepts. With
// `fill`, its accept queue is full, so further connects hang unanswered.
class Listener {
 public:
  explicit Listener(bool fill = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, fill ? 0 : 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; fill && i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~Listener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> fillers_;
};

TEST(TestLatencyProbe, MeasuresAConnectAndReportsFailuresRaw) {
  Listener open;
  auto ms = TestLatency(MakeNode("ok", "127.0.0.1", open.port()), 4000ms);
  ASSERT_TRUE(ms.ok()) << ms.error().text();
  EXPECT_GE(*ms, 0);
  EXPECT_LT(*ms, 1000);

  auto refused = TestLatency(MakeNode("closed", "127.0.0.1", 1), 4000ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("127.0.0.1"), std::string::npos) << refused.error().text();

  Listener full(true);
  const auto start = std::chrono::steady_clock::now();
  auto hung = TestLatency(MakeNode("full", "127.0.0.1", full.port()), 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung.ok());
  EXPECT_NE(hung.error().text().find("timed out"), std::string::npos) << hung.error().text();
  EXPECT_LT(took, 2s);
}

TEST(TestLatencyProbe, AServerNameCannotRedirectTheProbe) {
  Listener open;
  // User info or a path smuggled into the server name must not turn into a
  // connection to another host (here: the listener).
  for (std::string server : {"evil@127.0.0.1", "127.0.0.1/x", "127.0.0.1 x", ""}) {
    auto r = TestLatency(MakeNode("x", server, open.port()), 500ms);
    EXPECT_FALSE(r.ok()) << server;
  }
  EXPECT_FALSE(TestLatency(MakeNode("x", "127.0.0.1", 0), 500ms).ok());
}

class AppLatencyTest : public ::testing::Test {
 protected:
  void setNodes(const std::vector<Node>& nodes) {
    ASSERT_TRUE(app->store()
                    .Update([&](State& s) {
                      s.Nodes = nodes;
                      return Status::Ok();
                    })
                    .ok());
  }
  ScratchDir dir;
  RecordingShell shell;
  std::unique_ptr<App> app = NewApp(TestOptions(dir, dir.File("absent.sock")));
};

TEST_F(AppLatencyTest, SingleTestRecordsSuccessAndKeepsOldValueOnFailure) {
  auto listener = std::make_unique<Listener>();
  Node node = MakeNode("good", "127.0.0.1", listener->port());
  setNodes({node});
  app->startup(&shell);
  shell.Clear();

  auto ms = app->TestLatency(node.ID());
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(app->GetState().Latencies.at(node.ID()), *ms);
  EXPECT_EQ(shell.Events("state").size(), 1u);

  // The server goes away: the failure comes back raw, without a view error
  // or an event, and the earlier entry stays.
  listener.reset();
  auto failed = app->TestLatency(node.ID());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(app->GetState().Error, "");
  EXPECT_EQ(app->GetState().Latencies.at(node.ID()), *ms);
  EXPECT_EQ(shell.Events("state").size(), 1u);

  auto unknown = app->TestLatency("nope|1|x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "节点不存在");
  EXPECT_EQ(app->GetState().Error, "节点不存在");
}

TEST_F(AppLatencyTest, AllNodesWithRealProbesGiveOneEventAtTheEnd) {
  Listener open;
  std::vector<Node> nodes;
  for (int i = 0; i < 20; ++i)
    nodes.push_back(MakeNode("n" + std::to_string(i), "127.0.0.1", open.port()));
  nodes.push_back(MakeNode("closed", "127.0.0.1", 1));
  setNodes(nodes);
  app->startup(&shell);
  shell.Clear();
  ASSERT_TRUE(app->TestAllLatency().ok());
  EXPECT_EQ(shell.Events("state").size(), 1u);
  EXPECT_EQ(app->GetState().Latencies.size(), 20u);
}

TEST_F(AppLatencyTest, NoNodesMeansNoEvent) {
  app->startup(&shell);
  shell.Clear();
  ASSERT_TRUE(app->TestAllLatency().ok());
  EXPECT_TRUE(shell.Events().empty());
}

// Nodes "n0", "n1", ... on ports 100, 101, ...
std::vector<Node> numberedNodes(int n) {
  std::vector<Node> nodes;
  for (int i = 0; i < n; ++i)
    nodes.push_back(MakeNode("n" + std::to_string(i), "192.0.2.1", 100 + i));
  return nodes;
}

bool storeNodes(App& app, const std::vector<Node>& nodes) {
  return app.store()
      .Update([&](State& s) {
        s.Nodes = nodes;
        return Status::Ok();
      })
      .ok();
}

TEST(AppLatencyGate, NeverMoreThanEightProbesAtOnce) {
  ScratchDir dir;
  std::atomic<int> inFlight{0}, peak{0}, calls{0};
  auto o = TestOptions(dir, dir.File("absent.sock"));
  o.latencyProbe = [&](const Node& n, std::chrono::milliseconds limit) -> Result<int64_t> {
    EXPECT_EQ(limit, o.latencyLimit);
    const int now = ++inFlight;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    ++calls;
    std::this_thread::sleep_for(30ms);
    --inFlight;
    if (n.Name == "n3") return Error("timed out");
    return int64_t(n.Port);
  };
  RecordingShell shell;  // outlives the App, whose threads may still send
  auto app = NewApp(o);
  const std::vector<Node> nodes = numberedNodes(20);
  ASSERT_TRUE(storeNodes(*app, nodes));
  app->startup(&shell);
  shell.Clear();
  ASSERT_TRUE(app->TestAllLatency().ok());
  EXPECT_EQ(calls, 20);
  EXPECT_EQ(peak, 8);
  EXPECT_EQ(shell.Events("state").size(), 1u);
  const auto lat = app->GetState().Latencies;
  EXPECT_EQ(lat.size(), 19u);
  EXPECT_EQ(lat.at(nodes[7].ID()), 107);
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
  o.latencyProbe = [&](const Node&, std::chrono::milliseconds) -> Result<int64_t> {
    ++calls;
    while (!release) std::this_thread::sleep_for(5ms);
    return int64_t(1);
  };
  RecordingShell shell;
  auto app = NewApp(o);
  ASSERT_TRUE(storeNodes(*app, numberedNodes(40)));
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

}  // namespace
}  // namespace korvale::apptest
