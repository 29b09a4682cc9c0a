// Whatever a server sends, decoding it must not crash, a success must carry
// nodes, and every node must have the shape the rest of the system relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "fuzz/node_checks.h"
#include "internal/core/subscription/subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // An optional header value before the first NUL byte, the body after it.
  korvale::Headers headers;
  std::string_view body = input;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    headers.emplace("Subscription-Userinfo", std::string(input.substr(0, nul)));
    body = input.substr(nul + 1);
  }
  auto r = korvale::ParseSubscription(body, &headers);
  if (!r.ok()) {
    if (r.error().text().empty()) std::abort();
    return 0;
  }
  if (r->Nodes.empty()) std::abort();
  std::unordered_set<std::string> ids;
  for (const korvale::Node& n : r->Nodes) {
    korvale::fuzzcheck::CheckNode(n);
    if (!ids.insert(n.Key()).second) std::abort();  // duplicates are dropped
  }
  return 0;
}
