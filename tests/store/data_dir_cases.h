// The data directory under given environments, checked by a table per
// platform (data_dir_test_linux.cpp, data_dir_test_darwin.cpp).
#pragma once

#include <vector>

namespace korvale::testing {

struct DataDirCase {
  const char* name;
  const char* home;    // nullptr: unset
  const char* xdg;     // XDG_CONFIG_HOME; nullptr: unset
  const char* tmpdir;  // nullptr: unset
  const char* want;
};

// Sets each case's environment, expects DefaultDataDir() == want, and puts
// HOME, XDG_CONFIG_HOME and TMPDIR back as they were.
void ExpectDataDirs(const std::vector<DataDirCase>& cases);

}  // namespace korvale::testing
