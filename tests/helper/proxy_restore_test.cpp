// The system proxy across runs, through the helper process and the
// networksetup stand-in: what a restore may write when services vanish or
// the user changes them between runs, a restore that cannot finish in time,
// and the settings besides the three proxies (PAC, auto discovery, a proxy
// with a password).
#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

class ProxyAcrossRuns : public ::testing::Test {
 protected:
  explicit ProxyAcrossRuns(json timings = {{"proxyCheckEveryMs", 200}})
      : helper(RunOptions{.core = Core::kFake, .timings = std::move(timings)}) {}
  void SetUp() override { KT_ASSERT_OK(helper.Start()); }

  json call(const char* cmd, std::chrono::milliseconds limit = 30s) {
    return helper.Call({{"cmd", cmd}}, limit);
  }
  void connect() {
    json r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    ASSERT_EQ(call("proxy_on"), json({{"ok", true}})) << helper.HelperLog();
  }
  // "stop", which answers whether a restore is left for the retry.
  void disconnect(bool restoreLeft = false) {
    json want = {{"ok", true}};
    if (restoreLeft) want["proxyBackup"] = true;
    ASSERT_EQ(call("stop"), want) << helper.HelperLog();
  }
  bool backupReported() { return call("ping").value("proxyBackup", false); }
  json effective() { return EffectiveSettings(helper.ReadStandIn()); }
  // What the user sees of one service.
  json serviceNow(const std::string& name) {
    const json state = helper.ReadStandIn();
    for (const auto& svc : state["services"]) {
      if (svc["name"] == name) return svc;
    }
    return nullptr;
  }
  // Changes one service as a user would in the Network settings.
  void userSets(const std::string& name, const std::function<void(json&)>& change) {
    json s = helper.ReadStandIn();
    for (auto& svc : s["services"]) {
      if (svc["name"] == name) change(svc);
    }
    helper.WriteStandIn(s);
  }
  void injectFailure(json failure) {
    json s = helper.ReadStandIn();
    s["failures"].push_back(std::move(failure));
    helper.WriteStandIn(s);
  }
  void clearFailures() {
    json s = helper.ReadStandIn();
    s["failures"] = json::array();
    helper.WriteStandIn(s);
  }
  static json proxy(const std::string& server, int port) {
    return {{"enabled", true}, {"server", server}, {"port", port}};
  }

  HelperRun helper;
};

// A service removed while connected is skipped at the disconnect, which then
// completes: the user's later settings are never overwritten by the entries
// of that first run.
TEST_F(ProxyAcrossRuns, RemovedServiceLeavesNoBackupToOverwriteLaterSettings) {
  connect();
  json s = helper.ReadStandIn();
  s["services"].erase(2);  // Ethernet is gone
  helper.WriteStandIn(s);
  disconnect();
  EXPECT_FALSE(backupReported()) << helper.HelperLog();
  EXPECT_EQ(effective()[0], EffectiveSettings(UserProxyState())[0]);

  userSets("Wi-Fi", [](json& svc) { svc["web"] = proxy("new.corp", 3128); });
  const json chosen = effective();
  connect();
  disconnect();
  EXPECT_EQ(effective(), chosen) << "an old setting came back over the user's";
  const std::string log = helper.HelperLog();
  const std::string skipped = "网络服务已不存在，跳过恢复：Ethernet";
  EXPECT_NE(log.find(skipped), std::string::npos) << log;
  EXPECT_EQ(log.find(skipped, log.find(skipped) + 1), std::string::npos) << log;
}

class StaleBackup : public ProxyAcrossRuns {
 protected:
  // No retry in between: the next run finds the backup as the failed
  // restore left it.
  StaleBackup() : ProxyAcrossRuns({{"proxyCheckEveryMs", 60000}}) {}
};

