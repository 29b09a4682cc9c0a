#include "app/shell/single_instance.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvale {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvale-lock-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// flock locks belong to the open file, so a second lock in this same process
// behaves like a second instance.
TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string path = (dir_ / "com.korvale.mac.lock").string();
  InstanceLock first, second;
  EXPECT_EQ(first.Acquire(path), InstanceLockResult::kAcquired);
  EXPECT_EQ(second.Acquire(path), InstanceLockResult::kHeldElsewhere);
  first.Release();
  EXPECT_EQ(second.Acquire(path), InstanceLockResult::kAcquired);
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(InstanceLockTest, SymbolicLinkIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "";
  fs::create_symlink(target, dir_ / "com.korvale.mac.lock");
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire((dir_ / "com.korvale.mac.lock").string()), InstanceLockResult::kFailed);
}

TEST_F(InstanceLockTest, PathPrefersTheRuntimeDirectory) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  EXPECT_EQ(InstanceLockPath("com.korvale.mac"), (dir_ / "com.korvale.mac.lock").string());
  setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  unsetenv("TMPDIR");
  EXPECT_EQ(InstanceLockPath("com.korvale.mac"),
            "/tmp/com.korvale.mac-" + std::to_string(geteuid()) + ".lock");
}

}  // namespace
}  // namespace korvale
