// What the helper does as root with the files around the core: which core it
// runs when the data directory is swapped under it, the pid record, the log
// directory found under its name, the core log's cap while a core floods it,
// and what of the core's output reaches an answer.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/helper/logperm.h"
#include "tests/helper/helper_run.h"

namespace korvale::testhelper {
namespace {

namespace fs = std::filesystem;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The size of a file the helper rotates: between moving the full file away and
// creating its successor there is no file by that name, which counts as empty.
uintmax_t sizeWhileRotated(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uintmax_t>(st.st_size) : 0;
}

std::string modeAndOwner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
  return buf;
}

TEST(CoreFiles, TheCoreRunIsTheCheckedOneWhileTheDataDirectoryIsSwapped) {
  HelperRun helper{RunOptions{.core = Core::kFake, .timings = {{"clashWaitMs", 2000}}}};
  KT_ASSERT_OK(helper.Start());
  // Another user's directory with a core of theirs, exchanged with the data
  // directory again and again, as they could if its parent were theirs to
  // write. Its socket entry leads to the real one wherever that is.
  const std::string data = helper.dataDir();
  const std::string other = helper.dir().File("other");
  fs::create_directories(other + "/bin");
  // A binary, so that nothing reads it by path again once it runs: sleep,
  // which refuses "run -c CONFIG" ("invalid option") in words the start's
  // answer then carries.
  fs::copy_file("/bin/sleep", other + "/bin/sing-box");
  fs::permissions(other + "/bin/sing-box", fs::perms(0755));
  fs::copy_file(data + "/bin/fake-sing-box.mode", other + "/bin/fake-sing-box.mode");
  // After an exchange the real directory goes by the name "other".
  fs::create_symlink(other + "/helper.sock", other + "/helper.sock");
  for (const auto& e : fs::recursive_directory_iterator(other)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 501, 501), 0);
  }
  ASSERT_EQ(::chown(other.c_str(), 501, 501), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) {
        ++exchanges;
      }
    }
  });
  std::string planted;
  for (int i = 0; i < 30 && planted.empty(); ++i) {
    // While the directory is away the socket may not answer at all: no
    // answer is no object, and no planted core either.
    auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
    const std::string error = r.is_object() ? r.value("error", "") : "";
    if (error.find("invalid option") != std::string::npos) planted = r.dump();
  }
  stop = true;
  swapper.join();
  if (exchanges % 2 == 1) {
    ASSERT_EQ(::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
  }
  EXPECT_GT(exchanges.load(), 0);
  EXPECT_EQ(planted, "") << "the helper ran the other user's core as root";
  for (pid_t pid : ProcessesMatching(other + "/bin/")) ::kill(pid, SIGKILL);
}

TEST(CoreFiles, APidRecordThatCannotBeWrittenFailsTheStartAndStopsTheCore) {
  HelperRun helper{RunOptions{.core = Core::kFake}};
  KT_ASSERT_OK(helper.Start());
  // The record's temporary name taken by a directory that cannot be removed:
  // the record cannot be written, as on a full disk.
  fs::create_directories(helper.dataDir() + "/sing-box.pid.tmp/full");
  auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  EXPECT_EQ(r.value("error", "").rfind("无法记录内核进程：", 0), 0u) << r.dump();
  EXPECT_TRUE(Eventually([&] { return ProcessesMatching(helper.dataDir() + "/bin/").empty(); }, 5s))
      << "a core without its record still runs";
  EXPECT_FALSE(helper.Call({{"cmd", "ping"}}).contains("running"));
}

