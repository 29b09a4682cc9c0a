#include "internal/core/subscription/link_uri.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "internal/core/base/text_util.h"
#include "internal/core/base/utf8.h"
#include "internal/core/subscription/region.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

// Unreserved characters and any byte of a non-ASCII character, as a table:
// every byte of every host is tested.
constexpr std::array<bool, 256> MakeHostBytes() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c >= 0x80;
  }
  return t;
}
constexpr std::array<bool, 256> kHostBytes = MakeHostBytes();

bool IsHostByte(unsigned char c) { return kHostBytes[c]; }

}  // namespace

// Sixteen bytes at a time (the compilers' generic vectors: SSE2 on x86-64,
// NEON on Arm), then eight as one word: every link is read whole for this,
// and a byte-wise loop was a twentieth of reading a list.
bool HasControlCharacter(std::string_view s) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    Bytes v;
    std::memcpy(&v, s.data() + i, 16);
    const auto hit = (v < 0x20) | (v == 0x7F);
    uint64_t lanes[2];
    static_assert(sizeof hit == sizeof lanes);
    std::memcpy(lanes, &hit, sizeof lanes);
    if ((lanes[0] | lanes[1]) != 0) return true;
  }
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A byte below 0x20, or a zero byte in w ^ 0x7F..7F (a DEL); exact for
    // the question whether there is any.
    const uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
    const uint64_t del = w ^ (kOnes * 0x7F);
    const uint64_t isDel = (del - kOnes) & ~del & kHigh;
    if ((below | isDel) != 0) return true;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

bool IsAcceptableHostName(std::string_view host) {
  if (host.empty()) return false;
  // Without a branch per byte: a host is tested whole in any case.
  bool allowed = true;
  unsigned char any = 0;  // the high bit tells whether there is non-ASCII text
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    allowed &= IsHostByte(u);
    any |= u;
  }
  return allowed && (any < 0x80 || IsValidUTF8(host));
}

std::optional<std::string> ReadIPv6(std::string_view inside) {
  std::string_view addr = inside;
  std::string zone;
  if (size_t pct = inside.find('%'); pct != std::string_view::npos) {
    addr = inside.substr(0, pct);
    auto decoded = PercentDecode(inside.substr(pct), false);
    if (!decoded || decoded->size() < 2) return std::nullopt;
    for (char c : decoded->substr(1)) {
      if (!IsHostByte(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
        return std::nullopt;
      }
    }
    zone = *decoded;
  }
  std::string text(addr);
  in6_addr out;
  if (inet_pton(AF_INET6, text.c_str(), &out) != 1) return std::nullopt;
  return text + zone;
}

// By the ":" alone: the library's find compares each candidate with a call
// to memcmp.
size_t FindSchemeEnd(std::string_view text) {
  for (size_t i = text.find(':'); i != std::string_view::npos; i = text.find(':', i + 1)) {
    if (i + 2 < text.size() && text[i + 1] == '/' && text[i + 2] == '/') return i;
  }
  return std::string_view::npos;
}

bool SplitLinkURI(std::string_view text, LinkURI& out) {
  if (HasControlCharacter(text)) return false;
  const size_t sep = FindSchemeEnd(text);
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t qm = rest.find('?'); qm != std::string_view::npos) {
    out.query = rest.substr(qm + 1);
    rest = rest.substr(0, qm);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    out.user = rest.substr(0, at);
    out.hasUser = true;
    rest = rest.substr(at + 1);
  }
  out.hostPort = rest.substr(0, rest.find('/'));  // the path, if any, is ignored
  return true;
}

bool SplitHostPort(std::string_view hostPort, std::string& host, std::string_view& portText) {
  portText = {};
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      portText = after.substr(1);
    }
    auto addr = ReadIPv6(hostPort.substr(1, close - 1));
    if (!addr) return false;
    host = std::move(*addr);
    return true;
  }
  std::string_view name = hostPort;
  if (size_t c = hostPort.rfind(':'); c != std::string_view::npos) {
    name = hostPort.substr(0, c);
    portText = hostPort.substr(c + 1);
  }
  return DecodeLinkPart(name, host) && IsAcceptableHostName(host);
}

LinkQuery::LinkQuery(std::string_view query) {
  // One pass over the bytes that mark pairs, as for Trojan and VLESS links.
  size_t start = 0;
  size_t eq = std::string_view::npos;
  bool keyEscaped = false, valueEscaped = false;
  auto endPair = [&](size_t end) {
    if (count_ < kMaxPairs) {
      Pair& p = pairs_[count_++];
      p.key = query.substr(start, (eq == std::string_view::npos ? end : eq) - start);
      p.value =
          eq == std::string_view::npos ? std::string_view() : query.substr(eq + 1, end - eq - 1);
      p.keyEscaped = keyEscaped;
      p.valueEscaped = valueEscaped;
    }
    start = end + 1;
    eq = std::string_view::npos;
    keyEscaped = valueEscaped = false;
  };
  ForEachQueryMark(query, [&](size_t i) {
    const char c = query[i];
    if (c == '&') {
      endPair(i);
    } else if (c == '=') {
      if (eq == std::string_view::npos) eq = i;
    } else {
      (eq == std::string_view::npos ? keyEscaped : valueEscaped) = true;
    }
  });
  if (start < query.size()) endPair(query.size());
}

const LinkQuery::Pair* LinkQuery::Find(std::string_view key) const {
  for (size_t i = 0; i < count_; ++i) {
    const Pair& p = pairs_[i];
    if (!p.keyEscaped) {
      if (p.key != key) continue;
    } else if (auto decoded = PercentDecode(p.key, /*plusIsSpace=*/true);
               !decoded || *decoded != key) {
      continue;  // a key written with escapes is compared in its decoded form
    }
    if (!p.valueEscaped || IsWellFormedPercent(p.value)) return &p;
  }
  return nullptr;
}

std::optional<std::string> LinkQuery::Value(std::string_view key) const {
  const Pair* p = Find(key);
  if (p == nullptr) return std::nullopt;
  if (!p->valueEscaped) return std::string(p->value);
  return PercentDecode(p->value, /*plusIsSpace=*/true);
}

std::string LinkQuery::First(std::initializer_list<std::string_view> keys) const {
  for (std::string_view k : keys) {
    auto v = Value(k);
    if (v && !TrimSpace(*v).empty()) return std::move(*v);
  }
  return {};
}

bool LinkQuery::IsTrue(std::initializer_list<std::string_view> keys) const {
  for (std::string_view k : keys) {
    const Pair* p = Find(k);
    if (p == nullptr) continue;
    if (p->valueEscaped ? isTrue(*PercentDecode(p->value, /*plusIsSpace=*/true)) : isTrue(p->value))
      return true;
  }
  return false;
}

bool DecodeLinkPart(std::string_view s, std::string& out) {
  if (FindEscape(s, 0, /*plus=*/false) == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  return PercentDecodeInto(s, false, out);
}

bool SetLinkName(std::string_view fragment, Node& node) {
  if (!DecodeLinkPart(fragment, node.Name)) return false;
  if (TrimSpace(node.Name).empty()) node.Name = node.Server + ":" + itoa(node.Port);
  node.Region = regionOf(node.Name);
  return true;
}

}  // namespace korvale
