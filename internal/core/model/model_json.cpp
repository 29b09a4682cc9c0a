#include "internal/core/model/model_json.h"

#include <algorithm>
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
  void textIfSet(const char* key, std::string& out) { text(key, out); }
  void integerIfSet(const char* key, int64_t& out) { integer(key, out); }
  void flagIfSet(const char* key, bool& out) { flag(key, out); }
  // Missing keeps the list, null empties it.
  void textListIfSet(const char* key, std::vector<std::string>& out) {
    std::optional<std::vector<std::string>> list = out;
    textList(key, list);
    out = list.value_or(std::vector<std::string>{});
  }
  // null reads as absent.
  void optionalFlag(const char* key, std::optional<bool>& out) {
    if (!ok() || !has(key)) return;
    const json& v = j_.at(key);
    if (v.is_null()) {
      out.reset();
    } else if (v.is_boolean()) {
      out = v.get<bool>();
    } else {
      fail(key, "boolean");
    }
  }
  // Fields kept apart in a Boxed part: read into a copy, so that a record
  // without any of their keys keeps no part at all.
  template <typename T, typename FieldList>
  void boxed(Boxed<T>& out, FieldList fields) {
    T value = *out;
    fields(*this, value);
    if (!(value == *out)) out.edit() = std::move(value);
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
  // A nested object read by `fields` (a function of a Reader); null leaves
  // everything as it was.
  template <typename FieldList>
  void object(const char* key, FieldList fields) {
    if (const json* v = member(key)) {
      Reader nested(*v, key);
      fields(nested);
      if (!nested.status().ok()) status_ = nested.status();
    }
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

// Writes the members of one record in the order its field list gives them;
// the counterpart of Reader, so each key is spelled once, in the field lists
// below.
// Appends `key` with `v` to the object `j`, which must not hold `key` yet.
void AppendMember(ojson& j, std::string key, ojson v) {
  auto& members = static_cast<ojson::object_t::Container&>(j.get_ref<ojson::object_t&>());
  members.emplace_back(std::move(key), std::move(v));
}

class Writer {
 public:
  ojson take() { return std::move(j_); }

  void text(const char* key, const std::string& v) { put(key, v); }
  // Written only when not empty, so files without it stay as they were.
  void textIfSet(const char* key, const std::string& v) {
    if (!v.empty()) put(key, v);
  }
  void flag(const char* key, bool v) { put(key, v); }
  void integer(const char* key, int64_t v) { put(key, v); }
  // The same, each written only when set (not 0, true, not empty, present).
  void integerIfSet(const char* key, int64_t v) {
    if (v != 0) put(key, v);
  }
  void flagIfSet(const char* key, bool v) {
    if (v) put(key, true);
  }
  void textListIfSet(const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) put(key, v);
  }
  void optionalFlag(const char* key, const std::optional<bool>& v) {
    if (v) put(key, *v);
  }
  template <typename T, typename FieldList>
  void boxed(const Boxed<T>& v, FieldList fields) {
    fields(*this, *v);
  }
  void time(const char* key, const std::optional<Time>& v) { put(key, timeOrNull(v)); }
  void textList(const char* key, const std::optional<std::vector<std::string>>& v) {
    put(key, listOrNull(v));
  }
  template <typename T>
  void record(const char* key, const T& v) {
    put(key, ToJson(v));
  }
  template <typename FieldList>
  void object(const char* key, FieldList fields) {
    Writer nested;
    fields(nested);
    put(key, nested.take());
  }
  void value(const char* key, ojson v) { put(key, std::move(v)); }
  template <typename T>
  void recordList(const char* key, const std::vector<T>& v) {
    ojson list = ojson::array();
    for (const T& item : v) list.push_back(ToJson(item));
    put(key, std::move(list));
  }

 private:
  // Appends the member without looking for one of the same key: each field
  // list names a key once, and the search of ordered_json's operator[] is
  // linear, which made a large node list's JSON quadratic in its fields.
  void put(const char* key, ojson v) { AppendMember(j_, key, std::move(v)); }

  ojson j_ = ojson::object();
};

template <typename Fields, typename N>
void nodeFields(Fields& f, N& n);

// The members both text writers write alike, through the writer's own
// text(), member() and texts(): what is left out when unset, null for an
// absent time or list, a boxed record's members in place.
template <typename Writer>
class TextFields {
 public:
  void textIfSet(const char* key, const std::string& v) {
    if (!v.empty()) self().text(key, v);
  }
  void flag(const char* key, bool v) { self().member(key) += v ? "true" : "false"; }
  void integer(const char* key, int64_t v) { self().member(key) += std::to_string(v); }
  void integerIfSet(const char* key, int64_t v) {
    if (v != 0) integer(key, v);
  }
  void flagIfSet(const char* key, bool v) {
    if (v) flag(key, true);
  }
  void textListIfSet(const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) self().texts(self().member(key), v);
  }
  void optionalFlag(const char* key, const std::optional<bool>& v) {
    if (v) flag(key, *v);
  }
  template <typename T, typename FieldList>
  void boxed(const Boxed<T>& v, FieldList fields) {
    fields(self(), *v);
  }
  void time(const char* key, const std::optional<Time>& v) {
    if (v) {
      self().text(key, FormatRFC3339(*v));
    } else {
      self().member(key) += "null";
    }
  }
  void textList(const char* key, const std::optional<std::vector<std::string>>& v) {
    if (v) {
      self().texts(self().member(key), *v);
    } else {
      self().member(key) += "null";
    }
  }

 private:
  Writer& self() { return static_cast<Writer&>(*this); }
};

