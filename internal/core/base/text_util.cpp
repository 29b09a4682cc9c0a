#include "internal/core/base/text_util.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace korvale {
namespace {

// \t \n \v \f \r and blank.
constexpr uint64_t kASCIISpaces = (uint64_t(1) << '\t') | (uint64_t(1) << '\n') |
                                  (uint64_t(1) << '\v') | (uint64_t(1) << '\f') |
                                  (uint64_t(1) << '\r') | (uint64_t(1) << ' ');
bool IsASCIISpace(unsigned char c) { return c <= ' ' && ((kASCIISpaces >> c) & 1) != 0; }

// Length of the white-space code point that starts at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return IsASCIISpace(c) ? 1 : 0;
  const size_t left = s.size() - i;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (c == 0xC2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    if (b(1) == 0x80)
      return (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80 ? 3 : 0;
    if (b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;
    return 0;
  }
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

// Length of the white-space code point that ends just before s[end], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return IsASCIISpace(last) ? 1 : 0;
  // A valid multi-byte space is 2 or 3 bytes; its lead byte must be where the
  // decoder of the last code point would start, which holds because the
  // lead bytes C2/E1/E2/E3 are never continuation bytes.
  if (end >= 2 && SpaceAt(s, end - 2) == 2) return 2;
  if (end >= 3 && SpaceAt(s, end - 3) == 3) return 3;
  return 0;
}

constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kHex = MakeHexTable();

// Base64 characters to their values 0..63; the other entries carry a class
// bit: the four ignored blanks, the padding "=", and everything else.
constexpr uint8_t kB64Skip = 0x40;
constexpr uint8_t kB64Pad = 0x41;
constexpr uint8_t kB64Bad = 0x80;
constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kB64Bad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  // The URL-safe alphabet decodes to the same values.
  t['-'] = 62;
  t['_'] = 63;
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] = kB64Skip;
  t['='] = kB64Pad;
  return t;
}
constexpr std::array<uint8_t, 256> kBase64 = MakeBase64Table();

// For each of the four places in a quantum, the value of each alphabet
// character already shifted to its bits of the 24 the quantum makes; any
// other byte sets bit 24. A quantum is then four lookups, three ORs and one
// test: the decoding of a body of several MiB.
constexpr uint32_t kB64PlacedBad = uint32_t(1) << 24;
constexpr std::array<std::array<uint32_t, 256>, 4> MakeBase64Placed() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const uint8_t v = kBase64[c];
      t[place][c] = v < 64 ? uint32_t(v) << (18 - 6 * place) : kB64PlacedBad;
    }
  }
  return t;
}
constexpr std::array<std::array<uint32_t, 256>, 4> kBase64Placed = MakeBase64Placed();

// The three bytes of a quantum's 24 bits, in order, written as four (the
// fourth is overwritten by the next quantum or cut off at the end).
void PutQuantum(unsigned char* dst, uint32_t v) {
  uint32_t bytes = v << 8;
  if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap32(bytes);
  std::memcpy(dst, &bytes, 4);
}

}  // namespace

int HexValue(unsigned char c) { return kHex[c]; }

std::string_view TrimSpaceSlow(std::string_view s) {
  // ASCII bytes decide on the spot; only a non-ASCII byte needs the decoder.
  size_t begin = 0;
  while (begin < s.size()) {
    const auto c = static_cast<unsigned char>(s[begin]);
    size_t n = c < 0x80 ? size_t(IsASCIISpace(c)) : SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    size_t n = c < 0x80 ? size_t(IsASCIISpace(c)) : SpaceBefore(s.substr(0, end), end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!TrimSpace(c).empty()) return std::string(c);
  }
  return {};
}

std::string LowerForMatch(std::string_view s) {
  std::string out;
  LowerForMatchInto(s, out);
  return out;
}

void LowerForMatchInto(std::string_view s, std::string& out) {
  // The result is never longer than `s`: written in place, then cut.
  out.resize(s.size());
  char* d = out.data();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      *d++ = static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB0') {  // U+0130
      *d++ = 'i';
      ++i;
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x84' && s[i + 2] == '\xAA') {
      *d++ = 'k';  // U+212A
      i += 2;
    } else {
      *d++ = c;
    }
  }
  out.resize(static_cast<size_t>(d - out.data()));
}

