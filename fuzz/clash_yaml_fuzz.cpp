// The YAML list reader never fails and never crashes, whatever the text;
// every node it makes is usable; every tree it hands over is well-formed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/node_checks.h"
#include "internal/core/subscription/clash_yaml.h"
#include "internal/core/subscription/yaml_reader.h"

namespace {

// Walks a tree the way a type reader does: lookups, texts, lists. Aliases
// share nodes, so a tree can hold far more paths than nodes: the walk stops
// after `budget` nodes.
void Walk(const korvale::YamlNode& n, int depth, int& budget) {
  if (depth > 200) std::abort();  // aliases never form a cycle
  if (--budget < 0) return;
  if (!n.isScalar() && !n.text().empty()) std::abort();
  n.get("type");
  n.textAt({"ws-opts", "headers", "host"});
  korvale::clashList(&n);
  for (const korvale::YamlMember* m = n.members(); m != nullptr; m = m->next) {
    if (m->value == nullptr) std::abort();
    if (n.isList() && !m->key.empty()) std::abort();
    Walk(*m->value, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const korvale::Node& n : korvale::parseClashYAML(text)) {
    korvale::fuzzcheck::CheckNode(n);
  }
  korvale::readYamlList(text, "proxies", [](const korvale::YamlNode& item) {
    int budget = 10000;
    Walk(item, 0, budget);
  });
  return 0;
}
