// The sing-box configuration document for one node and the user's settings.
#pragma once

#include <string>

#include "internal/core/base/result.h"
#include "internal/core/model/models.h"

namespace korvale {

// The whole document as JSON text (sorted keys, two-space indent, no final
// line break), or the builder's refusal (for instance "请先选择一个节点").
// Byte-identical for the same inputs.
Result<std::string> BuildConfig(const Node& node, const Settings& settings,
                                const std::string& ruleSetDir, const std::string& secret);

}  // namespace korvale
