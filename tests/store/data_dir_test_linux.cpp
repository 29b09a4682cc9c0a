#include <gtest/gtest.h>

#include "tests/store/data_dir_cases.h"

namespace korvale::testing {
namespace {

TEST(DataDirTest, FollowsConfigDirElseTmpdir) {
  ExpectDataDirs({
      {"XDG_CONFIG_HOME", "/home/u", "/cfg", nullptr, "/cfg/Korvale"},
      {"relative XDG_CONFIG_HOME", "/home/u", "cfg", nullptr, "/home/u/.config/Korvale"},
      {"HOME", "/home/u", nullptr, nullptr, "/home/u/.config/Korvale"},
      {"no home: TMPDIR", nullptr, nullptr, "/var/tmp", "/var/tmp/Korvale"},
      {"no home, empty TMPDIR", nullptr, nullptr, "", "/tmp/Korvale"},
  });
}

}  // namespace
}  // namespace korvale::testing
