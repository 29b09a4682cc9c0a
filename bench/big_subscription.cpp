// Loading a very large subscription, from the press of its update to the
// event script the page receives: the fixture of bench/node_list.sh (89,241
// Trojan share links, one a line, just under the 8 MiB download limit) served
// on loopback, the real App with its store in a scratch directory, and a shell
// that turns each event into its script as the window's shell does.
//
// First each step on its own, in the order the update runs them (the best of
// RUNS): the download, the decode with its acceptance checks, the copy of the
// state the update edits, the state file's text and its write, the view's
// JSON and its script. Then the whole update through the page bridge
// (RefreshSubscription), RUNS times, with the time to the subscription
// event's script; last the page's first view of a window started with the
// list stored (GetState through the bridge).
//
// Usage: big_subscription [NODES] [RUNS]   (defaults 89241, 3)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bound_methods.h"
#include "app/shell/bridge.h"
#include "app/shell/bridge_events.h"
#include "app/shell/shell.h"
#include "bench/bench_app.h"
#include "internal/core/base/json_text.h"
#include "internal/core/base/log.h"
#include "internal/core/model/model_json.h"
#include "internal/core/store/store.h"
#include "internal/core/subscription/subscription.h"
#include "tests/support/local_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

size_t benchmark_sink = 0;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The best of `runs` timings of `step`, in milliseconds.
double best(int runs, const std::function<void()>& step) {
  double out = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    step();
    out = std::min(out, msSince(t0));
  }
  return out;
}

// The same links as tests/ui/lib/node_lists.js makes: node i is "香港 NNNNN"
// on 10.x.y.z:443, each link padded to 93 bytes with its password.
std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string nodeList(int count) {
  std::string body;
  for (int i = 0; i < count; ++i) {
    const std::string host = fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    const std::string frag = percentEncode(fmt::format("香港 {:05d}", i));
    const std::string bare = fmt::format("trojan://@{}:443?sni=example.com#{}", host, frag);
    const size_t pad = std::max<ptrdiff_t>(1, 93 - ptrdiff_t(bare.size()) - 1);
    if (i > 0) body += '\n';
    body += fmt::format("trojan://{}@{}:443?sni=example.com#{}", std::string(pad, 'p'), host, frag);
  }
  return body;
}

// The window's end of the bridge: each event becomes its script, as the
// shell makes it before handing it to the web view.
class SubscriptionShell final : public korvale::bench::ScriptShell {
 public:
  std::pair<Clock::time_point, size_t> LastSubscription() {
    std::lock_guard lock(mu_);
    return {subscriptionAt_, subscriptionBytes_};
  }

 private:
  void OnScript(const std::string& name, const std::string&, const std::string& script) override {
    if (name != "subscription") return;
    std::lock_guard lock(mu_);
    subscriptionAt_ = Clock::now();
    subscriptionBytes_ = script.size();
  }

  std::mutex mu_;
  Clock::time_point subscriptionAt_;
  size_t subscriptionBytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 89241;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string dir = korvale::bench::ScratchDir();
  korvale::OpenLogFile(dir + "/korvale.log");

