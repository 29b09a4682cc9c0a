// korvale-tool config build: the document BuildConfig makes, from a node and
// settings in their JSON forms; a refusal is an error text and exit status 1.
#include <gtest/gtest.h>

#include "internal/core/coreconfig/config.h"
#include "internal/core/model/model_json.h"
#include "tests/support/testing.h"

namespace korvale {
namespace {

using namespace korvale::testkit;

Node sampleNode() {
  Node n;
  n.Name = "东京";
  n.Server = "198.51.100.20";
  n.Port = 443;
  n.Protocol = "vless";
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.Transport = "grpc";
  n.GRPCService = "svc";
  n.TLS = true;
  return n;
}

TEST(ConfigTool, PrintsTheBuiltDocument) {
  TempDir dir;
  Settings settings = DefaultSettings();
  settings.Mode = "global";
  settings.UseTUN = true;
  KT_ASSIGN_OR_FAIL(std::string node, dir.Write("node.json", ToJson(sampleNode()).dump()));
  KT_ASSIGN_OR_FAIL(std::string set, dir.Write("settings.json", ToJson(settings).dump()));
  KT_ASSIGN_OR_FAIL(CommandResult r, RunCommand({KORVALE_TOOL, "config", "build", node, set,
                                                 "--rules", "/opt/rules/", "--secret", "s3"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto want = BuildConfig(sampleNode(), settings, "/opt/rules/", "s3");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(r.out, want.value());
}

TEST(ConfigTool, DefaultsToTheHelperRulesAndAFreshSecret) {
  TempDir dir;
  KT_ASSIGN_OR_FAIL(std::string node, dir.Write("node.json", ToJson(sampleNode()).dump()));
  // Keys left out keep their defaults (rule mode here).
  KT_ASSIGN_OR_FAIL(std::string set, dir.Write("settings.json", "{}"));
  std::string secrets[2];
  for (auto& secret : secrets) {
    KT_ASSIGN_OR_FAIL(CommandResult r, RunCommand({KORVALE_TOOL, "config", "build", node, set}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["route"]["rule_set"][1]["path"],
              "/Library/Application Support/Korvale/rule-sets/geosite-cn.srs");
    secret = doc["experimental"]["clash_api"]["secret"].get<std::string>();
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    EXPECT_EQ(secret.size(), 32u);
  }
  EXPECT_NE(secrets[0], secrets[1]);
}

TEST(ConfigTool, RefusalsAndBadInput) {
  TempDir dir;
  Node noPort = sampleNode();
  noPort.Port = 0;
  KT_ASSIGN_OR_FAIL(std::string refused, dir.Write("refused.json", ToJson(noPort).dump()));
  KT_ASSIGN_OR_FAIL(std::string node, dir.Write("node.json", ToJson(sampleNode()).dump()));
  KT_ASSIGN_OR_FAIL(std::string set, dir.Write("settings.json", "{}"));
  KT_ASSIGN_OR_FAIL(std::string broken, dir.Write("broken.json", "{\"port\": \"443\""));
  KT_ASSIGN_OR_FAIL(std::string wrongType, dir.Write("wrong.json", "{\"useTUN\": \"yes\"}"));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string inError;
  } cases[] = {
      {{"build", refused, set}, 1, "请先选择一个节点"},
      {{"build", broken, set}, 1, broken},
      {{"build", node, wrongType}, 1, wrongType},
      {{"build", node, dir.File("missing.json")}, 1, "missing.json"},
      {{"build", node}, 2, "usage"},
      {{"build", node, set, "--secret"}, 2, "usage"},
      {{"build", node, set, "--colour", "x"}, 2, "usage"},
      {{"show", node, set}, 2, "usage"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KORVALE_TOOL, "config"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    KT_ASSIGN_OR_FAIL(CommandResult r, RunCommand(argv));
    EXPECT_EQ(r.exitCode, c.exitCode) << JoinArgs(c.args);
    EXPECT_EQ(r.out, "") << JoinArgs(c.args);
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << JoinArgs(c.args) << ": " << r.err;
  }
}

}  // namespace
}  // namespace korvale
