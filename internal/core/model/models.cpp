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

bool IsHandAdded(const Subscription& sub) { return sub.URL.empty(); }

std::string DisplayName(const Subscription& sub) {
  if (!sub.CustomName.empty()) return sub.CustomName;
  if (!sub.Name.empty()) return sub.Name;
  return IsHandAdded(sub) ? kHandAddedName : "";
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

Settings DefaultSettings() { return Settings{}; }

std::vector<Node>& NodeList::edit() {
  // A list no other copy holds is changed in place (a use count of one
  // cannot grow meanwhile: only a copy of this object could share it).
  if (!nodes_ || nodes_.use_count() > 1) {
    nodes_ = std::make_shared<std::vector<Node>>(nodes_ ? *nodes_ : std::vector<Node>{});
  }
  return *nodes_;
}

const std::vector<Node>& NodeList::none() {
  static const std::vector<Node> empty;
  return empty;
}

State NewState() { return State{}; }

Subscription& CurrentSubscription(State& s) {
  if (s.Subscriptions.empty()) s.Subscriptions.push_back(NewSubscription(NextSubscriptionID(s)));
  return s.Subscriptions.front();
}
const Subscription& CurrentSubscription(const State& s) { return s.Subscriptions.front(); }

std::string NextSubscriptionID(const State& s) {
  uint64_t largest = 0;
  for (const Subscription& sub : s.Subscriptions) {
    // Ids are digits; a hand-edited one that is not (or too long) counts as 0.
    uint64_t v = 0;
    bool digits = !sub.ID.empty() && sub.ID.size() < 19;
    for (char c : sub.ID) {
      if (c < '0' || c > '9') digits = false;
      v = v * 10 + uint64_t(c - '0');
    }
    if (digits && v > largest) largest = v;
  }
  return std::to_string(largest + 1);
}

Subscription* FindSubscription(State& s, std::string_view id) {
  for (Subscription& sub : s.Subscriptions) {
    if (sub.ID == id) return &sub;
  }
  return nullptr;
}

const Subscription* FindSubscription(const State& s, std::string_view id) {
  for (const Subscription& sub : s.Subscriptions) {
    if (sub.ID == id) return &sub;
  }
  return nullptr;
}

namespace {

// The node of `sub` that `id` names, or null.
const Node* nodeIn(const Subscription& sub, std::string_view id) {
  // Every id of this subscription starts with its ID and "|".
  if (id.size() <= sub.ID.size() || id.substr(0, sub.ID.size()) != sub.ID ||
      id[sub.ID.size()] != '|') {
    return nullptr;
  }
  const std::string_view key = id.substr(sub.ID.size() + 1);
  for (const Node& n : sub.Nodes) {
    if (n.Key() == key) return &n;
  }
  return nullptr;
}

}  // namespace

const Subscription* SubscriptionOfNode(const State& s, std::string_view nodeID) {
  const std::string_view automatic = AutoSelectSubscriptionID(nodeID);
  if (!automatic.empty()) return FindSubscription(s, automatic);
  for (const Subscription& sub : s.Subscriptions) {
    if (nodeIn(sub, nodeID) != nullptr) return &sub;
  }
  return nullptr;
}

const Node* FindNode(const State& s, std::string_view id) {
  for (const Subscription& sub : s.Subscriptions) {
    if (const Node* n = nodeIn(sub, id)) return n;
  }
  return nullptr;
}

}  // namespace korvale
