// The backup file "proxy-backup.json": its JSON form and its place.
//
// Members added after the first version ("authenticated" of a proxy,
// "autoConfig", "autoDiscovery", "heldAs", "location") come after the original ones and
// are left out when unknown: a reader that knows only the original members
// reads a new file, and a file without them restores as it always did.
#include <nlohmann/json.hpp>

#include "internal/core/base/json_text.h"
#include "internal/core/base/log.h"
#include "internal/core/model/model_json.h"
#include "internal/helper/files.h"
#include "internal/helper/owned_dir.h"
#include "internal/helper/proxy.h"

namespace korvale::helper {

namespace {

nlohmann::ordered_json endpointJson(const proxyEndpoint& e) {
  nlohmann::ordered_json j;
  j["enabled"] = e.Enabled;
  j["server"] = e.Server;
  j["port"] = e.Port;
  if (e.Authenticated) j["authenticated"] = true;
  return j;
}

// A member that may be absent or null; present, it must have the type.
template <typename T>
void optionalMember(const nlohmann::json& j, const char* key, T& into) {
  if (j.contains(key) && !j[key].is_null()) into = j[key].get<T>();
}

void endpointFrom(const nlohmann::json& j, proxyEndpoint& e) {
  if (j.is_null()) return;
  if (!j.is_object()) throw std::runtime_error("代理设置不是对象");
  optionalMember(j, "enabled", e.Enabled);
  optionalMember(j, "server", e.Server);
  if (j.contains("port") && !j["port"].is_null()) {
    if (!j["port"].is_number_integer()) throw std::runtime_error("port 不是整数");
    e.Port = j["port"].get<int64_t>();
  }
  optionalMember(j, "authenticated", e.Authenticated);
}

const char* holdName(proxyHold h) {
  switch (h) {
    case proxyHold::kCore:
      return "core";
    case proxyHold::kOff:
      return "off";
    case proxyHold::kUnknown:
      break;
  }
  return nullptr;
}

proxyHold holdFrom(const nlohmann::json& j) {
  if (!j.contains("heldAs") || j["heldAs"].is_null()) return proxyHold::kUnknown;
  const std::string name = j["heldAs"].get<std::string>();
  if (name == "core") return proxyHold::kCore;
  if (name == "off") return proxyHold::kOff;
  throw std::runtime_error("heldAs 无法识别：" + name);
}

}  // namespace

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
    if (s.AutoConfig) {
      j["autoConfig"] = {{"enabled", s.AutoConfig->Enabled}, {"url", s.AutoConfig->URL}};
    }
    if (s.AutoDiscovery) j["autoDiscovery"] = *s.AutoDiscovery;
    if (const char* hold = holdName(s.Held)) j["heldAs"] = hold;
    if (!s.Location.empty()) j["location"] = s.Location;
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
      optionalMember(j, "service", s.Service);
      if (j.contains("web")) endpointFrom(j["web"], s.Web);
      if (j.contains("secure")) endpointFrom(j["secure"], s.Secure);
      if (j.contains("socks")) endpointFrom(j["socks"], s.Socks);
      optionalMember(j, "bypass", s.Bypass);
      optionalMember(j, "bypassKnown", s.BypassKnown);
      if (j.contains("autoConfig") && !j["autoConfig"].is_null()) {
        const auto& a = j["autoConfig"];
        if (!a.is_object()) return Error("代理备份格式错误：autoConfig 不是对象");
        proxyAutoConfig pac;
        optionalMember(a, "enabled", pac.Enabled);
        optionalMember(a, "url", pac.URL);
        s.AutoConfig = pac;
      }
      if (j.contains("autoDiscovery") && !j["autoDiscovery"].is_null()) {
        s.AutoDiscovery = j["autoDiscovery"].get<bool>();
      }
      s.Held = holdFrom(j);
      optionalMember(j, "location", s.Location);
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

}  // namespace korvale::helper
