// SettingsPatch: the argument of UpdateSettings. Every field is optional; a
// field that is present (with any value) is applied, one that is absent (key
// missing or JSON null) leaves the setting as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/core/base/result.h"
#include "internal/core/model/models.h"

namespace korvale {

struct SettingsPatch {
  std::optional<bool> AdBlock;                   // "adBlock"
  std::optional<bool> BypassLAN;                 // "bypassLAN"
  std::optional<bool> AllowInsecure;             // "allowInsecure"
  std::optional<bool> UTLSEnabled;               // "utlsEnabled"
  std::optional<int64_t> AutoUpdateHours;        // "autoUpdateHours", stored clamped to 1..168
  std::optional<bool> VerboseLog;                // "verboseLog"
  std::optional<std::string> CustomProxyRules;   // "customProxyRules"
  std::optional<std::string> CustomDirectRules;  // "customDirectRules"
  std::optional<bool> UseTUN;                    // "useTUN"
  std::optional<bool> AutoStart;                 // "autoStart"
  std::optional<std::string> LatencyTestURL;     // "latencyTestURL", stored normalised

  // Whether the patch carries a field that changes what a running core was
  // configured with (everything except AutoUpdateHours, VerboseLog, AutoStart).
  bool restartsConnection() const;
};

// `value` held within [lo, hi].
int64_t clamp(int64_t value, int64_t lo, int64_t hi);

// Decodes the page's JSON object. Unknown keys are ignored; a present key of
// the wrong type fails with "设置参数无效：<key>". "autoUpdateHours" accepts any
// whole number (beyond the 64-bit range it is held at the range's end).
// A custom-rule text with an entry the core would refuse (CheckCustomRules)
// fails with the field's label, "：" and the check's text, for instance
// "强制走代理：第 3 行：suffix: 后面缺少域名".
// "latencyTestURL" must be an https:// address (or empty for the default):
// otherwise the error of NormalizeLatencyTestURL.
inline constexpr const char* kProxyRulesLabel = "强制走代理";
inline constexpr const char* kDirectRulesLabel = "强制直连";
Result<SettingsPatch> SettingsPatchFromJson(const nlohmann::json& j);

// Sets every present field on `s` in the order of the fields above, with
// AutoUpdateHours clamped. AutoStart is only stored here; applying it to the
// login item is the caller's business.
void ApplySettingsPatch(const SettingsPatch& p, Settings& s);

}  // namespace korvale
