// The helper's small pieces in-process: protocol records, tail buffer, log
// rotation, secret.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/core/link/helper_protocol.h"
#include "internal/helper/logperm.h"
#include "internal/helper/server.h"
#include "internal/helper/tail_buffer.h"
#include "tests/support/temp_dir.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

TEST(Protocol, ResponsesOmitEmptyMembers) {
  struct Case {
    HelperResponse r;
    std::string json;
  };
  HelperResponse full{true, "", 1, "1.0.0", true, 42, "abc", true};
  HelperResponse failed;
  failed.Error = "未知命令";
  const Case cases[] = {
      {HelperResponse{}, R"({"ok":false})"},
      {failed, R"({"ok":false,"error":"未知命令"})"},
      {full,
       R"({"ok":true,"protocol":1,"version":"1.0.0","running":true,"pid":42,"secret":"abc","proxyBackup":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeHelperResponse(c.r), c.json);
    auto back = DecodeHelperResponse(c.json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(EncodeHelperResponse(*back), c.json);
  }
}

TEST(Protocol, RequestsRoundTripOnOneLine) {
  HelperRequest r;
  r.Cmd = "start";
  Node n;
  n.Name = "line\nbreak\u2028";
  n.Server = "a";
  n.Port = 1;
  r.Node = n;
  r.Settings = DefaultSettings();
  std::string line = EncodeHelperRequest(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.rfind(R"({"cmd":"start","node":{)", 0), 0u) << line;
  auto back = DecodeHelperRequest(line + "\n");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Node, r.Node);
  EXPECT_EQ(back->Settings, r.Settings);

  EXPECT_EQ(EncodeHelperRequest(HelperRequest{"ping", {}, {}}), R"({"cmd":"ping"})");
}

TEST(Protocol, WrongTypesAreRejected) {
  for (const char* bad : {R"({"cmd":1})", R"({"cmd":"x","node":[]})", R"({"ok":"yes"})", "[1]",
                          R"({"cmd":"x"} trailing)"}) {
    EXPECT_FALSE(DecodeHelperRequest(bad).ok() && DecodeHelperResponse(bad).ok()) << bad;
  }
  EXPECT_FALSE(DecodeHelperResponse(R"({"ok":true,"pid":"7"})").ok());
  auto unknown = DecodeHelperResponse(R"({"ok":true,"extra":{"a":1}})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->OK);
}

TEST(TailBuffer, KeepsTheLastBytes) {
  helper::tailBuffer t;
  std::string data;
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(t.Write(data.substr(0, 3000)), 3000u);
  EXPECT_EQ(t.Write(data.substr(3000)), 7000u);
  EXPECT_EQ(t.String(), data.substr(10000 - 8192));
}

TEST(RotateLog, AtFourMiB) {
  testkit::TempDir dir;
  const std::string log = dir.File("sing-box.log");
  struct Case {
    size_t size;
    bool rotated;
  };
  for (auto c : {Case{4194303, false}, Case{4194304, true}}) {
    std::ofstream(log, std::ios::trunc) << std::string(c.size, 'x');
    std::ofstream(log + ".1", std::ios::trunc) << "older";
    helper::rotateLog(log);
    EXPECT_EQ(fs::exists(log), !c.rotated) << c.size;
    EXPECT_EQ(fs::file_size(log + ".1"), c.rotated ? c.size : 5u) << c.size;
  }
  helper::rotateLog(dir.File("absent.log"));  // nothing to do, no failure
  EXPECT_FALSE(fs::exists(dir.File("absent.log.1")));
}

TEST(LogPermissions, NeedTheGroup) {
  testkit::TempDir dir;
  const std::string f = dir.File("x.log");
  std::ofstream(f) << "x";
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  helper::FixLogPermissions(f, "no-such-group-here");
  EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto adm = helper::adminGID("adm");
  ASSERT_TRUE(adm.has_value());
  helper::FixLogPermissions(f, "adm");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, *adm);
  EXPECT_FALSE(helper::adminGID("no-such-group-here").has_value());
}

TEST(Secret, IsFreshLowercaseHex) {
  auto a = helper::randomSecret();
  auto b = helper::randomSecret();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace korvale
