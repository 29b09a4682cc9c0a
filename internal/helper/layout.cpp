#include "internal/helper/layout.h"

#include <nlohmann/json.hpp>

#include "internal/core/model/model_json.h"

namespace korvale::helper {

namespace {
std::string join(const std::string& dir, const char* name) { return dir + "/" + name; }
}  // namespace

std::string socketPath(const HelperLayout& l) { return join(l.dataDir, "helper.sock"); }
std::string allowedUIDPath(const HelperLayout& l) { return join(l.dataDir, "allowed-uid"); }
std::string HelperLogPath(const HelperLayout& l) { return join(l.logDir, "helper.log"); }
std::string configPath(const HelperLayout& l) { return join(l.dataDir, "config.json"); }
std::string pidPath(const HelperLayout& l) { return join(l.dataDir, "sing-box.pid"); }
std::string backupPath(const HelperLayout& l) { return join(l.dataDir, "proxy-backup.json"); }
std::string binDir(const HelperLayout& l) { return join(l.dataDir, "bin"); }
std::string binPath(const HelperLayout& l) { return join(binDir(l), "sing-box"); }
std::string rulesDir(const HelperLayout& l) { return join(l.dataDir, "rule-sets"); }

Result<HelperLayout> LayoutFromJsonText(std::string_view text) {
  auto parsed = ParseJsonText(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Error("布局格式错误：不是对象");
  HelperLayout l;
  try {
    auto text_member = [&](const char* key, std::string& field) {
      if (j.contains(key)) field = j.at(key).get<std::string>();
    };
    auto millis_member = [&](const char* key, Millis& field) {
      if (j.contains(key)) field = Millis(j.at(key).get<int64_t>());
    };
    text_member("dataDir", l.dataDir);
    text_member("logDir", l.logDir);
    text_member("networksetup", l.networksetup);
    text_member("ps", l.ps);
    text_member("adminGroup", l.adminGroup);
    if (j.contains("clashPort")) l.clashPort = j.at("clashPort").get<int64_t>();
    millis_member("readDeadlineMs", l.readDeadline);
    millis_member("writeDeadlineMs", l.writeDeadline);
    millis_member("idleAfterWatcherMs", l.idleAfterWatcher);
    millis_member("idleAfterStartMs", l.idleAfterStart);
    millis_member("clashWaitMs", l.clashWait);
    millis_member("clashProbeEveryMs", l.clashProbeEvery);
    millis_member("clashProbeTimeoutMs", l.clashProbeTimeout);
    millis_member("termGraceMs", l.termGrace);
    millis_member("killGraceMs", l.killGrace);
    millis_member("staleGraceMs", l.staleGrace);
    millis_member("refusalWindowMs", l.refusalWindow);
    millis_member("proxyCheckEveryMs", l.proxyCheckEvery);
    millis_member("toolLimitMs", l.toolLimit);
    text_member("proxyPrefsFile", l.proxyPrefsFile);
    millis_member("restoreBudgetMs", l.restoreBudget);
    millis_member("restoreToolLimitMs", l.restoreToolLimit);
    millis_member("restoreRetryEveryMs", l.restoreRetryEvery);
    if (j.contains("logCapBytes")) l.logCap = j.at("logCapBytes").get<int64_t>();
    if (j.contains("maxConnections")) l.maxConnections = j.at("maxConnections").get<int64_t>();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("布局格式错误：") + e.what());
  }
  return l;
}

}  // namespace korvale::helper
