// Subscription ingestion: downloading a subscription link and turning its body
// (plain or base64 lists of share links, Clash YAML) into nodes, with the quota
// header and the announced profile name.
//
// Everything here is a pure function or a self-contained blocking call: no
// shared state, no locks, safe to call from any thread, several at once.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/model/models.h"

namespace korvale {

// Compares header names without regard to ASCII case.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Response headers: a case-insensitive multi-map. Repeated headers keep the
// order in which they arrived, so equal_range(name).first is the first one.
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

// The entries of a subscription left out because no node can be made of
// them for the core, counted by reason (in the user's words), in the order
// each reason first appeared. Duplicates and the provider's notice
// pseudo-nodes are not counted: they are not nodes.
struct SkippedNodes {
  std::vector<std::pair<std::string, int64_t>> counts;

  void Add(std::string_view reason);
  int64_t Total() const;
  bool operator==(const SkippedNodes&) const = default;
};

// The one notice about them: "已跳过 12 个节点：传输方式 xhttp 不受支持 ×5，
// REALITY 公钥无效 ×1" (the most frequent reason first); "" when none.
std::string SkippedNotice(const SkippedNodes& skipped);

// One decoded subscription. `Nodes` is never empty in a successful result.
struct ParsedSubscription {
  std::vector<Node> Nodes;
  // The profile name: empty from ParseSubscription; FetchSubscription fills it
  // from the file name in "Content-Disposition" when there is one.
  std::string Name;
  // The quota from "Subscription-Userinfo"; zero when there is none.
  korvale::Quota Quota;
  // True when the quota header announced a positive Upload, Download or Total.
  bool HasUsage = false;
  // What was left out, and why.
  SkippedNodes Skipped;
};

struct FetchOptions {
  // Overall limit covering connection, redirects and the whole body.
  std::chrono::milliseconds timeout = std::chrono::seconds(40);
  // Test-only: a PEM file of trust anchors used instead of the system's trust
  // store. Empty (the default, and the only value the application uses) means
  // the system store. Verification is never switched off.
  std::string caFile;
  // Ends the request early, within about a second, once stop is requested:
  // the application quitting does not wait out a stalled download.
  StopToken stop;
};

// Downloads `link` (already trimmed) with a GET and decodes the body with
// ParseSubscription. Blocks the calling thread until done, at the latest when
// `options.timeout` expires or soon after `options.stop` is requested. The error text is meant for
// the user and never contains the link's path or query.
Result<ParsedSubscription> FetchSubscription(const std::string& link,
                                             const FetchOptions& options = {});

// Decodes one downloaded body. `headers` may be null (no headers).
// Errors: "订阅内容为空", "无法识别的订阅格式", "订阅服务器返回了网页而不是节点列表",
// "订阅中没有可用的节点" (followed by "；" and SkippedNotice when entries were
// left out).
Result<ParsedSubscription> ParseSubscription(std::string_view body, const Headers* headers);

// The profile name from the first "Content-Disposition" header's file name,
// without its extension; empty when there is none.
std::string profileName(const Headers& headers);

// The quota announced in "Subscription-Userinfo" (first occurrence).
struct TrafficQuota {
  korvale::Quota Quota;
  bool HasUsage = false;
};
TrafficQuota parseTrafficHeader(const Headers* headers);

}  // namespace korvale
