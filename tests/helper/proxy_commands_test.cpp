// "proxy_on", "proxy_off" and "stop" through the helper process, with the
// fake core where one must run: which operation "proxy_off" picks, what ping
// reports about the backup, that nothing points the system at a core that is
// not there, and how a failing networksetup reaches the application.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ProxyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    KT_ASSERT_OK(helper.Start());
    // Ping is answered while the start-up clean-up still runs, and a
    // "proxy_off" during it does nothing (it would undo the clean-up's own
    // restore). A "proxy_on" without a core changes nothing and is answered
    // only after the clean-up.
    ASSERT_EQ(call("proxy_on").value("error", ""), "代理内核未运行，未设置系统代理");
  }
  json call(const char* cmd) { return helper.Call({{"cmd", cmd}}); }
  bool backupReported() { return call("ping").value("proxyBackup", false); }
  std::string backupFile() const { return helper.dataDir() + "/proxy-backup.json"; }
  json effective() { return EffectiveSettings(helper.ReadStandIn()); }
  void startCore() {
    json r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
  }
  void failFor(const std::string& command, const std::string& service) {
    json s = helper.ReadStandIn();
    s["failures"].push_back({{"command", command}, {"service", service}});
    helper.WriteStandIn(s);
  }

  static constexpr int kAfterWatcherMs = 300;
  HelperRun helper{
      RunOptions{.core = Core::kFake,
                 .timings = {{"idleAfterWatcherMs", kAfterWatcherMs}, {"proxyCheckEveryMs", 200}}}};
};

TEST_F(ProxyCommands, ProxyOffSwitchesOffWithoutBackupAndRestoresWithOne) {
  const json original = effective();
  EXPECT_FALSE(backupReported());

  // No backup: every enabled service is switched off, and the backup says how
  // they were.
  ASSERT_EQ(call("proxy_off"), json({{"ok", true}}));
  EXPECT_TRUE(backupReported());
  for (const auto& svc : effective()) {
    if (svc["name"] == "Bluetooth PAN") continue;  // disabled: not listed, not touched
    for (const char* k : {"web", "secure", "socks"}) EXPECT_EQ(svc[k]["on"], false) << svc.dump();
  }

  // With the backup: "proxy_off" restores instead of switching off again.
  ASSERT_EQ(call("proxy_off"), json({{"ok", true}}));
  EXPECT_EQ(effective(), original);
  EXPECT_FALSE(fs::exists(backupFile()));
  EXPECT_FALSE(backupReported());

  // "stop" without a core still restores what a backup holds.
  ASSERT_EQ(call("proxy_off"), json({{"ok", true}}));
  ASSERT_NE(effective(), original);
  ASSERT_EQ(call("stop"), json({{"ok", true}}));
  EXPECT_EQ(effective(), original);
  EXPECT_FALSE(backupReported());
}

TEST_F(ProxyCommands, ProxyOnPointsTheSystemOnlyAtARunningCore) {
  const json original = effective();
  EXPECT_EQ(call("proxy_on"), json({{"ok", false}, {"error", "代理内核未运行，未设置系统代理"}}));
  EXPECT_EQ(effective(), original);
  EXPECT_FALSE(backupReported());

  startCore();
  ASSERT_EQ(call("proxy_on"), json({{"ok", true}}));
  EXPECT_NE(effective(), original);
  ASSERT_EQ(call("stop"), json({{"ok", true}}));
  EXPECT_EQ(effective(), original);
  EXPECT_EQ(call("proxy_on").value("ok", true), false) << "a stopped core is no core";
  EXPECT_EQ(effective(), original);
}

TEST_F(ProxyCommands, LastWatcherLeavingRestoresABackupWithoutACore) {
  const json original = effective();
  int watch = helper.OpenWatch();
  ASSERT_GE(watch, 0);
  ASSERT_EQ(call("proxy_off"), json({{"ok", true}}));
  ASSERT_TRUE(backupReported());

  ::close(watch);
  EXPECT_TRUE(Eventually([&] { return !backupReported(); }, 10s))
      << "the backup was not restored after the last watcher left\n"
      << helper.HelperLog();
  EXPECT_EQ(effective(), original);
  EXPECT_NE(helper.HelperLog().find("无界面连接，恢复系统代理"), std::string::npos);
}

