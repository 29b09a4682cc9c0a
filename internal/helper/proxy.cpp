#include "internal/helper/proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/core/base/json_text.h"
#include "internal/core/base/log.h"
#include "internal/core/base/process.h"
#include "internal/core/base/text_util.h"
#include "internal/core/model/model_json.h"
#include "internal/helper/files.h"
#include "internal/helper/owned_dir.h"

namespace korvale::helper {

namespace {

const char* kFullColon = "：";
const char* kFullSemicolon = "；";

std::string joinTexts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += kFullSemicolon;
    out += p;
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    lines.push_back(std::string(TrimSpace(s.substr(start, nl - start))));
    start = nl + 1;
  }
  return lines;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// One run of networksetup within the tool's time limit, in a process group of
// its own so that whatever it started goes with it. A run that is killed at
// the limit fails with a text naming the tool and its arguments (the service
// among them), also logged, since a read that fails leaves no other trace.
Result<ToolRun> runNetworksetup(const ProxyTool& t, const std::vector<std::string>& args,
                                ToolOutput which) {
  SpawnRequest request;
  request.path = t.networksetup;
  request.args = args;
  request.group = ProcessGroup::kOwn;
  auto run = runProcess(request, which, RunLimits{.timeLimit = t.toolLimit});
  if (run.ok() && run->timedOut) {
    std::string command = "networksetup";
    for (const auto& a : args) command += " " + a;
    std::string text = fmt::format("{} 超过 {:g} 秒未结束，已终止", command,
                                   static_cast<double>(t.toolLimit.count()) / 1000.0);
    Logf("工具超时：{}", text);
    return Error(text);
  }
  return run;
}

// A write run: the service's failure text ("%s：%s") or nothing.
std::optional<std::string> runSet(const ProxyTool& t, const std::string& service,
                                  const std::vector<std::string>& args) {
  auto run = runNetworksetup(t, args, ToolOutput::kCombined);
  if (!run.ok()) return service + kFullColon + run.error().text();
  if (!run->succeeded()) return service + kFullColon + run->failureText();
  return std::nullopt;
}

nlohmann::ordered_json endpointJson(const proxyEndpoint& e) {
  nlohmann::ordered_json j;
  j["enabled"] = e.Enabled;
  j["server"] = e.Server;
  j["port"] = e.Port;
  return j;
}

void endpointFrom(const nlohmann::json& j, proxyEndpoint& e) {
  if (j.is_null()) return;
  if (!j.is_object()) throw std::runtime_error("代理设置不是对象");
  if (j.contains("enabled") && !j["enabled"].is_null()) e.Enabled = j["enabled"].get<bool>();
  if (j.contains("server") && !j["server"].is_null()) e.Server = j["server"].get<std::string>();
  if (j.contains("port") && !j["port"].is_null()) {
    if (!j["port"].is_number_integer()) throw std::runtime_error("port 不是整数");
    e.Port = j["port"].get<int64_t>();
  }
}

}  // namespace

std::vector<std::string> parseServiceList(std::string_view out) {
  std::vector<std::string> names;
  for (auto& line : splitLines(out)) {
    if (line.empty()) continue;
    if (line.find("asterisk") != std::string::npos) continue;
    if (line[0] == '*') continue;
    if (line.rfind("An ", 0) == 0) continue;
    names.push_back(line);
  }
  return names;
}

Result<std::vector<std::string>> listServices(const ProxyTool& t) {
  auto run = runNetworksetup(t, {"-listallnetworkservices"}, ToolOutput::kStdout);
  if (!run.ok()) return Error("读取网络服务失败：" + run.error().text());
  if (!run->succeeded()) return Error("读取网络服务失败：" + exitText(run->waitStatus));
  auto names = parseServiceList(run->output);
  if (names.empty()) return Error("没有可用的网络服务");
  return names;
}

proxyEndpoint parseEndpoint(std::string_view out) {
  proxyEndpoint e;
  for (auto& line : splitLines(out)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(TrimSpace(std::string_view(line).substr(0, colon)));
    std::string value(TrimSpace(std::string_view(line).substr(colon + 1)));
    if (key == "Enabled") {
      e.Enabled = equalsIgnoreCase(value, "Yes");
    } else if (key == "Server") {
      e.Server = value;
    } else if (key == "Port") {
      int64_t port = 0;
      bool digits = !value.empty();
      size_t i = (value[0] == '-' || value[0] == '+') ? 1 : 0;
      if (i == value.size()) digits = false;
      for (size_t k = i; digits && k < value.size(); ++k) {
        if (value[k] < '0' || value[k] > '9') digits = false;
      }
      if (digits) {
        try {
          port = std::stoll(value);
        } catch (...) {
          port = 0;
        }
      }
      e.Port = port;
    }
  }
  return e;
}

