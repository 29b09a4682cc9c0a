#include "internal/core/subscription/vmess_link.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <string>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/text_util.h"
#include "internal/core/base/utf8.h"
#include "internal/core/model/model_json.h"
#include "internal/core/subscription/link_uri.h"
#include "internal/core/subscription/region.h"
#include "internal/core/subscription/share_link_readers.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

using nlohmann::json;

bool IsASCII(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// The members of a VMess link's JSON object that are read; any other is
// passed over.
enum VmessKey {
  kAdd,
  kPort,
  kId,
  kAid,
  kScy,
  kNet,
  kType,
  kHost,
  kPath,
  kTls,
  kSni,
  kAlpn,
  kFp,
  kPs,
  kServiceName,
  kAllowInsecure,
  kSkipCertVerify,
  kInsecure,
  kVmessKeyCount
};
constexpr std::string_view kVmessKeyNames[kVmessKeyCount] = {"add",
                                                             "port",
                                                             "id",
                                                             "aid",
                                                             "scy",
                                                             "net",
                                                             "type",
                                                             "host",
                                                             "path",
                                                             "tls",
                                                             "sni",
                                                             "alpn",
                                                             "fp",
                                                             "ps",
                                                             "serviceName",
                                                             "allowInsecure",
                                                             "skip-cert-verify",
                                                             "insecure"};

// The keys by a hash of their length and first and last bytes, in an
// open-addressing table: a member's key is compared with one name, mostly,
// instead of with each in turn.
constexpr size_t kKeySlots = 64;
constexpr size_t KeySlot(std::string_view k) {
  const uint32_t digest = static_cast<uint32_t>(k.size()) << 16 |
                          uint32_t(static_cast<unsigned char>(k.front())) << 8 |
                          uint32_t(static_cast<unsigned char>(k.back()));
  return (digest * 2654435761u) >> 26;
}
// A slot holds a key's index or -1: a number, so not a character type.
constexpr std::array<int16_t, kKeySlots> MakeKeySlots() {
  std::array<int16_t, kKeySlots> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < kVmessKeyCount; ++i) {
    size_t slot = KeySlot(kVmessKeyNames[i]);
    while (t[slot] >= 0) slot = (slot + 1) % kKeySlots;
    t[slot] = static_cast<int16_t>(i);
  }
  return t;
}
constexpr std::array<int16_t, kKeySlots> kKeySlotTable = MakeKeySlots();

// The key named exactly `key`, or -1.
int KeyIndex(std::string_view key) {
  if (key.empty()) return -1;
  for (size_t slot = KeySlot(key);; slot = (slot + 1) % kKeySlots) {
    const int i = kKeySlotTable[slot];
    if (i < 0 || kVmessKeyNames[i] == key) return i;
  }
}

// The texts of the members read, by key: generators write numbers and flags
// both bare and quoted. A repeated member counts with its last value.
class Members {
 public:
  // "" when absent.
  std::string_view get(VmessKey key) const { return values_[key]; }
  void add(std::string_view key, std::string_view value) {
    if (const int i = KeyIndex(key); i >= 0) values_[i] = value;
  }
  // Whether every text read is UTF-8 (one that is ASCII, as most are, is
  // passed over by a word-wise test).
  bool AllUTF8() const {
    for (std::string_view v : values_) {
      if (!IsASCII(v) && !IsValidUTF8(v)) return false;
    }
    return true;
  }
  // For members whose text must be made (by the general parser).
  std::string_view keep(std::string text) { return kept_.emplace_front(std::move(text)); }

 private:
  std::string_view values_[kVmessKeyCount];
  std::forward_list<std::string> kept_;  // no allocation while empty, the usual case
};

// The bytes a JSON string's plain run ends at: its quote, an escape, and
// the control characters it must not hold.
constexpr std::array<bool, 256> MakeStringStops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStringStops = MakeStringStops();

void AppendUTF8(char32_t c, char*& out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The JSON of a VMess link is one flat object of strings, numbers and
// flags; reading it in place, without a general parser's tree, is what
// keeps a list of thousands of them fast. Escapes are resolved within the
// text's own bytes (the result is never longer), so every member is a view
// into `text`. False for anything else (a nested value, malformed JSON, a
// member beyond the limit): the caller then asks the general parser.
class FlatObjectReader {
 public:
  FlatObjectReader(std::string& text, Members& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool Read() {
    Skip();
    if (!Eat('{')) return false;
    Skip();
    if (Eat('}')) return AtEnd();
    while (true) {
      std::string_view key, value;
      Skip();
      if (!String(key)) return false;
      Skip();
      if (!Eat(':')) return false;
      Skip();
      if (!Value(value)) return false;
      out_.add(key, value);
      Skip();
      if (Eat('}')) return AtEnd();
      if (!Eat(',')) return false;
    }
  }

 private:
  void Skip() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    Skip();
    return p_ == end_;
  }
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool Value(std::string_view& out) {
    if (p_ == end_) return false;
    if (*p_ == '"') return String(out);
    if (Literal("true")) return out = "true", true;
    if (Literal("false")) return out = "false", true;
    if (Literal("null")) return out = "", true;
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                         *p_ == '+' || *p_ == '-')) {
      ++p_;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return p_ != start;
  }
  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexValue(static_cast<unsigned char>(p_[i]));
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }
  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* start = p_;
    // Most strings hold no escape: passed over without copying a byte, with
    // one lookup per byte.
    while (p_ < end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ < end_ && *p_ == '"') {
      out = std::string_view(start, static_cast<size_t>(p_++ - start));
      return true;
    }
    char* w = p_;
    while (true) {
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *w++ = c;
        continue;
      }
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *w++ = e;
          break;
        case 'b':
          *w++ = '\b';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'u': {
          int u = Hex4();
          if (u < 0) return false;
          char32_t cp = static_cast<char32_t>(u);
          if (u >= 0xD800 && u <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            char* back = p_;
            p_ += 2;
            const int low = Hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                   (static_cast<char32_t>(low) - 0xDC00);
            } else {
              p_ = back;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
          AppendUTF8(cp, w);
          break;
        }
        default:
          return false;
      }
    }
    out = std::string_view(start, static_cast<size_t>(w - start));
    return true;
  }

  char* p_;
  char* const end_;
  Members& out_;
};

