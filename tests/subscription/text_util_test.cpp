#include <gtest/gtest.h>

#include <string>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/region.h"

#include <random>
#include <regex>

namespace korvale {
namespace {

TEST(TextUtil, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("\u3000\u00a0 \t\r\nabc\u2003\u0085\u2029"), "abc");
  EXPECT_EQ(TrimSpace("\u200babc\ufeff"), "\u200babc\ufeff");  // not white space
  EXPECT_EQ(TrimSpace("\xe3\x80"), "\xe3\x80");                // a cut sequence is not either
  EXPECT_EQ(TrimSpace("\xc2\xa0\xc2"), "\xc2");
  EXPECT_EQ(TrimSpace(" \u3000 "), "");
  EXPECT_EQ(firstNonEmpty({"", " \u3000", " a ", "b"}), " a ");
  EXPECT_EQ(firstNonEmpty({"", "  "}), "");
}

TEST(TextUtil, CaseRules) {
  EXPECT_EQ(LowerForMatch("WebSoc\u212Aet"), "websocket");
  EXPECT_EQ(LowerForMatch("REAL\u0130TY"), "reality");
  EXPECT_EQ(LowerForMatch("Ä"), "Ä");
  EXPECT_TRUE(EqualFoldASCII("FALSE", "false"));
  EXPECT_TRUE(EqualFoldASCII("fal\u017Fe", "false"));
  EXPECT_FALSE(EqualFoldASCII("falsey", "false"));
  EXPECT_FALSE(EqualFoldASCII("fals", "false"));
}

TEST(TextUtil, Base64) {
  struct Case {
    std::string text;
    bool ok;
    std::string decoded;
  } cases[] = {
      {"aGVsbG8=", true, "hello"},
      {"aGVsbG8", true, "hello"},
      {"aGVs\r\nbG8 \t", true, "hello"},
      {"-_-_", true, "\xfb\xff\xbf"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"aGV=sbG8", false, ""},
      {"aGVsbG8==", false, ""},  // 4n+1 characters after padding
      {"a", false, ""},
      {"aGVsbG8\v", false, ""},
      {"aGVs!G8=", false, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = base64Decode(c.text);
    ASSERT_EQ(d.has_value(), c.ok);
    if (d) {
      EXPECT_EQ(*d, c.decoded);
    }
  }
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  }
}

// What a delay request's path carries (a node's tag, a test address) must
// come back whole and add no path, query or fragment of its own.
TEST(TextUtil, PercentEncodeKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"a b+c&d=e?f#g/h%", "a%20b%2Bc%26d%3De%3Ff%23g%2Fh%25"},
      {"https://x.example/204?a=1", "https%3A%2F%2Fx.example%2F204%3Fa%3D1"},
      {"香港", "%E9%A6%99%E6%B8%AF"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(PercentEncode(in), want) << in;
    EXPECT_EQ(PercentDecode(want, /*plusIsSpace=*/true), in) << want;
  }
}

TEST(Region, KeywordsComeBeforeThePattern) {
  struct Case {
    std::string name;
    std::string code;
  } cases[] = {
      {"Auto", ""},
      {"UK-London", "GB"},
      {"中国中转", "CN"},
      {"香港-JP-01", "HK"},
      {"US 01", "US"},
      {"JP2 IEPL", "JP"},
      {"🇺🇸US", "US"},
      {"Tokyo-JP", "JP"},
      {"USA", ""},
      {"Hongkong", ""},
      {"us 01", ""},
      {"CN2 GIA", ""},
      {"美国-日本中转", "JP"},
      {"台灣 01", "TW"},
      {"x-DE9y", "DE"},
      {"HKUS", ""},
      {"HK|US", "HK"},
      {"SG", "SG"},
      {"1US", "US"},
      {"澳大利亚 AU", "AU"},
      {"\xff"
       "FR",
       "FR"},
  };
  for (const Case& c : cases) EXPECT_EQ(regionOf(c.name), c.code) << c.name;
}

// The hand-written matcher against the regular expression it stands for, on
// names made of the characters that matter to it.
TEST(Region, PatternMatcherAgreesWithTheRegex) {
  const std::regex pattern(
      "(?:^|[^A-Za-z])(TW|HK|JP|US|SG|KR|GB|UK|DE|FR|NL|RU|CA|AU|IN|TR|AR|BR|MY|TH|VN|PH|AE|CH|IT|"
      "ES|SE|FI|PL|UA)[0-9]*(?:[^A-Za-z]|$)");
  const std::string pieces[] = {"U",
                                "S",
                                "K",
                                "G",
                                "B",
                                "H",
                                "J",
                                "P",
                                "A",
                                "a",
                                "z",
                                "0",
                                "7",
                                "-",
                                " ",
                                "|",
                                "\xf0\x9f\x87\xba",
                                "é",
                                "C",
                                "N"};
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    const int len = static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) name += pieces[rng() % std::size(pieces)];
    std::smatch m;
    std::string expected;
    if (std::regex_search(name, m, pattern)) expected = m[1] == "UK" ? "GB" : m[1].str();
    ASSERT_EQ(regionOf(name), expected) << name;
  }
}

}  // namespace
}  // namespace korvale
