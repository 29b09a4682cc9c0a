// Small text helpers shared by the subscription readers and others: Unicode
// trimming, case folding against ASCII words, firstNonEmpty, base64.
// Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korvale {

// TrimSpace for a text that begins or ends with a byte that may be white
// space.
std::string_view TrimSpaceSlow(std::string_view s);

// `s` without leading and trailing Unicode white space. Invalid UTF-8 is
// never white space, so trimming stops at it. Inline for the common case, a
// text that begins and ends with an ASCII byte above the blank (0x21..0x7F,
// never white space): it is called several times for each of tens of
// thousands of links.
inline std::string_view TrimSpace(std::string_view s) {
  auto solid = [](char c) { return static_cast<unsigned char>(c) - 0x21u < 0x80u - 0x21u; };
  if (s.empty() || (solid(s.front()) && solid(s.back()))) return s;
  return TrimSpaceSlow(s);
}

// The value of one hexadecimal digit (either case), or -1.
int HexValue(unsigned char c);

// Only ASCII blanks, tabs, CR and LF.
std::string_view TrimASCIISpace(std::string_view s);

// The first candidate that is not empty after trimming, returned untrimmed;
// "" when every candidate is blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> candidates);

// Lower-cases `s` one code point at a time as far as the result can matter
// for comparisons with ASCII words: ASCII letters, plus U+0130 -> "i" and
// U+212A (Kelvin sign) -> "k", the only code points whose lower case is ASCII.
// Other bytes are copied unchanged.
std::string LowerForMatch(std::string_view s);
// The same into `out` (replacing its content), reusing its buffer. `s` may
// be a view of `out` itself.
void LowerForMatchInto(std::string_view s, std::string& out);

// True when `s` equals the lower-case ASCII word `word` without regard to
// case, under Unicode simple case folding (so U+017F matches "s" and U+212A
// matches "k").
bool EqualFoldASCII(std::string_view s, std::string_view word);

// True when `s` begins with the lower-case ASCII `prefix`, ignoring ASCII case.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);
// True when `s` contains the lower-case ASCII `needle`, ignoring ASCII case.
bool ContainsFoldASCII(std::string_view s, std::string_view needle);

// Base64 (RFC 4648 section 4) after removing tabs, line feeds, CRs and
// blanks anywhere, mapping the URL-safe "-" and "_" to "+" and "/", and
// padding with "=" to a multiple of four. nullopt on any other character,
// misplaced padding or a 4n+1 length.
std::optional<std::string> base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);

// `s` with every byte but the unreserved ones (A-Z, a-z, 0-9, "-", ".", "_",
// "~") written as "%" and two upper-case hexadecimal digits: safe as a path
// segment, a query name or a query value, whatever it holds.
std::string PercentEncode(std::string_view s);
// Percent-decodes `s` ("%" and two hexadecimal digits). With
// `plusIsSpace`, "+" becomes a blank (form encoding). nullopt when a "%" is
// not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);
// The same into `out`; false (with `out` unspecified) on a malformed escape.
bool PercentDecodeInto(std::string_view s, bool plusIsSpace, std::string& out);
// The first "%" (or also "+" when `plus`) at or after `from`, or npos.
size_t FindEscape(std::string_view s, size_t from, bool plus);
// True when every "%" in `s` is followed by two hexadecimal digits.
bool IsWellFormedPercent(std::string_view s);

}  // namespace korvale
