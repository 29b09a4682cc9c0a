#include "tests/store/data_dir_cases.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/store/store.h"

namespace korvale::testing {
namespace {

class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~SavedEnv() { Set(value_ ? value_->c_str() : nullptr); }
  void Set(const char* v) const {
    if (v) {
      ::setenv(name_, v, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

}  // namespace

void ExpectDataDirs(const std::vector<DataDirCase>& cases) {
  const SavedEnv home("HOME"), xdg("XDG_CONFIG_HOME"), tmpdir("TMPDIR");
  for (const DataDirCase& c : cases) {
    SCOPED_TRACE(c.name);
    home.Set(c.home);
    xdg.Set(c.xdg);
    tmpdir.Set(c.tmpdir);
    EXPECT_EQ(DefaultDataDir(), c.want);
  }
}

}  // namespace korvale::testing
