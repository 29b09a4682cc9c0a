// The one JSON form of the records of models.h. Writers emit keys in table
// order, with the omissions the tables allow. Readers start from the record
// they are given: unknown keys are ignored, missing keys keep the field as it
// was, a value of the wrong type fails the whole decode.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/base/result.h"
#include "internal/core/model/models.h"

namespace korvale {

using ojson = nlohmann::ordered_json;

ojson ToJson(const Node& n);
ojson ToJson(const Settings& s);
ojson ToJson(const LiveTraffic& t);
ojson ToJson(const Quota& q);
// The state file's form (see EncodeStateFile).
ojson ToJson(const State& s);
// The state's form with each node's NodeID ("id") and the live figures in
// "traffic": what the page renders.
ojson ToJson(const View& v);

// Decode `j` over `out`. On failure `out` may be partly changed: decode into a
// copy when that matters. The error text names the offending key.
Status FromJson(const nlohmann::json& j, Node& out);
Status FromJson(const nlohmann::json& j, Settings& out);
// The state file's form, into the current subscription of `out`.
Status FromJson(const nlohmann::json& j, State& out);

// Parse JSON text (strict; invalid UTF-8 inside strings and escaped surrogates
// without their partner are replaced by U+FFFD).
Result<nlohmann::json> ParseJsonText(std::string_view text);

// The state file's text: indented by two spaces, no final line break. The
// file holds one subscription in the keys the first version gave it: its
// link as "subscriptionURL" in "settings", then "nodes", "subscriptionName",
// "lastUpdated" and its quota in "traffic" (after four live figures, always
// 0). Its id is kFirstSubscriptionID. REQUIRES: s.Subscriptions not empty;
// further subscriptions are not stored yet.
std::string EncodeStateFile(const State& s);

struct DecodedState {
  korvale::State State;
  // The file had what this version drops or reads differently (a proxy
  // backup record of the first version, a selection without its
  // subscription's id): save the state once to bring it up to date.
  bool OlderForm = false;
};
// Decodes a state file's text over a new state; any failure is an error and
// nothing of the text is used.
Result<DecodedState> DecodeStateFile(std::string_view text);

}  // namespace korvale