// Writes a record straight as the state file's indented text, with the same
// members, order and layout as dumping Writer's tree: a large node list's
// tree costs far more than its text. Members are added as the field lists
// name them; `out` receives the object, opened on construction and closed
// by close().
class TextWriter : public TextFields<TextWriter> {
 public:
  TextWriter(std::string& out, size_t indent) : out_(out), indent_(indent) { out_ += '{'; }
  void close() {
    if (members_ > 0) newline(indent_);
    out_ += '}';
  }

  void text(const char* key, const std::string& v) { AppendJsonString(member(key), v); }
  template <typename T>
  void record(const char* key, const T& v) {
    tree(key, ToJson(v));
  }
  template <typename FieldList>
  void object(const char* key, FieldList fields) {
    member(key);
    TextWriter nested(out_, indent_ + 2);
    fields(nested);
    nested.close();
  }
  void value(const char* key, const ojson& v) { tree(key, v); }
  // Each item's members by `fields(TextWriter&, const T&)`.
  template <typename T, typename FieldList>
  void list(const char* key, const std::vector<T>& items, FieldList fields) {
    member(key) += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(indent_ + 4);
      TextWriter item(out_, indent_ + 4);
      fields(item, items[i]);
      item.close();
    }
    if (!items.empty()) newline(indent_ + 2);
    out_ += ']';
  }
  void recordList(const char* key, const std::vector<Node>& nodes) {
    list(key, nodes, [](TextWriter& f, const Node& n) { nodeFields(f, n); });
  }

 private:
  friend class TextFields<TextWriter>;
  // Starts the next member: its separator, indent and key.
  std::string& member(const char* key) {
    if (members_++ > 0) out_ += ',';
    newline(indent_ + 2);
    AppendJsonString(out_, key);
    out_ += ": ";
    return out_;
  }
  void newline(size_t indent) {
    out_ += '\n';
    out_.append(indent, ' ');
  }
  void texts(std::string& out, const std::vector<std::string>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      newline(indent_ + 4);
      AppendJsonString(out, v[i]);
    }
    if (!v.empty()) newline(indent_ + 2);
    out += ']';
  }
  // A small value through its tree, indented to where it stands.
  void tree(const char* key, const ojson& v) {
    std::string& out = member(key);
    const std::string text = DumpJson(v, JsonLayout::kIndented);
    for (const char c : text) {
      out += c;
      if (c == '\n') out.append(indent_ + 2, ' ');
    }
  }

  std::string& out_;
  const size_t indent_;
  int members_ = 0;
};

