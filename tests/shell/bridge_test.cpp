// The call bridge between the page and the bound methods.
#include "app/shell/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace korvale {
namespace {

using nlohmann::json;

json reply(const std::string& text) { return json::parse(text); }

Bridge sampleBridge() {
  return Bridge({
      {"Echo", [](const json& args) -> Result<BoundResult> { return BoundResult(args); }},
      {"GetState",
       [](const json&) -> Result<BoundResult> {
         return BoundResult(JsonText{R"({"status":"disconnected"})"});
       }},
      {"Quit", [](const json&) -> Result<BoundResult> { return BoundResult(json(nullptr)); }},
      {"SetMode", [](const json&) -> Result<BoundResult> { return Error("无效的分流模式"); }},
      {"Throws",
       [](const json& args) -> Result<BoundResult> {
         return BoundResult(json(args.at(0).get<int>()));  // throws for a text argument
       }},
  });
}

TEST(BridgeDispatch, RepliesCarryResultsAndErrors) {
  const Bridge bridge = sampleBridge();
  struct Case {
    const char* name;
    std::string message;
    json want;
  } cases[] = {
      {"arguments arrive as the array",
       R"({"method":"Echo","args":["节点|443|香港",2,{"k":null}]})",
       {{"ok", true}, {"result", {"节点|443|香港", 2, {{"k", nullptr}}}}}},
      {"missing args means none",
       R"({"method":"Echo"})",
       {{"ok", true}, {"result", json::array()}}},
      {"object result",
       R"({"method":"GetState","args":[]})",
       {{"ok", true}, {"result", {{"status", "disconnected"}}}}},
      {"no result is null", R"({"method":"Quit","args":[]})", {{"ok", true}, {"result", nullptr}}},
      {"an error rejects with its text",
       R"({"method":"SetMode","args":["Rule"]})",
       {{"ok", false}, {"error", "无效的分流模式"}}},
      {"unknown method",
       R"({"method":"Format","args":[]})",
       {{"ok", false}, {"error", "未知方法：Format"}}},
      {"names are case-sensitive",
       R"({"method":"getState"})",
       {{"ok", false}, {"error", "未知方法：getState"}}},
      {"not JSON", "{method", {{"ok", false}, {"error", "调用格式错误"}}},
      {"not an object", R"(["Echo"])", {{"ok", false}, {"error", "调用格式错误"}}},
      {"method not a text", R"({"method":7})", {{"ok", false}, {"error", "调用格式错误"}}},
      {"args not an array",
       R"({"method":"Echo","args":"x"})",
       {{"ok", false}, {"error", "调用格式错误：Echo"}}},
      {"empty message", "", {{"ok", false}, {"error", "调用格式错误"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply(bridge.Dispatch(c.message)), c.want) << c.name;
  }
}

TEST(BridgeDispatch, AnEscapingExceptionBecomesARejection) {
  const json r = reply(sampleBridge().Dispatch(R"({"method":"Throws","args":["x"]})"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("调用失败：Throws")) << r;
}

TEST(BridgeDispatch, InvalidUtf8InTheResultIsRepaired) {
  const Bridge bridge(
      {{"Bad", [](const json&) -> Result<BoundResult> { return BoundResult(json("a\xff")); }}});
  EXPECT_EQ(reply(bridge.Dispatch(R"({"method":"Bad"})"))["result"], "a\xEF\xBF\xBD");
}

TEST(BridgeScripts, RuntimeGetsTheMethodNamesAndEventsAreValidScript) {
  const std::string runtime = RuntimeScript(sampleBridge());
  EXPECT_NE(runtime.find(R"(["Echo","GetState","Quit","SetMode","Throws"])"), std::string::npos);
  EXPECT_EQ(runtime.find("/*@METHODS@*/"), std::string::npos);

  // The payload travels as a single-quoted string for JSON.parse: read back
  // as the script engine reads that string, it is the payload's text. A line
  // separator is escaped (older script engines end a string literal there).
  const std::string head =
      R"(window.__korvaleDispatch && window.__korvaleDispatch("state", JSON.parse(')";
  const std::string tail = "'));";
  const json payloads[] = {
      json::object(),
      {{"name", "a\u2028b</script>"}},
      {{"name", "it's \\ a \"quote\" \n"}, {"list", {"'", "\\'", "\\\\"}}},
  };
  for (const json& payload : payloads) {
    const std::string text = EventPayloadText(payload);
    const std::string script = EventScript("state", text);
    EXPECT_EQ(script.find("\u2028"), std::string::npos) << script;
    ASSERT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
    const std::string literal =
        script.substr(head.size(), script.size() - head.size() - tail.size());
    std::string read;
    for (size_t i = 0; i < literal.size(); ++i) {
      ASSERT_NE(literal[i], '\'') << "an unescaped quote ends the string: " << script;
      if (literal[i] == '\\') ++i;  // \\ and \' stand for the character after
      ASSERT_LT(i, literal.size()) << script;
      read += literal[i];
    }
    EXPECT_EQ(read, text);
    EXPECT_EQ(json::parse(read), payload);
  }
}

// Calls must not wait for one another: a slow one (a connect, a dialog) would
// otherwise freeze every other button of the page.
TEST(CallThreads, CallsRunAtTheSameTime) {
  constexpr int kCalls = 4;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<int> sawAll{0};
  const Bridge bridge(
      {{"Wait", [&](const json&) -> Result<BoundResult> {
          std::unique_lock lock(mu);
          ++inside;
          cv.notify_all();
          if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside == kCalls; })) {
            ++sawAll;
          }
          return BoundResult(json(nullptr));
        }}});
  std::vector<std::string> replies(kCalls);
  {
    CallThreads threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.Start([&, i] { replies[i] = bridge.Dispatch(R"({"method":"Wait"})"); });
    }
    threads.JoinAll();
  }
  EXPECT_EQ(sawAll.load(), kCalls);
  for (const auto& r : replies) EXPECT_EQ(reply(r)["ok"], true);
}

TEST(CallThreads, FinishedThreadsAreReapedAndJoinAllWaits) {
  std::atomic<int> done{0};
  CallThreads threads;
  for (int i = 0; i < 200; ++i) threads.Start([&] { ++done; });
  threads.JoinAll();
  EXPECT_EQ(done.load(), 200);
}

}  // namespace
}  // namespace korvale
