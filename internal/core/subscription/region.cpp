#include "internal/core/subscription/region.h"

#include <array>
#include <cstdint>
#include <utility>

namespace korvale {
namespace {

// Searched in this order; the first keyword found anywhere in the name wins,
// so "香港-日本" is HK.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> kKeywords{{
    {"香港", "HK"},     {"台湾", "TW"},     {"台灣", "TW"},     {"日本", "JP"},   {"美国", "US"},
    {"美國", "US"},     {"新加坡", "SG"},   {"韩国", "KR"},     {"韓國", "KR"},   {"英国", "GB"},
    {"英國", "GB"},     {"德国", "DE"},     {"德國", "DE"},     {"法国", "FR"},   {"法國", "FR"},
    {"荷兰", "NL"},     {"荷蘭", "NL"},     {"俄罗斯", "RU"},   {"俄羅斯", "RU"}, {"加拿大", "CA"},
    {"澳大利亚", "AU"}, {"澳洲", "AU"},     {"印度", "IN"},     {"土耳其", "TR"}, {"阿根廷", "AR"},
    {"巴西", "BR"},     {"马来西亚", "MY"}, {"馬來西亞", "MY"}, {"泰国", "TH"},   {"泰國", "TH"},
    {"越南", "VN"},     {"菲律宾", "PH"},   {"菲律賓", "PH"},   {"迪拜", "AE"},   {"瑞士", "CH"},
    {"意大利", "IT"},   {"西班牙", "ES"},   {"瑞典", "SE"},     {"芬兰", "FI"},   {"波兰", "PL"},
    {"乌克兰", "UA"},   {"中国", "CN"},     {"中國", "CN"},
}};

// The first three bytes of a keyword (each begins with a three-byte
// character) as one number.
constexpr uint32_t Lead3(std::string_view s) {
  return (uint32_t(uint8_t(s[0])) << 16) | (uint32_t(uint8_t(s[1])) << 8) | uint32_t(uint8_t(s[2]));
}

// An open-addressing table from those three bytes to the keywords that begin
// with them (a bit per keyword index), built at compile time.
constexpr size_t kLeadSlots = 128;  // a power of two, well above the 34 distinct leads
struct LeadSlot {
  uint32_t lead = 0;  // 0: empty (no keyword begins with a NUL byte)
  uint64_t keywords = 0;
};
constexpr size_t LeadHash(uint32_t lead) { return (lead * 2654435761u) >> 25; }  // 7 bits

constexpr std::array<LeadSlot, kLeadSlots> MakeLeadTable() {
  std::array<LeadSlot, kLeadSlots> t{};
  for (size_t k = 0; k < kKeywords.size(); ++k) {
    const uint32_t lead = Lead3(kKeywords[k].first);
    size_t at = LeadHash(lead);
    while (t[at].lead != 0 && t[at].lead != lead) at = (at + 1) % kLeadSlots;
    t[at].lead = lead;
    t[at].keywords |= uint64_t(1) << k;
  }
  return t;
}
constexpr std::array<LeadSlot, kLeadSlots> kLeads = MakeLeadTable();

uint64_t KeywordsStartingWith(uint32_t lead) {
  for (size_t at = LeadHash(lead);; at = (at + 1) % kLeadSlots) {
    if (kLeads[at].lead == lead) return kLeads[at].keywords;
    if (kLeads[at].lead == 0) return 0;
  }
}

// Whether the keyword `kw` is at `p`, whose first three bytes are known to
// match. A plain loop: a call to memcmp costs more for these few bytes.
bool SameTail(const unsigned char* p, std::string_view kw) {
  for (size_t j = 3; j < kw.size(); ++j) {
    if (p[j] != static_cast<unsigned char>(kw[j])) return false;
  }
  return true;
}

// The index of the first keyword of the table that occurs anywhere in `s`
// (a byte-wise search, like a substring search), or -1. One pass over the
// name: at each position only the keywords that begin with the bytes there
// are compared.
int FirstKeyword(std::string_view s) {
  int best = -1;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i + 6 <= s.size(); ++i) {  // every keyword is at least six bytes
    // The leads of all keywords are U+4E00..U+9FFF, encoded E4..E9.
    if (p[i] < 0xE4 || p[i] > 0xE9) continue;
    uint64_t candidates = KeywordsStartingWith((uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) |
                                               uint32_t(p[i + 2]));
    // Only keywords before the best one so far can improve on it.
    if (best >= 0) candidates &= (uint64_t(1) << best) - 1;
    while (candidates != 0) {
      const int k = __builtin_ctzll(candidates);
      candidates &= candidates - 1;
      const std::string_view kw = kKeywords[k].first;
      if (kw.size() <= s.size() - i && SameTail(p + i, kw)) {
        best = k;
        break;  // lower bits were tried first, so this is the best at this position
      }
    }
    if (best == 0) break;
  }
  return best;
}

// The codes of the region pattern (upper case only; "CN" is not among them).
constexpr std::array<std::string_view, 30> kPatternCodes{
    "TW", "HK", "JP", "US", "SG", "KR", "GB", "UK", "DE", "FR", "NL", "RU", "CA", "AU", "IN",
    "TR", "AR", "BR", "MY", "TH", "VN", "PH", "AE", "CH", "IT", "ES", "SE", "FI", "PL", "UA"};

// For each first letter A..Z, a bit per second letter that makes a code.
constexpr std::array<uint32_t, 26> MakeCodeTable() {
  std::array<uint32_t, 26> t{};
  for (std::string_view code : kPatternCodes) t[code[0] - 'A'] |= uint32_t(1) << (code[1] - 'A');
  return t;
}
constexpr std::array<uint32_t, 26> kCodes = MakeCodeTable();

bool IsASCIILetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// The region pattern, matched by hand. A code at position p matches when the
// byte before it is not an ASCII letter (or p is 0) and the byte after it is
// not an ASCII letter (or the name ends). The "\d*" between never changes the
// outcome: a digit after the code is itself a non-letter. The leftmost match
// of the pattern is therefore the smallest such p (two candidate codes cannot
// share the non-letter that precedes them). Returns that p, or npos.
size_t MatchPattern(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i + 2 <= s.size(); ++i) {
    if (!IsUpper(p[i]) || !IsUpper(p[i + 1])) continue;
    if (i > 0 && IsASCIILetter(p[i - 1])) continue;
    if (i + 2 < s.size() && IsASCIILetter(p[i + 2])) continue;
    if (kCodes[p[i] - 'A'] & (uint32_t(1) << (p[i + 1] - 'A'))) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string regionOf(std::string_view name) {
  if (const int k = FirstKeyword(name); k >= 0) return std::string(kKeywords[k].second);
  const size_t at = MatchPattern(name);
  if (at == std::string_view::npos) return {};
  if (name[at] == 'U' && name[at + 1] == 'K') return "GB";
  return std::string(name.substr(at, 2));
}

}  // namespace korvale
