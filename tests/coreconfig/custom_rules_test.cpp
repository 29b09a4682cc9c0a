#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/coreconfig/config_parts.h"
#include "internal/core/coreconfig/custom_rules.h"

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
        // A comment marker comments out the rest of its line, words and all.
        SplitCase{"CommentRunsToLineEnd",
                  "# proxy these\nx.com // and this one\r\ny.com",
                  {"x.com", "y.com"},
                  {},
                  {}},
        SplitCase{"SlashCommentField", "//note y.com", {}, {}, {}},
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

// What a user may type and what the check says: the first unusable entry,
// with the line it is on, or nothing.
TEST(CheckCustomRules, NamesTheFirstUnusableEntryAndItsLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"# 公司内网\nsuffix:corp.example ip:10.0.0.0/8\n*.cn,fc00::/7 ip:192.0.2.1 "
       "suffix:.example.org",
       ""},
      {"a.com\nb.com\nsuffix:", "第 3 行：suffix: 后面缺少域名"},
      {"SUFFIX: x.com", "第 1 行：SUFFIX: 后面缺少域名"},
      {"domain:", "第 1 行：domain: 后面缺少域名"},
      {"*.", "第 1 行：*. 后面缺少域名"},
      {"ip:", "第 1 行：ip: 后面缺少 IP 地址或网段"},
      {"x.com\r\nip:999.1.1.1/8",
       "第 2 行：“ip:999.1.1.1/8” 不是有效的 IP 地址或网段（如 10.0.0.0/8）"},
      {"10.0.0.0/99", "第 1 行：“10.0.0.0/99” 不是有效的 IP 地址或网段（如 10.0.0.0/8）"},
      {"fc00::/129", "第 1 行：“fc00::/129” 不是有效的 IP 地址或网段（如 10.0.0.0/8）"},
      {"ip:10.0.0.0/", "第 1 行：“ip:10.0.0.0/” 不是有效的 IP 地址或网段（如 10.0.0.0/8）"},
      {"https://a.com", "第 1 行：“https://a.com” 不是有效的域名，只写域名本身（如 google.com）"},
      {"ok.com\n\n\ngeosite:cn bad..com",
       "第 4 行：“geosite:cn” 不是有效的域名，只写域名本身（如 google.com）"},
      // Comments are not checked, nor is what follows them on their line.
      {"a.com # ip: suffix:\n// https://x", ""},
  };
  for (const auto& [text, want] : cases) {
    auto got = CheckCustomRules(text);
    EXPECT_EQ(got ? got->message : "", want) << text;
  }
}

}  // namespace
}  // namespace korvale
