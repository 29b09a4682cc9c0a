// The test world of the real-core delay tests and of the automatic choice: a
// Trojan and a Hysteria2 server on the test host, reached through the
// client's default route as a real server is, an HTTPS delay test target on
// the host that only those servers can name, the real core made to trust
// its certificate, and the real helper on demand.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"
#include "tests/support/https_target.h"
#include "tests/support/testing.h"

namespace korvale::apptest {

inline constexpr int kTrojanPort = 443;
inline constexpr int kClosedPort = 444;
inline constexpr int kHysteria2Port = 8444;
inline constexpr int kTargetPort = 8443;
inline constexpr const char* kTargetName = "target.test";
inline constexpr const char* kTestURL = "https://target.test:8443/generate_204";

class ProbeWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = testkit::SingBoxPath();
    ASSERT_TRUE(core.ok()) << core.error().text();
    KT_ASSIGN_OR_FAIL(testkit::TestHost made, testkit::TestHost::Create());
    host = std::make_unique<testkit::TestHost>(std::move(made));
    // A real machine has a default route; the probe core binds to its interface.
    KT_ASSERT_OK(host->client.Ip({"route", "add", "default", "via", testkit::TestHost::kHostAddr}));

    KT_ASSIGN_OR_FAIL(auto keys, testkit::MakeTlsKeyPair(tmp, kTargetName));
    KT_ASSIGN_OR_FAIL(target, testkit::Https204::Start(host->host, testkit::TestHost::kTargetAddr,
                                                       kTargetPort, keys));
    testkit::ProxyServerOptions trojan{.protocol = "trojan", .tls = true, .port = kTrojanPort};
    trojan.address = testkit::TestHost::kTargetAddr;
    trojan.hosts = {{kTargetName, testkit::TestHost::kTargetAddr}};
    KT_ASSIGN_OR_FAIL(server, testkit::StartProxyServer(*host, tmp, trojan));
    // A node over QUIC, where a TCP connect would say nothing at all.
    testkit::ProxyServerOptions hy2{.protocol = "hysteria2", .port = kHysteria2Port};
    hy2.address = testkit::TestHost::kTargetAddr;
    hy2.hosts = trojan.hosts;
    KT_ASSIGN_OR_FAIL(hysteria2Server, testkit::StartProxyServer(*host, tmp, hy2));

    // The real core, trusting the target's self-signed certificate (as the
    // system's roots trust a public one).
    trustingCore = tmp.File("trusting-sing-box");
    std::ofstream(trustingCore) << "#!/bin/sh\nSSL_CERT_FILE='" << keys.certPath << "' exec '"
                                << *core << "' \"$@\"\n";
    std::filesystem::permissions(trustingCore, std::filesystem::perms(0755));

    good = server.node;
    good.Name = "good";
    wrongPassword = server.node;
    wrongPassword.Name = "wrong password";
    wrongPassword.Password = "not-the-password";
    closedPort = server.node;
    closedPort.Name = "closed port";
    closedPort.Port = kClosedPort;
    hysteria2 = hysteria2Server.node;
    hysteria2.Name = "hysteria2";
  }

  // The real helper in the client namespace, running the trusting core.
  void startHelper() {
    const std::string data = tmp.File("hdata");
    std::filesystem::create_directories(data + "/bin");
    std::filesystem::copy_file(trustingCore, data + "/bin/sing-box");
    std::filesystem::create_directories(data + "/rule-sets");
    KT_ASSERT_OK(testkit::WriteRuleSets(data + "/rule-sets"));
    std::ofstream(data + "/allowed-uid") << ::getuid() << "\n";
    nlohmann::json layout{{"dataDir", data},
                          {"logDir", tmp.File("hlog")},
                          {"networksetup", KORVALE_NETWORKSETUP_BIN},
                          {"ps", "/bin/ps"},
                          {"adminGroup", "adm"}};
    std::ofstream(tmp.File("layout.json")) << layout.dump();
    socket = data + "/helper.sock";
    testkit::ProcessOptions po;
    po.argv = {KORVALE_HELPER_BIN};
    po.netns = &host->client;
    po.env = std::vector<std::string>{"KORVALE_HELPER_LAYOUT=" + tmp.File("layout.json"),
                                      "KORVALE_NETWORKSETUP_STATE=" + tmp.File("ns.json"),
                                      "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    po.logPath = tmp.File("helper.log");
    KT_ASSIGN_OR_FAIL(helper, testkit::Process::Start(po));
    ASSERT_TRUE(WaitFor(
        [&] {
          const int fd = testkit::ConnectUnix(socket);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        20s))
        << testkit::ReadFileOrEmpty(tmp.File("helper.log"));
  }

  AppOptions options() {
    auto o = TestOptions(dir, socket.empty() ? dir.File("absent.sock") : socket);
    o.helperClient = HelperClientOptions{};  // the real core takes its time
    o.engine = EngineOptions{};
    o.latencyLimit = kLatencyLimit;  // the product's: a loaded machine needs it
    o.probe.corePath = trustingCore;
    o.probe.runDir = dir.path();
    return o;
  }

  bool store(App& app, const std::vector<Node>& nodes, bool tun, const Node& selected) {
    return app.store()
        .Update([&](State& s) {
          CurrentSubscription(s).Nodes = nodes;
          s.Settings.UseTUN = tun;
          s.Settings.LatencyTestURL = kTestURL;
          s.Settings.SelectedNodeID = FirstID(selected);
          return Status::Ok();
        })
        .ok();
  }

  // Runs `body` on a thread inside the client namespace, where the App, its
  // probe cores and the helper's core all live.
  void inClient(const std::function<void()>& body) { ASSERT_TRUE(host->client.Run(body).ok()); }

  testkit::TempDir tmp;
  ScratchDir dir;
  std::unique_ptr<testkit::TestHost> host;
  std::unique_ptr<testkit::Https204> target;
  testkit::ProxyServer server, hysteria2Server;
  std::string trustingCore;
  std::unique_ptr<testkit::Process> helper;
  std::string socket;
  Node good, wrongPassword, closedPort, hysteria2;
};

}  // namespace korvale::apptest