// Writes a record as the page receives it: compact text with each object's
// members in key order, as nlohmann::json (a std::map) dumps the tree, line
// separators as `seps` says. A large node list's tree costs seconds; this
// text the same bytes in a fraction. Values go to the writer's own buffer as
// the field lists name them; close() appends the object, sorted, to `out`.
class SortedTextWriter : public TextFields<SortedTextWriter> {
 public:
  SortedTextWriter(std::string& out, LineSeparators seps) : out_(out), seps_(seps) {}
  void close() {
    std::vector<size_t> order(members_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return members_[a].key < members_[b].key; });
    out_ += '{';
    for (size_t i = 0; i < order.size(); ++i) {
      const size_t m = order[i];
      const size_t to = m + 1 < members_.size() ? members_[m + 1].from : buf_.size();
      if (i > 0) out_ += ',';
      AppendJsonString(out_, members_[m].key);
      out_ += ':';
      out_.append(buf_, members_[m].from, to - members_[m].from);
    }
    out_ += '}';
  }

  void text(const char* key, const std::string& v) { AppendJsonString(member(key), v, seps_); }
  // A small value through its tree.
  void tree(const char* key, const json& v) {
    member(key) += DumpJson(v, JsonLayout::kCompact, seps_);
  }
  template <typename FieldList>
  void object(const char* key, FieldList fields) {
    SortedTextWriter nested(member(key), seps_);
    fields(nested);
    nested.close();
  }
  // Each item's members by `fields(SortedTextWriter&, const T&)`.
  template <typename T, typename FieldList>
  void list(const char* key, const std::vector<T>& items, FieldList fields) {
    std::string& out = member(key);
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      SortedTextWriter item(out, seps_);
      fields(item, items[i]);
      item.close();
    }
    out += ']';
  }

 private:
  friend class TextFields<SortedTextWriter>;
  struct Member {
    std::string_view key;  // the field lists' literals
    size_t from;           // where its value starts in buf_
  };
  // Starts the next member; its value ends where the next one starts.
  std::string& member(const char* key) {
    members_.push_back({key, buf_.size()});
    return buf_;
  }
  void texts(std::string& out, const std::vector<std::string>& v) const {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(out, v[i], seps_);
    }
    out += ']';
  }

  std::string& out_;
  const LineSeparators seps_;
  std::string buf_;
  std::vector<Member> members_;
};

// The field lists: each record's JSON keys, in the order the files have them,
// for reading (Reader, a mutable record) and writing (Writer, a const one).
// The fields of the later protocols follow a node's first ones, each only
// when set: Trojan and VLESS nodes keep the form they always had.
template <typename Fields, typename O>
void protocolOptionsFields(Fields& f, O& o) {
  f.textIfSet("method", o.Method);
  f.textIfSet("plugin", o.Plugin);
  f.textIfSet("pluginOpts", o.PluginOpts);
  f.integerIfSet("alterID", o.AlterID);
  f.textIfSet("obfs", o.Obfs);
  f.textIfSet("obfsPassword", o.ObfsPassword);
  f.textIfSet("pinSHA256", o.PinSHA256);
  f.textListIfSet("serverPorts", o.ServerPorts);
  f.integerIfSet("upMbps", o.UpMbps);
  f.integerIfSet("downMbps", o.DownMbps);
  f.textIfSet("congestionControl", o.CongestionControl);
  f.textIfSet("udpRelayMode", o.UDPRelayMode);
  f.flagIfSet("disableSNI", o.DisableSNI);
  f.optionalFlag("udp", o.UDP);
  f.flagIfSet("udpOverTCP", o.UDPOverTCP);
  f.textIfSet("notice", o.Notice);
}

template <typename Fields, typename N>
void nodeFields(Fields& f, N& n) {
  f.text("name", n.Name);
  f.text("server", n.Server);
  f.integer("port", n.Port);
  f.text("password", n.Password);
  f.text("sni", n.SNI);
  f.textList("alpn", n.ALPN);
  f.flag("allowInsecure", n.AllowInsecure);
  f.text("transport", n.Transport);
  f.text("wsPath", n.WSPath);
  f.text("wsHost", n.WSHost);
  f.text("grpcServiceName", n.GRPCService);
  f.text("fingerprint", n.Fingerprint);
  f.text("protocolType", n.Protocol);
  f.text("uuid", n.UUID);
  f.text("flow", n.Flow);
  f.text("realityPublicKey", n.RealityPublicKey);
  f.text("realityShortID", n.RealityShortID);
  f.flag("tlsEnabled", n.TLS);
  f.text("region", n.Region);
  f.boxed(n.Options, [](auto& of, auto& o) { protocolOptionsFields(of, o); });
}

