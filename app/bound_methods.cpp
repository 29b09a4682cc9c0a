#include "app/bound_methods.h"

#include "internal/core/model/model_json.h"

namespace korvale {
namespace {

using json = nlohmann::json;

Error badArguments(const std::string& method) { return Error("调用参数无效：" + method); }

bool noArguments(const json& args) { return args.is_null() || (args.is_array() && args.empty()); }

Result<json> done(const Status& st) {
  if (!st.ok()) return st.error();
  return json(nullptr);
}

Result<BoundResult> bound(Result<json> r) {
  if (!r.ok()) return r.error();
  return BoundResult(std::move(r).value());
}

// Wraps a method without arguments. Extra arguments are refused too, so a
// page that calls the wrong method learns it at once.
BoundCall noArgs(const std::string& name, std::function<Result<json>()> f) {
  return [name, f = std::move(f)](const json& args) -> Result<BoundResult> {
    if (!noArguments(args)) return badArguments(name);
    return bound(f());
  };
}

// Wraps a method of one text argument.
BoundCall oneText(const std::string& name, std::function<Result<json>(const std::string&)> f) {
  return [name, f = std::move(f)](const json& args) -> Result<BoundResult> {
    if (!args.is_array() || args.size() != 1 || !args[0].is_string()) return badArguments(name);
    return bound(f(args[0].get<std::string>()));
  };
}

// Wraps a method of two text arguments.
BoundCall twoTexts(const std::string& name,
                   std::function<Result<json>(const std::string&, const std::string&)> f) {
  return [name, f = std::move(f)](const json& args) -> Result<BoundResult> {
    if (!args.is_array() || args.size() != 2 || !args[0].is_string() || !args[1].is_string()) {
      return badArguments(name);
    }
    return bound(f(args[0].get<std::string>(), args[1].get<std::string>()));
  };
}

}  // namespace

std::vector<std::pair<std::string, BoundCall>> BoundMethods(App& app) {
  App* a = &app;
  std::vector<std::pair<std::string, BoundCall>> t;
  auto add = [&t](std::string name, BoundCall call) {
    t.emplace_back(std::move(name), std::move(call));
  };

  // Written as text: the tree of a large node list's view took seconds.
  add("GetState", [a](const json& args) -> Result<BoundResult> {
    if (!noArguments(args)) return badArguments("GetState");
    return BoundResult(JsonText{ViewText(a->GetState(), LineSeparators::kKeep)});
  });
  add("Log", oneText("Log", [a](const std::string& m) -> Result<json> {
        a->Log(m);
        return json(nullptr);
      }));
  add("Quit", noArgs("Quit", [a]() -> Result<json> {
        a->Quit();
        return json(nullptr);
      }));
  add("AddSubscription", oneText("AddSubscription", [a](const std::string& link) -> Result<json> {
        auto id = a->AddSubscription(link);
        if (!id.ok()) return id.error();
        return json(*id);
      }));
  add("RenameSubscription",
      twoTexts("RenameSubscription", [a](const std::string& id, const std::string& name) {
        return done(a->RenameSubscription(id, name));
      }));
  add("RemoveSubscription", oneText("RemoveSubscription", [a](const std::string& id) {
        return done(a->RemoveSubscription(id));
      }));
  add("RefreshSubscription", oneText("RefreshSubscription", [a](const std::string& id) {
        return done(a->RefreshSubscription(id));
      }));
  add("RefreshAllSubscriptions",
      noArgs("RefreshAllSubscriptions", [a] { return done(a->RefreshAllSubscriptions()); }));
  add("AddNodes", oneText("AddNodes", [a](const std::string& text) -> Result<json> {
        auto added = a->AddNodes(text);
        if (!added.ok()) return added.error();
        return json(*added);
      }));
  add("CancelRefresh", noArgs("CancelRefresh", [a] { return done(a->CancelRefresh()); }));
  add("SelectNode",
      oneText("SelectNode", [a](const std::string& id) { return done(a->SelectNode(id)); }));
  add("SetMode", oneText("SetMode", [a](const std::string& m) { return done(a->SetMode(m)); }));
  add("UpdateSettings", [a](const json& args) -> Result<BoundResult> {
    if (!args.is_array() || args.size() != 1) return badArguments("UpdateSettings");
    auto patch = SettingsPatchFromJson(args[0]);
    if (!patch.ok()) return patch.error();
    return bound(done(a->UpdateSettings(*patch)));
  });
  add("Connect", noArgs("Connect", [a] { return done(a->Connect()); }));
  add("Disconnect", noArgs("Disconnect", [a] { return done(a->Disconnect()); }));
  add("TestLatency", oneText("TestLatency", [a](const std::string& id) -> Result<json> {
        auto ms = a->TestLatency(id);
        if (!ms.ok()) return ms.error();
        return json(*ms);
      }));
  add("TestAllLatency", noArgs("TestAllLatency", [a] { return done(a->TestAllLatency()); }));
  add("InstallHelper", noArgs("InstallHelper", [a] { return done(a->InstallHelper()); }));
  add("UninstallHelper", noArgs("UninstallHelper", [a] { return done(a->UninstallHelper()); }));
  add("CopyProxyCommand", noArgs("CopyProxyCommand", [a] { return done(a->CopyProxyCommand()); }));
  add("RestoreProxy", noArgs("RestoreProxy", [a] { return done(a->RestoreProxy()); }));
  return t;
}

}  // namespace korvale
