#include "internal/core/model/model_json.h"

#include <optional>

#include "internal/core/base/json_text.h"
#include "internal/core/base/text_util.h"
#include "internal/core/base/utf8.h"

namespace korvale {

using nlohmann::json;

namespace {

ojson timeOrNull(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return FormatRFC3339(*t);
}

ojson listOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return ojson(*list);
}

// Reads the members of one JSON object into a record. A member that is
// missing (or null, for plain values) leaves the field as it was; a member of
// the wrong type stops the decode with an error naming the key.
class Reader {
 public:
  Reader(const json& j, const char* record) : j_(j), record_(record) {
    if (!j.is_object() && !j.is_null()) fail("", "object");
  }
  const Status& status() const { return status_; }

  void text(const char* key, std::string& out) {
    if (const json* v = member(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail(key, "string");
    }
  }
  void flag(const char* key, bool& out) {
    if (const json* v = member(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(key, "boolean");
    }
  }
  void integer(const char* key, int64_t& out) {
    if (const json* v = member(key)) {
      if (v->is_number_integer() &&
          !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
        out = v->get<int64_t>();
      } else {
        fail(key, "integer");
      }
    }
  }
  // null reads as absent.
  void time(const char* key, std::optional<Time>& out) {
    if (!ok() || !has(key)) return;
    const json& v = j_.at(key);
    if (v.is_null()) {
      out.reset();
    } else if (!v.is_string()) {
      fail(key, "time");
    } else if (auto t = ParseRFC3339(v.get_ref<const std::string&>())) {
      out = *t;
    } else {
      fail(key, "RFC 3339 time");
    }
  }
  // null reads as absent, [] as present and empty.
  void textList(const char* key, std::optional<std::vector<std::string>>& out) {
    if (!ok() || !has(key)) return;
    const json& v = j_.at(key);
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!v.is_array()) return fail(key, "list");
    std::vector<std::string> list;
    for (const json& e : v) {
      if (e.is_string())
        list.push_back(e.get<std::string>());
      else if (e.is_null())
        list.emplace_back();
      else
        return fail(key, "list of strings");
    }
    out = std::move(list);
  }
  // A nested record; null leaves it as it was.
  template <typename T>
  void record(const char* key, T& out) {
    if (const json* v = member(key)) {
      Status s = FromJson(*v, out);
      if (!s.ok()) status_ = s;
    }
  }
  // An optional nested record; null reads as absent.
  template <typename T>
  void optionalRecord(const char* key, std::optional<T>& out) {
    if (!ok() || !has(key)) return;
    const json& v = j_.at(key);
    if (v.is_null()) {
      out.reset();
      return;
    }
    T value = out.value_or(T{});
    Status s = FromJson(v, value);
    if (!s.ok())
      status_ = s;
    else
      out = std::move(value);
  }
  template <typename T>
  void recordList(const char* key, std::vector<T>& out) {
    if (!ok() || !has(key)) return;
    const json& v = j_.at(key);
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) return fail(key, "list");
    std::vector<T> list;
    list.reserve(v.size());
    for (const json& e : v) {
      T item{};
      Status s = FromJson(e, item);
      if (!s.ok()) {
        status_ = s;
        return;
      }
      list.push_back(std::move(item));
    }
    out = std::move(list);
  }