// The settings as the state file and a helper request carry them.
template <typename Fields, typename S>
void settingsFields(Fields& f, S& s) {
  f.text("mode", s.Mode);
  f.text("selectedNodeID", s.SelectedNodeID);
  f.flag("adBlock", s.AdBlock);
  f.flag("bypassLAN", s.BypassLAN);
  f.flag("allowInsecure", s.AllowInsecure);
  f.flag("utlsEnabled", s.UTLSEnabled);
  f.integer("autoUpdateHours", s.AutoUpdateHours);
  f.flag("verboseLog", s.VerboseLog);
  f.text("customProxyRules", s.CustomProxyRules);
  f.text("customDirectRules", s.CustomDirectRules);
  f.flag("useTUN", s.UseTUN);
  f.flag("autoStart", s.AutoStart);
  f.textIfSet("latencyTestURL", s.LatencyTestURL);
}

template <typename Fields, typename T>
void liveTrafficFields(Fields& f, T& t) {
  f.integer("upRate", t.UpRate);
  f.integer("downRate", t.DownRate);
  f.integer("totalUp", t.TotalUp);
  f.integer("totalDown", t.TotalDown);
}

template <typename Fields, typename Q>
void quotaFields(Fields& f, Q& q) {
  f.integer("upload", q.Upload);
  f.integer("download", q.Download);
  f.integer("total", q.Total);
  f.time("expire", q.Expire);
}

// One subscription; `nodeList` writes or reads "nodes" (the view's form adds
// each node's id).
template <typename Fields, typename S, typename NodeList>
void subscriptionFields(Fields& f, S& sub, NodeList nodeList) {
  f.text("id", sub.ID);
  f.text("url", sub.URL);
  f.text("name", sub.Name);
  f.textIfSet("customName", sub.CustomName);
  nodeList(f, sub);
  f.time("lastUpdated", sub.LastUpdated);
  f.object("quota", [&](auto& qf) { quotaFields(qf, sub.Quota); });
}

// The state file of the first versions held one subscription: its link
// inside "settings", its nodes, name and last update at the top, and its
// quota in "traffic" after four live figures (always 0). Read only: such a
// file is written back in today's form.
template <typename S>
void singleSubscriptionFields(Reader& f, Subscription& sub, S& settings) {
  LiveTraffic ignored;  // checked for their type and dropped
  f.object("settings", [&](Reader& sf) {
    sf.text("subscriptionURL", sub.URL);
    settingsFields(sf, settings);
  });
  f.recordList("nodes", sub.Nodes.edit());
  f.text("subscriptionName", sub.Name);
  f.time("lastUpdated", sub.LastUpdated);
  f.object("traffic", [&](Reader& tf) {
    liveTrafficFields(tf, ignored);
    quotaFields(tf, sub.Quota);
  });
}

template <typename T, typename FieldList>
ojson writeRecord(const T& value, FieldList fields) {
  Writer w;
  fields(w, value);
  return w.take();
}

template <typename T, typename FieldList>
Status readRecord(const json& j, const char* name, T& value, FieldList fields) {
  Reader r(j, name);
  fields(r, value);
  return r.status();
}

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
  return writeRecord(n, [](auto& f, auto& r) { nodeFields(f, r); });
}

ojson ToJson(const Settings& s) {
  return writeRecord(s, [](auto& f, auto& r) { settingsFields(f, r); });
}

ojson ToJson(const LiveTraffic& t) {
  return writeRecord(t, [](auto& f, auto& r) { liveTrafficFields(f, r); });
}

ojson ToJson(const Quota& q) {
  return writeRecord(q, [](auto& f, auto& r) { quotaFields(f, r); });
}

ojson ToJson(const Subscription& sub) {
  Writer w;
  subscriptionFields(
      w, sub, [](Writer& f, const Subscription& s) { f.recordList("nodes", s.Nodes.get()); });
  return w.take();
}

