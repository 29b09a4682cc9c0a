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
ojson ToJson(const ProxyBackup& b);
ojson ToJson(const TrafficInfo& t);
ojson ToJson(const State& s);
ojson ToJson(const View& v);

// Decode `j` over `out`. On failure `out` may be partly changed: decode into a
// copy when that matters. The error text names the offending key.
Status FromJson(const nlohmann::json& j, Node& out);
Status FromJson(const nlohmann::json& j, Settings& out);
Status FromJson(const nlohmann::json& j, ProxyBackup& out);
Status FromJson(const nlohmann::json& j, TrafficInfo& out);
Status FromJson(const nlohmann::json& j, State& out);

// Parse JSON text (strict; invalid UTF-8 inside strings and escaped surrogates
// without their partner are replaced by U+FFFD).
Result<nlohmann::json> ParseJsonText(std::string_view text);

// The state file's text: indented by two spaces, no final line break.
std::string EncodeStateFile(const State& s);
// Decode a state file's text over a new state; nullopt-like error on any failure.
Result<State> DecodeStateFile(std::string_view text);

}  // namespace korvale