proxyEndpoint readEndpoint(const ProxyTool& t, std::string_view kind, const std::string& service) {
  std::string flag = "-get" + std::string(kind) + "proxy";
  auto run = runNetworksetup(t, {flag, service}, ToolOutput::kStdout);
  if (!run.ok() || !run->succeeded()) return proxyEndpoint{};
  return parseEndpoint(run->output);
}

std::vector<std::string> parseBypass(std::string_view out) {
  std::string all(TrimSpace(out));
  if (all.empty() || all.find("aren't any bypass domains") != std::string::npos) return {};
  std::vector<std::string> entries;
  for (auto& line : splitLines(all)) {
    if (!line.empty()) entries.push_back(line);
  }
  return entries;
}

std::pair<std::vector<std::string>, bool> readBypass(const ProxyTool& t,
                                                     const std::string& service) {
  auto run = runNetworksetup(t, {"-getproxybypassdomains", service}, ToolOutput::kStdout);
  if (!run.ok() || !run->succeeded()) return {{}, false};
  return {parseBypass(run->output), true};
}

proxyService snapshotService(const ProxyTool& t, const std::string& service) {
  proxyService s;
  s.Service = service;
  auto [bypass, known] = readBypass(t, service);
  s.Bypass = std::move(bypass);
  s.BypassKnown = known;
  s.Web = readEndpoint(t, "web", service);
  s.Secure = readEndpoint(t, "secureweb", service);
  s.Socks = readEndpoint(t, "socksfirewall", service);
  return s;
}

std::string encodeBackup(const std::vector<proxyService>& services) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : services) {
    nlohmann::ordered_json j;
    j["service"] = s.Service;
    j["web"] = endpointJson(s.Web);
    j["secure"] = endpointJson(s.Secure);
    j["socks"] = endpointJson(s.Socks);
    if (s.Bypass.empty()) {
      j["bypass"] = nullptr;
    } else {
      j["bypass"] = s.Bypass;
    }
    j["bypassKnown"] = s.BypassKnown;
    arr.push_back(std::move(j));
  }
  return DumpJson(arr, JsonLayout::kIndented);
}

