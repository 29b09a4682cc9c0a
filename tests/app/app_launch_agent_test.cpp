// Start-up and the settings command keep the login item in line with the
// stored choice (with the launchctl stand-in).
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/core/launchagent/launch_agent.h"
#include "tests/app/app_fixture.h"

namespace korvale::apptest {
namespace {

class SetAutoStartTest : public ::testing::Test {
 protected:
  SetAutoStartTest() {
    env.homeDir = dir.File("home");
    env.executablePath = "/Apps/K & K's.app/Contents/MacOS/korvale";
    env.launchctlPath = LaunchctlStandIn();
    ::setenv("KORVALE_LAUNCHCTL_LOG", dir.File("launchctl.log").c_str(), 1);
  }
  ~SetAutoStartTest() override { ::unsetenv("KORVALE_LAUNCHCTL_LOG"); }
  std::string agent() const { return LaunchAgentPath(env.homeDir); }

  ScratchDir dir;
  LaunchAgentEnv env;
};

TEST_F(SetAutoStartTest, StartupAndTheSettingFollowTheStoredChoice) {
  auto o = TestOptions(dir, dir.File("absent.sock"));
  o.launchAgent = env;
  RecordingShell shell;  // outlives the App, whose threads may still send
  auto app = NewApp(o);
  ASSERT_TRUE(app->store()
                  .Update([](State& s) {
                    s.Settings.AutoStart = true;
                    return Status::Ok();
                  })
                  .ok());
  app->startup(&shell);
  EXPECT_TRUE(std::filesystem::exists(agent()));

  SettingsPatch off;
  off.AutoStart = false;
  ASSERT_TRUE(app->UpdateSettings(off).ok());
  EXPECT_FALSE(std::filesystem::exists(agent()));
  EXPECT_FALSE(app->store().Snapshot().Settings.AutoStart);
  EXPECT_NE(ReadAll(dir.File("launchctl.log")).find("bootout"), std::string::npos);
}

}  // namespace
}  // namespace korvale::apptest
