#include "internal/core/subscription/clash_yaml.h"

#include <deque>
#include <utility>

#include "internal/core/base/text_util.h"
#include "internal/core/base/utf8.h"
#include "internal/core/subscription/region.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

// One list entry: key paths (lower-cased, joined with ".") to values. A few
// dozen keys at most, so a flat list beats a tree; a later value for the same
// path replaces the earlier one. Values point into the subscription text, or
// into `owned` for the values a flow mapping produced. Slots are reused from
// one entry to the next, so a long list allocates little.
class Entry {
 public:
  void Set(std::string_view path, std::string_view value) {
    for (size_t i = 0; i < used_; ++i) {
      if (slots_[i].key == path) {
        slots_[i].value = value;
        return;
      }
    }
    if (used_ == slots_.size()) slots_.emplace_back();
    slots_[used_].key.assign(path);
    slots_[used_].value = value;
    ++used_;
  }
  // Keeps a value that does not live in the text.
  std::string_view Own(std::string value) { return owned_.emplace_back(std::move(value)); }
  std::string_view Get(std::string_view path) const {
    for (size_t i = 0; i < used_; ++i) {
      if (slots_[i].key == path) return slots_[i].value;
    }
    return {};
  }
  void Clear() {
    used_ = 0;
    owned_.clear();
  }

 private:
  struct Slot {
    std::string key;
    std::string_view value;
  };
  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::deque<std::string> owned_;  // stable addresses
};

// Removes one pair of enclosing double or single quotes; nothing inside is
// unescaped.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

size_t Indentation(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

std::string_view NextLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

// "key: value" with the ":" after the first character: the lower-cased key
// and the trimmed, unquoted value.
bool SplitKeyValue(std::string_view t, std::string& key, std::string_view& value) {
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  LowerForMatchInto(TrimSpace(t.substr(0, colon)), key);
  value = Unquote(TrimSpace(t.substr(colon + 1)));
  return true;
}

// Whether a closed entry is a usable Trojan or VLESS entry.
bool IsUsable(const Entry& e, std::string& type) {
  LowerForMatchInto(e.Get("type"), type);
  if (type != "trojan" && type != "vless") return false;
  if (TrimSpace(e.Get("server")).empty() || parsePort(e.Get("port")) == 0) return false;
  if (type == "trojan" && e.Get("password").empty()) return false;
  if (type == "vless" && e.Get("uuid").empty()) return false;
  return true;
}

// Fills the empty node `n` from a usable entry of that type.
void FillNode(const Entry& e, const std::string& type, Node& n) {
  n.Protocol = type;
  n.Server = std::string(TrimSpace(e.Get("server")));
  n.Port = parsePort(e.Get("port"));
  if (const std::string_view name = e.Get("name"); !TrimSpace(name).empty()) {
    n.Name = std::string(name);
  } else {
    n.Name = n.Server + ":" + itoa(n.Port);  // the fallback name
  }
  n.Password = std::string(e.Get("password"));
  n.UUID = std::string(e.Get("uuid"));
  n.SNI = firstNonEmpty({e.Get("sni"), e.Get("servername")});
  if (auto alpn = splitALPN(e.Get("alpn")); !alpn.empty()) n.ALPN = std::move(alpn);
  n.AllowInsecure = isTrue(e.Get("skip-cert-verify")) || isTrue(e.Get("allow-insecure"));
  n.TLS = !EqualFoldASCII(e.Get("tls"), "false");  // missing means TLS, for VLESS too
  n.Fingerprint = std::string(e.Get("client-fingerprint"));
  n.Flow = std::string(e.Get("flow"));
  n.RealityPublicKey = std::string(e.Get("reality-opts.public-key"));
  n.RealityShortID = std::string(e.Get("reality-opts.short-id"));
  n.Transport = "tcp";
  const std::string network = LowerForMatch(e.Get("network"));
  if (network == "ws") {
    n.Transport = "ws";
    n.WSPath = firstNonEmpty({e.Get("ws-opts.path"), e.Get("ws-path"), "/"});
    n.WSHost = std::string(e.Get("ws-opts.headers.host"));
  } else if (network == "grpc") {
    n.Transport = "grpc";
    n.GRPCService = firstNonEmpty({e.Get("grpc-opts.grpc-service-name"), e.Get("service-name")});
  }
  n.Region = regionOf(n.Name);
}

}  // namespace

std::vector<Node> parseClashYAML(std::string_view text) {
  // Phase 1 starts after the first line that is exactly "proxies:".
  bool found = false;
  while (!text.empty() && !found) found = TrimSpace(NextLine(text)) == "proxies:";
  if (!found) return {};

  std::vector<Node> nodes;
  Entry entry;
  bool open = false;
  // Open nested mapping headers of the current entry: (indentation, key).
  std::vector<std::pair<size_t, std::string>> stack;
  std::string key;
  std::string path;
  std::string_view value;

  std::string type;
  auto close = [&] {
    if (!open) return;
    if (IsUsable(entry, type)) FillNode(entry, type, nodes.emplace_back());
    entry.Clear();
  };

  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    const std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;  // whole-line comments only
    const size_t indent = Indentation(line);
    if (indent == 0 && t.front() != '-') break;  // the list has ended

    if (t == "-" || t.substr(0, 2) == "- ") {
      close();
      open = true;
      stack.clear();
      const std::string_view first = TrimSpace(t.substr(1));
      if (!first.empty() && first.front() == '{') {
        for (auto& [k, v] : parseFlowMap(first)) entry.Set(k, entry.Own(std::move(v)));
      } else if (SplitKeyValue(first, key, value)) {
        entry.Set(key, value);
      }
      continue;
    }
    if (!open) continue;

    while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
    if (t.back() == ':') {
      LowerForMatchInto(TrimSpace(t.substr(0, t.size() - 1)), key);
      stack.emplace_back(indent, key);
      continue;
    }
    if (!SplitKeyValue(t, key, value)) continue;
    path.clear();
    for (const auto& [ind, k] : stack) {
      path += k;
      path += '.';
    }
    path += key;
    if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
      for (auto& [k, v] : parseFlowMap(value)) entry.Set(path + "." + k, entry.Own(std::move(v)));
    } else {
      entry.Set(path, value);
    }
  }
  close();
  return dedupe(std::move(nodes));
}

std::map<std::string, std::string> parseFlowMap(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.empty() && t.front() == '{') t.remove_prefix(1);
  if (!t.empty() && t.back() == '}') t.remove_suffix(1);
  std::map<std::string, std::string> out;
  std::string key;
  std::string_view value;
  for (const std::string& part : splitTopLevel(t, ',')) {
    if (SplitKeyValue(part, key, value)) out[key] = std::string(value);
  }
  return out;
}

std::vector<std::string> splitTopLevel(std::string_view text, char sep) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::vector<std::string> parts;
  std::string current;
  char quote = 0;
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = ValidUTF8SequenceAt(text, i);
    if (len != 1) {
      // A multi-byte code point is never a quote, bracket or separator.
      current += len == 0 ? kReplacement : text.substr(i, len);
      i += len == 0 ? 1 : len;
      continue;
    }
    const char c = text[i++];
    if (quote != 0) {
      current += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      current += c;
    } else if (c == '[' || c == '{') {
      ++depth;
      current += c;
    } else if (c == ']' || c == '}') {
      --depth;
      current += c;
    } else if (c == sep && depth == 0) {
      parts.emplace_back(TrimSpace(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (std::string_view last = TrimSpace(current); !last.empty()) parts.emplace_back(last);
  return parts;
}

}  // namespace korvale
