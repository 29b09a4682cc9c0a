// macOS: the core's TUN routes belong to its utun interface and go with it
// when the core ends, and the core changes no DNS setting, so what it leaves
// is nothing the helper must remove. The block is a pf anchor under
// "com.apple/" (the system's pf.conf loads every anchor there), enabled with
// a reference token of pf's own so that another user of pf keeps its state.
// Unverified on a Mac: written from pfctl(8) and pf.conf(5).
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "internal/core/base/text_util.h"
#include "internal/helper/guard_tool.h"
#include "internal/helper/owned_dir.h"
#include "internal/helper/tun_guard.h"

namespace korvale::helper {
namespace {

constexpr const char* kPfctl = "/sbin/pfctl";
constexpr const char* kAnchor = "com.apple/250.KorvaleBlock";
constexpr const char* kRulesName = "pf-block.conf";
constexpr const char* kTokenName = "pf-token";
constexpr const char* kRules =
    "pass out quick on lo0 all\n"
    "block drop out quick all\n";

Result<ToolRun> pfctl(const HelperLayout& l, const std::vector<std::string>& args) {
  return RunGuardTool(l, kPfctl, args);
}

// "Token : 12345" in pfctl -E's output.
std::string tokenIn(const std::string& output) {
  size_t at = output.find("Token : ");
  if (at == std::string::npos) return "";
  std::string_view rest = std::string_view(output).substr(at + 8);
  return std::string(TrimSpace(rest.substr(0, rest.find('\n'))));
}

}  // namespace

Status BlockTraffic(const HelperLayout& l) {
  Status loaded = LoadRulesFile(l, kRulesName, kRules, kPfctl, {"-a", kAnchor, "-f"});
  if (!loaded.ok()) return loaded;
  auto enable = pfctl(l, {"-E"});
  auto data = OwnedDir::Open(l.dataDir);
  if (enable.ok() && enable->succeeded() && data.ok()) {
    (void)data->ReplaceFile(kTokenName, tokenIn(enable->output), 0600);
  }
  return Status::Ok();
}

void LiftTrafficBlock(const HelperLayout& l) {
  (void)pfctl(l, {"-a", kAnchor, "-F", "all"});
  auto data = OwnedDir::Open(l.dataDir);
  if (!data.ok()) return;
  auto token = data->ReadOwnedFile(kTokenName);
  if (token.ok() && token->has_value() && !TrimSpace(**token).empty()) {
    (void)pfctl(l, {"-X", std::string(TrimSpace(**token))});
  }
  (void)::unlink(GuardFilePath(l, kTokenName).c_str());
  (void)::unlink(GuardFilePath(l, kRulesName).c_str());
}

bool TrafficBlockMayBeHeld(const HelperLayout& l) {
  return ::access(GuardFilePath(l, kRulesName).c_str(), F_OK) == 0;
}

void PrepareTunRouting(const HelperLayout&) {}

bool WaitTunRoutes(const HelperLayout&, Millis) { return true; }

void RemoveTunLeftovers(const HelperLayout& l, TrafficBlock block) {
  if (block == TrafficBlock::kRemove) LiftTrafficBlock(l);
}

}  // namespace korvale::helper
