// subscription parse FILE [--headers FILE] | subscription fetch URL: decodes a
// subscription body (with optional raw response header lines "Name: value")
// or downloads a live link, and prints the result as one JSON object: the
// nodes in their JSON form, the profile name, the quota, "hasUsage" and
// "skipped" (the notice about entries left out, "" when none).
// Failures print the error text on standard error and exit with status 1.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/core/base/json_text.h"
#include "internal/core/base/text_util.h"
#include "internal/core/model/model_json.h"
#include "internal/core/subscription/subscription.h"
#include "tools/korvale-tool/commands.h"

namespace korvale::tool {
namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  korvale-tool subscription parse FILE [--headers FILE]\n"
    "  korvale-tool subscription fetch URL\n";

// Raw header lines as a server sends them; a status line and lines without
// a name are skipped, folded lines continue the previous header.
Headers ParseHeaderLines(std::string_view text) {
  Headers headers;
  std::string* last = nullptr;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.substr(0, 5) == "HTTP/") continue;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && last != nullptr) {
      *last += ' ';
      *last += TrimASCIISpace(line);
      continue;
    }
    line = TrimASCIISpace(line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    auto it = headers.emplace(std::string(TrimASCIISpace(line.substr(0, colon))),
                              std::string(TrimASCIISpace(line.substr(colon + 1))));
    last = &it->second;
  }
  return headers;
}

int Print(const Result<ParsedSubscription>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  ojson out = ojson::object();
  out["nodes"] = ojson::array();
  for (const Node& n : r->Nodes) out["nodes"].push_back(ToJson(n));
  out["name"] = r->Name;
  out["quota"] = ToJson(r->Quota);
  out["hasUsage"] = r->HasUsage;
  // The notice the application shows after a refresh, also on standard
  // error, where a person running the tool reads it.
  const std::string skipped = SkippedNotice(r->Skipped);
  out["skipped"] = skipped;
  if (!skipped.empty()) std::fprintf(stderr, "%s\n", skipped.c_str());
  const std::string text = DumpJson(out, JsonLayout::kIndented) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int Parse(const Args& args) {
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--headers")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string body;
  if (!ReadWholeFile(args[1], body)) return 1;
  if (args.size() == 2) return Print(ParseSubscription(body, nullptr));

  std::string headerText;
  if (!ReadWholeFile(args[3], headerText)) return 1;
  const Headers headers = ParseHeaderLines(headerText);
  Result<ParsedSubscription> r = ParseSubscription(body, &headers);
  if (r.ok()) {
    if (std::string name = profileName(headers); !name.empty()) r->Name = std::move(name);
  }
  return Print(r);
}

}  // namespace

int RunSubscriptionCommand(const Args& args) {
  if (!args.empty() && args[0] == "parse") return Parse(args);
  if (args.size() == 2 && args[0] == "fetch") {
    return Print(FetchSubscription(std::string(TrimSpace(args[1]))));
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace korvale::tool
