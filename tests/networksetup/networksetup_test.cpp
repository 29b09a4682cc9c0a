// The networksetup stand-in's own formats and effects, which the helper's
// parsers rely on.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace korvale {
namespace {

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KORVALE_NETWORKSETUP_STATE", dir.File("s.json").c_str(), 1); }
  testkit::CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), KORVALE_NETWORKSETUP_BIN);
    auto r = testkit::RunCommand(args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : testkit::CommandResult{};
  }
  testkit::TempDir dir;
};

TEST_F(StandIn, AnswersInTheToolsFormats) {
  auto list = run({"-listallnetworkservices"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.out,
            "An asterisk (*) denotes that a network service is disabled.\nEthernet\nWi-Fi\n");
  EXPECT_EQ(run({"-getwebproxy", "Wi-Fi"}).out,
            "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(run({"-getproxybypassdomains", "Wi-Fi"}).out,
            "There aren't any bypass domains set on Wi-Fi.\n");

  EXPECT_EQ(run({"-setsocksfirewallproxy", "Wi-Fi", "10.1.1.1", "1080"}).exitCode, 0);
  EXPECT_EQ(run({"-getsocksfirewallproxy", "Wi-Fi"}).out,
            "Enabled: Yes\nServer: 10.1.1.1\nPort: 1080\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(run({"-setsocksfirewallproxystate", "Wi-Fi", "off"}).exitCode, 0);
  EXPECT_EQ(run({"-getsocksfirewallproxy", "Wi-Fi"}).out.substr(0, 12), "Enabled: No\n");
  EXPECT_EQ(run({"-getsecurewebproxy", "Wi-Fi"}).out.substr(0, 12), "Enabled: No\n");

  EXPECT_EQ(run({"-setproxybypassdomains", "Wi-Fi", "*.local", "169.254/16"}).exitCode, 0);
  EXPECT_EQ(run({"-getproxybypassdomains", "Wi-Fi"}).out, "*.local\n169.254/16\n");
  EXPECT_EQ(run({"-setproxybypassdomains", "Wi-Fi", "Empty"}).exitCode, 0);
  EXPECT_EQ(run({"-getproxybypassdomains", "Wi-Fi"}).out,
            "There aren't any bypass domains set on Wi-Fi.\n");
}

TEST_F(StandIn, FailsForUnknownServicesAndInjectedFailures) {
  auto unknown = run({"-setwebproxystate", "Nope", "on"});
  EXPECT_NE(unknown.exitCode, 0);
  EXPECT_EQ(
      unknown.out,
      "Nope is not a recognized network service.\n** Error: The parameters were not valid.\n");
  EXPECT_NE(run({"-setwebproxy", "Wi-Fi", "h", "port"}).exitCode, 0);

  std::ofstream(dir.File("s.json"))
      << R"({"services":[{"name":"Wi-Fi","enabled":true,"web":{},"secure":{},"socks":{}},
                         {"name":"Off","enabled":false,"web":{},"secure":{},"socks":{}}],
            "failures":[{"command":"-setwebproxystate","service":"Wi-Fi","output":"boom","exitStatus":3}]})";
  auto injected = run({"-setwebproxystate", "Wi-Fi", "on"});
  EXPECT_EQ(injected.exitCode, 3);
  EXPECT_EQ(injected.out, "boom\n");
  EXPECT_EQ(run({"-setsecurewebproxystate", "Wi-Fi", "on"}).exitCode, 0);
  EXPECT_EQ(run({"-listallnetworkservices"}).out,
            "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Off\n");
}

}  // namespace
}  // namespace korvale