 private:
  bool ok() const { return status_.ok() && j_.is_object(); }
  bool has(const char* key) const { return j_.contains(key); }
  const json* member(const char* key) const {
    if (!ok()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key, const char* want) {
    if (!status_.ok()) return;
    std::string where = *key ? std::string(record_) + "." + key : std::string(record_);
    status_ = Error("JSON 格式错误：" + where + " 应为 " + want);
  }

  const json& j_;
  const char* record_;
  Status status_;
};

int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int d = HexValue(static_cast<unsigned char>(s[i]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JSON text may escape a UTF-16 surrogate that has no partner ("\ud800"; a
// page script's JSON.stringify writes one for a broken emoji). Such an escape
// reads as U+FFFD, as invalid UTF-8 does, instead of failing the whole text.
// Returns the text with every lone surrogate escape replaced by "\ufffd", or
// nullopt when it has none. Escapes occur only inside strings.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // skip the escaped character (a quote or a backslash included)
      continue;
    }
    int u = hex4(text, i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      if (u >= 0) i += 5;  // a malformed escape is left to the parser to reject
      continue;
    }
    if (u <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a valid pair
        continue;
      }
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied));
    out->append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

ojson ToJson(const Node& n) {
  ojson j;
  j["name"] = n.Name;
  j["server"] = n.Server;
  j["port"] = n.Port;
  j["password"] = n.Password;
  j["sni"] = n.SNI;
  j["alpn"] = listOrNull(n.ALPN);
  j["allowInsecure"] = n.AllowInsecure;
  j["transport"] = n.Transport;
  j["wsPath"] = n.WSPath;
  j["wsHost"] = n.WSHost;
  j["grpcServiceName"] = n.GRPCService;
  j["fingerprint"] = n.Fingerprint;
  j["protocolType"] = n.Protocol;
  j["uuid"] = n.UUID;
  j["flow"] = n.Flow;
  j["realityPublicKey"] = n.RealityPublicKey;
  j["realityShortID"] = n.RealityShortID;
  j["tlsEnabled"] = n.TLS;
  j["region"] = n.Region;
  return j;
}

ojson ToJson(const ProxyBackup& b) {
  ojson j;
  j["enable"] = b.Enable;
  j["server"] = b.Server;
  if (!b.Override.empty()) j["override"] = b.Override;
  return j;
}

ojson ToJson(const Settings& s) {
  ojson j;
  j["subscriptionURL"] = s.SubscriptionURL;
  j["mode"] = s.Mode;
  j["selectedNodeID"] = s.SelectedNodeID;
  j["adBlock"] = s.AdBlock;
  j["bypassLAN"] = s.BypassLAN;
  j["allowInsecure"] = s.AllowInsecure;
  j["utlsEnabled"] = s.UTLSEnabled;
  j["autoUpdateHours"] = s.AutoUpdateHours;
  j["verboseLog"] = s.VerboseLog;
  j["customProxyRules"] = s.CustomProxyRules;
  j["customDirectRules"] = s.CustomDirectRules;
  j["useTUN"] = s.UseTUN;
  j["autoStart"] = s.AutoStart;
  if (s.ProxyBackup) j["proxyBackup"] = ToJson(*s.ProxyBackup);
  return j;
}

ojson ToJson(const TrafficInfo& t) {
  ojson j;
  j["upRate"] = t.UpRate;
  j["downRate"] = t.DownRate;
  j["totalUp"] = t.TotalUp;
  j["totalDown"] = t.TotalDown;
  j["upload"] = t.Upload;
  j["download"] = t.Download;
  j["total"] = t.Total;
  j["expire"] = timeOrNull(t.Expire);
  return j;
}

ojson ToJson(const State& s) {
  ojson j;
  j["settings"] = ToJson(s.Settings);
  ojson nodes = ojson::array();
  for (const Node& n : s.Nodes) nodes.push_back(ToJson(n));
  j["nodes"] = std::move(nodes);
  j["subscriptionName"] = s.SubscriptionName;
  j["lastUpdated"] = timeOrNull(s.LastUpdated);
  j["traffic"] = ToJson(s.Traffic);
  return j;
}

ojson ToJson(const View& v) {
  ojson j;
  j["state"] = ToJson(v.State);
  j["status"] = v.Status;
  j["error"] = v.Error;
  ojson lat = ojson::object();
  for (const auto& [id, ms] : v.Latencies) lat[id] = ms;
  j["latencies"] = std::move(lat);
  j["clashPort"] = v.ClashPort;
  j["elevated"] = v.Elevated;
  j["version"] = v.Version;
  return j;
}

Status FromJson(const json& j, Node& n) {
  Reader r(j, "node");
  r.text("name", n.Name);
  r.text("server", n.Server);
  r.integer("port", n.Port);
  r.text("password", n.Password);
  r.text("sni", n.SNI);
  r.textList("alpn", n.ALPN);
  r.flag("allowInsecure", n.AllowInsecure);
  r.text("transport", n.Transport);
  r.text("wsPath", n.WSPath);
  r.text("wsHost", n.WSHost);
  r.text("grpcServiceName", n.GRPCService);
  r.text("fingerprint", n.Fingerprint);
  r.text("protocolType", n.Protocol);
  r.text("uuid", n.UUID);
  r.text("flow", n.Flow);
  r.text("realityPublicKey", n.RealityPublicKey);
  r.text("realityShortID", n.RealityShortID);
  r.flag("tlsEnabled", n.TLS);
  r.text("region", n.Region);
  return r.status();
}

Status FromJson(const json& j, ProxyBackup& b) {
  Reader r(j, "proxyBackup");
  r.flag("enable", b.Enable);
  r.text("server", b.Server);
  r.text("override", b.Override);
  return r.status();
}

Status FromJson(const json& j, Settings& s) {
  Reader r(j, "settings");
  r.text("subscriptionURL", s.SubscriptionURL);
  r.text("mode", s.Mode);
  r.text("selectedNodeID", s.SelectedNodeID);
  r.flag("adBlock", s.AdBlock);
  r.flag("bypassLAN", s.BypassLAN);
  r.flag("allowInsecure", s.AllowInsecure);
  r.flag("utlsEnabled", s.UTLSEnabled);
  r.integer("autoUpdateHours", s.AutoUpdateHours);
  r.flag("verboseLog", s.VerboseLog);
  r.text("customProxyRules", s.CustomProxyRules);
  r.text("customDirectRules", s.CustomDirectRules);
  r.flag("useTUN", s.UseTUN);
  r.flag("autoStart", s.AutoStart);
  r.optionalRecord("proxyBackup", s.ProxyBackup);
  return r.status();
}

Status FromJson(const json& j, TrafficInfo& t) {
  Reader r(j, "traffic");
  r.integer("upRate", t.UpRate);
  r.integer("downRate", t.DownRate);
  r.integer("totalUp", t.TotalUp);
  r.integer("totalDown", t.TotalDown);
  r.integer("upload", t.Upload);
  r.integer("download", t.Download);
  r.integer("total", t.Total);
  r.time("expire", t.Expire);
  return r.status();
}

Status FromJson(const json& j, State& s) {
  Reader r(j, "state");
  r.record("settings", s.Settings);
  r.recordList("nodes", s.Nodes);
  r.text("subscriptionName", s.SubscriptionName);
  r.time("lastUpdated", s.LastUpdated);
  r.record("traffic", s.Traffic);
  return r.status();
}

Result<json> ParseJsonText(std::string_view text) {
  // Invalid UTF-8 inside strings reads as U+FFFD; outside strings any such
  // byte is a syntax error either way, so repairing the whole text is exact.
  std::string repaired;
  if (!IsValidUTF8(text)) {
    repaired = SanitizeUTF8(text);
    text = repaired;
  }
  if (auto fixed = replaceLoneSurrogates(text)) {
    repaired = std::move(*fixed);
    text = repaired;
  }
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("JSON 格式错误");
  return j;
}

std::string EncodeStateFile(const State& s) { return DumpJson(ToJson(s), JsonLayout::kIndented); }

Result<State> DecodeStateFile(std::string_view text) {
  auto j = ParseJsonText(text);
  if (!j.ok()) return j.error();
  State s = NewState();
  Status st = FromJson(*j, s);
  if (!st.ok()) return st.error();
  return s;
}

}  // namespace korvale
