#include "app/settings_patch.h"

#include <cmath>
#include <limits>

#include "internal/core/coreconfig/custom_rules.h"
#include "internal/core/latency/latency.h"

namespace korvale {
namespace {

Error invalid(const char* key) { return Error(std::string("设置参数无效：") + key); }

// Reads an optional member: absent or null leaves `out` empty.
template <typename T>
Status readOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return invalid(key);
    out = it->get<bool>();
  } else {
    if (!it->is_string()) return invalid(key);
    out = it->get<std::string>();
  }
  return Status::Ok();
}

Status readHours(const nlohmann::json& j, const char* key, std::optional<int64_t>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    out = u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                            : int64_t(u);
  } else if (it->is_number_float()) {
    // The page sends a number; 12.0 is as good as 12, 12.5 is not a number of hours.
    const double d = it->get<double>();
    if (!std::isfinite(d) || d != std::floor(d)) return invalid(key);
    if (d >= 9.2e18) {
      out = std::numeric_limits<int64_t>::max();
    } else if (d <= -9.2e18) {
      out = std::numeric_limits<int64_t>::min();
    } else {
      out = int64_t(d);
    }
  } else {
    return invalid(key);
  }
  return Status::Ok();
}

// A rule text the core would refuse is refused here, before anything is saved
// or restarted; the text names the field as the settings page labels it.
Status checkRules(const std::optional<std::string>& text, const char* label) {
  if (!text) return Status::Ok();
  if (auto problem = CheckCustomRules(*text)) {
    return Error(std::string(label) + "：" + problem->message);
  }
  return Status::Ok();
}

}  // namespace

bool SettingsPatch::restartsConnection() const {
  return AdBlock || BypassLAN || AllowInsecure || UTLSEnabled || CustomProxyRules ||
         CustomDirectRules || UseTUN;
}

int64_t clamp(int64_t value, int64_t lo, int64_t hi) {
  return value < lo ? lo : (value > hi ? hi : value);
}

Result<SettingsPatch> SettingsPatchFromJson(const nlohmann::json& j) {
  if (j.is_null()) return SettingsPatch{};
  if (!j.is_object()) return Error("设置参数无效");
  SettingsPatch p;
  for (const Status& st :
       {readOptional(j, "adBlock", p.AdBlock), readOptional(j, "bypassLAN", p.BypassLAN),
        readOptional(j, "allowInsecure", p.AllowInsecure),
        readOptional(j, "utlsEnabled", p.UTLSEnabled),
        readHours(j, "autoUpdateHours", p.AutoUpdateHours),
        readOptional(j, "verboseLog", p.VerboseLog),
        readOptional(j, "customProxyRules", p.CustomProxyRules),
        readOptional(j, "customDirectRules", p.CustomDirectRules),
        readOptional(j, "useTUN", p.UseTUN), readOptional(j, "autoStart", p.AutoStart),
        readOptional(j, "latencyTestURL", p.LatencyTestURL)}) {
    if (!st.ok()) return st.error();
  }
  for (const Status& st : {checkRules(p.CustomProxyRules, kProxyRulesLabel),
                           checkRules(p.CustomDirectRules, kDirectRulesLabel)}) {
    if (!st.ok()) return st.error();
  }
  if (p.LatencyTestURL) {
    auto url = NormalizeLatencyTestURL(*p.LatencyTestURL);
    if (!url.ok()) return url.error();
    p.LatencyTestURL = *url;
  }
  return p;
}

void ApplySettingsPatch(const SettingsPatch& p, Settings& s) {
  if (p.AdBlock) s.AdBlock = *p.AdBlock;
  if (p.BypassLAN) s.BypassLAN = *p.BypassLAN;
  if (p.AllowInsecure) s.AllowInsecure = *p.AllowInsecure;
  if (p.UTLSEnabled) s.UTLSEnabled = *p.UTLSEnabled;
  if (p.AutoUpdateHours) s.AutoUpdateHours = clamp(*p.AutoUpdateHours, 1, 168);
  if (p.VerboseLog) s.VerboseLog = *p.VerboseLog;
  if (p.CustomProxyRules) s.CustomProxyRules = *p.CustomProxyRules;
  if (p.CustomDirectRules) s.CustomDirectRules = *p.CustomDirectRules;
  if (p.UseTUN) s.UseTUN = *p.UseTUN;
  if (p.AutoStart) s.AutoStart = *p.AutoStart;
  if (p.LatencyTestURL) s.LatencyTestURL = *p.LatencyTestURL;
}

}  // namespace korvale
