// What one press of the power button costs between the page and the
// application, and between the application and the helper: the real page
// bridge (Bridge::Dispatch and EventScript), the bound-method table, App and
// its engine and helper clients, against the tests' scripted helper and fake
// Clash API, with a subscription of NODES nodes in the state file.
//
// The page is played as the page script does it: once loaded it asks for the
// whole view, then (after HOLD_MS, past the helper-check cache) the user
// presses connect; the page calls Connect and renders from the events. Every
// byte that crosses the bridge is counted: call messages, their replies and
// the event scripts. The live traffic events of the run are left out (they
// come once a second whatever the connect did) and counted apart.
//
// Usage: bridge_connect [NODES] [HOLD_MS] [--pull-view]   (defaults 500, 2100)
//   --pull-view  the page asks for the whole view again after the command,
//                as the page script did before it rendered from events.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bound_methods.h"
#include "app/shell/bridge.h"
#include "app/shell/shell.h"
#include "bench/bench_app.h"
#include "internal/core/base/json_text.h"
#include "internal/core/base/log.h"
#include "tests/support/fake_clash.h"
#include "tests/support/nodes.h"
#include "tests/support/scripted_helper.h"

namespace {

using namespace std::chrono_literals;
using korvale::testkit::FakeClash;
using korvale::testkit::ScriptedHelper;
using nlohmann::json;

// The page's end of the bridge: counts what the event scripts carry.
class CountingShell final : public korvale::bench::ScriptShell {
 public:
  struct Tally {
    int count = 0;
    size_t bytes = 0;
  };
  std::map<std::string, Tally> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int ConnectedSent() const {
    std::lock_guard lock(mu_);
    return connectedSent_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    connectedSent_ = 0;
  }

 private:
  void OnScript(const std::string& name, const std::string& payloadJson,
                const std::string& script) override {
    const bool connected =
        name == "status" && json::parse(payloadJson).value("status", "") == "connected";
    std::lock_guard lock(mu_);
    Tally& t = events_[name];
    ++t.count;
    t.bytes += script.size();
    if (connected) ++connectedSent_;
  }

  mutable std::mutex mu_;
  std::map<std::string, Tally> events_;
  int connectedSent_ = 0;
};

// The page's calls through the real dispatch, with the bytes both ways.
class Page {
 public:
  explicit Page(korvale::App& app) : bridge_(korvale::BoundMethods(app)) {}
  json Call(const std::string& method, const json& args = json::array()) {
    const std::string message =
        korvale::DumpJson(json{{"method", method}, {"args", args}}, korvale::JsonLayout::kCompact);
    const std::string reply = bridge_.Dispatch(message);
    bytes_ += message.size() + reply.size();
    ++calls_;
    return json::parse(reply);
  }
  size_t bytes() const { return bytes_; }
  int calls() const { return calls_; }
  void Clear() { bytes_ = 0, calls_ = 0; }

 private:
  korvale::Bridge bridge_;
  size_t bytes_ = 0;
  int calls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 500;
  const auto hold = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 2100);
  const bool pullView = argc > 3 && std::string(argv[3]) == "--pull-view";
  const std::string dir = korvale::bench::ScratchDir();
  korvale::OpenLogFile(dir + "/korvale.log");

  ScriptedHelper helper(dir + "/helper.sock");
  FakeClash clash(ScriptedHelper::kSecret);
  korvale::AppOptions options = korvale::bench::AppOptionsIn(dir, helper.path());
  options.engine.clashPort = clash.port();
  auto app = korvale::NewApp(options);
  (void)app->store().Update([&](korvale::State& s) {
    korvale::Subscription& sub = korvale::CurrentSubscription(s);
    for (int i = 0; i < nodes; ++i) {
      sub.Nodes.push_back(korvale::testkit::TestNode(fmt::format("🇭🇰 香港 {:03d} 演示节点", i),
                                                     fmt::format("198.51.100.{}", i % 250 + 1),
                                                     10000 + i));
    }
    sub.URL = "https://sub.example/api/v1/client/subscribe?token=bench";
    return korvale::Status::Ok();
  });

  CountingShell shell;
  Page page(*app);
  app->startup(&shell);
  const json first = page.Call("GetState");  // the page's first view
  std::this_thread::sleep_for(hold);

  shell.Clear();
  page.Clear();
  const size_t commandsBefore = helper.Commands().size();
  const auto t0 = std::chrono::steady_clock::now();
  const json reply = page.Call("Connect");
  if (!reply.value("ok", false)) {
    std::fprintf(stderr, "connect failed: %s\n", reply.dump().c_str());
    return 1;
  }
  if (pullView) (void)page.Call("GetState");
  const auto took = std::chrono::steady_clock::now() - t0;
  // What follows the command on its own: the node check's outcome.
  std::this_thread::sleep_for(300ms);
  const auto events = shell.Events();
  const std::vector<std::string> commands = helper.Commands();

  size_t eventBytes = 0;
  std::string perEvent;
  for (const auto& [name, t] : events) {
    perEvent += fmt::format(" {}={}x/{}B", name, t.count, t.bytes);
    if (name != "traffic") eventBytes += t.bytes;
  }
  std::string sequence;
  for (size_t i = commandsBefore; i < commands.size(); ++i) sequence += " " + commands[i];

  std::printf("nodes=%d first_view_bytes=%zu\n", nodes, first.dump().size());
  std::printf(
      "connect: bridge_bytes=%zu (calls=%d call_bytes=%zu event_bytes=%zu) connected_sent=%d\n",
      page.bytes() + eventBytes, page.calls(), page.bytes(), eventBytes, shell.ConnectedSent());
  std::printf("connect: events%s\n", perEvent.c_str());
  std::printf("connect: helper_connections=%zu:%s\n", commands.size() - commandsBefore,
              sequence.c_str());
  std::printf(
      "connect: call_ms=%lld\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  (void)page.Call("Disconnect");
  app->shutdown();
  app.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
