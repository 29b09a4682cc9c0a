// Every node of a corpus of subscriptions in the shapes providers serve
// (tests/subscription/corpus: share links, the same as base64 in both
// alphabets, Clash YAML in block, flow and JSON style) becomes a document the
// real core accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/core/base/text_util.h"
#include "internal/core/coreconfig/config.h"
#include "internal/core/subscription/subscription.h"
#include "tests/support/testing.h"

namespace korvale {
namespace {

using namespace korvale::testkit;

std::string corpusFile(const std::string& name) {
  std::ifstream in(std::string(KORVALE_SOURCE_DIR) + "/tests/subscription/corpus/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string wrappedBase64(std::string_view text, bool urlSafe) {
  std::string b = base64Encode(text);
  if (urlSafe) {
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
  }
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

struct CorpusCase {
  const char* name;
  std::string (*body)();
  size_t nodes;         // notices, unsupported types and transports left out
  std::string skipped;  // what the user is told about what was left out
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.name; }

class SubscriptionCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(SubscriptionCorpus, EveryNodePassesTheCoreCheck) {
  const CorpusCase& c = GetParam();
  const std::string body = c.body();
  ASSERT_FALSE(body.empty()) << "corpus file missing";
  auto parsed = ParseSubscription(body, nullptr);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->Nodes.size(), c.nodes);
  EXPECT_EQ(SkippedNotice(parsed->Skipped), c.skipped);

  TempDir dir;
  KT_ASSIGN_OR_FAIL(std::string rules, dir.MakeDir("rule-sets"));
  KT_ASSERT_OK(WriteRuleSets(rules));
  int i = 0;
  for (const Node& node : parsed->Nodes) {
    SCOPED_TRACE(node.Name);
    auto doc = BuildConfig(node, DefaultSettings(), rules, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    KT_ASSIGN_OR_FAIL(std::string path,
                      dir.Write("node-" + std::to_string(i++) + ".json", doc.value()));
    KT_ASSIGN_OR_FAIL(CommandResult check, CheckConfig(path));
    EXPECT_EQ(check.exitCode, 0) << check.err << check.out << "\n" << doc.value();
  }
}

const char* const kLinksSkipped =
    "已跳过 7 个节点：传输方式 xhttp 不受支持 ×2，链接无法读取 ×1，REALITY 公钥无效 ×1，VLESS "
    "Encryption 不受支持 ×1，流控 xtls-rprx-direct 不受支持 ×1，链接类型 wireguard 不受支持 ×1";

INSTANTIATE_TEST_SUITE_P(
    Bodies, SubscriptionCorpus,
    ::testing::Values(
        CorpusCase{"Links", [] { return corpusFile("links.txt"); }, 23, kLinksSkipped},
        CorpusCase{"LinksBase64", [] { return wrappedBase64(corpusFile("links.txt"), false); }, 23,
                   kLinksSkipped},
        CorpusCase{"LinksURLSafeBase64",
                   [] { return wrappedBase64(corpusFile("links.txt"), true); }, 23, kLinksSkipped},
        CorpusCase{"ClashBlock", [] { return corpusFile("clash-block.yaml"); }, 15,
                   "已跳过 2 个节点：传输方式 xhttp 不受支持 ×1，REALITY 公钥无效 ×1"},
        CorpusCase{"ClashFlowCRLFWithBOM", [] { return corpusFile("clash-flow.yaml"); }, 7, ""},
        CorpusCase{"ClashJSONStyle", [] { return corpusFile("clash-json.yaml"); }, 3, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The tool prints what a refresh would tell the user about the entries left
// out: in its JSON and, for a person at the terminal, on standard error.
TEST(SubscriptionTool, PrintsTheSkippedNotice) {
  const std::string file = std::string(KORVALE_SOURCE_DIR) + "/tests/subscription/corpus/links.txt";
  KT_ASSIGN_OR_FAIL(CommandResult r, RunCommand({KORVALE_TOOL, "subscription", "parse", file}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, std::string(kLinksSkipped) + "\n");
  auto out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out.at("skipped"), kLinksSkipped);
  EXPECT_EQ(out.at("nodes").size(), 23u);
}

}  // namespace
}  // namespace korvale