Result<std::vector<proxyService>> decodeBackup(std::string_view text) {
  auto parsed = ParseJsonText(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& arr = *parsed;
  std::vector<proxyService> out;
  try {
    if (arr.is_null()) return out;
    if (!arr.is_array()) return Error("代理备份不是数组");
    for (const auto& j : arr) {
      if (!j.is_object()) return Error("代理备份的条目不是对象");
      proxyService s;
      if (j.contains("service") && !j["service"].is_null()) {
        s.Service = j["service"].get<std::string>();
      }
      if (j.contains("web")) endpointFrom(j["web"], s.Web);
      if (j.contains("secure")) endpointFrom(j["secure"], s.Secure);
      if (j.contains("socks")) endpointFrom(j["socks"], s.Socks);
      if (j.contains("bypass") && !j["bypass"].is_null()) {
        s.Bypass = j["bypass"].get<std::vector<std::string>>();
      }
      if (j.contains("bypassKnown") && !j["bypassKnown"].is_null()) {
        s.BypassKnown = j["bypassKnown"].get<bool>();
      }
      out.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    return Error(std::string("代理备份格式错误：") + e.what());
  }
  return out;
}

namespace {

// The backup's directory, checked (owned by us, writable by nobody else) each
// time it is used, and the file's name in it.
struct BackupPlace {
  std::string dir;
  std::string name;
};

BackupPlace backupPlace(const ProxyTool& t) {
  auto slash = t.backupFile.find_last_of('/');
  if (slash == std::string::npos) return {".", t.backupFile};
  return {slash == 0 ? "/" : t.backupFile.substr(0, slash), t.backupFile.substr(slash + 1)};
}

}  // namespace

Result<std::optional<std::vector<proxyService>>> loadBackup(const ProxyTool& t) {
  const BackupPlace place = backupPlace(t);
  auto dir = OwnedDir::Open(place.dir);
  if (!dir.ok()) return dir.error();
  auto text = dir->ReadOwnedFile(place.name);
  if (!text.ok()) {
    // Not a file the helper wrote (another user's, a link, writable by
    // others): restoring it would point the system proxy wherever its author
    // wanted. It is discarded, without being followed.
    Logf("代理备份不可信，已丢弃：{}", text.error().text());
    Status removed = dir->Remove(place.name);
    if (!removed.ok()) return removed.error();
    return std::optional<std::vector<proxyService>>{};
  }
  if (!text->has_value()) return std::optional<std::vector<proxyService>>{};
  auto decoded = decodeBackup(**text);
  if (!decoded.ok()) return decoded.error();
  return std::optional<std::vector<proxyService>>(std::move(*decoded));
}

Status saveBackup(const ProxyTool& t, const std::vector<proxyService>& services) {
  const BackupPlace place = backupPlace(t);
  auto dir = OwnedDir::Open(place.dir);
  if (!dir.ok()) return dir.error();
  return dir->ReplaceFile(place.name, encodeBackup(services), 0600);
}

Status removeBackup(const ProxyTool& t) {
  const BackupPlace place = backupPlace(t);
  auto dir = OwnedDir::Open(place.dir);
  if (!dir.ok()) return dir.error();
  return dir->Remove(place.name);
}

bool backupExists(const ProxyTool& t) { return pathExists(t.backupFile); }

Status setProxy(const ProxyTool& t, const std::string& service) {
  const std::vector<std::vector<std::string>> steps = {
      {"-setwebproxy", service, kProxyHost, kProxyPort},
      {"-setwebproxystate", service, "on"},
      {"-setsecurewebproxy", service, kProxyHost, kProxyPort},
      {"-setsecurewebproxystate", service, "on"},
      {"-setsocksfirewallproxy", service, kProxyHost, kProxyPort},
      {"-setsocksfirewallproxystate", service, "on"},
      {"-setproxybypassdomains", service, "*.local", "169.254/16", "127.0.0.1", "localhost"},
  };
  for (const auto& args : steps) {
    if (auto failure = runSet(t, service, args)) return Error(*failure);
  }
  return Status::Ok();
}

Status applyProxy(const ProxyTool& t) {
  auto services = listServices(t);
  if (!services.ok()) return services.error();

  std::vector<proxyService> backup;
  auto loaded = loadBackup(t);
  bool changed = !loaded.ok() || !loaded->has_value();
  if (!changed) backup = std::move(**loaded);
  for (const auto& name : *services) {
    bool known = false;
    for (const auto& entry : backup) known = known || entry.Service == name;
    if (!known) {
      backup.push_back(snapshotService(t, name));
      changed = true;
    }
  }

  // The user's settings are on disk before the first service changes: a
  // backup that cannot be saved (a full disk) switches nothing, so the
  // settings it would have held are never lost.
  if (changed) {
    Status saved = saveBackup(t, backup);
    if (!saved.ok()) return Error("保存代理设置失败：" + saved.error().text());
  }

  std::vector<std::string> failures;
  for (const auto& name : *services) {
    Status st = setProxy(t, name);
    if (!st.ok()) failures.push_back(st.error().text());
  }
  // A failing service may have carried out its first commands; only the
  // backup can undo them, so it stays even when every service failed.
  if (failures.size() == services->size()) {
    return Error("设置系统代理失败：" + joinTexts(failures));
  }
  for (const auto& f : failures) Logf("系统代理部分失败：{}", f);
  Logf("系统代理已开启：{} 服务数={}", std::string(kProxyHost) + ":" + kProxyPort,
       services->size());
  return Status::Ok();
}

namespace {

bool pointsAtCore(const proxyEndpoint& e) {
  return e.Enabled && e.Server == kProxyHost && std::to_string(e.Port) == kProxyPort;
}

}  // namespace

Result<std::vector<std::string>> reapplyProxy(const ProxyTool& t) {
  auto services = listServices(t);
  if (!services.ok()) return services.error();
  auto loaded = loadBackup(t);
  if (!loaded.ok()) return loaded.error();
  if (!loaded->has_value()) return std::vector<std::string>{};
  std::vector<proxyService> backup = std::move(**loaded);

  std::vector<std::string> due;
  size_t known = backup.size();
  for (const auto& name : *services) {
    bool inBackup = false;
    for (size_t i = 0; i < known; ++i) inBackup = inBackup || backup[i].Service == name;
    if (!inBackup) {
      backup.push_back(snapshotService(t, name));
      due.push_back(name);
    } else if (!pointsAtCore(readEndpoint(t, "web", name)) ||
               !pointsAtCore(readEndpoint(t, "secureweb", name)) ||
               !pointsAtCore(readEndpoint(t, "socksfirewall", name))) {
      due.push_back(name);
    }
  }
  if (backup.size() > known) {
    Status saved = saveBackup(t, backup);
    if (!saved.ok()) return Error("保存代理设置失败：" + saved.error().text());
  }
  std::vector<std::string> failures;
  for (const auto& name : due) {
    Status st = setProxy(t, name);
    if (!st.ok()) {
      failures.push_back(st.error().text());
    } else {
      Logf("系统代理被改动，已重新指向内核：{}", name);
    }
  }
  if (!failures.empty()) return Error("设置系统代理失败：" + joinTexts(failures));
  return due;
}

Status disableProxy(const ProxyTool& t) {
  auto services = listServices(t);
  if (!services.ok()) return services.error();
  std::vector<proxyService> snapshots;
  for (const auto& name : *services) snapshots.push_back(snapshotService(t, name));
  Status saved = saveBackup(t, snapshots);
  if (!saved.ok()) return Error("保存代理设置失败：" + saved.error().text());

  std::vector<std::string> failures;
  for (const auto& name : *services) {
    for (const char* flag :
         {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
      if (auto failure = runSet(t, name, {flag, name, "off"})) failures.push_back(*failure);
    }
  }
  if (!failures.empty()) {
    // The backup stays: it records the settings from before the switch-off,
    // and the next "proxy_off" or stop puts them back.
    return Error("关闭系统代理失败：" + joinTexts(failures));
  }
  Logf("已临时关闭系统代理：服务数={}", services->size());
  return Status::Ok();
}

std::vector<std::vector<std::string>> restoreCommands(const proxyService& saved) {
  std::vector<std::vector<std::string>> cmds;
  struct Kind {
    const proxyEndpoint& ep;
    const char* set;
    const char* state;
  };
  const Kind kinds[] = {
      {saved.Web, "-setwebproxy", "-setwebproxystate"},
      {saved.Secure, "-setsecurewebproxy", "-setsecurewebproxystate"},
      {saved.Socks, "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
  };
  for (const auto& k : kinds) {
    if (k.ep.Enabled && !k.ep.Server.empty() && k.ep.Port > 0) {
      cmds.push_back({k.set, saved.Service, k.ep.Server, std::to_string(k.ep.Port)});
      cmds.push_back({k.state, saved.Service, "on"});
    } else {
      // Also a proxy that was on without a usable server: switching it on
      // again would leave it pointing at the core's port, which is gone once
      // the core stops; it had no effect before, and off has none either.
      cmds.push_back({k.state, saved.Service, "off"});
    }
  }
  if (saved.BypassKnown) {
    std::vector<std::string> cmd = {"-setproxybypassdomains", saved.Service};
    if (saved.Bypass.empty()) {
      cmd.push_back("Empty");
    } else {
      cmd.insert(cmd.end(), saved.Bypass.begin(), saved.Bypass.end());
    }
    cmds.push_back(std::move(cmd));
  }
  return cmds;
}

Status restoreService(const ProxyTool& t, const proxyService& saved) {
  for (const auto& args : restoreCommands(saved)) {
    if (auto failure = runSet(t, saved.Service, args)) return Error(*failure);
  }
  return Status::Ok();
}

Status restoreProxy(const ProxyTool& t) {
  auto loaded = loadBackup(t);
  if (!loaded.ok()) return Error("读取代理备份失败：" + loaded.error().text());
  if (!loaded->has_value()) return Status::Ok();
  const auto& entries = **loaded;
  std::vector<std::string> failures;
  for (const auto& entry : entries) {
    Status st = restoreService(t, entry);
    if (!st.ok()) failures.push_back(st.error().text());
  }
  if (!failures.empty()) return Error("恢复系统代理失败：" + joinTexts(failures));
  Status removed = removeBackup(t);
  if (!removed.ok()) return removed;
  Logf("系统代理已恢复：服务数={}", entries.size());
  return Status::Ok();
}

}  // namespace korvale::helper
