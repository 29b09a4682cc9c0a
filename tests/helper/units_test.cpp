// The helper's small pieces in-process: protocol records, tail buffer, log
// rotation, secret.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "internal/core/base/log.h"
#include "internal/core/base/secret.h"
#include "internal/core/link/helper_protocol.h"
#include "internal/helper/logperm.h"
#include "internal/helper/server.h"
#include "internal/helper/tail_buffer.h"
#include "tests/support/testing.h"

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
  r.Cmd = HelperCommand::kStart;
  Node n;
  n.Name = "line\nbreak\u2028";
  n.Server = "a";
  n.Port = 1;
  r.Node = n;
  r.Settings = DefaultSettings();
  // An automatic choice's start carries its nodes, on the same line.
  Node second = n;
  second.Name = "second";
  r.Group = std::vector<Node>{n, second};
  std::string line = EncodeHelperRequest(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.rfind(R"({"cmd":"start","node":{)", 0), 0u) << line;
  auto back = DecodeHelperRequest(line + "\n");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Node, r.Node);
  EXPECT_EQ(back->Settings, r.Settings);
  EXPECT_EQ(back->Group, r.Group);

  EXPECT_EQ(EncodeHelperRequest(HelperRequest{HelperCommand::kPing, {}, {}, {}}),
            R"({"cmd":"ping"})");
}

// Each command has one name, read back as that command; a name the protocol
// does not have (or none) decodes as no command, for the server to refuse.
TEST(Protocol, CommandNamesComeFromOneTable) {
  std::set<std::string_view> names;
  for (const HelperCommandName& c : kHelperCommands) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(NameOf(c.command), c.name);
    auto back = DecodeHelperRequest(EncodeHelperRequest(HelperRequest{c.command, {}, {}, {}}));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Cmd, c.command) << c.name;
  }
  for (const char* line : {R"({"cmd":"Ping"})", R"({"cmd":""})", "{}", R"({"cmd":null})"}) {
    auto r = DecodeHelperRequest(line);
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_FALSE(r->Cmd.has_value()) << line;
  }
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
  auto logs = helper::OwnedDir::Open(dir.path());
  ASSERT_TRUE(logs.ok()) << logs.error().text();
  const std::string log = dir.File("sing-box.log");
  struct Case {
    size_t size;
    bool rotated;
  };
  for (auto c : {Case{4194303, false}, Case{4194304, true}}) {
    std::ofstream(log, std::ios::trunc) << std::string(c.size, 'x');
    std::ofstream(log + ".1", std::ios::trunc) << "older";
    helper::rotateLog(*logs, "sing-box.log");
    EXPECT_EQ(fs::exists(log), !c.rotated) << c.size;
    EXPECT_EQ(fs::file_size(log + ".1"), c.rotated ? c.size : 5u) << c.size;
  }
  helper::rotateLog(*logs, "absent.log");  // nothing to do, no failure
  EXPECT_FALSE(fs::exists(dir.File("absent.log.1")));
}

TEST(LogPermissions, GroupWhenItExistsModeAlways) {
  testkit::TempDir dir;
  auto logs = helper::OwnedDir::Open(dir.path());
  ASSERT_TRUE(logs.ok()) << logs.error().text();
  auto adm = helper::adminGID("adm");
  ASSERT_TRUE(adm.has_value());
  EXPECT_FALSE(helper::adminGID("no-such-group-here").has_value());
  struct Case {
    const char* group;
    gid_t gid;
  };
  for (auto c : {Case{"no-such-group-here", 0}, Case{"adm", static_cast<gid_t>(*adm)}}) {
    auto fd = helper::FixLogPermissions(*logs, "x.log", c.group);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    ::close(*fd);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("x.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.group;
    EXPECT_EQ(st.st_gid, c.gid) << c.group;
  }
}

// What root must never do to a file it did not make: a victim's owner, mode,
// link count and content after the helper has worked beside a planted entry.
struct FileFacts {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  nlink_t links;
  std::string content;
  bool operator==(const FileFacts&) const = default;
};

FileFacts factsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), st.st_nlink,
          testkit::ReadFileOrEmpty(path)};
}

