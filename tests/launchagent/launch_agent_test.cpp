// The login item: its property list, the escaping of the path, and what
// enabling and disabling do (with the launchctl stand-in).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/launchagent/launch_agent.h"
#include "tests/support/temp_dir.h"

namespace korvale {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string LaunchctlStandIn() { return std::string(KORVALE_BINARY_DIR) + "/tools/launchctl"; }

TEST(LaunchAgentPlist, LineForLine) {
  EXPECT_EQ(LaunchAgentPlist("/Applications/Korvale.app/Contents/MacOS/korvale"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.korvale.agent</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/Korvale.app/Contents/MacOS/korvale</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>AssociatedBundleIdentifiers</key>\n"
            "\t<string>com.korvale.mac</string>\n"
            "\t<key>LimitLoadToSessionType</key>\n"
            "\t<string>Aqua</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchAgentPlist, PathEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/A & B/<x>", "/A &amp; B/&lt;x&gt;"},
      {"it's \"q\"", "it&#39;s &#34;q&#34;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"云梭 ✓", "云梭 ✓"},
      {"bad\xFFx", "bad\xEF\xBF\xBDx"},                // invalid UTF-8
      {"cut\xE4\xBD", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},  // a truncated sequence, byte by byte
      {std::string("nul\x01\x1F", 5), "nul\xEF\xBF\xBD\xEF\xBF\xBD"},  // forbidden controls
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                                // U+FFFE is no XML character
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                        // U+1F600 is
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeXMLText(c.in), c.out) << c.in;
}

class SetAutoStartTest : public ::testing::Test {
 protected:
  SetAutoStartTest() {
    env.homeDir = dir.File("home");
    env.executablePath = "/Apps/K & K's.app/Contents/MacOS/korvale";
    env.launchctlPath = LaunchctlStandIn();
    ::setenv("KORVALE_LAUNCHCTL_LOG", dir.File("launchctl.log").c_str(), 1);
  }
  ~SetAutoStartTest() override {
    ::unsetenv("KORVALE_LAUNCHCTL_LOG");
    ::unsetenv("KORVALE_LAUNCHCTL_PRINT");
  }
  std::string target() const { return "gui/" + std::to_string(::getuid()) + "/com.korvale.agent"; }
  std::string agent() const { return LaunchAgentPath(env.homeDir); }
  int mode(const std::string& p) const {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }

  testkit::TempDir dir;
  LaunchAgentEnv env;
};

TEST_F(SetAutoStartTest, EnablingWritesOnlyTheFile) {
  ::umask(077);  // the modes are the agent's own, not the umask's
  ASSERT_TRUE(SetAutoStart(true, env).ok());
  ::umask(022);
  EXPECT_EQ(agent(), env.homeDir + "/Library/LaunchAgents/com.korvale.agent.plist");
  const std::string text = ReadAll(agent());
  EXPECT_NE(text.find("<string>/Apps/K &amp; K&#39;s.app/Contents/MacOS/korvale</string>"),
            std::string::npos);
  EXPECT_EQ(mode(agent()), 0644);
  EXPECT_EQ(mode(env.homeDir + "/Library/LaunchAgents"), 0755);
  EXPECT_FALSE(std::filesystem::exists(dir.File("launchctl.log")));  // nothing loaded

  // A moved application: the next enable rewrites the path.
  env.executablePath = "/Other/korvale";
  ASSERT_TRUE(SetAutoStart(true, env).ok());
  EXPECT_NE(ReadAll(agent()).find("<string>/Other/korvale</string>"), std::string::npos);
}

TEST_F(SetAutoStartTest, DisablingBootsOutAndRemoves) {
  ASSERT_TRUE(SetAutoStart(true, env).ok());
  ASSERT_TRUE(SetAutoStart(false, env).ok());  // the stand-in fails the bootout: ignored
  EXPECT_FALSE(std::filesystem::exists(agent()));
  ASSERT_TRUE(SetAutoStart(false, env).ok());  // no file is fine too
  const std::string lines = "print\t" + target() + "\nbootout\t" + target() + "\n";
  EXPECT_EQ(ReadAll(dir.File("launchctl.log")), lines + lines);
}

// The agent that started this process is left loaded: booting it out would
// end the application with SIGTERM. Only the file goes.
TEST_F(SetAutoStartTest, DisablingLeavesTheJobOfThisProcessRunning) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string print;
    bool bootout;
  } cases[] = {
      {"", true},  // not loaded
      {"gui/501/com.korvale.agent = {\n\tactive count = 1\n\tpid = " + self + "\n}\n", false},
      {"gui/501/com.korvale.agent = {\n\tpid = 1\n}\n", true},  // another instance
      {"\tpid = " + self + "7\n\tstate = running\n", true},     // a longer number
      {"\tlast exit code = 0\n\tstate = not running\n", true},  // loaded, not running
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.print);
    WriteAll(dir.File("print"), c.print);
    ::setenv("KORVALE_LAUNCHCTL_PRINT", dir.File("print").c_str(), 1);
    std::filesystem::remove(dir.File("launchctl.log"));
    ASSERT_TRUE(SetAutoStart(true, env).ok());
    ASSERT_TRUE(SetAutoStart(false, env).ok());
    EXPECT_FALSE(std::filesystem::exists(agent()));
    EXPECT_EQ(ReadAll(dir.File("launchctl.log")).find("bootout") != std::string::npos, c.bootout);
  }
}

TEST_F(SetAutoStartTest, FailuresAreReturned) {
  LaunchAgentEnv noHome = env;
  noHome.homeDir.clear();
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_FALSE(SetAutoStart(true, noHome).ok());
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);

  // The home is a file: the directory cannot be made.
  WriteAll(dir.File("file-home"), "x");
  env.homeDir = dir.File("file-home");
  EXPECT_FALSE(SetAutoStart(true, env).ok());

  // A translocated copy (opened straight from Downloads) is not written in.
  env.homeDir = dir.File("home");
  env.executablePath =
      "/private/var/folders/x/T/AppTranslocation/1A2B/d/korvale.app/Contents/MacOS/korvale";
  Status refused = SetAutoStart(true, env);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("应用程序"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(agent()));
}

}  // namespace
}  // namespace korvale
