#include <cstdio>

#include "tools/korvale-tool/commands.h"

namespace korvale::tool {

int RunConfigCommand(const Args&) {
  std::fputs("not built yet\n", stderr);
  return 2;
}

}  // namespace korvale::tool