bool EqualFoldASCII(std::string_view s, std::string_view word) {
  size_t i = 0;
  for (char w : word) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == w) {
      ++i;
    } else if (w == 's' && s.substr(i, 2) == "\xC5\xBF") {  // U+017F long s
      i += 2;
    } else if (w == 'k' && s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A Kelvin sign
      i += 3;
    } else {
      return false;
    }
  }
  return i == s.size();
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool ContainsFoldASCII(std::string_view s, std::string_view needle) {
  if (needle.empty()) return true;
  const char first = needle[0];
  const char firstUpper =
      (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (s[i] != first && s[i] != firstUpper) continue;
    if (HasPrefixFoldASCII(s.substr(i), needle)) return true;
  }
  return false;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // One pass: the table gives each byte's value or class, so the ignored
  // blanks are skipped and the URL-safe characters decoded as they come. The
  // text after cleaning must be alphabet characters, then at most the "="
  // characters that padding to a multiple of four would add (a missing
  // padding is supplied); "x" alone in the last quantum (4n+1) fails.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  uint32_t acc = 0;  // the values of the quantum so far
  int have = 0;      // how many (0..3)
  while (p < end) {
    if (have == 0) {
      // The common case: four alphabet characters in a row. `out` has room
      // for the fourth byte PutQuantum writes.
      while (end - p >= 4) {
        const uint32_t v = kBase64Placed[0][p[0]] | kBase64Placed[1][p[1]] |
                           kBase64Placed[2][p[2]] | kBase64Placed[3][p[3]];
        if (v >= kB64PlacedBad) break;
        PutQuantum(dst, v);
        dst += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const uint8_t v = kBase64[*p];
    if (v < 64) {
      acc = (acc << 6) | v;
      if (++have == 4) {
        dst[0] = static_cast<unsigned char>(acc >> 16);
        dst[1] = static_cast<unsigned char>(acc >> 8);
        dst[2] = static_cast<unsigned char>(acc);
        dst += 3;
        acc = 0;
        have = 0;
      }
    } else if (v == kB64Pad) {
      break;
    } else if (v != kB64Skip) {
      return std::nullopt;
    }
    ++p;
  }
  // Trailing "=": only blanks may follow, and no more of them than the
  // padding of the last quantum needs.
  int pads = 0;
  for (; p < end; ++p) {
    const uint8_t v = kBase64[*p];
    if (v == kB64Pad) {
      ++pads;
    } else if (v != kB64Skip) {
      return std::nullopt;
    }
  }
  if (have == 1 || pads > (4 - have) % 4) return std::nullopt;
  if (have == 2) {
    *dst++ = static_cast<unsigned char>(acc >> 4);
  } else if (have == 3) {
    *dst++ = static_cast<unsigned char>(acc >> 10);
    *dst++ = static_cast<unsigned char>(acc >> 2);
  }
  out.resize(static_cast<size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  constexpr const char* kDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  if (!PercentDecodeInto(s, plusIsSpace, out)) return std::nullopt;
  return out;
}

size_t FindEscape(std::string_view s, size_t from, bool plus) {
  if (from >= s.size()) return std::string_view::npos;
  if (!plus) {
    const void* at = std::memchr(s.data() + from, '%', s.size() - from);
    return at == nullptr ? std::string_view::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - s.data());
  }
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '%' || s[i] == '+') return i;
  }
  return std::string_view::npos;
}

bool PercentDecodeInto(std::string_view s, bool plusIsSpace, std::string& out) {
  // The result is never longer than `s`: written in place, then cut.
  out.resize(s.size());
  char* d = out.data();
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char c = *p;
    if (c == '%') {
      if (end - p < 3) return false;
      const int hi = HexValue(static_cast<unsigned char>(p[1]));
      const int lo = HexValue(static_cast<unsigned char>(p[2]));
      if ((hi | lo) < 0) return false;
      *d++ = static_cast<char>((hi << 4) | lo);
      p += 3;
    } else {
      *d++ = (plusIsSpace && c == '+') ? ' ' : c;
      ++p;
    }
  }
  out.resize(static_cast<size_t>(d - out.data()));
  return true;
}

bool IsWellFormedPercent(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || HexValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
        HexValue(static_cast<unsigned char>(s[i + 2])) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace korvale
