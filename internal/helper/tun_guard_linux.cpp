// Linux: the core's auto_route puts its policy rules at preferences 9000 to
// 9010 and its routes into table 2022 (its defaults, for IPv4 and IPv6). The
// helper's own rule for the tunnel's IPv6 source sits just before them, at
// 8999. Only these preferences and that table are touched. The block is an
// nftables table of its own that drops what would leave through any
// interface but loopback and a TUN device: a blackhole policy rule would
// also fail the kernel's check of the new core's routes (their gateway is
// looked up through the rules), so the core could not start under it.
#include <unistd.h>
#include <algorithm>

#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/base/log.h"
#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config.h"
#include "internal/helper/guard_tool.h"
#include "internal/helper/tun_guard.h"

namespace korvale::helper {
namespace {

constexpr const char* kIp = "/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kBlockTable = "korvale_block";
constexpr const char* kBlockFile = "nft-block.conf";
constexpr const char* kBlockRules =
    "table inet korvale_block {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    oifname \"lo\" accept\n"
    "    oifname \"tun*\" accept\n"
    "    drop\n"
    "  }\n"
    "}\n";
constexpr const char* kTable = "2022";
constexpr int kSourcePref = 8999;
constexpr int kCoreFirstPref = 9000;
constexpr int kCoreLastPref = 9010;  // the core's "nop" that ends its rules
constexpr int kMaxDeletesPerPref = 64;
const char* const kFamilies[] = {"-4", "-6"};

Result<ToolRun> ip(const HelperLayout& l, const std::vector<std::string>& args) {
  return RunGuardTool(l, kIp, args);
}

bool ipOk(const HelperLayout& l, const std::vector<std::string>& args) {
  return GuardToolSucceeded(l, kIp, args);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!TrimSpace(line).empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Without IPv6 (switched off in this namespace) there is nothing to route.
bool ipv6Enabled() {
  std::ifstream f("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  std::string value;
  return f && std::getline(f, value) && TrimSpace(value) == "0";
}

// The preferences of `family`'s policy rules ("9000:\tfrom all ...").
std::vector<int> rulePrefs(const HelperLayout& l, const char* family) {
  std::vector<int> prefs;
  auto run = ip(l, {family, "rule", "show"});
  if (!run.ok() || !run->succeeded()) return prefs;
  for (std::string_view line : lines(run->output)) {
    int pref = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pref);
    if (ec == std::errc() && end != line.data() + line.size() && *end == ':') prefs.push_back(pref);
  }
  return prefs;
}

}  // namespace

Status BlockTraffic(const HelperLayout& l) {
  return LoadRulesFile(l, kBlockFile, kBlockRules, kNft, {"-f"});
}

void LiftTrafficBlock(const HelperLayout& l) {
  (void)RunGuardTool(l, kNft, {"delete", "table", "inet", kBlockTable}, ToolOutput::kNone);
  (void)::unlink(GuardFilePath(l, kBlockFile).c_str());
}

bool TrafficBlockMayBeHeld(const HelperLayout& l) {
  return ::access(GuardFilePath(l, kBlockFile).c_str(), F_OK) == 0;
}

void PrepareTunRouting(const HelperLayout& l) {
  // The core's IPv6 rules send locally made packets with any source address
  // past its table ("from ::/1 iif lo goto 9010" and its twin for 8000::/1)
  // before the rule for the tunnel's own source is reached. A connection
  // through the tunnel has that source, so its later packets (pure ACKs)
  // would leave through the physical interface. This rule, before the
  // core's, keeps them in the tunnel.
  if (!ipv6Enabled()) return;
  (void)ip(l, {"-6", "rule", "del", "pref", std::to_string(kSourcePref)});
  if (!ipOk(l, {"-6", "rule", "add", "pref", std::to_string(kSourcePref), "from", kTunInet6Address,
                "lookup", kTable})) {
    LogLine("设置 TUN 的 IPv6 源地址路由失败");
  }
}

bool WaitTunRoutes(const HelperLayout& l, Millis limit) {
  // The core's last rule (the "nop" at 9010) is added after all the others,
  // and its routes before its rules.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool v6 = ipv6Enabled();
  for (;;) {
    bool up = true;
    for (const char* family : kFamilies) {
      if (family == std::string_view("-6") && !v6) continue;
      std::vector<int> prefs = rulePrefs(l, family);
      bool last = std::find(prefs.begin(), prefs.end(), kCoreLastPref) != prefs.end();
      auto routes = ip(l, {family, "route", "show", "table", kTable});
      bool routed = routes.ok() && routes->succeeded() && !TrimSpace(routes->output).empty();
      up = up && last && routed;
    }
    if (up) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(20));
  }
}

void RemoveTunLeftovers(const HelperLayout& l, TrafficBlock block) {
  int removed = 0;
  for (const char* family : kFamilies) {
    std::set<int> prefs;
    for (int pref : rulePrefs(l, family)) {
      bool core = pref >= kCoreFirstPref && pref <= kCoreLastPref;
      if (core || pref == kSourcePref) prefs.insert(pref);
    }
    for (int pref : prefs) {
      for (int i = 0; i < kMaxDeletesPerPref; ++i) {
        if (!ipOk(l, {family, "rule", "del", "pref", std::to_string(pref)})) break;
        ++removed;
      }
    }
    auto routes = ip(l, {family, "route", "show", "table", kTable});
    if (routes.ok() && routes->succeeded() && !TrimSpace(routes->output).empty()) {
      removed += static_cast<int>(lines(routes->output).size());
      if (!ipOk(l, {family, "route", "flush", "table", kTable})) {
        Logf("清理 TUN 路由失败：table={}", kTable);
      }
    }
  }
  if (removed > 0) Logf("已清理 TUN 路由残留：{} 项", removed);
  if (block == TrafficBlock::kRemove) LiftTrafficBlock(l);
}

}  // namespace korvale::helper
