// config build NODE.json SETTINGS.json [--rules DIR] [--secret S]: prints the
// core document BuildConfig makes for a node and settings in their JSON forms,
// exactly as the helper would write it (no final line break).
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/core/base/secret.h"
#include "internal/core/coreconfig/config.h"
#include "internal/core/model/model_json.h"
#include "tools/korvale-tool/commands.h"

namespace korvale::tool {

namespace {

constexpr const char* kUsage =
    "usage: korvale-tool config build NODE.json SETTINGS.json [--rules DIR] [--secret S]\n";
constexpr const char* kDefaultRulesDir = "/Library/Application Support/Korvale/rule-sets";

// Decodes the record in file `path` over `out`; false with a message when the
// file cannot be read or is not the record's JSON form.
template <typename T>
bool loadRecord(const std::string& path, T& out) {
  std::string text;
  if (!ReadWholeFile(path, text)) return false;
  auto parsed = ParseJsonText(text);
  Status st = parsed.ok() ? FromJson(parsed.value(), out) : Status(parsed.error());
  if (!st.ok()) {
    std::fprintf(stderr, "%s：%s\n", path.c_str(), st.error().text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int RunConfigCommand(const Args& args) {
  if (args.size() < 3 || args[0] != "build") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string rulesDir = kDefaultRulesDir;
  std::string secret;
  bool haveSecret = false;
  for (size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size() || (args[i] != "--rules" && args[i] != "--secret")) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (args[i] == "--rules") {
      rulesDir = args[i + 1];
    } else {
      secret = args[i + 1];
      haveSecret = true;
    }
  }
  if (!haveSecret) {
    // A fresh secret as the helper makes one, so that no fixed secret ends
    // up in a document someone runs.
    auto fresh = RandomSecret();
    if (!fresh.ok()) {
      std::fprintf(stderr, "%s\n", fresh.error().text().c_str());
      return 1;
    }
    secret = *fresh;
  }

  Node node;
  Settings settings = DefaultSettings();
  if (!loadRecord(args[1], node) || !loadRecord(args[2], settings)) return 1;
  auto doc = BuildConfig(node, settings, rulesDir, secret);
  if (!doc.ok()) {
    std::fprintf(stderr, "%s\n", doc.error().text().c_str());
    return 1;
  }
  std::fwrite(doc->data(), 1, doc->size(), stdout);
  return 0;
}

}  // namespace korvale::tool
