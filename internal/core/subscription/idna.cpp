#include "internal/core/subscription/idna.h"

#include <cstdint>
#include <vector>

namespace korvale {
namespace {

constexpr size_t kMaxLabel = 63;

// RFC 3492 parameters for Punycode.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;

// One code point from `s` at `at`, advancing `at`; false on invalid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
bool nextCodePoint(std::string_view s, size_t& at, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  size_t len = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++at;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return false;
  }
  if (at + len > s.size()) return false;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  at += len;
  return true;
}

char digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// The Punycode of `cps` (RFC 3492, section 6.3). Labels are at most 63 code
// points, so the 32-bit arithmetic cannot overflow.
std::string punycode(const std::vector<uint32_t>& cps) {
  std::string out;
  for (uint32_t c : cps) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<uint32_t>(out.size());
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic;
  while (handled < cps.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t c : cps) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint32_t c : cps) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

bool isLabelDot(uint32_t cp) { return cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61; }

// Appends one label to `out`: as it is when ASCII, else in its "xn--" form.
bool appendLabel(const std::vector<uint32_t>& label, std::string& out) {
  bool ascii = true;
  for (uint32_t c : label) ascii = ascii && c < 0x80;
  std::string text;
  if (ascii) {
    for (uint32_t c : label) text += static_cast<char>(c);
  } else {
    // Every code point takes at least one byte of the encoded form.
    if (label.size() > kMaxLabel) return false;
    std::vector<uint32_t> lowered = label;
    for (uint32_t& c : lowered) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    }
    text = "xn--" + punycode(lowered);
    if (text.size() > kMaxLabel) return false;
  }
  out += text;
  return true;
}

}  // namespace

std::optional<std::string> HostToASCII(std::string_view host) {
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(host);  // names, IPv4 and bracketed IPv6 alike

  std::string out;
  std::vector<uint32_t> label;
  size_t at = 0;
  while (at < host.size()) {
    uint32_t cp = 0;
    if (!nextCodePoint(host, at, cp)) return std::nullopt;
    if (!isLabelDot(cp)) {
      label.push_back(cp);
      continue;
    }
    if (!appendLabel(label, out)) return std::nullopt;
    out += '.';
    label.clear();
  }
  if (!appendLabel(label, out)) return std::nullopt;
  return out;
}

}  // namespace korvale