// Another program resets Wi-Fi's web proxy and a new service appears while
// connected: both are pointed at the core again, each re-apply logged once,
// the new service's own settings are added to the backup and Wi-Fi's entry
// keeps the user's settings, so the stop brings back what the user had.
TEST_F(ProxyCommands, ChangedOrNewServicesArePointedBackAtTheCore) {
  startCore();
  ASSERT_EQ(call("proxy_on"), json({{"ok", true}}));
  json s = helper.ReadStandIn();
  s["services"][0]["web"] = {{"enabled", false}, {"server", ""}, {"port", 0}};
  json added = UserProxyState()["services"][2];
  added["name"] = "USB LAN";
  added["web"] = {{"enabled", true}, {"server", "usb.corp"}, {"port", 3128}};
  s["services"].push_back(added);
  json userState = UserProxyState();
  userState["services"].push_back(added);
  const json original = EffectiveSettings(userState);
  helper.WriteStandIn(s);

  auto atCore = [&](const std::string& name) {
    for (const auto& svc : effective()) {
      if (svc["name"] != name) continue;
      for (const char* k : {"web", "secure", "socks"}) {
        if (svc[k] != json({{"on", true}, {"server", "127.0.0.1"}, {"port", 7890}})) return false;
      }
      return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return atCore("Wi-Fi") && atCore("USB LAN"); }, 5s))
      << effective().dump() << "\n"
      << helper.HelperLog();
  auto lineFor = [](const char* name) {
    return std::string("系统代理被改动，已重新指向内核：") + name + "\n";
  };
  // The line follows the service's last command: on a slow build it may
  // come a moment after the settings.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = helper.HelperLog();
        return log.find(lineFor("Wi-Fi")) != std::string::npos &&
               log.find(lineFor("USB LAN")) != std::string::npos;
      },
      5s))
      << helper.HelperLog();
  std::this_thread::sleep_for(600ms);  // a few more checks, which find nothing to do
  const std::string log = helper.HelperLog();
  for (const char* name : {"Wi-Fi", "USB LAN"}) {
    auto first = log.find(lineFor(name));
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(lineFor(name), first + 1), std::string::npos) << "logged twice: " << name;
  }
  EXPECT_EQ(log.find("系统代理被改动，已重新指向内核：Ethernet"), std::string::npos) << log;

  ASSERT_EQ(call("stop"), json({{"ok", true}}));
  EXPECT_EQ(effective(), original);
}

TEST_F(ProxyCommands, ToolFailuresComeBackAsTheirTexts) {
  startCore();
  failFor("-setsecurewebproxy", "*");
  json r = call("proxy_on");
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_EQ(r.value("error", "").rfind("设置系统代理失败：Wi-Fi：", 0), 0u) << r.dump();
  EXPECT_NE(r.value("error", "").find("；Ethernet："), std::string::npos) << r.dump();
  EXPECT_EQ(r.size(), 2u) << "a failure carries only ok and error: " << r.dump();

  // The backup kept by the failed switch-on is restored by "proxy_off".
  json s = helper.ReadStandIn();
  s["failures"] = json::array();
  s["failures"].push_back({{"command", "-setwebproxystate"}, {"service", "Ethernet"}});
  helper.WriteStandIn(s);
  r = call("proxy_off");
  EXPECT_EQ(r.value("error", "").rfind("恢复系统代理失败：Ethernet：", 0), 0u) << r.dump();
  EXPECT_TRUE(backupReported()) << "a failed restore must keep the backup";

  s = helper.ReadStandIn();
  s["failures"] = json::array({{{"command", "-listallnetworkservices"}, {"service", ""}}});
  helper.WriteStandIn(s);
  fs::remove(backupFile());
  EXPECT_EQ(call("proxy_off"),
            json({{"ok", false}, {"error", "读取网络服务失败：exit status 14"}}));
  EXPECT_FALSE(backupReported());
}

}  // namespace
}  // namespace korvale::testhelper
