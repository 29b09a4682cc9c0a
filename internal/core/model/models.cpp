#include "internal/core/model/models.h"

namespace korvale {

std::string itoa(int64_t n) { return std::to_string(n); }

bool isUTLSFingerprint(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::string Node::Key() const { return Server + "|" + itoa(Port) + "|" + Name; }

std::string Node::Address() const {
  // A bare IPv6 address needs brackets before ":port" to be dialable.
  if (Server.find(':') != std::string::npos && Server.front() != '[') {
    return "[" + Server + "]:" + itoa(Port);
  }
  return Server + ":" + itoa(Port);
}

Subscription NewSubscription(std::string id) {
  Subscription s;
  s.ID = std::move(id);
  return s;
}

std::string NodeID(const Subscription& sub, const Node& n) { return sub.ID + "|" + n.Key(); }

namespace {
constexpr std::string_view kAutoSelectPrefix = "auto:";
}  // namespace

std::string AutoSelectID(const Subscription& sub) {
  return std::string(kAutoSelectPrefix) + sub.ID;
}

std::string_view AutoSelectSubscriptionID(std::string_view selection) {
  if (selection.size() <= kAutoSelectPrefix.size() ||
      selection.substr(0, kAutoSelectPrefix.size()) != kAutoSelectPrefix) {
    return {};
  }
  return selection.substr(kAutoSelectPrefix.size());
}

const Subscription* FindSubscription(const State& s, std::string_view id) {
  for (const Subscription& sub : s.Subscriptions) {
    if (sub.ID == id) return &sub;
  }
  return nullptr;
}

Settings DefaultSettings() { return Settings{}; }

State NewState() { return State{}; }

Subscription& CurrentSubscription(State& s) { return s.Subscriptions.front(); }
const Subscription& CurrentSubscription(const State& s) { return s.Subscriptions.front(); }

const Node* FindNode(const State& s, std::string_view id) {
  for (const Subscription& sub : s.Subscriptions) {
    // Every id of this subscription starts with its ID and "|".
    if (id.size() <= sub.ID.size() || id.substr(0, sub.ID.size()) != sub.ID ||
        id[sub.ID.size()] != '|') {
      continue;
    }
    const std::string_view key = id.substr(sub.ID.size() + 1);
    for (const Node& n : sub.Nodes) {
      if (n.Key() == key) return &n;
    }
  }
  return nullptr;
}

}  // namespace korvale