TEST(CoreFiles, WhateverIsFoundUnderTheLogDirectorysNameIsNeverTakenOver) {
  struct Case {
    const char* what;
    std::function<void(const std::string& logDir, const std::string& elsewhere)> plant;
  } cases[] = {
      {"another program's private directory moved in",
       [](const std::string& logDir, const std::string&) {
         fs::create_directories(logDir);
         fs::permissions(logDir, fs::perms(0700));
         std::ofstream(logDir + "/their.db") << "theirs";
       }},
      {"a link to another directory",
       [](const std::string& logDir, const std::string& elsewhere) {
         fs::create_symlink(elsewhere, logDir);
       }},
  };
  for (const auto& c : cases) {
    HelperRun helper{RunOptions{.core = Core::kFake}};
    const std::string elsewhere = helper.dir().File("elsewhere");
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0700));
    c.plant(helper.logDir(), elsewhere);
    KT_ASSERT_OK(helper.Start());
    auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
    EXPECT_EQ(r.value("ok", false), true) << c.what << ": " << r.dump();
    EXPECT_EQ(modeAndOwner(helper.logDir()), "755 0:" + std::to_string(*helper::adminGID("adm")))
        << c.what;
    EXPECT_TRUE(fs::exists(helper.logDir() + "/helper.log")) << c.what;
    EXPECT_EQ(modeAndOwner(elsewhere), "700 0:0") << c.what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
    // The directory moved aside keeps its mode and what it holds.
    bool keptAside = false;
    for (const auto& e : fs::directory_iterator(helper.dir().path())) {
      if (e.path().filename().string().rfind("log.untrusted-", 0) != 0) continue;
      keptAside = true;
      EXPECT_EQ(modeAndOwner(e.path()), "700 0:0") << c.what;
      EXPECT_EQ(readText(e.path() / "their.db"), "theirs") << c.what;
    }
    EXPECT_EQ(keptAside, std::string(c.what).find("directory moved in") != std::string::npos)
        << c.what;
  }
}

// One request through the core's mixed port that the core must fail and log.
void failingRequest() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7890);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[256];
    (void)!::read(fd, buf, sizeof buf);
  }
  ::close(fd);
}

TEST(CoreFiles, TheCoreLogStaysUnderItsCapWhileAnyoneFloodsTheMixedPort) {
  constexpr int64_t kCap = 64 * 1024;
  HelperRun helper{RunOptions{.timings = {{"logCapBytes", kCap}}}};
  KT_ASSERT_OK(helper.Start());
  Settings settings = HelperRun::TestSettings();
  settings.VerboseLog = true;
  auto r = helper.Start(HelperRun::TestNode(), settings);
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  const std::string log = helper.logDir() + "/sing-box.log";
  // Until the old file has been replaced twice (three caps' worth), bounded.
  ino_t firstOld = 0;
  int replaced = 0;
  for (int i = 0; i < 20000 && replaced < 2; ++i) {
    KT_ASSERT_OK(helper.netns().Run([] {
      for (int k = 0; k < 20; ++k) failingRequest();
    }));
    struct stat st {};
    if (::stat((log + ".1").c_str(), &st) == 0 && st.st_ino != firstOld) {
      if (firstOld != 0) ++replaced;
      firstOld = st.st_ino;
    }
    ASSERT_LE(sizeWhileRotated(log), static_cast<uintmax_t>(kCap))
        << "after " << i * 20 << " requests";
  }
  EXPECT_EQ(replaced, 2) << "the flood did not fill the log three times";
  EXPECT_LE(sizeWhileRotated(log + ".1"), static_cast<uintmax_t>(kCap));
  // The core may still be writing the last requests' lines, and rotating.
  EXPECT_TRUE(Eventually([&] { return fs::exists(log); }, 5s));
  EXPECT_EQ(modeAndOwner(log), "640 0:" + std::to_string(*helper::adminGID("adm")));
}

TEST(CoreFiles, ACoreThatFailsToStartShowsItsWordsWithoutColourCodes) {
  HelperRun helper;
  KT_ASSERT_OK(helper.Start());
  // The mixed port taken: the real core prints its fatal error and exits.
  int taken = -1;
  KT_ASSERT_OK(helper.netns().Run([&] {
    taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7890);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
  }));
  auto r = helper.Start(HelperRun::TestNode(), HelperRun::TestSettings());
  ::close(taken);
  ASSERT_EQ(r.value("ok", true), false) << r.dump();
  const std::string error = r.value("error", "");
  EXPECT_NE(error.find("FATAL"), std::string::npos) << error;
  EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
  EXPECT_EQ(readText(helper.logDir() + "/sing-box.log").find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace korvale::testhelper