// A restore that failed for one service leaves its entry; the user then sets
// that service's web proxy. The next run keeps the user's choice and still
// brings back what the helper had changed.
TEST_F(StaleBackup, NextRunKeepsWhatTheUserSetMeanwhile) {
  connect();
  injectFailure({{"command", "-setwebproxystate"}, {"service", "Ethernet"}});
  disconnect(/*restoreLeft=*/true);
  ASSERT_TRUE(backupReported());
  EXPECT_EQ(effective()[0], EffectiveSettings(UserProxyState())[0]) << "Wi-Fi was restored";

  clearFailures();
  userSets("Ethernet", [](json& svc) { svc["web"] = proxy("eth.corp", 8000); });
  json want = EffectiveSettings(UserProxyState());
  want[2]["web"] = {{"on", true}, {"server", "eth.corp"}, {"port", 8000}};
  connect();
  disconnect();
  EXPECT_FALSE(backupReported());
  EXPECT_EQ(effective(), want) << helper.HelperLog();
}

class HangingTool : public ProxyAcrossRuns {
 protected:
  HangingTool() : ProxyAcrossRuns({{"proxyCheckEveryMs", 200}, {"restoreRetryEveryMs", 500}}) {}
};

// networksetup hangs on the restore: "stop" still answers within the
// application's 10 s and says that the restore is left for the retry, and
// once the tool works again the retry restores everything without another
// command.
TEST_F(HangingTool, StopAnswersInTimeAndTheRetryRestoresLater) {
  connect();
  injectFailure({{"command", "-setwebproxy"}, {"service", "Wi-Fi"}, {"hangMs", 60000}});
  const auto t0 = Clock::now();
  json r = call("stop", 10s);
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_EQ(r, json({{"ok", true}, {"proxyBackup", true}})) << helper.HelperLog();
  EXPECT_TRUE(backupReported());

  clearFailures();
  EXPECT_TRUE(Eventually([&] { return !backupReported(); }, 10s)) << helper.HelperLog();
  EXPECT_EQ(effective(), EffectiveSettings(UserProxyState()));
  EXPECT_TRUE(helper.WaitForLog("系统代理已在重试后恢复")) << helper.HelperLog();
}

// Automatic proxy configuration and auto discovery are off while connected
// (another program turning PAC on again is undone) and come back exactly.
TEST_F(ProxyAcrossRuns, AutomaticConfigurationIsOffWhileConnectedAndComesBack) {
  userSets("Wi-Fi", [](json& svc) {
    svc["autoConfig"] = {{"enabled", true}, {"url", "http://pac.corp/proxy.pac"}};
  });
  userSets("Ethernet", [](json& svc) {
    svc["autoConfig"] = {{"enabled", false}, {"url", "http://old.corp/a.pac"}};
    svc["autoDiscovery"] = true;
  });
  const json before = helper.ReadStandIn()["services"];
  connect();
  for (const char* name : {"Wi-Fi", "Ethernet"}) {
    EXPECT_EQ(serviceNow(name)["autoConfig"]["enabled"], false) << name;
    EXPECT_EQ(serviceNow(name).value("autoDiscovery", false), false) << name;
  }
  userSets("Wi-Fi", [](json& svc) { svc["autoConfig"]["enabled"] = true; });
  EXPECT_TRUE(Eventually([&] { return serviceNow("Wi-Fi")["autoConfig"]["enabled"] == false; }, 5s))
      << helper.HelperLog();
  disconnect();
  const json after = helper.ReadStandIn()["services"];
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(after[i]["autoConfig"], before[i]["autoConfig"]) << after[i]["name"];
    EXPECT_EQ(after[i].value("autoDiscovery", false), before[i].value("autoDiscovery", false));
  }
  EXPECT_EQ(effective(), EffectiveSettings(UserProxyState()));
}

