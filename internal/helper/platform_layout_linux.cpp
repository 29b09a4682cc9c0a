// Linux has no networksetup: the build puts our stand-in (tools/networksetup)
// beside the helper executable, and the helper uses it unless a real tool is
// installed at the fixed path. The stand-in's state file stands for the
// Mac's SystemConfiguration preferences: it is rewritten when a setting
// changes, and only then.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/helper/layout.h"

namespace korvale::helper {

HelperLayout DefaultLayout() {
  HelperLayout l;
  const char* state = std::getenv("KORVALE_NETWORKSETUP_STATE");
  l.proxyPrefsFile =
      (state != nullptr && *state != '\0') ? state : "/var/lib/korvale-networksetup/state.json";
  struct stat st {};
  if (::stat(l.networksetup.c_str(), &st) == 0) return l;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return l;
  std::string exe(self, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return l;
  std::string beside = exe.substr(0, slash) + "/networksetup";
  if (::access(beside.c_str(), X_OK) == 0) l.networksetup = beside;
  return l;
}

}  // namespace korvale::helper
