#include "app/shell/bridge.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/shell/embedded_files.h"
#include "internal/core/base/json_text.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/model/model_json.h"

namespace korvale {
namespace {

using nlohmann::json;

std::string replyOk(const BoundResult& result) {
  if (const auto* text = std::get_if<JsonText>(&result)) {
    // As the dump of {"ok": true, "result": R} has it.
    return R"({"ok":true,"result":)" + text->text + "}";
  }
  json reply = {{"ok", true}, {"result", std::get<json>(result)}};
  return DumpJson(reply, JsonLayout::kCompact);
}

std::string replyError(const std::string& text) { return RejectionReply(text); }

// The placeholder of bridge_runtime.js that receives the method names.
constexpr std::string_view kMethodsPlaceholder = "/*@METHODS@*/[]";

}  // namespace

Bridge::Bridge(const std::vector<std::pair<std::string, BoundCall>>& methods) {
  for (const auto& [name, call] : methods) {
    if (methods_.emplace(name, call).second) names_.push_back(name);
  }
}

std::string Bridge::Dispatch(std::string_view message) const {
  Result<json> parsed = ParseJsonText(message);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("method") ||
      !(*parsed)["method"].is_string()) {
    return replyError("调用格式错误");
  }
  const std::string method = (*parsed)["method"].get<std::string>();
  json args = json::array();
  if (auto it = parsed->find("args"); it != parsed->end()) {
    if (!it->is_array()) return replyError(fmt::format("调用格式错误：{}", method));
    args = *it;
  }
  auto found = methods_.find(method);
  if (found == methods_.end()) return replyError(fmt::format("未知方法：{}", method));

  // A bound method reports its failures as results; an exception that still
  // escapes one (a JSON conversion of an argument of the wrong type, say) must
  // not end the process from a worker thread, so it becomes a rejection.
  try {
    Result<BoundResult> result = found->second(args);
    if (!result.ok()) return replyError(result.error().text());
    return replyOk(result.value());
  } catch (const std::exception& e) {
    return replyError(fmt::format("调用失败：{}：{}", method, e.what()));
  } catch (...) {
    return replyError(fmt::format("调用失败：{}", method));
  }
}

std::string RuntimeScript(const Bridge& bridge) {
  std::string script(EmbeddedRuntimeScript());
  const std::string names =
      DumpJson(json(bridge.MethodNames()), JsonLayout::kCompact, LineSeparators::kEscape);
  if (auto at = script.find(kMethodsPlaceholder); at != std::string::npos) {
    script.replace(at, kMethodsPlaceholder.size(), names);
  }
  return script;
}

std::string EventScript(const std::string& name, std::string_view payloadJson) {
  // The payload goes in as a string for JSON.parse, not as a literal of the
  // script: the script engine took seconds to compile a large node list's
  // object literal (tens of megabytes), JSON.parse reads its text in a
  // fraction of that. In single quotes, only the backslashes and single
  // quotes of the text need an escape: JSON text holds no line breaks, and
  // U+2028/U+2029 come escaped.
  constexpr std::string_view head = "window.__korvaleDispatch && window.__korvaleDispatch(";
  std::string script;
  script.reserve(head.size() + name.size() + payloadJson.size() + payloadJson.size() / 64 + 32);
  script += head;
  AppendJsonString(script, name, LineSeparators::kEscape);
  script += ", JSON.parse('";
  // A plain scan: find_first_of tests each byte against the set one by one.
  const char* from = payloadJson.data();
  const char* const end = from + payloadJson.size();
  while (from < end) {
    const char* at = from;
    while (at < end && *at != '\\' && *at != '\'') ++at;
    script.append(from, at);
    if (at == end) break;
    script += '\\';
    script += *at;
    from = at + 1;
  }
  script += "'));";
  return script;
}

std::string EventPayloadText(const nlohmann::json& payload) {
  return DumpJson(payload, JsonLayout::kCompact, LineSeparators::kEscape);
}

void CallThreads::Start(std::function<void()> task) {
  auto slot = std::make_shared<Slot>();
  std::vector<std::shared_ptr<Slot>> finished;
  {
    std::lock_guard lock(mu_);
    std::erase_if(slots_, [&](const std::shared_ptr<Slot>& s) {
      if (!s->done) return false;
      finished.push_back(s);
      return true;
    });
    slots_.push_back(slot);
    slot->thread = JoiningThread([this, slot, task = std::move(task)] {
      task();
      std::lock_guard lock(mu_);
      slot->done = true;
      taskEnded_.notify_all();
    });
  }
  for (auto& s : finished) s->thread.join();
}

void CallThreads::JoinAll() {
  for (;;) {
    std::vector<std::shared_ptr<Slot>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(slots_);
    }
    if (all.empty()) return;
    for (auto& s : all) s->thread.join();
  }
}

std::string RejectionReply(const std::string& text) {
  nlohmann::json reply = {{"ok", false}, {"error", text}};
  return DumpJson(reply, JsonLayout::kCompact);
}

bool CallThreads::JoinUntil(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Slot>> all;
  bool ended;
  {
    std::unique_lock lock(mu_);
    ended = taskEnded_.wait_until(lock, deadline, [&] {
      return std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->done; });
    });
    all.swap(slots_);
  }
  for (auto& s : all) {
    bool done;
    {
      std::lock_guard lock(mu_);
      done = s->done;
    }
    if (done) {
      s->thread.join();
    } else {
      s->thread.detach();
    }
  }
  return ended;
}

}  // namespace korvale