// The general parser, for what the flat reader refuses.
bool ReadWithParser(std::string_view text, Members& out) {
  auto j = ParseJsonText(text);
  if (!j.ok() || !j->is_object()) return false;
  for (const auto& [key, v] : j->items()) {
    std::string value;
    if (v.is_string()) {
      value = v.get<std::string>();
    } else if (v.is_number_integer()) {
      value = std::to_string(v.get<int64_t>());
    } else if (v.is_boolean()) {
      value = v.get<bool>() ? "true" : "false";
    }
    out.add(key, out.keep(std::move(value)));
  }
  return true;
}

int64_t AlterID(std::string_view text) {
  text = TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 65535) return 0;
  return v;
}

// The transport fields. A transport the core lacks is kept by its name,
// and the acceptance check drops the node with that reason.
void SetTransport(const Members& j, Node& node) {
  const std::string_view network = TrimSpace(j.get(kNet));
  const std::string_view path = j.get(kPath);
  const std::string_view host = j.get(kHost);
  auto is = [network](std::string_view word) { return EqualFoldASCII(network, word); };
  if (network.empty() || is("tcp") || is("raw")) {
    // "type": "http" asks for HTTP header obfuscation, which the core lacks.
    const bool disguised = EqualFoldASCII(TrimSpace(j.get(kType)), "http");
    node.Transport = disguised ? kTCPHTTPDisguise : "tcp";
    return;
  }
  if (is("ws") || is("websocket")) {
    node.Transport = "ws";
    node.WSPath = firstNonEmpty({path, "/"});
    node.WSHost = host;
    return;
  }
  if (is("grpc")) {
    node.Transport = "grpc";
    node.GRPCService = firstNonEmpty({j.get(kServiceName), path});
    return;
  }
  if (is("h2") || is("http") || is("httpupgrade")) {
    node.Transport = is("httpupgrade") ? "httpupgrade" : "h2";
    node.WSPath = firstNonEmpty({path, "/"});
    node.WSHost = host;
    return;
  }
  node.Transport = LowerForMatch(network);
}

bool ReadVmessJSON(const Members& j, Node& node) {
  node.Protocol = "vmess";
  node.Server = TrimSpace(j.get(kAdd));
  node.Port = parsePort(j.get(kPort));
  node.UUID = TrimSpace(j.get(kId));
  if (node.Server.empty() || node.Port == 0 || node.UUID.empty()) return false;
  // A bracketed IPv6 literal is kept without its brackets, as elsewhere.
  if (node.Server.front() == '[' && node.Server.back() == ']') {
    auto addr = ReadIPv6(std::string_view(node.Server).substr(1, node.Server.size() - 2));
    if (!addr) return false;
    node.Server = std::move(*addr);
  } else if (node.Server.find(':') != std::string::npos) {
    if (!ReadIPv6(node.Server)) return false;
  } else if (!IsAcceptableHostName(node.Server)) {
    return false;
  }
  ProtocolOptions& o = node.Options.edit();
  o.AlterID = AlterID(j.get(kAid));
  LowerForMatchInto(TrimSpace(j.get(kScy)), o.Method);
  SetTransport(j, node);

  const std::string_view tls = TrimSpace(j.get(kTls));
  node.TLS = EqualFoldASCII(tls, "tls");
  if (!node.TLS && !tls.empty() && !EqualFoldASCII(tls, "none")) return false;
  node.SNI = j.get(kSni);
  // Links from before the "sni" member name the TLS server by the host a
  // WebSocket or HTTP/2 request carries.
  if (node.TLS && TrimSpace(node.SNI).empty() &&
      (node.Transport == "ws" || node.Transport == "h2")) {
    node.SNI = TrimSpace(std::string_view(node.WSHost).substr(0, node.WSHost.find(',')));
  }
  if (auto alpn = splitALPN(j.get(kAlpn)); !alpn.empty()) node.ALPN = std::move(alpn);
  node.Fingerprint = j.get(kFp);
  node.AllowInsecure =
      isTrue(j.get(kAllowInsecure)) || isTrue(j.get(kSkipCertVerify)) || isTrue(j.get(kInsecure));

  node.Name = j.get(kPs);
  if (TrimSpace(node.Name).empty()) node.Name = node.Server + ":" + itoa(node.Port);
  node.Region = regionOf(node.Name);
  return true;
}

}  // namespace

bool readVmessLink(std::string_view text, Node& node) {
  if (HasControlCharacter(text)) return false;
  std::string_view body = text.substr(FindSchemeEnd(text) + 3);
  auto decoded = base64Decode(body);
  if (!decoded) return false;
  Members members;
  // Bytes that are not UTF-8 are repaired by the general parser.
  if (!FlatObjectReader(*decoded, members).Read() || !members.AllUTF8()) {
    members = Members();
    decoded = base64Decode(body);
    if (!ReadWithParser(*decoded, members)) return false;
  }
  return ReadVmessJSON(members, node);
}

std::optional<Node> parseVmessURI(std::string_view text) {
  text = TrimSpace(text);
  if (!HasPrefixFoldASCII(text, "vmess://")) return std::nullopt;
  return readOneLink(readVmessLink, text);
}

}  // namespace korvale
