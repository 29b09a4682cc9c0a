#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/coreconfig/config_parts.h"

namespace korvale {
namespace {

using Strings = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string text;
  Strings domains, suffixes, cidrs;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class CustomRulesSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CustomRulesSplit, ListsInTextOrder) {
  const SplitCase& c = GetParam();
  CustomRules got = parseCustomRules(c.text);
  EXPECT_EQ(got.domains, c.domains);
  EXPECT_EQ(got.suffixes, c.suffixes);
  EXPECT_EQ(got.cidrs, c.cidrs);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CustomRulesSplit,
    ::testing::Values(
        SplitCase{"Empty", "", {}, {}, {}},
        SplitCase{"AllCommentsAndSeparators", "#one\n\n//two\r\n\t  ,，", {}, {}, {}},
        SplitCase{"EverySeparator",
                  "a.com,b.com，c.com d.com\te.com\nf.com\rg.com",
                  {"a.com", "b.com", "c.com", "d.com", "e.com", "f.com", "g.com"},
                  {},
                  {}},
        // Only the field that begins with the marker is skipped.
        SplitCase{"CommentWordsBecomeDomains",
                  "# proxy these\nx.com",
                  {"proxy", "these", "x.com"},
                  {},
                  {}},
        SplitCase{"SlashCommentField", "//note y.com", {"y.com"}, {}, {}},
        SplitCase{"PrefixesIgnoreCaseValuesKeepIt",
                  "SUFFIX:Google.COM Domain:WWW.Example.org iP:10.1.0.0/16 *.Baidu.com",
                  {"WWW.Example.org"},
                  {"Google.COM", "Baidu.com"},
                  {"10.1.0.0/16"}},
        SplitCase{"CIDRShapes",
                  "10.0.0.0/8 fc00::/7 192.0.2.1 2001:db8::1 ip:2001:db8::1",
                  {"192.0.2.1", "2001:db8::1"},
                  {},
                  {"10.0.0.0/8", "fc00::/7", "2001:db8::1"}},
        // The remainder after a prefix is taken as it stands, empty included.
        SplitCase{"BarePrefixesGiveEmptyEntries",
                  "suffix: ip: 10.0.0.0/8 domain:",
                  {""},
                  {""},
                  {"", "10.0.0.0/8"}},
        SplitCase{"DuplicatesStay",
                  "a.com a.com *.b.com *.b.com",
                  {"a.com", "a.com"},
                  {"b.com", "b.com"},
                  {}},
        // Unicode blanks are trimmed from fields but do not split them.
        SplitCase{"UnicodeBlanksTrimmed", "\u3000a.com\u00a0,\u2003#x", {"a.com"}, {}, {}},
        // A non-ASCII capital that lower-cases to "i" does not make an "ip:" prefix.
        SplitCase{"PrefixFoldingIsASCIIOnly", "\u0130p:10.0.0.0/8", {"\u0130p:10.0.0.0/8"}, {}, {}},
        SplitCase{"InvalidUTF8KeptInField", "a\xff.com", {"a\xff.com"}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsCIDRToken, ShapeOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0/8", true}, {"fc00::/7", true},    {"FE80::/10", true}, {"/", true},
      {"dead/beef", true},  {"10.0.0.1", false},   {"", false},         {"10.0.0.0/8x", false},
      {"a.com/8", false},   {" 10.0.0.0/8", false}};
  for (const auto& [token, want] : cases) EXPECT_EQ(isCIDRToken(token), want) << token;
}

TEST(AppendCustomRules, OneRulePerNonEmptyListInOrder) {
  nlohmann::json rules = nlohmann::json::array({{{"action", "sniff"}}});
  appendCustomRules(rules, CustomRules{{"a.com"}, {}, {"10.0.0.0/8", "fc00::/7"}}, "proxy");
  EXPECT_EQ(rules, nlohmann::json::parse(R"([
    {"action": "sniff"},
    {"domain": ["a.com"], "outbound": "proxy"},
    {"ip_cidr": ["10.0.0.0/8", "fc00::/7"], "outbound": "proxy"}])"));
  appendCustomRules(rules, CustomRules{}, "direct");
  EXPECT_EQ(rules.size(), 3u);
}

}  // namespace
}  // namespace korvale