TEST(OwnedFiles, PlantedEntriesAreReplacedNeverFollowed) {
  enum class Plant { kSymlink, kHardLink, kFifo, kForeignFile };
  struct Case {
    const char* what;
    Plant plant;
  };
  const Case cases[] = {{"symlink", Plant::kSymlink},
                        {"hard link", Plant::kHardLink},
                        {"fifo", Plant::kFifo},
                        {"another user's file", Plant::kForeignFile}};
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const std::string victim = dir.File("victim");
    std::ofstream(victim) << "root only";
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_TRUE(fs::create_directory(dir.File("logs")));
    auto logs = helper::OwnedDir::Open(dir.File("logs"));
    ASSERT_TRUE(logs.ok()) << logs.error().text();
    // The same plant under each name the helper writes.
    for (const char* name : {"a.log", "b.json", "b.json.tmp", "r.json"}) {
      const std::string at = dir.File("logs/") + name;
      switch (c.plant) {
        case Plant::kSymlink:
          fs::create_symlink(victim, at);
          break;
        case Plant::kHardLink:
          fs::create_hard_link(victim, at);
          break;
        case Plant::kFifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
          break;
        case Plant::kForeignFile:
          std::ofstream(at) << "planted";
          ASSERT_EQ(::chown(at.c_str(), 12345, 12345), 0);
          break;
      }
    }
    const FileFacts before = factsOf(victim);

    auto fd = logs->OpenAppend("a.log", {std::nullopt, 0640});
    ASSERT_TRUE(fd.ok()) << c.what << ": " << fd.error().text();
    ASSERT_EQ(::write(*fd, "line\n", 5), 5);
    ::close(*fd);
    KT_ASSERT_OK(logs->ReplaceFile("b.json", "[]", 0600));
    // Read only when the helper wrote it itself.
    EXPECT_FALSE(logs->ReadOwnedFile("r.json").ok()) << c.what;
    EXPECT_TRUE(logs->ReadOwnedFile("b.json").ok()) << c.what;

    EXPECT_EQ(factsOf(victim).content, before.content) << c.what;
    EXPECT_EQ(factsOf(victim).mode, before.mode) << c.what;
    EXPECT_EQ(factsOf(victim).uid, before.uid) << c.what;
    EXPECT_EQ(testkit::ReadFileOrEmpty(dir.File("logs/b.json")), "[]") << c.what;
    EXPECT_FALSE(fs::exists(dir.File("logs/b.json.tmp"))) << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.File("logs/b.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 0777) == 0600) << c.what;
  }
}

TEST(OwnedFiles, DirectoriesOthersControlAreRefused) {
  testkit::TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.File("elsewhere")));
  ASSERT_EQ(::chmod(dir.File("elsewhere").c_str(), 0700), 0);
  fs::create_directory_symlink(dir.File("elsewhere"), dir.File("linked"));
  ASSERT_TRUE(fs::create_directory(dir.File("foreign")));
  ASSERT_EQ(::chown(dir.File("foreign").c_str(), 12345, 12345), 0);
  ASSERT_TRUE(fs::create_directory(dir.File("shared")));
  ASSERT_EQ(::chmod(dir.File("shared").c_str(), 0775), 0);
  const helper::Ownership own{std::nullopt, 0755};

  for (const char* name : {"linked", "foreign"}) {
    EXPECT_FALSE(helper::OwnedDir::Prepare(dir.File(name), own).ok()) << name;
    EXPECT_FALSE(helper::OwnedDir::Open(dir.File(name)).ok()) << name;
  }
  EXPECT_EQ(fs::status(dir.File("elsewhere")).permissions(), fs::perms::owner_all)
      << "the link's target was changed";
  // One of ours that others could write: Open refuses it, Prepare takes the
  // write bits away.
  EXPECT_FALSE(helper::OwnedDir::Open(dir.File("shared")).ok());
  EXPECT_TRUE(helper::OwnedDir::Prepare(dir.File("shared"), own).ok());
  EXPECT_TRUE(helper::OwnedDir::Open(dir.File("shared")).ok());
  // Missing: made with its parents.
  auto made = helper::OwnedDir::Prepare(dir.File("new/logs"), own);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE(fs::is_directory(dir.File("new/logs")));
}

TEST(LogEscaping, ControlCharactersCannotStartALine) {
  EXPECT_EQ(EscapeControlCharacters("节点\n2026/01/01 00:00:00.000000 伪造\r\t\x1b[31m\x7f"),
            "节点\\n2026/01/01 00:00:00.000000 伪造\\r\\t\\x1b[31m\\x7f");
}

TEST(Secret, IsFreshLowercaseHex) {
  auto a = RandomSecret();
  auto b = RandomSecret();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace korvale
