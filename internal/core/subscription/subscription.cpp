// Decoding a downloaded subscription: the body forms, the quota header and
// the announced profile name.
#include "internal/core/subscription/subscription.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

unsigned char FoldASCII(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

const std::string* FirstHeader(const Headers* headers, std::string_view name) {
  if (headers == nullptr) return nullptr;
  // lower_bound, not find: of several equal keys, find may return any.
  auto it = headers->lower_bound(name);
  if (it == headers->end() || headers->key_comp()(name, it->first)) return nullptr;
  return &it->second;
}

// A signed decimal 64-bit integer: not a whole number gives 0, beyond the
// range the nearest limit.
int64_t ParseQuotaNumber(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  constexpr uint64_t kMaxMagnitude = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      magnitude = magnitude * 10 + uint64_t(c - '0');
      if (magnitude > kMaxMagnitude) overflow = true;
    }
  }
  if (negative) {
    return overflow ? std::numeric_limits<int64_t>::min() : int64_t(0 - magnitude);
  }
  if (overflow || magnitude > uint64_t(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return int64_t(magnitude);
}

// `seconds` after the epoch in the local time zone. Times beyond what a Time
// holds (the year 9999) are clamped a day short of its end, so that a
// provider's "never expires" value stays a far-future date in any zone.
Time LocalTimeFromUnix(int64_t seconds) {
  constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds > kLastSecond - 86400) seconds = kLastSecond - 86400;
  Time t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  const time_t tt = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&tt, &local) != nullptr) t.offsetSeconds = static_cast<int>(local.tm_gmtoff);
  return t;
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = FoldASCII(a[i]), y = FoldASCII(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

TrafficQuota parseTrafficHeader(const Headers* headers) {
  TrafficQuota q;
  const std::string* value = FirstHeader(headers, "Subscription-Userinfo");
  if (value == nullptr || value->empty()) return q;
  int64_t expire = 0;
  std::string_view rest = *value;
  while (true) {
    const size_t semi = rest.find(';');
    std::string_view item = TrimSpace(rest.substr(0, semi));
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = TrimSpace(item.substr(0, eq));
      const int64_t n = ParseQuotaNumber(TrimSpace(item.substr(eq + 1)));
      if (key == "upload") q.Quota.Upload = n;
      if (key == "download") q.Quota.Download = n;
      if (key == "total") q.Quota.Total = n;
      if (key == "expire") expire = n;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (expire > 0) q.Quota.Expire = LocalTimeFromUnix(expire);
  q.HasUsage = q.Quota.Total > 0 || q.Quota.Upload > 0 || q.Quota.Download > 0;
  return q;
}

std::string profileName(const Headers& headers) {
  const std::string* value = FirstHeader(&headers, "Content-Disposition");
  if (value == nullptr) return {};
  const std::string_view v = *value;
  static constexpr std::string_view kKey = "filename=";
  size_t at = std::string_view::npos;
  for (size_t i = 0; i + kKey.size() <= v.size(); ++i) {
    if (HasPrefixFoldASCII(v.substr(i), kKey)) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return {};
  std::string_view param = v.substr(at + kKey.size());
  if (!param.empty() && param.front() == '"') {
    const size_t close = param.find('"', 1);
    param = close == std::string_view::npos ? param : param.substr(0, close + 1);
  } else {
    param = param.substr(0, param.find(';'));
  }
  param = TrimSpace(param);
  while (!param.empty() && param.front() == '"') param.remove_prefix(1);
  while (!param.empty() && param.back() == '"') param.remove_suffix(1);
  if (const size_t dot = param.rfind('.'); dot != std::string_view::npos && dot > 0) {
    param = param.substr(0, dot);
  }
  return std::string(param);
}

void SkippedNodes::Add(std::string_view reason) {
  for (auto& [why, n] : counts) {
    if (why == reason) {
      ++n;
      return;
    }
  }
  counts.emplace_back(reason, 1);
}

int64_t SkippedNodes::Total() const {
  int64_t total = 0;
  for (const auto& c : counts) total += c.second;
  return total;
}

std::string SkippedNotice(const SkippedNodes& skipped) {
  if (skipped.counts.empty()) return "";
  auto byCount = skipped.counts;
  std::stable_sort(byCount.begin(), byCount.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = "已跳过 " + itoa(skipped.Total()) + " 个节点：";
  for (size_t i = 0; i < byCount.size(); ++i) {
    if (i > 0) out += "，";
    out += byCount[i].first + " ×" + itoa(byCount[i].second);
  }
  return out;
}

Result<ParsedSubscription> ParseSubscription(std::string_view body, const Headers* headers) {
  if (body.empty()) return Error("订阅内容为空");
  const TrafficQuota quota = parseTrafficHeader(headers);
  // A byte order mark is no content; left in, it would spoil the first link
  // and the base64 alphabet.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  const std::string_view text = TrimSpace(body);
  if (text.empty()) return Error("无法识别的订阅格式");

  // The plain form first: a readable list is never base64-decoded, even
  // when all its nodes are notices. Notices are removed while reading.
  PlainTextNodes plain = parsePlainTextWithoutNotices(text);
  if (!plain.ReadAny) {
    if (auto decoded = base64Decode(text); decoded && decoded->find("://") != std::string::npos) {
      plain = parsePlainTextWithoutNotices(*decoded);
    }
  }
  std::vector<Node> nodes = std::move(plain.Nodes);
  if (nodes.empty()) {
    if (ContainsFoldASCII(text, "<html")) return Error("订阅服务器返回了网页而不是节点列表");
    if (plain.Skipped.counts.empty()) return Error("订阅中没有可用的节点");
    return Error("订阅中没有可用的节点；" + SkippedNotice(plain.Skipped));
  }
  ParsedSubscription out;
  // Already free of duplicates: parsePlainText de-duplicates, and removing
  // notices cannot make two remaining nodes equal.
  out.Nodes = std::move(nodes);
  out.Quota = quota.Quota;
  out.HasUsage = quota.HasUsage;
  out.Skipped = std::move(plain.Skipped);
  return out;
}

}  // namespace korvale