ojson ToViewJson(const Subscription& sub) {
  Writer w;
  subscriptionFields(w, sub, [](Writer& f, const Subscription& s) {
    ojson list = ojson::array();
    for (const Node& n : s.Nodes) {
      // The id first, then the node's own members (it has no "id").
      ojson item = ojson::object();
      AppendMember(item, "id", NodeID(s, n));
      ojson fields = ToJson(n);
      for (auto& [key, value] : fields.get_ref<ojson::object_t&>()) {
        AppendMember(item, key, std::move(value));
      }
      list.push_back(std::move(item));
    }
    f.value("nodes", std::move(list));
    // The selection value of its automatic choice, spelled here like the
    // nodes' ids.
    f.value("autoSelectID", AutoSelectID(s));
  });
  ojson j = w.take();
  j["displayName"] = DisplayName(sub);
  j["handAdded"] = IsHandAdded(sub);
  return j;
}

namespace {

// The members of ToViewJson, from the same field lists.
void viewSubscriptionFields(SortedTextWriter& w, const Subscription& sub) {
  subscriptionFields(w, sub, [](SortedTextWriter& f, const Subscription& s) {
    f.list("nodes", s.Nodes.get(), [&s](SortedTextWriter& nf, const Node& n) {
      nf.text("id", NodeID(s, n));
      nodeFields(nf, n);
    });
    f.text("autoSelectID", AutoSelectID(s));
  });
  w.text("displayName", DisplayName(sub));
  w.flag("handAdded", IsHandAdded(sub));
}

}  // namespace

void AppendViewText(std::string& out, const Subscription& sub, LineSeparators seps) {
  SortedTextWriter w(out, seps);
  viewSubscriptionFields(w, sub);
  w.close();
}

std::string ViewText(const View& v, LineSeparators seps) {
  // The members of ToJson(View).
  std::string out;
  SortedTextWriter w(out, seps);
  w.object("state", [&](SortedTextWriter& sf) {
    sf.object("settings", [&](SortedTextWriter& f) { settingsFields(f, v.State.Settings); });
    sf.list("subscriptions", v.State.Subscriptions, viewSubscriptionFields);
  });
  w.object("traffic", [&](SortedTextWriter& f) { liveTrafficFields(f, v.Live); });
  w.text("status", v.Status);
  w.text("error", v.Error);
  w.tree("latencies", json(v.Latencies));
  w.tree("latencyFailures", json(v.LatencyFailures));
  w.text("connectionHint", v.ConnectionHint);
  w.text("autoNodeID", v.AutoNodeID);
  w.text("skippedNotice", v.SkippedNotice);
  w.integer("clashPort", v.ClashPort);
  w.flag("elevated", v.Elevated);
  w.flag("helperMismatch", v.HelperMismatch);
  w.flag("helperStopped", v.HelperStopped);
  w.text("progress", v.Progress);
  w.text("notice", v.Notice);
  w.text("version", v.Version);
  w.close();
  return out;
}

ojson ToJson(const State& s) {
  ojson j;
  j["settings"] = ToJson(s.Settings);
  ojson list = ojson::array();
  for (const Subscription& sub : s.Subscriptions) list.push_back(ToJson(sub));
  j["subscriptions"] = std::move(list);
  return j;
}

ojson ToJson(const View& v) {
  ojson j;
  // The stored form, with each node's NodeID beside it (the page refers to
  // nodes by it and never builds one).
  ojson state;
  state["settings"] = ToJson(v.State.Settings);
  ojson list = ojson::array();
  for (const Subscription& sub : v.State.Subscriptions) list.push_back(ToViewJson(sub));
  state["subscriptions"] = std::move(list);
  j["state"] = std::move(state);
  j["traffic"] = ToJson(v.Live);
  j["status"] = v.Status;
  j["error"] = v.Error;
  ojson lat = ojson::object();
  for (const auto& [id, ms] : v.Latencies) lat[id] = ms;
  j["latencies"] = std::move(lat);
  ojson failures = ojson::object();
  for (const auto& [id, why] : v.LatencyFailures) failures[id] = why;
  j["latencyFailures"] = std::move(failures);
  j["connectionHint"] = v.ConnectionHint;
  j["autoNodeID"] = v.AutoNodeID;
  j["skippedNotice"] = v.SkippedNotice;
  j["clashPort"] = v.ClashPort;
  j["elevated"] = v.Elevated;
  j["helperMismatch"] = v.HelperMismatch;
  j["helperStopped"] = v.HelperStopped;
  j["progress"] = v.Progress;
  j["notice"] = v.Notice;
  j["version"] = v.Version;
  return j;
}

