#include <gtest/gtest.h>

#include "tests/store/data_dir_cases.h"

namespace korvale::testing {
namespace {

TEST(DataDirTest, FollowsApplicationSupportElseTmpdir) {
  ExpectDataDirs({
      {"HOME", "/Users/u", nullptr, nullptr, "/Users/u/Library/Application Support/Korvale"},
      {"XDG_CONFIG_HOME is not a Mac's", "/Users/u", "/cfg", nullptr,
       "/Users/u/Library/Application Support/Korvale"},
      {"no home: TMPDIR", nullptr, nullptr, "/var/folders/x/T", "/var/folders/x/T/Korvale"},
      {"no home, empty TMPDIR", nullptr, nullptr, "", "/tmp/Korvale"},
  });
}

}  // namespace
}  // namespace korvale::testing
