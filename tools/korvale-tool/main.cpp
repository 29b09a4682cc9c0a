/*
 * Picks the command area from the first argument, hands the remaining ones to that area's function
 * and returns its result as the exit status. The file reader is shared with the subscription and
 * config commands.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/korvale-tool/commands.h"

namespace korvale::tool {

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "无法读取文件：%s\n", path.c_str());
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // Assigned only once the file has opened, so a failed open leaves out untouched.
  out = ss.str();
  return true;
}

}  // namespace korvale::tool

namespace {

void usage() {
  std::fputs(
      "usage:\n"
      "  korvale-tool state show [FILE]\n"
      "  korvale-tool subscription parse FILE [--headers FILE]\n"
      "  korvale-tool subscription fetch URL\n"
      "  korvale-tool config build NODE.json SETTINGS.json [--rules DIR] [--secret S]\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvale::tool;
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string area = argv[1];
  // With argc 2 this range is empty, so each area's function must cope with no arguments.
  Args rest(argv + 2, argv + argc);
  if (area == "state") return RunStateCommand(rest);
  if (area == "subscription") return RunSubscriptionCommand(rest);
  if (area == "config") return RunConfigCommand(rest);
  usage();
  return 2;
}
