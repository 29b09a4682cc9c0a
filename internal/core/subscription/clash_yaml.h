// The reader of the "proxies:" list of a Clash YAML subscription. Not a
// general YAML parser: a line-oriented reader of the subset providers write
// (block entries with nested mappings, one-line flow entries). Sequences as
// values are outside it. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/model/models.h"

namespace korvale {

// The Trojan and VLESS entries of the first top-level "proxies:" list, in
// order and de-duplicated; empty when there is no such list or no usable
// entry. Never fails: lines outside the subset are skipped.
std::vector<Node> parseClashYAML(std::string_view text);

// One level of a flow mapping such as "{a: 1, b: {c: 2}}": lower-cased keys
// to trimmed, unquoted values; nested mappings and lists stay text.
std::map<std::string, std::string> parseFlowMap(std::string_view text);

// `text` cut at `sep` where it stands outside quotes and at bracket depth 0;
// parts trimmed. An empty part is kept except at the very end. Malformed
// UTF-8 bytes come out as U+FFFD.
std::vector<std::string> splitTopLevel(std::string_view text, char sep);

}  // namespace korvale