// A web proxy with a password: its server and port come back and its
// authentication stays on; the password (the keychain) is never asked for.
TEST_F(ProxyAcrossRuns, AuthenticatedProxyKeepsItsAuthentication) {
  userSets("Wi-Fi", [](json& svc) { svc["web"]["authenticated"] = true; });
  connect();
  auto backup = testkit::ReadFileOrEmpty(helper.dataDir() + "/proxy-backup.json");
  EXPECT_NE(backup.find("\"authenticated\": true"), std::string::npos) << backup;
  disconnect();
  EXPECT_EQ(
      serviceNow("Wi-Fi")["web"],
      json({{"enabled", true}, {"server", "proxy.corp"}, {"port", 8080}, {"authenticated", true}}));
  EXPECT_EQ(effective(), EffectiveSettings(UserProxyState()));
}

class Locations : public ProxyAcrossRuns {
 protected:
  Locations() : ProxyAcrossRuns({{"proxyCheckEveryMs", 200}, {"restoreRetryEveryMs", 300}}) {}
  void SetUp() override {
    json s = UserProxyState();
    s["location"] = "Home";
    json office = UserProxyState()["services"];
    office[0]["web"] = proxy("office.corp", 80);
    office[0]["bypass"] = {"*.office"};
    s["locations"] = {{"Office", office}};
    helper.WriteStandIn(s);
    officeSettings = EffectiveSettings(json{{"services", office}});
    ProxyAcrossRuns::SetUp();
  }
  // As the user does from the menu bar: networksetup -switchtolocation.
  void switchTo(const std::string& location) {
    ::setenv("KORVALE_NETWORKSETUP_STATE", helper.standInState().c_str(), 1);
    auto r = testkit::RunCommand({StandInBinary(), "-switchtolocation", location});
    ASSERT_TRUE(r.ok() && r->exitCode == 0) << (r.ok() ? r->out : r.error().text());
  }
  json officeSettings;
};

// The user switches to another Network Location while connected: the
// disconnect writes nothing of the first location's settings into the
// second, says why the backup stays, and the first location gets its
// settings back once it is current again.
TEST_F(Locations, RestoreWaitsForTheLocationItBelongsTo) {
  connect();
  switchTo("Office");
  disconnect(/*restoreLeft=*/true);
  EXPECT_EQ(effective(), officeSettings) << helper.HelperLog();
  EXPECT_TRUE(backupReported());
  EXPECT_TRUE(helper.WaitForLog("备份属于网络位置“Home”，当前为“Office”，回到该位置后恢复"))
      << helper.HelperLog();

  switchTo("Home");
  EXPECT_TRUE(Eventually([&] { return !backupReported(); }, 10s)) << helper.HelperLog();
  EXPECT_EQ(effective(), EffectiveSettings(UserProxyState()));
  switchTo("Office");
  EXPECT_EQ(effective(), officeSettings);
}

size_t toolRuns(const HelperRun& helper) {
  const std::string log = testkit::ReadFileOrEmpty(helper.standInState() + ".calls");
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// While connected and nothing changes, keeping the proxy applied starts no
// process; a change made by another program is still undone within 5 s.
TEST_F(ProxyAcrossRuns, IdleCheckRunsNoToolYetCatchesAChange) {
  connect();
  // The first check after the switch-on reads the services once.
  size_t last = toolRuns(helper);
  auto quietSince = Clock::now();
  ASSERT_TRUE(Eventually(
      [&] {
        if (size_t now = toolRuns(helper); now != last) {
          last = now;
          quietSince = Clock::now();
        }
        return Clock::now() - quietSince > 1s;
      },
      10s));
  const size_t before = toolRuns(helper);
  std::this_thread::sleep_for(3s);  // some 15 checks at 200 ms
  EXPECT_EQ(toolRuns(helper), before) << "tool runs while nothing changed";

  userSets("Wi-Fi", [](json& svc) { svc["web"] = proxy("other.corp", 1); });
  const auto changed = Clock::now();
  EXPECT_TRUE(
      Eventually([&] { return serviceNow("Wi-Fi")["web"] == proxy("127.0.0.1", 7890); }, 5s))
      << helper.HelperLog();
  EXPECT_LT(Clock::now() - changed, 5s);
}

}  // namespace
}  // namespace korvale::testhelper
