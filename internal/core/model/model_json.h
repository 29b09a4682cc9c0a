// The one JSON form of the records of models.h. Writers emit keys in table
// order, with the omissions the tables allow. Readers start from the record
// they are given: unknown keys are ignored, missing keys keep the field as it
// was, a value of the wrong type fails the whole decode.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/base/json_text.h"
#include "internal/core/base/result.h"
#include "internal/core/model/models.h"

namespace korvale {

using ojson = nlohmann::ordered_json;

ojson ToJson(const Node& n);
ojson ToJson(const Settings& s);
ojson ToJson(const LiveTraffic& t);
ojson ToJson(const Quota& q);
// {"id", "url", "name", "customName" (only when set), "nodes", "lastUpdated",
// "quota"}: the state file's form of one subscription.
ojson ToJson(const Subscription& sub);
// The same with each node's NodeID ("id") first in its object, and the name
// to show ("displayName", see DisplayName) and "handAdded" after: what the
// page renders.
ojson ToViewJson(const Subscription& sub);
// Appends ToViewJson(sub) as the page receives it, without the tree: the
// text DumpJson(nlohmann::json(ToViewJson(sub)), JsonLayout::kCompact, seps)
// gives (each object's keys in sorted order).
void AppendViewText(std::string& out, const Subscription& sub,
                    LineSeparators seps = LineSeparators::kEscape);
// The same for the whole view: DumpJson(nlohmann::json(ToJson(v)),
// JsonLayout::kCompact, seps), without the tree.
std::string ViewText(const View& v, LineSeparators seps);
// The state file's form (see EncodeStateFile).
ojson ToJson(const State& s);
// {"state": {"settings", "subscriptions" (ToViewJson each)}, "traffic" (the
// live figures), "status", ...}: what the page renders.
ojson ToJson(const View& v);

// Decode `j` over `out`. On failure `out` may be partly changed: decode into a
// copy when that matters. The error text names the offending key.
Status FromJson(const nlohmann::json& j, Node& out);
Status FromJson(const nlohmann::json& j, Settings& out);
Status FromJson(const nlohmann::json& j, Subscription& out);
// The state file's form of today (not the first versions': DecodeStateFile
// reads both).
Status FromJson(const nlohmann::json& j, State& out);

// Parse JSON text (strict; invalid UTF-8 inside strings and escaped surrogates
// without their partner are replaced by U+FFFD).
Result<nlohmann::json> ParseJsonText(std::string_view text);

// The state file's text: indented by two spaces, no final line break;
// {"settings": Settings, "subscriptions": [Subscription...]}.
std::string EncodeStateFile(const State& s);

struct DecodedState {
  korvale::State State;
  // The file had what this version drops or reads differently (the one
  // subscription of the first versions' form, their proxy backup record, a
  // selection without its subscription's id, a missing or repeated
  // subscription id): save the state once to bring it up to date.
  bool OlderForm = false;
};
// Decodes a state file's text, of today's form or of the first versions'
// (one subscription, which becomes the list's one, id kFirstSubscriptionID),
// over a new state; any failure is an error and nothing of the text is used.
Result<DecodedState> DecodeStateFile(std::string_view text);

}  // namespace korvale
