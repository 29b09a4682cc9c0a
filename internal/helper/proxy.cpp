// Changing the services: pointing them at the core, switching them off for
// TUN mode, keeping them pointed while connected, and putting them back.
#include "internal/helper/proxy.h"

#include <algorithm>

#include "internal/core/base/log.h"
#include "internal/helper/proxy_run.h"

namespace korvale::helper {

namespace {

const std::vector<std::string>& coreBypass() {
  static const std::vector<std::string> list = {"*.local", "169.254/16", "127.0.0.1", "localhost"};
  return list;
}

bool pointsAtCore(const proxyEndpoint& e) {
  return e.Enabled && e.Server == kProxyHost && std::to_string(e.Port) == kProxyPort;
}

// Whether a setting as it is now is still what the helper made of it, for a
// service held as `hold`. Anything else the user (or another program) has set
// since, and a restore must not write over it.
bool endpointIsOurs(proxyHold hold, const proxyEndpoint& now) {
  return hold == proxyHold::kOff ? !now.Enabled : pointsAtCore(now);
}
// The switch-off for TUN mode touches only the three proxies.
bool bypassIsOurs(proxyHold hold, const proxyService& now) {
  return hold == proxyHold::kCore && now.BypassKnown && now.Bypass == coreBypass();
}
bool autoConfigIsOurs(proxyHold hold, const proxyService& now) {
  return hold == proxyHold::kCore && now.AutoConfig && !now.AutoConfig->Enabled;
}
bool autoDiscoveryIsOurs(proxyHold hold, const proxyService& now) {
  return hold == proxyHold::kCore && now.AutoDiscovery && !*now.AutoDiscovery;
}

struct EndpointKind {
  proxyEndpoint proxyService::*field;
  const char* set;
  const char* state;
};
constexpr EndpointKind kEndpointKinds[] = {
    {&proxyService::Web, "-setwebproxy", "-setwebproxystate"},
    {&proxyService::Secure, "-setsecurewebproxy", "-setsecurewebproxystate"},
    {&proxyService::Socks, "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
};

// Empty is an unknown location, which matches any.
bool sameLocation(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || a == b;
}

bool isEntryFor(const proxyService& e, const std::string& name, const std::string& location) {
  return e.Service == name && sameLocation(e.Location, location);
}

// A service read afresh, with the saved setting kept wherever the service is
// still as the helper left it: those are the user's settings from before,
// everything else the user has set since.
proxyService mergeStale(const proxyService& saved, const proxyService& fresh) {
  const proxyHold hold = saved.Held == proxyHold::kUnknown ? proxyHold::kCore : saved.Held;
  proxyService merged = fresh;
  for (const auto& k : kEndpointKinds) {
    if (endpointIsOurs(hold, fresh.*k.field)) merged.*k.field = saved.*k.field;
  }
  if (bypassIsOurs(hold, fresh)) {
    merged.Bypass = saved.Bypass;
    merged.BypassKnown = saved.BypassKnown;
  }
  if (autoConfigIsOurs(hold, fresh) && saved.AutoConfig) merged.AutoConfig = saved.AutoConfig;
  if (autoDiscoveryIsOurs(hold, fresh) && saved.AutoDiscovery) {
    merged.AutoDiscovery = saved.AutoDiscovery;
  }
  return merged;
}

}  // namespace

Status setProxy(const ProxyTool& t, const std::string& service) {
  const std::vector<std::vector<std::string>> steps = {
      {"-setwebproxy", service, kProxyHost, kProxyPort},
      {"-setwebproxystate", service, "on"},
      {"-setsecurewebproxy", service, kProxyHost, kProxyPort},
      {"-setsecurewebproxystate", service, "on"},
      {"-setsocksfirewallproxy", service, kProxyHost, kProxyPort},
      {"-setsocksfirewallproxystate", service, "on"},
      {"-setproxybypassdomains", service, "*.local", "169.254/16", "127.0.0.1", "localhost"},
      // A PAC file or auto discovery would take the system's traffic past
      // the core; both go back as they were on restore.
      {"-setautoproxystate", service, "off"},
      {"-setproxyautodiscovery", service, "off"},
  };
  for (const auto& args : steps) {
    if (auto failure = runSet(t, service, args)) return Error(*failure);
  }
  return Status::Ok();
}

Status applyProxy(const ProxyTool& t, EarlierBackup earlier) {
  auto services = listServices(t);
  if (!services.ok()) return services.error();

  const std::string location = readLocation(t);
  std::vector<proxyService> backup;
  auto loaded = loadBackup(t);
  bool changed = !loaded.ok() || !loaded->has_value();
  if (!changed) backup = std::move(**loaded);
  // Entries of another location stay as they are, for when it is back.
  for (const auto& name : *services) {
    auto entry = std::find_if(backup.begin(), backup.end(),
                              [&](const proxyService& e) { return isEntryFor(e, name, location); });
    if (entry == backup.end()) {
      backup.push_back(snapshotService(t, name));
      backup.back().Held = proxyHold::kCore;
      backup.back().Location = location;
      changed = true;
    } else if (earlier == EarlierBackup::kStale) {
      *entry = mergeStale(*entry, snapshotService(t, name));
      entry->Held = proxyHold::kCore;
      changed = true;
    } else if (entry->Held != proxyHold::kCore) {
      entry->Held = proxyHold::kCore;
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

Result<std::vector<std::string>> reapplyProxy(const ProxyTool& t) {
  auto services = listServices(t);
  if (!services.ok()) return services.error();
  auto loaded = loadBackup(t);
  if (!loaded.ok()) return loaded.error();
  if (!loaded->has_value()) return std::vector<std::string>{};
  std::vector<proxyService> backup = std::move(**loaded);
  const std::string location = readLocation(t);

  std::vector<std::string> due;
  const size_t known = backup.size();
  for (const auto& name : *services) {
    const bool inBackup =
        std::any_of(backup.begin(), backup.begin() + static_cast<std::ptrdiff_t>(known),
                    [&](const proxyService& e) { return isEntryFor(e, name, location); });
    proxyService now = snapshotService(t, name);
    if (!inBackup) {
      now.Held = proxyHold::kCore;
      now.Location = location;
      backup.push_back(std::move(now));
      due.push_back(name);
      continue;
    }
    bool atCore = pointsAtCore(now.Web) && pointsAtCore(now.Secure) && pointsAtCore(now.Socks);
    bool autoOff =
        !(now.AutoConfig && now.AutoConfig->Enabled) && !(now.AutoDiscovery && *now.AutoDiscovery);
    if (!atCore || !autoOff) due.push_back(name);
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
  const std::string location = readLocation(t);
  std::vector<proxyService> snapshots;
  for (const auto& name : *services) {
    snapshots.push_back(snapshotService(t, name));
    snapshots.back().Held = proxyHold::kOff;
    snapshots.back().Location = location;
  }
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

std::vector<std::vector<std::string>> restoreCommands(const proxyService& saved,
                                                      const proxyService* now) {
  const bool everything = now == nullptr || saved.Held == proxyHold::kUnknown;
  const std::string& svc = saved.Service;
  std::vector<std::vector<std::string>> cmds;
  for (const auto& k : kEndpointKinds) {
    if (!everything && !endpointIsOurs(saved.Held, now->*k.field)) continue;
    const proxyEndpoint& ep = saved.*k.field;
    // The three-argument form sets the server and port only: the proxy's
    // authentication (its user name, its password in the keychain) stays as
    // the user set it, since the password cannot be read back.
    if (ep.Enabled && !ep.Server.empty() && ep.Port > 0 && !pointsAtCore(ep)) {
      cmds.push_back({k.set, svc, ep.Server, std::to_string(ep.Port)});
      cmds.push_back({k.state, svc, "on"});
    } else {
      // Also a proxy that was on without a usable server, or one saved while
      // it pointed at the core: switched on again it would point at the
      // core's port, which is gone once the core stops.
      cmds.push_back({k.state, svc, "off"});
    }
  }
  if (saved.BypassKnown && (everything || bypassIsOurs(saved.Held, *now))) {
    std::vector<std::string> cmd = {"-setproxybypassdomains", svc};
    if (saved.Bypass.empty()) {
      cmd.push_back("Empty");
    } else {
      cmd.insert(cmd.end(), saved.Bypass.begin(), saved.Bypass.end());
    }
    cmds.push_back(std::move(cmd));
  }
  if (saved.AutoConfig && (everything || autoConfigIsOurs(saved.Held, *now))) {
    if (saved.AutoConfig->Enabled && !saved.AutoConfig->URL.empty()) {
      cmds.push_back({"-setautoproxyurl", svc, saved.AutoConfig->URL});
      cmds.push_back({"-setautoproxystate", svc, "on"});
    } else {
      cmds.push_back({"-setautoproxystate", svc, "off"});
    }
  }
  if (saved.AutoDiscovery && (everything || autoDiscoveryIsOurs(saved.Held, *now))) {
    cmds.push_back({"-setproxyautodiscovery", svc, *saved.AutoDiscovery ? "on" : "off"});
  }
  return cmds;
}

Status restoreService(const ProxyTool& t, const proxyService& saved) {
  std::optional<proxyService> now;
  if (saved.Held != proxyHold::kUnknown) {
    auto read = readServiceNow(t, saved.Service);
    if (!read.ok()) return Error(saved.Service + kFullColon + read.error().text());
    now = std::move(*read);
  }
  for (const auto& args : restoreCommands(saved, now ? &*now : nullptr)) {
    if (auto failure = runSet(t, saved.Service, args)) return Error(*failure);
  }
  return Status::Ok();
}

Status restoreProxy(const ProxyTool& t) {
  auto loaded = loadBackup(t);
  if (!loaded.ok()) return Error("读取代理备份失败：" + loaded.error().text());
  if (!loaded->has_value()) return Status::Ok();
  const auto& entries = **loaded;
  const std::string location = readLocation(t);
  // Without the list every entry is tried: one that fails stays for later.
  auto existing = listAllServices(t);
  std::vector<proxyService> remaining;
  std::vector<std::string> failures;
  std::vector<std::string> elsewhere;  // locations whose entries wait
  size_t restored = 0;
  for (const auto& entry : entries) {
    if (!sameLocation(entry.Location, location)) {
      // Written here, another location's settings would replace this one's.
      remaining.push_back(entry);
      if (std::find(elsewhere.begin(), elsewhere.end(), entry.Location) == elsewhere.end()) {
        elsewhere.push_back(entry.Location);
      }
      continue;
    }
    if (existing.ok() &&
        std::find(existing->begin(), existing->end(), entry.Service) == existing->end()) {
      // Removed from the system (an adapter unplugged, a VPN service
      // deleted): nothing is left to restore, and the entry goes with this
      // restore, so it is logged once.
      Logf("网络服务已不存在，跳过恢复：{}", entry.Service);
      continue;
    }
    Status st = restoreService(t, entry);
    if (st.ok()) {
      ++restored;
    } else {
      failures.push_back(st.error().text());
      remaining.push_back(entry);
    }
  }
  for (const auto& other : elsewhere) {
    failures.push_back(
        fmt::format("备份属于网络位置“{}”，当前为“{}”，回到该位置后恢复", other, location));
  }
  if (!failures.empty()) {
    // Only what is still to do stays: a later retry must not write a
    // restored service's old settings over what its user sets meanwhile.
    if (remaining.size() < entries.size()) {
      Status saved = saveBackup(t, remaining);
      if (!saved.ok()) Logf("保存代理设置失败：{}", saved.error().text());
    }
    return Error("恢复系统代理失败：" + joinTexts(failures));
  }
  Status removed = removeBackup(t);
  if (!removed.ok()) return removed;
  Logf("系统代理已恢复：服务数={}", restored);
  return Status::Ok();
}

}  // namespace korvale::helper
