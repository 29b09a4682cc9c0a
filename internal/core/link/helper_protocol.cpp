#include "internal/core/link/helper_protocol.h"

#include <nlohmann/json.hpp>

#include "internal/core/base/json_text.h"
#include "internal/core/model/model_json.h"

namespace korvale {

namespace {

// A member of the wrong type fails the decode; null reads as missing.
template <typename T>
bool readMember(const nlohmann::json& j, const char* key, T& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) throw std::invalid_argument("not a boolean");
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (!it->is_number_integer()) throw std::invalid_argument("not an integer");
    } else {
      if (!it->is_string()) throw std::invalid_argument("not a string");
    }
    out = it->get<T>();
    return true;
  } catch (const std::exception& e) {
    err = std::string(key) + ": " + e.what();
    return false;
  }
}

}  // namespace

std::string_view NameOf(HelperCommand c) {
  for (const HelperCommandName& entry : kHelperCommands) {
    if (entry.command == c) return entry.name;
  }
  return {};
}

std::optional<HelperCommand> HelperCommandNamed(std::string_view name) {
  for (const HelperCommandName& entry : kHelperCommands) {
    if (entry.name == name) return entry.command;
  }
  return std::nullopt;
}

std::string EncodeHelperRequest(const HelperRequest& r) {
  ojson j;
  if (r.Cmd) j["cmd"] = NameOf(*r.Cmd);
  if (r.Node) j["node"] = ToJson(*r.Node);
  if (r.Settings) j["settings"] = ToJson(*r.Settings);
  if (r.Group) {
    j["group"] = ojson::array();
    for (const Node& n : *r.Group) j["group"].push_back(ToJson(n));
  }
  return DumpJson(j, JsonLayout::kCompact, LineSeparators::kEscape);
}

std::string EncodeHelperResponse(const HelperResponse& r) {
  ojson j;
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Protocol != 0) j["protocol"] = r.Protocol;
  if (!r.Version.empty()) j["version"] = r.Version;
  if (r.Running) j["running"] = true;
  if (r.PID != 0) j["pid"] = r.PID;
  if (!r.Secret.empty()) j["secret"] = r.Secret;
  if (r.ProxyBackup) j["proxyBackup"] = true;
  return DumpJson(j, JsonLayout::kCompact, LineSeparators::kEscape);
}

Result<HelperRequest> DecodeHelperRequest(std::string_view line) {
  auto parsed = ParseJsonText(line);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Error("请求不是 JSON 对象");
  HelperRequest r;
  std::string err;
  std::string cmd;
  if (!readMember(j, "cmd", cmd, err)) return Error(err);
  r.Cmd = HelperCommandNamed(cmd);
  if (auto it = j.find("node"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error("node: not an object");
    Node n;
    Status st = FromJson(*it, n);
    if (!st.ok()) return st.error();
    r.Node = std::move(n);
  }
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error("settings: not an object");
    Settings s;
    Status st = FromJson(*it, s);
    if (!st.ok()) return st.error();
    r.Settings = std::move(s);
  }
  if (auto it = j.find("group"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("group: not an array");
    std::vector<Node> group;
    for (const nlohmann::json& member : *it) {
      if (!member.is_object()) return Error("group: not an object");
      Node n;
      Status st = FromJson(member, n);
      if (!st.ok()) return st.error();
      group.push_back(std::move(n));
    }
    r.Group = std::move(group);
  }
  return r;
}

Result<HelperResponse> DecodeHelperResponse(std::string_view text) {
  auto parsed = ParseJsonText(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Error("响应不是 JSON 对象");
  HelperResponse r;
  std::string err;
  if (!readMember(j, "ok", r.OK, err) || !readMember(j, "error", r.Error, err) ||
      !readMember(j, "protocol", r.Protocol, err) || !readMember(j, "version", r.Version, err) ||
      !readMember(j, "running", r.Running, err) || !readMember(j, "pid", r.PID, err) ||
      !readMember(j, "secret", r.Secret, err) ||
      !readMember(j, "proxyBackup", r.ProxyBackup, err)) {
    return Error(err);
  }
  return r;
}

}  // namespace korvale
