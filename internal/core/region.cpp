#include "internal/core/region.h"

#include <array>
#include <cstring>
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

// The codes of the region pattern (upper case only; "CN" is not among them).
constexpr std::array<std::string_view, 30> kPatternCodes{
    "TW", "HK", "JP", "US", "SG", "KR", "GB", "UK", "DE", "FR", "NL", "RU", "CA", "AU", "IN",
    "TR", "AR", "BR", "MY", "TH", "VN", "PH", "AE", "CH", "IT", "ES", "SE", "FI", "PL", "UA"};

bool IsASCIILetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The pattern code spelled by the two bytes at p, or "".
std::string_view PatternCodeAt(std::string_view s, size_t p) {
  for (std::string_view code : kPatternCodes) {
    if (s[p] == code[0] && s[p + 1] == code[1]) return code;
  }
  return {};
}

// The region pattern, matched by hand. A code at position p matches when the
// byte before it is not an ASCII letter (or p is 0) and the byte after it is
// not an ASCII letter (or the name ends). The "\d*" between never changes the
// outcome: a digit after the code is itself a non-letter. The leftmost match
// of the pattern is therefore the smallest such p (two candidate codes cannot
// share the non-letter that precedes them).
std::string_view MatchPattern(std::string_view s) {
  for (size_t p = 0; p + 2 <= s.size(); ++p) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c < 'A' || c > 'Z') continue;
    if (p > 0 && IsASCIILetter(static_cast<unsigned char>(s[p - 1]))) continue;
    if (p + 2 < s.size() && IsASCIILetter(static_cast<unsigned char>(s[p + 2]))) continue;
    std::string_view code = PatternCodeAt(s, p);
    if (!code.empty()) return code;
  }
  return {};
}

bool HasNonASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::string regionOf(std::string_view name) {
  // Every keyword is non-ASCII, so a pure ASCII name can skip the table.
  if (HasNonASCII(name)) {
    for (const auto& [keyword, code] : kKeywords) {
      if (name.find(keyword) != std::string_view::npos) return std::string(code);
    }
  }
  std::string_view code = MatchPattern(name);
  if (code == "UK") return "GB";
  return std::string(code);
}

}  // namespace korvale