Status FromJson(const json& j, Node& n) {
  return readRecord(j, "node", n, [](auto& f, auto& r) { nodeFields(f, r); });
}

Status FromJson(const json& j, Settings& s) {
  return readRecord(j, "settings", s, [](auto& f, auto& r) { settingsFields(f, r); });
}

Status FromJson(const json& j, Subscription& sub) {
  Reader r(j, "subscription");
  subscriptionFields(r, sub,
                     [](Reader& f, Subscription& s) { f.recordList("nodes", s.Nodes.edit()); });
  return r.status();
}

Status FromJson(const json& j, State& s) {
  Reader r(j, "state");
  r.record("settings", s.Settings);
  r.recordList("subscriptions", s.Subscriptions);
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

std::string EncodeStateFile(const State& s) {
  // As DumpJson(ToJson(s), kIndented) writes it, without the tree.
  std::string out;
  TextWriter w(out, 0);
  w.record("settings", s.Settings);
  w.list("subscriptions", s.Subscriptions, [](TextWriter& f, const Subscription& sub) {
    subscriptionFields(
        f, sub, [](TextWriter& nf, const Subscription& own) { nf.recordList("nodes", own.Nodes); });
  });
  w.close();
  return out;
}

namespace {

// A selection stored before node ids named their subscription is the node's
// Key; it names the node of that key in the first subscription.
bool upgradeSelection(State& s) {
  std::string& id = s.Settings.SelectedNodeID;
  if (id.empty() || s.Subscriptions.empty() || FindNode(s, id) != nullptr) return false;
  const Subscription& first = s.Subscriptions.front();
  for (const Node& n : first.Nodes) {
    if (n.Key() == id) {
      id = NodeID(first, n);
      return true;
    }
  }
  return false;
}

// A file of the first versions: its one subscription (id kFirstSubscriptionID)
// becomes the list, unless it holds nothing at all. Returns whether it held
// one, so that the file is written again in today's form.
Result<bool> decodeSingleSubscription(const json& j, State& out) {
  Subscription sub = NewSubscription(kFirstSubscriptionID);
  Reader r(j, "state");
  singleSubscriptionFields(r, sub, out.Settings);
  if (!r.status().ok()) return r.status().error();
  if (sub == NewSubscription(kFirstSubscriptionID)) return false;
  out.Subscriptions.push_back(std::move(sub));
  return true;
}

// Ids a hand-edited file left empty or twice get fresh ones: each node id
// must name one subscription. Returns whether any changed.
bool repairSubscriptionIDs(State& s) {
  bool changed = false;
  for (size_t i = 0; i < s.Subscriptions.size(); ++i) {
    const std::string& id = s.Subscriptions[i].ID;
    bool bad = id.empty() || id.find('|') != std::string::npos;
    for (size_t k = 0; k < i && !bad; ++k) bad = s.Subscriptions[k].ID == id;
    if (bad) {
      s.Subscriptions[i].ID = NextSubscriptionID(s);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Result<DecodedState> DecodeStateFile(std::string_view text) {
  auto j = ParseJsonText(text);
  if (!j.ok()) return j.error();
  DecodedState out{NewState()};
  bool older = false;
  if (j->is_object() && !j->contains("subscriptions")) {
    auto single = decodeSingleSubscription(*j, out.State);
    if (!single.ok()) return single.error();
    older = *single;
  } else {
    Status st = FromJson(*j, out.State);
    if (!st.ok()) return st.error();
  }
  // Older versions kept a proxy backup of their own in the settings; the
  // helper keeps the only one now, so the record is dropped.
  const json* settings = j->is_object() && j->contains("settings") ? &j->at("settings") : nullptr;
  const bool hadBackup =
      settings != nullptr && settings->is_object() && settings->contains("proxyBackup");
  const bool repaired = repairSubscriptionIDs(out.State);
  const bool upgraded = upgradeSelection(out.State);
  out.OlderForm = older || hadBackup || repaired || upgraded;
  return out;
}

}  // namespace korvale
