#include <cstdio>

#include "internal/core/model/model_json.h"
#include "internal/core/store/store.h"
#include "tools/korvale-tool/commands.h"

namespace korvale::tool {

// state show [FILE]: loads FILE exactly as the store does (a file that cannot
// be read or decoded gives the defaults) and prints it as the store saves it.
int RunStateCommand(const Args& args) {
  if (args.empty() || args[0] != "show" || args.size() > 2) {
    std::fputs("usage: korvale-tool state show [FILE]\n", stderr);
    return 2;
  }
  std::string path = args.size() == 2 ? args[1] : DefaultDataDir() + "/state.json";
  State state = NewState();
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    if (auto decoded = DecodeStateFile(text); decoded.ok()) state = std::move(decoded->State);
  }
  std::string out = EncodeStateFile(state);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace korvale::tool