  const std::string body = nodeList(count);
  korvale::testkit::LocalServer server;
  server.http().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain; charset=utf-8");
  });
  server.Start();
  const std::string link = server.base() + "/sub";
  std::printf("nodes %d, list %.2f MiB (%zu bytes), best of %d\n", count,
              double(body.size()) / 1048576, body.size(), runs);

  // Each step on its own.
  korvale::ParsedSubscription parsed;
  const double download = best(runs, [&] {
    auto r = korvale::FetchSubscription(link);
    if (!r.ok()) {
      std::fprintf(stderr, "download failed: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    parsed = std::move(*r);
  });
  const double decode = best(runs, [&] { (void)korvale::ParseSubscription(body, nullptr); });
  auto store = korvale::Store::NewStoreIn(dir + "/steps");
  (void)store->Update([&](korvale::State& s) {
    korvale::CurrentSubscription(s).Nodes = parsed.Nodes;
    return korvale::Status::Ok();
  });
  const double snapshot = best(runs, [&] { (void)store->Snapshot(); });
  const korvale::State state = store->Snapshot();
  const double stateTree = best(runs, [&] { (void)korvale::ToJson(state); });
  const double viewTree = best(runs, [&] { (void)korvale::ToViewJson(state.Subscriptions[0]); });
  const double nodeTrees = best(runs, [&] {
    size_t n = 0;
    for (const korvale::Node& node : state.Subscriptions[0].Nodes) {
      n += korvale::DumpJson(korvale::ToJson(node), korvale::JsonLayout::kIndented).size();
    }
    benchmark_sink = n;
  });
  std::string stateText;
  const double encodeState = best(runs, [&] { stateText = korvale::EncodeStateFile(state); });
  if (stateText != korvale::DumpJson(korvale::ToJson(state), korvale::JsonLayout::kIndented)) {
    std::fprintf(stderr, "the state file's text differs from its tree's dump\n");
    return 1;
  }
  const double writeState = best(
      runs, [&] { (void)korvale::WriteFileAtomically(dir + "/steps/copy.json", stateText, 0600); });
  const korvale::SubscriptionsSnapshot subscriptions{state.Subscriptions, {}};
  json view;
  const double viewJson = best(runs, [&] { view = korvale::SubscriptionEventJson(subscriptions); });
  std::string viewText;
  const double viewTreeText = best(runs, [&] { viewText = korvale::EventPayloadText(view); });
  const double eventText =
      best(runs, [&] { viewText = korvale::SubscriptionEventText(subscriptions); });
  if (viewText != korvale::EventPayloadText(view)) {
    std::fprintf(stderr, "the subscription event's text differs from its tree's dump\n");
    return 1;
  }
  size_t scriptBytes = 0;
  const double script =
      best(runs, [&] { scriptBytes = korvale::EventScript("subscription", viewText).size(); });
  std::printf("step  download+decode (FetchSubscription)  %8.1f ms\n", download);
  std::printf("step  decode alone (ParseSubscription)     %8.1f ms\n", decode);
  std::printf("step  state copy (Store::Snapshot)         %8.1f ms\n", snapshot);
  std::printf("step   of which its tree (ToJson)          %8.1f ms\n", stateTree);
  std::printf("step   one node at a time (tree and text) %8.1f ms\n", nodeTrees);
  std::printf("step  state file text (EncodeStateFile)    %8.1f ms (%zu bytes)\n", encodeState,
              stateText.size());
  std::printf("step  state file write (fsync, rename)     %8.1f ms\n", writeState);
  std::printf("step   of which its tree (ToViewJson)     %8.1f ms\n", viewTree);
  std::printf("step  view JSON tree (SubscriptionEventJson) %5.1f ms\n", viewJson);
  std::printf("step   and its text (EventPayloadText)    %8.1f ms\n", viewTreeText);
  std::printf("step  view text (SubscriptionEventText)    %8.1f ms (%zu bytes)\n", eventText,
              viewText.size());
  std::printf("step  event script (EventScript)           %8.1f ms (%zu bytes)\n", script,
              scriptBytes);

  // The whole update through the page bridge.
  auto app = korvale::NewApp(korvale::bench::AppOptionsIn(dir, dir + "/no-helper.sock"));
  std::string id;
  (void)app->store().Update([&](korvale::State& s) {
    korvale::Subscription& sub = korvale::CurrentSubscription(s);
    sub.URL = link;
    id = sub.ID;
    return korvale::Status::Ok();
  });
  SubscriptionShell shell;
  korvale::Bridge bridge(korvale::BoundMethods(*app));
  app->startup(&shell);
  const std::string call =
      korvale::DumpJson(json{{"method", "RefreshSubscription"}, {"args", json::array({id})}},
                        korvale::JsonLayout::kCompact);
  std::vector<double> calls, events;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const json reply = json::parse(bridge.Dispatch(call));
    const double took = msSince(t0);
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "update failed: %s\n", reply.dump().c_str());
      return 1;
    }
    const auto [at, bytes] = shell.LastSubscription();
    calls.push_back(took);
    events.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    std::printf(
        "whole update %d: %8.1f ms to the reply, %8.1f ms to the event script (%zu bytes)\n", i + 1,
        took, events.back(), bytes);
  }
  std::sort(calls.begin(), calls.end());
  std::printf("whole update: best %.1f ms, worst %.1f ms\n", calls.front(), calls.back());

  // The page's first view of a window started with this list stored: the
  // reply of its GetState call.
  const std::string getState = korvale::DumpJson(
      json{{"method", "GetState"}, {"args", json::array()}}, korvale::JsonLayout::kCompact);
  size_t viewBytes = 0;
  const double firstView = best(runs, [&] { viewBytes = bridge.Dispatch(getState).size(); });
  std::printf("first view (GetState reply)              %8.1f ms (%zu bytes)\n", firstView,
              viewBytes);
  const double firstViewTree = best(runs, [&] {
    const json reply = {{"ok", true}, {"result", json(korvale::ToJson(app->GetState()))}};
    viewBytes = korvale::DumpJson(reply, korvale::JsonLayout::kCompact).size();
  });
  std::printf("first view through its tree (as before)  %8.1f ms (%zu bytes)\n", firstViewTree,
              viewBytes);
  app->shutdown();
  app.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
