// System proxy control against the networksetup stand-in: parsing the tool's
// answers, the backup file, switching on, off and back.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/base/log.h"
#include "internal/helper/proxy.h"
#include "tests/support/networksetup_state.h"
#include "tests/support/temp_dir.h"

namespace korvale::helper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::ReadFileOrEmpty;
using testkit::StandInProxy;
using testkit::UserWiFiService;

TEST(ParseServiceList, SkipsExplanationDisabledAndLookalikes) {
  const char* out =
      "An asterisk (*) denotes that a network service is disabled.\n"
      "Wi-Fi\n"
      "*Bluetooth PAN\n"
      "  Thunderbolt Bridge  \n"
      "My asterisk VPN\n"
      "An odd name\n"
      "\n"
      "Anna's iPhone\n";
  EXPECT_EQ(parseServiceList(out),
            (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge", "Anna's iPhone"}));
  EXPECT_TRUE(
      parseServiceList("An asterisk (*) denotes that a network service is disabled.\n").empty());
}

TEST(ParseEndpoint, Lines) {
  struct Case {
    const char* out;
    proxyEndpoint want;
  };
  const Case cases[] = {
      {"Enabled: Yes\nServer: proxy.corp\nPort: 8080\nAuthenticated Proxy Enabled: 0\n",
       {true, "proxy.corp", 8080}},
      {"Enabled: Yes\nServer: p\nPort: 1\nAuthenticated Proxy Enabled: 1\n", {true, "p", 1, true}},
      {"Enabled: yes\nServer: \nPort: 0\n", {true, "", 0}},
      {"Enabled: No\nServer: a\nPort: eighty\n", {false, "a", 0}},
      {"Enabled: Yes\nEnabled: No\nPort: 1\nPort: 2\n", {false, "", 2}},
      {"Server: [::1]:x\n", {false, "[::1]:x", 0}},
      {"garbage without colon\n", {false, "", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEndpoint(c.out), c.want) << c.out;
}

TEST(ParseAutomatic, TheToolsForms) {
  EXPECT_EQ(parseAutoConfig("URL: http://pac.corp/a.pac\nEnabled: Yes\n"),
            (proxyAutoConfig{true, "http://pac.corp/a.pac"}));
  EXPECT_EQ(parseAutoConfig("URL: (null)\nEnabled: No\n"), (proxyAutoConfig{false, ""}));
  // The URL's own colons stay in it.
  EXPECT_EQ(parseAutoConfig("URL: http://h:8080/p\nEnabled: no\n").URL, "http://h:8080/p");
  EXPECT_EQ(parseAutoDiscovery("Auto Proxy Discovery: On\n"), true);
  EXPECT_EQ(parseAutoDiscovery("Auto Proxy Discovery: Off\n"), false);
  EXPECT_EQ(parseAutoDiscovery("** Error: The parameters were not valid.\n"), std::nullopt);
}

TEST(ParseBypass, SentenceEmptyAndEntries) {
  EXPECT_TRUE(parseBypass("There aren't any bypass domains set on Wi-Fi.\n").empty());
  EXPECT_TRUE(parseBypass("  \n").empty());
  EXPECT_EQ(parseBypass("*.local\n\n 169.254/16 \n"),
            (std::vector<std::string>{"*.local", "169.254/16"}));
}

TEST(BackupFile, FormatAndRoundTrip) {
  std::vector<proxyService> services = {
      {"Wi-Fi", {true, "p", 1}, {}, {}, {}, true},
      {"Ethernet", {}, {}, {false, "s", 2}, {"*.corp"}, false},
  };
  const std::string text = encodeBackup(services);
  EXPECT_EQ(text.rfind(
                "[\n  {\n    \"service\": \"Wi-Fi\",\n    \"web\": {\n      \"enabled\": true,", 0),
            0u)
      << text;
  EXPECT_NE(text.find("\"bypass\": null,\n    \"bypassKnown\": true"), std::string::npos) << text;
  EXPECT_EQ(text.back(), ']');
  auto back = decodeBackup(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, services);

  for (const char* bad : {"{}", "[1]", R"([{"web":{"port":"80"}}])", R"([{"bypass":"x"}])", "[",
                          R"([{"web":{"port":1.5}}])"}) {
    EXPECT_FALSE(decodeBackup(bad).ok()) << bad;
  }
}

class SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVALE_NETWORKSETUP_STATE", state.c_str(), 1);
    writeState(userState());
    ASSERT_TRUE(OpenLogFile(dir.File("helper.log")));
  }

  static json userState() {
    json s;
    s["services"] = json::array({
        UserWiFiService(),
        {{"name", "Ethernet"},
         {"enabled", true},
         {"web", StandInProxy(false, "", 0)},
         {"secure", StandInProxy(true, "", 0)},
         {"socks", StandInProxy(false, "", 0)},
         {"bypass", json::array()}},
    });
    return s;
  }
  void writeState(const json& s) { std::ofstream(state, std::ios::trunc) << s.dump(); }
  json readState() { return json::parse(ReadFileOrEmpty(state)); }
  json servicesNow() { return readState()["services"]; }
  // What a user sees: a restore leaves the host and port the helper set on a
  // proxy that was off, so those are compared only for proxies that are on.
  json effectiveNow() { return effective(servicesNow()); }
  static json effective(json services) {
    for (auto& svc : services) {
      // A PAC URL without the switch, or the switch without a URL, has no
      // effect either.
      json pac = svc.value("autoConfig", json{{"enabled", false}, {"url", ""}});
      bool pacOn = pac.value("enabled", false) && !pac.value("url", "").empty();
      svc["autoConfig"] = pacOn ? pac : json{{"enabled", false}};
      svc["autoDiscovery"] = svc.value("autoDiscovery", false);
      for (const char* k : {"web", "secure", "socks"}) {
        // A proxy without a server has no effect: it counts as off.
        bool on = svc[k]["enabled"].get<bool>() && !svc[k]["server"].get<std::string>().empty();
        if (!on) svc[k] = {{"enabled", false}};
      }
    }
    return services;
  }
  void fail(const std::string& command, const std::string& service) {
    json s = readState();
    s["failures"].push_back({{"command", command}, {"service", service}});
    writeState(s);
  }
  void clearFailures() {
    json s = readState();
    s["failures"] = json::array();
    writeState(s);
  }
  // The stand-in's runs, one JSON array of arguments a line.
  void clearCalls() { fs::remove(state + ".calls"); }
  json calls() {
    json out = json::array();
    std::istringstream lines(ReadFileOrEmpty(state + ".calls"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  static json pointedAtCore(json svc) {
    for (const char* k : {"web", "secure", "socks"}) svc[k] = StandInProxy(true, "127.0.0.1", 7890);
    svc["bypass"] = {"*.local", "169.254/16", "127.0.0.1", "localhost"};
    svc["autoConfig"] = {{"enabled", false},
                         {"url", svc.value("autoConfig", json::object()).value("url", "")}};
    svc["autoDiscovery"] = false;
    return svc;
  }

  testkit::TempDir dir;
  std::string state = dir.File("networksetup.json");
  ProxyTool tool{KORVALE_NETWORKSETUP_BIN, dir.File("proxy-backup.json")};
};

TEST_F(SystemProxy, OnTwiceThenRestoreBringsBackTheUsersSettings) {
  const json original = servicesNow();
  ASSERT_TRUE(applyProxy(tool).ok());
  EXPECT_EQ(servicesNow()[0], pointedAtCore(original[0]));
  EXPECT_EQ(servicesNow()[1], pointedAtCore(original[1]));
  const std::string firstBackup = ReadFileOrEmpty(tool.backupFile);
  ASSERT_TRUE(applyProxy(tool).ok());
  EXPECT_EQ(ReadFileOrEmpty(tool.backupFile), firstBackup)
      << "a second switch-on replaced the snapshot";
  EXPECT_EQ(fs::status(tool.backupFile).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(ReadFileOrEmpty(dir.File("helper.log")).find("系统代理已开启：127.0.0.1:7890 服务数=2"),
            std::string::npos);

  ASSERT_TRUE(restoreProxy(tool).ok());
  EXPECT_EQ(effectiveNow(), effective(original));
  EXPECT_FALSE(fs::exists(tool.backupFile));

  // Without a backup there is nothing to run.
  clearCalls();
  EXPECT_TRUE(restoreProxy(tool).ok());
  EXPECT_TRUE(calls().empty());
}

TEST_F(SystemProxy, ServiceAddedBetweenSwitchOnsIsAppended) {
  ASSERT_TRUE(applyProxy(tool).ok());
  json s = readState();
  json added = s["services"][1];
  added["name"] = "USB LAN";
  added["web"] = StandInProxy(true, "usb.corp", 3128);
  s["services"].push_back(added);
  writeState(s);
  ASSERT_TRUE(applyProxy(tool).ok());
  auto backup = loadBackup(tool);
  ASSERT_TRUE(backup.ok() && backup->has_value());
  ASSERT_EQ((*backup)->size(), 3u);
  EXPECT_EQ((**backup)[2].Service, "USB LAN");
  EXPECT_EQ((**backup)[2].Web, (proxyEndpoint{true, "usb.corp", 3128}));
  EXPECT_EQ((**backup)[0].Web, (proxyEndpoint{true, "proxy.corp", 8080}));
}

TEST(RestoreCommands, FollowTheSavedState) {
  struct Case {
    proxyService saved;
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      // On without a usable server or port: off, not left at the core's port.
      {{"S", {true, "p", 80}, {true, "", 443}, {true, "q", 0}, {"a", "b"}, true},
       {{"-setwebproxy", "S", "p", "80"},
        {"-setwebproxystate", "S", "on"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxystate", "S", "off"},
        {"-setproxybypassdomains", "S", "a", "b"}}},
      {{"S", {false, "p", 80}, {}, {}, {}, true},
       {{"-setwebproxystate", "S", "off"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxystate", "S", "off"},
        {"-setproxybypassdomains", "S", "Empty"}}},
      {{"S", {}, {}, {}, {}, false},
       {{"-setwebproxystate", "S", "off"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxystate", "S", "off"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(restoreCommands(c.saved), c.want);
}

// With the service as it is now, a restore writes only what is still the
// helper's: what the user set since stays.
TEST(RestoreCommands, KeepWhatTheUserSetSince) {
  const proxyEndpoint core{true, "127.0.0.1", 7890};
  const proxyEndpoint user{true, "mine.corp", 3128};
  const std::vector<std::string> coreBypass = {"*.local", "169.254/16", "127.0.0.1", "localhost"};
  proxyService saved{"S",
                     {true, "p", 80},
                     {false, "", 0},
                     {true, "q", 1080},
                     {"a"},
                     true,
                     proxyAutoConfig{true, "http://pac/x"},
                     true,
                     proxyHold::kCore};
  struct Case {
    const char* what;
    proxyService saved;
    proxyService now;
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"all still pointing at the core",
       saved,
       {"S", core, core, core, coreBypass, true, proxyAutoConfig{false, "http://pac/x"}, false},
       {{"-setwebproxy", "S", "p", "80"},
        {"-setwebproxystate", "S", "on"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxy", "S", "q", "1080"},
        {"-setsocksfirewallproxystate", "S", "on"},
        {"-setproxybypassdomains", "S", "a"},
        {"-setautoproxyurl", "S", "http://pac/x"},
        {"-setautoproxystate", "S", "on"},
        {"-setproxyautodiscovery", "S", "on"}}},
      {"the user set the web proxy, the bypass list and PAC since",
       saved,
       {"S", user, core, core, {"x"}, true, proxyAutoConfig{true, "http://other"}, false},
       {{"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxy", "S", "q", "1080"},
        {"-setsocksfirewallproxystate", "S", "on"},
        {"-setproxyautodiscovery", "S", "on"}}},
      {"switched off for TUN: a proxy the user switched on stays, the rest was not touched",
       {"S",
        {true, "p", 80},
        {false, "", 0},
        {},
        {"a"},
        true,
        proxyAutoConfig{false, ""},
        true,
        proxyHold::kOff},
       {"S", {false, "p", 80}, user, {}, {"a"}, true, proxyAutoConfig{false, ""}, false},
       {{"-setwebproxy", "S", "p", "80"},
        {"-setwebproxystate", "S", "on"},
        {"-setsocksfirewallproxystate", "S", "off"}}},
      {"saved while it pointed at the core: off, not back at a gone core",
       {"S", core, {}, {}, {}, false},
       {"S", core, {}, {}, {}, false},
       {{"-setwebproxystate", "S", "off"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxystate", "S", "off"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(restoreCommands(c.saved, &c.now), c.want) << c.what;
}

// A backup written before the automatic settings, the authentication flag
// and the hold were recorded restores as it always did: every setting it has
// is written, nothing else is read or touched.
TEST_F(SystemProxy, BackupOfTheFirstFormatRestoresAsBefore) {
  fs::copy_file(KORVALE_SOURCE_DIR "/tests/proxy/fixtures/backup-first-format.json",
                tool.backupFile);
  fs::permissions(tool.backupFile, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(restoreProxy(tool).ok());
  const json want = json::array({
      json::array({"-getcurrentlocation"}),
      json::array({"-listallnetworkservices"}),
      {"-setwebproxy", "Wi-Fi", "proxy.corp", "8080"},
      {"-setwebproxystate", "Wi-Fi", "on"},
      {"-setsecurewebproxystate", "Wi-Fi", "off"},
      {"-setsocksfirewallproxystate", "Wi-Fi", "off"},
      {"-setproxybypassdomains", "Wi-Fi", "*.corp", "10.0.0.0/8"},
      {"-setwebproxystate", "Ethernet", "off"},
      {"-setsecurewebproxystate", "Ethernet", "off"},
      {"-setsocksfirewallproxystate", "Ethernet", "off"},
  });
  EXPECT_EQ(calls(), want);
  EXPECT_FALSE(fs::exists(tool.backupFile));
}

TEST_F(SystemProxy, UnreadableBypassIsLeftAlone) {
  fail("-getproxybypassdomains", "Wi-Fi");
  ASSERT_TRUE(applyProxy(tool).ok());
  auto backup = loadBackup(tool);
  ASSERT_TRUE(backup.ok() && backup->has_value());
  EXPECT_FALSE((**backup)[0].BypassKnown);
  EXPECT_TRUE((**backup)[1].BypassKnown);
  EXPECT_NE(ReadFileOrEmpty(tool.backupFile).find("\"bypassKnown\": false"), std::string::npos);
  ASSERT_TRUE(restoreProxy(tool).ok());
  // Wi-Fi keeps the list the switch-on set; Ethernet's empty list came back.
  EXPECT_EQ(servicesNow()[0]["bypass"], pointedAtCore(servicesNow()[0])["bypass"]);
  EXPECT_EQ(servicesNow()[1]["bypass"], json::array());
}

// A service removed while connected (an adapter unplugged, a VPN deleted) is
// skipped, logged once, and the restore of the others completes: no backup
// is left whose old entries a later switch-on would reuse.
TEST_F(SystemProxy, RemovedServiceIsSkippedAndTheBackupGoes) {
  const json original = servicesNow();
  ASSERT_TRUE(applyProxy(tool).ok());
  json s = readState();
  s["services"].erase(0);  // Wi-Fi is gone
  writeState(s);
  Status st = restoreProxy(tool);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(fs::exists(tool.backupFile));
  EXPECT_EQ(effectiveNow()[0], effective(original)[1]);
  EXPECT_TRUE(restoreProxy(tool).ok());
  const std::string log = ReadFileOrEmpty(dir.File("helper.log"));
  const std::string line = "网络服务已不存在，跳过恢复：Wi-Fi";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged twice\n" << log;

  // A service that is switched off still exists: it is restored, not skipped.
  writeState(userState());
  ASSERT_TRUE(applyProxy(tool).ok());
  s = readState();
  s["services"][0]["enabled"] = false;
  writeState(s);
  ASSERT_TRUE(restoreProxy(tool).ok());
  json want = effective(original);
  want[0]["enabled"] = false;
  EXPECT_EQ(effectiveNow(), want) << "a disabled service was left at the core";
}

TEST_F(SystemProxy, FailingCommandEndsThatServicesSteps) {
  fail("-setsecurewebproxy", "Ethernet");
  ASSERT_TRUE(applyProxy(tool).ok());  // Wi-Fi worked: a partial failure
  EXPECT_NE(ReadFileOrEmpty(dir.File("helper.log"))
                .find("系统代理部分失败：Ethernet：** Error: Unable to commit changes"),
            std::string::npos);
  bool laterRun = false;
  for (const auto& call : calls()) {
    if (call[0] == "-setsocksfirewallproxy" && call[1] == "Ethernet") laterRun = true;
  }
  EXPECT_FALSE(laterRun);
  EXPECT_TRUE(fs::exists(tool.backupFile));

  // Everything fails: the error names every service, and the backup is kept
  // so that what the first commands changed can still be undone.
  fs::remove(tool.backupFile);
  fail("-setwebproxy", "*");
  Status st = applyProxy(tool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "设置系统代理失败：Wi-Fi：** Error: Unable to commit changes to network database.；"
            "Ethernet：** Error: Unable to commit changes to network database.");
  EXPECT_TRUE(fs::exists(tool.backupFile));
}

TEST_F(SystemProxy, SwitchOffRunsEveryStateCommand) {
  const json original = servicesNow();
  fail("-setsecurewebproxystate", "Wi-Fi");
  Status st = disableProxy(tool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("关闭系统代理失败：Wi-Fi：", 0), 0u) << st.error().text();
  json now = servicesNow();
  EXPECT_FALSE(now[0]["web"]["enabled"]);
  EXPECT_FALSE(now[0]["socks"]["enabled"]);
  EXPECT_FALSE(now[1]["secure"]["enabled"]);
  EXPECT_EQ(now[0]["web"]["server"], "proxy.corp");  // servers stay
  EXPECT_TRUE(fs::exists(tool.backupFile));

  clearFailures();
  ASSERT_TRUE(restoreProxy(tool).ok());
  EXPECT_EQ(effectiveNow(), effective(original));
  ASSERT_TRUE(disableProxy(tool).ok());
  EXPECT_NE(ReadFileOrEmpty(dir.File("helper.log")).find("已临时关闭系统代理：服务数=2"),
            std::string::npos);
}

TEST_F(SystemProxy, ListFailuresAndUnsavableBackup) {
  fail("-listallnetworkservices", "");
  Status st = applyProxy(tool);
  EXPECT_EQ(st.ok() ? "" : st.error().text(), "读取网络服务失败：exit status 14");
  clearFailures();

  json s = readState();
  for (auto& svc : s["services"]) svc["enabled"] = false;
  writeState(s);
  st = disableProxy(tool);
  EXPECT_EQ(st.ok() ? "" : st.error().text(), "没有可用的网络服务");
  writeState(userState());

  // A backup that cannot be written: the switch-off changes nothing.
  std::ofstream(tool.backupFile) << "[]";
  fs::create_directory(tool.backupFile + ".tmp");
  st = saveBackup(tool, {});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(ReadFileOrEmpty(tool.backupFile), "[]");
  fs::remove(tool.backupFile);
  const json before = servicesNow();
  st = disableProxy(tool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("保存代理设置失败：", 0), 0u);
  EXPECT_EQ(servicesNow(), before);

  // A corrupt backup is reported and kept.
  fs::remove(tool.backupFile + ".tmp");
  std::ofstream(tool.backupFile) << "{broken";
  st = restoreProxy(tool);
  EXPECT_EQ(st.ok() ? "" : st.error().text().substr(0, 27), "读取代理备份失败：");
  EXPECT_TRUE(fs::exists(tool.backupFile));
}

// A tmpfs of 64 KiB, filled to the last byte, in a mount namespace of this
// test's own (each test case is a process of its own).
class FullDisk {
 public:
  explicit FullDisk(const std::string& at) : at_(at) {
    fs::create_directories(at_);
    ok_ = ::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("kt-full", at_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!ok_) return;
    std::ofstream filler(at_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  ~FullDisk() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  void Free() { fs::remove(at_ + "/filler"); }

 private:
  std::string at_;
  bool ok_ = false;
};

TEST_F(SystemProxy, FullDiskSwitchesNothingAndLeavesNoTemporary) {
  FullDisk disk(dir.File("small"));
  ASSERT_TRUE(disk.ok()) << std::strerror(errno);
  ProxyTool onDisk{tool.networksetup, dir.File("small/proxy-backup.json")};
  const json original = servicesNow();

  Status st = applyProxy(onDisk);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("保存代理设置失败：", 0), 0u) << st.error().text();
  EXPECT_EQ(servicesNow(), original) << "a service was switched without a saved backup";
  EXPECT_FALSE(fs::exists(onDisk.backupFile));
  EXPECT_FALSE(fs::exists(onDisk.backupFile + ".tmp"));

  // With room again the switch-on saves the user's settings, and a restore
  // brings them back.
  disk.Free();
  EXPECT_TRUE(applyProxy(onDisk).ok());
  EXPECT_TRUE(restoreProxy(onDisk).ok());
  EXPECT_EQ(effectiveNow(), effective(original));
}

TEST_F(SystemProxy, FailedReadsYieldSwitchedOffEndpoints) {
  fail("-getwebproxy", "Wi-Fi");
  EXPECT_EQ(readEndpoint(tool, "web", "Wi-Fi"), proxyEndpoint{});
  EXPECT_EQ(readEndpoint(tool, "web", "No Such"), proxyEndpoint{});
  EXPECT_EQ(readEndpoint(tool, "secureweb", "Wi-Fi"), (proxyEndpoint{false, "secure.corp", 8443}));
  auto [entries, known] = readBypass(tool, "No Such");
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(known);
  auto [none, readOk] = readBypass(tool, "Ethernet");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(readOk);
}

}  // namespace
}  // namespace korvale::helper
