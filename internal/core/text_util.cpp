/*
 * Byte-level text helpers for trimming, matching without regard to case, and Base64 and percent
 * coding. Input is walked as bytes, and only a few multi-byte UTF-8 characters get special
 * treatment. No mutable state is shared, so calls need no order; the only common data is a Base64
 * table built at compile time. The "Into" functions do the work for their value-returning
 * counterparts and let a caller reuse one buffer. The decoders check input while they decode it
 * and give up at the first bad character.
 */
#include "internal/core/text_util.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace korvale {
namespace {

bool IsASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space code point that starts at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  // Accepts the same code points as IsUnicodeSpace, but in UTF-8 form, so the two must change
  // together. U+2003, for example, arrives as E2 80 83 and passes the range test on the third
  // byte. s[i] is read unchecked: i must be below s.size().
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

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes outside both alphabets keep -1, "=" among them, so a decoder can tell them from the values
// 0 to 63 by sign alone.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  // The URL-safe alphabet decodes to the same values.
  t['-'] = 62;
  t['_'] = 63;
  return t;
}
constexpr std::array<int8_t, 256> kBase64 = MakeBase64Table();

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // The view is cut at end, so a sequence is matched only if it finishes exactly there and never
    // takes in bytes already trimmed.
    const size_t n = SpaceBefore(s.substr(0, end), end);
    // Stopping before end drops below begin keeps the unsigned length in the return from wrapping.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// Narrower than TrimSpace: vertical tab, form feed and the non-ASCII spaces stay.
std::string_view TrimASCIISpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Blankness is judged on the trimmed text, but the candidate is returned with its surrounding
// spaces. The result is empty when all candidates are blank.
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

// s must not view out's own buffer, which is cleared before s is read.
void LowerForMatchInto(std::string_view s, std::string& out) {
  out.clear();
  // Enough for any input, since each replacement is no longer than what it replaces. The two
  // special characters shrink to one byte, so offsets in out may differ from those in s.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB0') {  // U+0130
      out += 'i';
      ++i;
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x84' && s[i + 2] == '\xAA') {
      out += 'k';  // U+212A
      i += 2;
    } else {
      out += c;
    }
  }
}

// word must already be in lower case, because only s is folded. The two indexes advance
// separately: a long s takes two bytes of s for one letter of word.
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
  // Bytes left over in s mean it is longer than word, so a mere prefix does not match.
  return i == s.size();
}

// prefix must be in lower case. Unlike EqualFoldASCII, this compares byte for byte and does not
// accept the long s or the Kelvin sign.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// needle must be in lower case, as HasPrefixFoldASCII requires; an empty one is found in any text.
bool ContainsFoldASCII(std::string_view s, std::string_view needle) {
  if (needle.empty()) return true;
  const char first = needle[0];
  const char firstUpper =
      (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  // Adding on the left avoids the unsigned underflow that s.size() - needle.size() would give for
  // a needle longer than s.
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (s[i] != first && s[i] != firstUpper) continue;
    if (HasPrefixFoldASCII(s.substr(i), needle)) return true;
  }
  return false;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Collect the alphabet characters, dropping the four ignored blanks, then
  // pad. The URL-safe characters already map to the standard values in the
  // table. Raw buffers: this runs over whole bodies of several MiB.
  std::string clean(text.size() + 3, '\0');
  size_t n = 0;
  for (char c : text) {
    // Each character is stored first and counted only if it is not a blank, so the next one
    // overwrites a blank without a branch.
    clean[n] = c;
    n += !(c == ' ' || c == '\t' || c == '\n' || c == '\r');
  }
  while (n % 4 != 0) clean[n++] = '=';

  // Sized for full quanta; the end of the function cuts off what padding leaves unused.
  std::string out(n / 4 * 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* q = reinterpret_cast<const unsigned char*>(clean.data());
  const auto* end = q + n;
  // Every quantum but the last: four alphabet characters.
  for (; end - q > 4; q += 4) {
    const int a = kBase64[q[0]], b = kBase64[q[1]], c = kBase64[q[2]], d = kBase64[q[3]];
    // -1 has all bits set, so a single invalid character makes the combined value negative.
    if ((a | b | c | d) < 0) return std::nullopt;  // includes a misplaced "="
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    *dst++ = static_cast<unsigned char>(v >> 16);
    *dst++ = static_cast<unsigned char>(v >> 8);
    *dst++ = static_cast<unsigned char>(v);
  }
  if (q == end) return out;  // empty input
  // The last quantum: "xxxx", "xxx=" or "xx==".
  const int a = kBase64[q[0]], b = kBase64[q[1]];
  // A lone leftover character was padded to "x===", so it fails here on its second position. "QQ"
  // became "QQ==": both are 16, and 16 << 2 | 16 >> 4 gives 65, the letter "A".
  if ((a | b) < 0) return std::nullopt;
  *dst++ = static_cast<unsigned char>((a << 2) | (b >> 4));
  if (q[2] == '=') {
    if (q[3] != '=') return std::nullopt;
  } else {
    const int c = kBase64[q[2]];
    if (c < 0) return std::nullopt;
    *dst++ = static_cast<unsigned char>(((b & 0xF) << 4) | (c >> 2));
    if (q[3] != '=') {
      const int d = kBase64[q[3]];
      if (d < 0) return std::nullopt;
      *dst++ = static_cast<unsigned char>(((c & 0x3) << 6) | d);
    }
  }
  out.resize(static_cast<size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 input bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop bytes from 0x80 up from being sign-extended into the other bits of v.
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte "A" (0x41) gives 16 and 16, so "QQ"
    // followed by two "=".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  if (!PercentDecodeInto(s, plusIsSpace, out)) return std::nullopt;
  return out;
}

// The first "%" (or "+" too, with `plus`) at or after `from`, or npos. A plain
// loop: find_first_of would search the set once per character.
size_t FindEscape(std::string_view s, size_t from, bool plus) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '%' || (plus && s[i] == '+')) return i;
  }
  return std::string_view::npos;
}

// On false, out holds whatever was decoded before the bad escape. s must not view out's buffer,
// which is cleared first.
bool PercentDecodeInto(std::string_view s, bool plusIsSpace, std::string& out) {
  out.clear();
  size_t i = FindEscape(s, 0, plusIsSpace);
  if (i == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  out.reserve(s.size());
  size_t start = 0;
  while (i != std::string_view::npos) {
    out.append(s.substr(start, i - start));
    // FindEscape stops at "+" only when plusIsSpace is set, so the flag need not be tested again.
    if (s[i] == '+') {
      out += ' ';
      start = i + 1;
    } else {
      // Both hex digits must lie inside s: in "a%2F" the "%" is at 1 and 1 + 2 < 4, while "a%2"
      // fails.
      if (i + 2 >= s.size()) return false;
      const int hi = HexValue(static_cast<unsigned char>(s[i + 1]));
      const int lo = HexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>((hi << 4) | lo);
      // Scanning resumes after the escape, so decoded output is never decoded again: "%2541"
      // becomes "%41".
      start = i + 3;
    }
    i = FindEscape(s, start, plusIsSpace);
  }
  out.append(s.substr(start));
  return true;
}

bool IsWellFormedPercent(std::string_view s) {
  // Steps over the whole escape; a start beyond the end makes find return npos and ends the loop.
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || HexValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
        HexValue(static_cast<unsigned char>(s[i + 2])) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace korvale
