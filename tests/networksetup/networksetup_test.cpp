// The networksetup stand-in's own formats and effects, which the helper's
// parsers rely on.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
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

TEST_F(StandIn, AutomaticConfigurationAndAuthentication) {
  EXPECT_EQ(run({"-getautoproxyurl", "Wi-Fi"}).out, "URL: (null)\nEnabled: No\n");
  EXPECT_EQ(run({"-getproxyautodiscovery", "Wi-Fi"}).out, "Auto Proxy Discovery: Off\n");
  EXPECT_EQ(run({"-setautoproxyurl", "Wi-Fi", "http://pac.corp/a.pac"}).exitCode, 0);
  EXPECT_EQ(run({"-getautoproxyurl", "Wi-Fi"}).out, "URL: http://pac.corp/a.pac\nEnabled: Yes\n");
  EXPECT_EQ(run({"-setautoproxystate", "Wi-Fi", "off"}).exitCode, 0);
  EXPECT_EQ(run({"-getautoproxyurl", "Wi-Fi"}).out, "URL: http://pac.corp/a.pac\nEnabled: No\n");
  EXPECT_EQ(run({"-setproxyautodiscovery", "Wi-Fi", "on"}).exitCode, 0);
  EXPECT_EQ(run({"-getproxyautodiscovery", "Wi-Fi"}).out, "Auto Proxy Discovery: On\n");
  EXPECT_NE(run({"-setproxyautodiscovery", "Wi-Fi", "maybe"}).exitCode, 0);

  // The form with a user name and password switches authentication; the
  // server and port alone leave it as it is.
  EXPECT_EQ(run({"-setwebproxy", "Wi-Fi", "p", "80", "on", "me", "secret"}).exitCode, 0);
  EXPECT_EQ(run({"-getwebproxy", "Wi-Fi"}).out,
            "Enabled: Yes\nServer: p\nPort: 80\nAuthenticated Proxy Enabled: 1\n");
  EXPECT_EQ(run({"-setwebproxy", "Wi-Fi", "q", "81"}).exitCode, 0);
  EXPECT_EQ(run({"-getwebproxy", "Wi-Fi"}).out,
            "Enabled: Yes\nServer: q\nPort: 81\nAuthenticated Proxy Enabled: 1\n");
  EXPECT_EQ(testkit::ReadFileOrEmpty(dir.File("s.json")).find("secret"), std::string::npos)
      << "the password is kept nowhere";
}

// The state file is written only when a setting changes; every run is logged
// beside it.
TEST_F(StandIn, StateFileMovesWithChangesOnly) {
  EXPECT_EQ(run({"-setwebproxystate", "Wi-Fi", "on"}).exitCode, 0);
  const auto written = std::filesystem::last_write_time(dir.File("s.json"));
  const auto inode = [&] {
    struct stat st {};
    ::stat(dir.File("s.json").c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  for (const char* get : {"-getwebproxy", "-getproxybypassdomains", "-getautoproxyurl"}) {
    run({get, "Wi-Fi"});
  }
  run({"-listallnetworkservices"});
  EXPECT_EQ(std::filesystem::last_write_time(dir.File("s.json")), written);
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(testkit::ReadFileOrEmpty(dir.File("s.json.calls")),
            "[\"-setwebproxystate\",\"Wi-Fi\",\"on\"]\n[\"-getwebproxy\",\"Wi-Fi\"]\n"
            "[\"-getproxybypassdomains\",\"Wi-Fi\"]\n[\"-getautoproxyurl\",\"Wi-Fi\"]\n"
            "[\"-listallnetworkservices\"]\n");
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
