// The tree the YAML list reader hands to the per-type readers: lookups,
// merge precedence, sequences and what lives past an item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/subscription/yaml_reader.h"

namespace korvale {
namespace {

std::vector<std::string> Texts(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  readYamlList("proxies:\n" + std::string(text), "proxies",
               [&](const YamlNode& item) { out.emplace_back(item.textAt({key})); });
  return out;
}

TEST(YamlReader, WhichValueOfAKeyCounts) {
  struct Case {
    const char* item;
    const char* want;  // the value of "k"
  } cases[] = {
      {"- {k: 1}", "1"},
      {"- {K: 1}", "1"},              // keys compare without regard to ASCII case
      {"- {k: 1, k: 2}", "2"},        // an own key repeated: the last
      {"- {<<: {k: 1}, k: 2}", "2"},  // own keys win over merged ones
      {"- {k: 2, <<: {k: 1}}", "2"},
      {"- {<<: [{k: 1}, {k: 2}]}", "1"},  // of merged mappings the first
      {"- {<<: {j: 1}}", ""},
      {"- {k: [1]}", ""},  // not a scalar
      {"- {k: }", ""},     // a null
      {"- k", ""},         // not a mapping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(Texts(std::string(c.item) + "\n", "k"), std::vector<std::string>{c.want});
  }
}

TEST(YamlReader, SequencesKeepTheirOrderAndAnchorsOutliveTheirItem) {
  std::vector<std::string> seen;
  readYamlList(
      "proxies:\n"
      "  - {list: &l [a, \"b\", 'c'], opts: &o {x: 1}}\n"
      "  - {list: *l, opts: *o}\n",
      "proxies", [&](const YamlNode& item) {
        const YamlNode* list = item.get("list");
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(list->isList());
        std::string joined;
        for (const YamlMember* m = list->members(); m != nullptr; m = m->next) {
          EXPECT_TRUE(m->key.empty());
          joined += m->value->text();
        }
        seen.push_back(joined + std::string(item.textAt({"opts", "x"})));
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"abc1", "abc1"}));
}

}  // namespace
}  // namespace korvale
